// LogSystemEvent: every line of the program and of the library's trace goes
// through ShowMessage into a queue; the log thread, its only consumer,
// hands each line on for the status area and, once the area holds 20480
// characters, writes the area's text to the day's file log/YYYYMMDD.log as
// one entry and empties the area. The log thread never touches a widget and
// never waits for the GUI: it leaves each line in a hand-off list that the
// dialog drains on the GUI thread (TakeDisplayLines). The length test uses a
// count this module keeps of what it put into the area.
//
// Threads: ShowMessage from any thread; everything else from the GUI thread,
// except LogThreadProc, which runs on the log thread.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CMessageQueue {
 public:
  static constexpr size_t kMaxLines = 10000;

  // False when 10000 lines are pending: the newest line is dropped.
  bool Push(const std::string& line);
  // The next line; false when the stop event is set (it wins over a
  // pending line).
  bool Pop(std::string& line);
  void Stop();
  size_t size();
  // Every pending line, oldest first; the queue is left empty.
  std::deque<std::string> TakeAll();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<std::string> m_lines;
  bool m_stopped = false;
};

struct LogFile {
  static constexpr long kSizeLimit = 10485760;  // kept; it changes nothing

  std::FILE* stream = nullptr;
  long size_limit = kSizeLimit;
  std::mutex lock;
};

// A modal message box (tests replace it).
using MessageBoxHandler = std::function<void(const QString& text)>;
// A modal yes/no question; true for yes (tests replace it).
using ConfirmHandler = std::function<bool(const QString& question)>;

// Texts of the module that the connect sequence shows as well.
inline constexpr const char* kLogDirectoryFailed = "创建日志目录失败.\r\n";
inline constexpr const char* kLogFileFailed = "创建日志文件失败.\r\n";
inline constexpr const char* kLogStartFailed = "启动模块失败.\r\n";

// The module's state lives in one object (event_log.cpp); these name two of
// its members for the connect sequence and the tests.
extern std::atomic<bool>& g_bStopLog;
extern char (&g_szLogDate)[9];

void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MessageBoxF(const char* format, ...) __attribute__((format(printf, 1, 2)));

void LogThreadProc(std::shared_ptr<CMessageQueue> queue);
bool StartLogThread();
bool WaitLogThread();
bool CreateLogDirectory();
bool SetLogDate(char* buffer, size_t size);
bool OpenDailyLog();
void CloseDailyLog();
void WriteLogLine(LogFile* file, const std::string& text);

namespace tolvane {

// A line for the status area; `clear_first` empties the area before it.
struct DisplayLine {
  std::string text;  // UTF-8, as queued
  bool clear_first = false;
};

// The status area as this module knows it: what it put there since the last
// flush. Attach when a status area exists (the log thread ends at once
// without one); the GUI thread takes what is to be shown.
void AttachStatusArea(bool attached);
std::vector<DisplayLine> TakeDisplayLines();
void SetMessageBoxHandler(MessageBoxHandler handler);
void SetConfirmHandler(ConfirmHandler handler);
bool Confirm(const QString& question);
QString StatusText();  // the known text of the status area
// Forgets that text (and lines not yet shown): tests start from an empty area.
void ResetStatusText();
// Appends on the GUI thread without the queue (lines after the queue is gone).
void AppendStatusDirectly(const std::string& line);
// Lines still queued once the log thread has ended go to the status area
// (and, at the limit, to the file) as the log thread would have shown them,
// in queued order. GUI thread, only after WaitLogThread returned true.
void DrainQueuedLines();
// The day's file now open, if any.
std::shared_ptr<LogFile> CurrentLogFile();
// The text of an entry for the file: at most 30719 characters.
std::string StatusTextForFile();
// g_pQueue: creates and installs a fresh queue; signals its stop event;
// destroys it with its lines. The queue in use, if any.
void CreateQueue();
void StopQueue();
void DestroyQueue();
std::shared_ptr<CMessageQueue> CurrentQueue();
// Waits of the log module (3000 ms), for tests to shorten.
extern std::atomic<int>& g_log_wait_ms;

}  // namespace tolvane
