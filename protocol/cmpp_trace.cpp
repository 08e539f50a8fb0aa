// CCmpp's packet trace members: thin wrappers that hand the trace's texts
// (trace/trace.h) to the owner's log callback.
#include <cstdio>
#include <new>
#include <utility>

#include "base/internal/log.h"
#include "protocol/cmpp.h"
#include "protocol/internal/wire.h"
#include "trace/trace.h"

using namespace kestrix::detail;

namespace {
// A traced packet takes three forms here: a hex dump of its bytes, a record decoded from them, and
// labelled text rendered from that record. trace_packet runs the whole path, and its texts leave
// through on_log by way of emit_text. Complaints about unusable arguments to ConvertToHex and
// ComposeCmppPkg go to log_sink instead, apart from the packet texts.
constexpr const char* kInvalidHexInput = "输入参数无效(LogHex)\n";
constexpr const char* kInvalidComposeInput = "输入参数无效(ComposeCmppPkg).\n";
}  // namespace

void CCmpp::emit_text(const std::string& message) {
  if (on_log) on_log("%s", message.c_str());
}

void CCmpp::trace_packet(const char* prefix, const void* packet, int length, uint8_t version) {
  if (!on_log || !trace_packets) return;
  emit_text(ConvertToHex(prefix, packet, length));
  cmpp_pkg record{};
  ComposeCmppPkg(&record, packet, length, version);
  TracePkg(&record, version);
}

std::string CCmpp::ConvertToHex(std::string prefix, const void* data, int count) {
  if (data == nullptr) {
    kestrix::detail::log_line(&log_sink, LogLevel::error, "%s", kInvalidHexInput);
    return std::string();
  }
  return render_hex(std::move(prefix), static_cast<const unsigned char*>(data), count);
}

void CCmpp::LogHex(std::string title, const void* data, int count) {
  auto say = [this](const std::string& message) {
    if (on_log)
      on_log("%s", message.c_str());
    else
      kestrix::detail::log_line(&log_sink, LogLevel::debug, "%s", message.c_str());
  };
  if (data == nullptr) {
    say(kInvalidHexInput);
    return;
  }
  std::string line;
  try {
    // Rendered before the title goes out, so running out of memory yields kHexFailed alone, not a
    // title without its bytes.
    line = render_hex_line(static_cast<const unsigned char*>(data), count);
  } catch (const std::bad_alloc&) {
    say(kHexFailed);
    return;
  }
  say(title);
  say(line);
}

int CCmpp::ComposeCmppPkg(cmpp_pkg* record, const void* bytes, int length, uint8_t version) {
  if (!on_log) return 0;
  if (length < static_cast<int>(kHeaderLength) || bytes == nullptr || record == nullptr) {
    kestrix::detail::log_line(&log_sink, LogLevel::error, "%s", kInvalidComposeInput);
    return 1;
  }
  return static_cast<int>(
      decode_for_display(*record, static_cast<const unsigned char*>(bytes), length, version));
}

int CCmpp::TracePkg(const cmpp_pkg* record, uint8_t version) {
  if (!on_log) return 0;
  std::string out;
  int result = render_record(*record, out, version);
  emit_text(out);
  return result;
}
