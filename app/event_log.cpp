#include "app/event_log.h"

#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/app_home.h"

namespace {

constexpr const char* kThreadStartFailed = "模块启动失败(LogSystemEvent)\r\n";
constexpr const char* kThreadStarted = "LogSystemEvent模块启动.\r\n";
constexpr const char* kWaitFailed = "等待模块结束失败.";
constexpr const char* kDateInvalid = "输入参数无效(SetLogDate).\r\n";
constexpr const char* kDateFailed = "生成日志日期失败.\r\n";
constexpr const char* kTrailer = "=============== Tolvane 日志结束 ===============\n\n";
constexpr int kLineBuffer = 20480;
constexpr size_t kStatusKeep = 1 << 20;  // bytes of outcome lines kept for StatusText
constexpr int kBoxBuffer = 4192;

// All the module's state, in one object. Each part has its own lock; none is
// taken while another is held.
struct EventLog {
  std::atomic<bool> stop_log{true};
  char log_date[9] = {};  // the day of the open file, YYYYMMDD
  std::atomic<int> wait_ms{3000};

  std::mutex queue_lock;
  std::shared_ptr<CMessageQueue> queue;

  std::mutex file_lock;
  std::shared_ptr<LogFile> file;

  std::mutex status_lock;
  // The outcome lines this module handed to the status area (UTF-8), the
  // last kStatusKeep bytes or so.
  std::string status;
  std::vector<tolvane::DisplayLine> display;  // handed on, not yet shown
  std::atomic<bool> area_attached{false};
  MessageBoxHandler box;   // GUI thread
  ConfirmHandler confirm;  // GUI thread

  std::mutex thread_lock;
  std::condition_variable thread_ended;
  std::thread thread;
  bool running = false;  // under thread_lock
};

EventLog g_log;

}  // namespace

std::atomic<bool>& g_bStopLog = g_log.stop_log;
char (&g_szLogDate)[9] = g_log.log_date;

namespace tolvane {

std::atomic<int>& g_log_wait_ms = g_log.wait_ms;

void AttachStatusArea(bool attached) {
  g_log.area_attached = attached;
}

std::vector<DisplayLine> TakeDisplayLines() {
  std::vector<DisplayLine> lines;
  std::lock_guard<std::mutex> guard(g_log.status_lock);
  lines.swap(g_log.display);
  return lines;
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
  g_log.box = std::move(handler);
}

void SetConfirmHandler(ConfirmHandler handler) {
  g_log.confirm = std::move(handler);
}

bool Confirm(const QString& question) {
  if (g_log.confirm) return g_log.confirm(question);
  return QMessageBox::question(nullptr, QStringLiteral("Tolvane"), question,
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

QString StatusText() {
  std::lock_guard<std::mutex> guard(g_log.status_lock);
  return QString::fromUtf8(g_log.status);
}

void ResetStatusText() {
  std::lock_guard<std::mutex> guard(g_log.status_lock);
  g_log.status.clear();
  g_log.display.clear();
}

namespace {
// Appends under g_log.status_lock; past the limit the oldest half goes, cut
// at a line's end.
void add_status(const std::string& line, bool trace) {
  g_log.display.push_back({line, trace});
  if (trace) return;
  g_log.status += line;
  if (g_log.status.size() > kStatusKeep) {
    const size_t cut = g_log.status.find('\n', g_log.status.size() - kStatusKeep / 2);
    g_log.status.erase(0, cut == std::string::npos ? g_log.status.size() : cut + 1);
  }
}

// One line: to the day's file at once, then to the status area.
void show_line(const LogEntry& line) {
  if (auto file = CurrentLogFile()) WriteLogLine(file.get(), line.text, line.at);
  std::lock_guard<std::mutex> guard(g_log.status_lock);
  add_status(line.text, line.trace);
}
}  // namespace

void DrainQueuedLines() {
  if (!g_log.area_attached) return;
  auto queue = CurrentQueue();
  if (!queue) return;
  for (const LogEntry& line : queue->TakeAll()) show_line(line);
}

void AppendStatusDirectly(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_log.status_lock);
  add_status(line, false);
}

std::shared_ptr<LogFile> CurrentLogFile() {
  std::lock_guard<std::mutex> guard(g_log.file_lock);
  return g_log.file;
}

void CreateQueue() {
  std::lock_guard<std::mutex> guard(g_log.queue_lock);
  g_log.queue = std::make_shared<CMessageQueue>();
}

void StopQueue() {
  if (auto queue = CurrentQueue()) queue->Stop();
}

void DestroyQueue() {
  std::lock_guard<std::mutex> guard(g_log.queue_lock);
  g_log.queue.reset();
}

std::shared_ptr<CMessageQueue> CurrentQueue() {
  std::lock_guard<std::mutex> guard(g_log.queue_lock);
  return g_log.queue;
}

}  // namespace tolvane

// ------------------------------------------------------------------ queue

bool CMessageQueue::Push(tolvane::LogEntry line) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lines.size() >= kMaxLines) return false;  // the newest line is dropped
    m_lines.push_back(std::move(line));
  }
  m_ready.notify_one();
  return true;
}

