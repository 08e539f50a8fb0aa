#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/internal/log.h"
#include "base/internal/strings.h"

namespace {

std::atomic<int> g_least{static_cast<int>(LogLevel::debug)};
std::mutex g_sink_lock;
std::shared_ptr<const LogSink> g_sink;  // null: the default

void write_to_stdout(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::shared_ptr<const LogSink> current_sink() {
  // The returned copy keeps the sink alive while it runs, even if SetLogSink replaces it
  // meanwhile, and the lock is free again before the sink is called.
  std::lock_guard<std::mutex> guard(g_sink_lock);
  return g_sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> guard(g_sink_lock);
  // The old sink moves into `next`, which is destroyed after the guard, so its destructor never
  // runs under the lock.
  g_sink.swap(next);
}

void SetLogLevel(LogLevel least) {
  g_least.store(static_cast<int>(least), std::memory_order_relaxed);
}

namespace kestrix::detail {

void log_line(const LogSink* own, LogLevel level, const char* format, ...) {
  if (static_cast<int>(level) < g_least.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  std::string line;
  bool formatted = true;
  try {
    line = vformat(format, args);
  } catch (...) {
    formatted = false;  // out of memory: no line rather than a failed operation
  }
  va_end(args);
  if (!formatted) return;
  try {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (own && *own) {
      (*own)(level, line);
      return;
    }
    if (auto sink = current_sink()) {
      (*sink)(level, line);
      return;
    }
    write_to_stdout(line);
  } catch (...) {
    // A diagnostic line never fails the operation that reports it.
  }
}

}  // namespace kestrix::detail
