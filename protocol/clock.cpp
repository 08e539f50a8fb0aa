#include "protocol/clock.h"

#include <atomic>

namespace kestrix {
namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}  // namespace

std::tm local_time_now() {
  if (LocalTimeSource source = g_source.load(std::memory_order_acquire)) return source();
  std::time_t now = std::time(nullptr);
  std::tm result{};
  localtime_r(&now, &result);
  return result;
}

void set_local_time_source(LocalTimeSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace kestrix