bool CMessageQueue::Pop(tolvane::LogEntry& line) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_ready.wait(guard, [this] { return m_stopped || !m_lines.empty(); });
  if (m_stopped) return false;  // the stop event wins over a pending line
  line = std::move(m_lines.front());
  m_lines.pop_front();
  return true;
}

void CMessageQueue::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
  }
  m_ready.notify_all();
}

std::deque<tolvane::LogEntry> CMessageQueue::TakeAll() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::deque<tolvane::LogEntry> lines;
  lines.swap(m_lines);
  return lines;
}

size_t CMessageQueue::size() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lines.size();
}

// -------------------------------------------------------------- messages

namespace {
void queue_line(bool trace, const char* format, va_list args) {
  const auto at = std::chrono::system_clock::now();
  char text[kLineBuffer] = {};
  std::vsnprintf(text, sizeof text, format, args);  // cut to 20479 bytes
  // One entry, one line end: what the format ends in (CR LF, blank lines)
  // is not doubled.
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (auto queue = tolvane::CurrentQueue()) queue->Push({line + "\n", trace, at});
}
}  // namespace

void ShowMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue_line(false, format, args);
  va_end(args);
}

void TraceMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue_line(true, format, args);
  va_end(args);
}

void MessageBoxF(const char* format, ...) {
  char text[kBoxBuffer] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_log.box)
    g_log.box(QString::fromUtf8(text));
  else
    QMessageBox::information(nullptr, QStringLiteral("Tolvane"), QString::fromUtf8(text));
}

// ------------------------------------------------------------- log thread

void LogThreadProc(std::shared_ptr<CMessageQueue> queue) {
  if (g_log.area_attached && queue) {
    tolvane::LogEntry line;
    while (!g_bStopLog) {
      if (!queue->Pop(line)) break;
      tolvane::show_line(line);
    }
  }
  std::lock_guard<std::mutex> guard(g_log.thread_lock);
  g_log.running = false;
  g_log.thread_ended.notify_all();
}

bool StartLogThread() {
  try {
    {
      // Held until running is set: a new thread that ends at once must wait for this lock before
      // it clears running, so the true below cannot overwrite its false.
      std::lock_guard<std::mutex> guard(g_log.thread_lock);
      if (g_log.running) return true;
      // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
      // calls std::terminate.
      if (g_log.thread.joinable()) g_log.thread.join();
      try {
        g_log.thread = std::thread(LogThreadProc, tolvane::CurrentQueue());
      } catch (const std::system_error&) {
        ShowMessage("%s", kThreadStartFailed);
        return false;
      }
      g_log.running = true;
    }
    ShowMessage("%s", kThreadStarted);
    return true;
  } catch (...) {
    ShowMessage("%s", kLogStartFailed);
    return false;
  }
}

