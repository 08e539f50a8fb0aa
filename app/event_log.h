// LogSystemEvent: every line of the program goes through ShowMessage (an
// outcome line) or TraceMessage (a line of the packet trace) into a queue,
// stamped with the time it was queued. The log thread, its only consumer,
// writes each line once to the day's file log/YYYYMMDD.log, with its stamp,
// as soon as it takes it (the file is unbuffered), and hands it on for the
// status area. The log thread never touches a widget and never waits for
// the GUI: it leaves each line in a hand-off list that the dialog drains on
// the GUI thread (TakeDisplayLines).
//
// Threads: ShowMessage from any thread; everything else from the GUI thread,
// except LogThreadProc, which runs on the log thread.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane {
// One queued line: its text (UTF-8, one whole line or one whole traced
// packet), whether it belongs to the packet trace, and when it was queued.
struct LogEntry {
  std::string text;
  bool trace = false;
  std::chrono::system_clock::time_point at;
};
}  // namespace tolvane

class CMessageQueue {
 public:
  static constexpr size_t kMaxLines = 10000;

  // False when 10000 lines are pending: the newest line is dropped.
  bool Push(tolvane::LogEntry line);
  // The next line; false when the stop event is set (it wins over a
  // pending line).
  bool Pop(tolvane::LogEntry& line);
  void Stop();
  size_t size();
  // Every pending line, oldest first; the queue is left empty.
  std::deque<tolvane::LogEntry> TakeAll();

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<tolvane::LogEntry> m_lines;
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
// A line of the packet trace: written to the file like every line, shown in
// the status area only while the trace is switched on.
void TraceMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MessageBoxF(const char* format, ...) __attribute__((format(printf, 1, 2)));

void LogThreadProc(std::shared_ptr<CMessageQueue> queue);
bool StartLogThread();
bool WaitLogThread();
bool CreateLogDirectory();
bool SetLogDate(char* buffer, size_t size);
bool OpenDailyLog();
void CloseDailyLog();
// Writes `text` as one entry stamped with `at` (HH:MM:SS:mmm, local time).
void WriteLogLine(LogFile* file, const std::string& text,
                  std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

namespace tolvane {

// A line for the status area.
struct DisplayLine {
  std::string text;  // UTF-8, as queued
  bool trace = false;
};

// The status area as this module knows it: what it put there since the last
// flush. Attach when a status area exists (the log thread ends at once
// without one); the GUI thread takes what is to be shown.
void AttachStatusArea(bool attached);
std::vector<DisplayLine> TakeDisplayLines();
void SetMessageBoxHandler(MessageBoxHandler handler);
void SetConfirmHandler(ConfirmHandler handler);
bool Confirm(const QString& question);
// The outcome lines handed to the status area (the trace excluded), the
// last megabyte of them.
QString StatusText();
// Forgets that text (and lines not yet shown): tests start from an empty area.
void ResetStatusText();
// Appends on the GUI thread without the queue (lines after the queue is gone).
void AppendStatusDirectly(const std::string& line);
// Lines still queued once the log thread has ended go to the file and the
// status area as the log thread would have handled them, in queued order.
// GUI thread, only after WaitLogThread returned true.
void DrainQueuedLines();
// The day's file now open, if any.
std::shared_ptr<LogFile> CurrentLogFile();
// g_pQueue: creates and installs a fresh queue; signals its stop event;
// destroys it with its lines. The queue in use, if any.
void CreateQueue();
void StopQueue();
void DestroyQueue();
std::shared_ptr<CMessageQueue> CurrentQueue();
// Waits of the log module (3000 ms), for tests to shorten.
extern std::atomic<int>& g_log_wait_ms;

}  // namespace tolvane
