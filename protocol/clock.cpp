#include "protocol/clock.h"

#include <atomic>

namespace kestrix {
namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}  // namespace

std::tm local_time_now() {
  if (LocalTimeSource source = g_source.load(std::memory_order_acquire)) return source();
  // localtime_r takes the C library's time-zone lock on every call; a
  // busy link asks many times a second, so each thread keeps its last
  // answer for the rest of that second.
  thread_local std::time_t last = -1;
  thread_local std::tm cached{};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm result{};
    localtime_r(&now, &result);
    cached = result;
    last = now;
  }
  return cached;
}

void set_local_time_source(LocalTimeSource source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace kestrix