bool WaitLogThread() {
  try {
    std::unique_lock<std::mutex> guard(g_log.thread_lock);
    bool ended =
        g_log.thread_ended.wait_for(guard, std::chrono::milliseconds(tolvane::g_log_wait_ms.load()),
                                    [] { return !g_log.running; });
    if (ended) {
      if (g_log.thread.joinable()) g_log.thread.join();
      return true;
    }
    // No thread can be ended forcibly here: it finishes on its own, and
    // everything it uses (queue, file, sink) is shared with it.
    if (g_log.thread.joinable()) g_log.thread.detach();
    return false;
  } catch (...) {
    ShowMessage("%s", kWaitFailed);
    return true;
  }
}

// ------------------------------------------------------------- the files

bool CreateLogDirectory() {
  std::error_code error;
  const std::filesystem::path path = tolvane::AppHome() + "log";
  if (std::filesystem::is_directory(path, error)) return true;
  if (std::filesystem::create_directory(path, error)) return true;
  ShowMessage("%s", kLogDirectoryFailed);
  return false;
}

bool SetLogDate(char* buffer, size_t size) {
  if (buffer == nullptr || size < 9) {
    ShowMessage("%s", kDateInvalid);
    return false;
  }
  std::time_t now = std::time(nullptr);
  std::tm t{};
  if (!localtime_r(&now, &t)) {
    ShowMessage("%s", kDateFailed);
    return false;
  }
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0: 100, 0 and 5 give 20000105. The text goes to a
  // roomier buffer first, then exactly eight digits are copied in front of a zero ninth byte.
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::memset(buffer, 0, 9);
  std::memcpy(buffer, text, 8);
  return true;
}

void CloseDailyLog() {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard<std::mutex> guard(g_log.file_lock);
    // Taken out first, so CurrentLogFile returns null from here on; a writer that already holds
    // the file finds stream null after the close and writes nothing.
    file.swap(g_log.file);
  }
  if (!file) return;
  std::lock_guard<std::mutex> guard(file->lock);  // a write through it finishes first
  if (file->stream) {
    std::fputs(kTrailer, file->stream);
    std::fclose(file->stream);
    file->stream = nullptr;
  }
}

bool OpenDailyLog() {
  char today[9] = {};
  SetLogDate(today, sizeof today);
  // Same day: the open file stays. The dialog's timer calls this repeatedly, and the switch
  // happens on the first call after midnight.
  if (std::strncmp(today, g_szLogDate, 8) == 0) return true;
  CloseDailyLog();
  std::memcpy(g_szLogDate, today, sizeof g_szLogDate);
  char name[32];
  std::snprintf(name, sizeof name, "log/%s.log", g_szLogDate);
  auto file = std::make_shared<LogFile>();
  const std::string path = tolvane::AppHome() + name;
  file->stream = std::fopen(path.c_str(), "ab");
  if (!file->stream) {
    ShowMessage("%s", kLogFileFailed);
    return false;
  }
  // Unbuffered, so an entry reaches the system as it is written and is not lost if the program
  // dies.
  std::setvbuf(file->stream, nullptr, _IONBF, 0);
  std::lock_guard<std::mutex> guard(g_log.file_lock);
  g_log.file = file;
  return true;
}

void WriteLogLine(LogFile* file, const std::string& text,
                  std::chrono::system_clock::time_point at) {
  if (file == nullptr) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::tm t{};
  const time_t seconds = static_cast<time_t>(ms / 1000);
  localtime_r(&seconds, &t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:%03d \t", t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  // The text verbatim, never a format; its own line feeds and carriage
  // returns are not doubled.
  std::string body = text;
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string entry = stamp + body + "\n";
  std::lock_guard<std::mutex> guard(file->lock);
  if (file->stream) std::fwrite(entry.data(), 1, entry.size(), file->stream);
}
