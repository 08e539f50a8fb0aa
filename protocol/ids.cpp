// Message identifiers, LinkIDs and time texts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/cmpp.h"
#include "protocol/internal/wire.h"

namespace {

// Packs local time, gateway code and a 16-bit sequence into one 64-bit identifier, and unpacks it
// again in ParseMsgid. The single and wire-order getters all end in GetMsgidRange, which draws the
// sequence and advances the identifiers' clock under msgid_lock, so that both always match.
// LinkIDs and time texts take their digits from the same local time through format_time.
constexpr const char* kMonthToSecond = "%02d%02d%02d%02d%02d";

std::string format_time(const std::tm& t, bool with_year) {
  char text[64];
  if (with_year)
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  else
    std::snprintf(text, sizeof text, kMonthToSecond, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
  return text;
}

// The local time's fields as a count of seconds (timegm). timegm takes the
// C library's time-zone lock, and every submit a gateway answers asks for
// this: each thread keeps the answer for the fields it last converted.
int64_t seconds_of(const std::tm& t) {
  thread_local std::tm last{};
  thread_local int64_t last_second = 0;
  thread_local bool known = false;
  if (!known || t.tm_sec != last.tm_sec || t.tm_min != last.tm_min || t.tm_hour != last.tm_hour ||
      t.tm_mday != last.tm_mday || t.tm_mon != last.tm_mon || t.tm_year != last.tm_year) {
    // timegm may normalise the struct it is given, so it works on a copy and `last` keeps the
    // fields exactly as they will be compared.
    std::tm fields = t;
    last_second = static_cast<int64_t>(timegm(&fields));
    last = t;
    known = true;
  }
  return last_second;
}

}  // namespace

uint64_t CCmpp::GetMsgid() {
  return GetMsgidRange(1);
}

uint64_t CCmpp::GetMsgidRange(uint32_t count) {
  uint64_t id = 0;
  while (!TryMsgidRange(count, id)) {
    // The second's sequences are spent: wait for the next second.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return id;
}

bool CCmpp::TryMsgidRange(uint32_t count, uint64_t& id) {
  count = std::clamp<uint32_t>(count, 1, 0xFFFF);
  std::tm now = kestrix::local_time_now();
  uint64_t code = 0;
  for (int i = 0; i < 6 && gateway_code[i] >= '0' && gateway_code[i] <= '9'; ++i)
    code = code * 10 + static_cast<uint64_t>(gateway_code[i] - '0');

  const int64_t second = seconds_of(now);
  uint64_t sequence;
  std::tm stamp;
  {
    std::lock_guard<std::mutex> guard(msgid_lock);
    sequence = msgid_seq.load();
    const uint32_t offset = static_cast<uint16_t>(sequence - msgid_window_start);
    const auto last = static_cast<uint16_t>(count - 1);  // of the range, from its start
    if (!msgid_window_open || second > msgid_second) {
      // A new second: all of its sequences are free.
      msgid_second = second;
      msgid_window_start = static_cast<uint16_t>(sequence);
      msgid_window_used = last;
      msgid_window_open = true;
    } else if (offset <= msgid_window_used || offset + last > 0xFFFF) {
      // The sequence came round (or would within the range) in this second.
      return false;
    } else {
      msgid_window_used = static_cast<uint16_t>(offset + last);
    }
    msgid_seq.store(static_cast<uint16_t>(sequence + count));
    // A local time that went back keeps the later second it had reached.
    if (msgid_second == second) {
      stamp = now;
    } else {
      const auto reached = static_cast<std::time_t>(msgid_second);
      gmtime_r(&reached, &stamp);
    }
  }

  id = static_cast<uint64_t>(stamp.tm_mon + 1) & 0xF;
  id = (id << 5) | (static_cast<uint64_t>(stamp.tm_mday) & 0x1F);
  id = (id << 5) | (static_cast<uint64_t>(stamp.tm_hour) & 0x1F);
  id = (id << 6) | (static_cast<uint64_t>(stamp.tm_min) & 0x3F);
  id = (id << 6) | (static_cast<uint64_t>(stamp.tm_sec) & 0x3F);
  id = (id << 22) | (code & 0x3FFFFF);
  id = (id << 16) | (sequence & 0xFFFF);
  return true;
}

uint64_t CCmpp::GetWireMsgid() {
  return GetWireMsgidRange(1);
}

uint64_t CCmpp::GetWireMsgidRange(uint32_t count) {
  return to_wire(GetMsgidRange(count));
}

bool CCmpp::TryWireMsgidRange(uint32_t count, uint64_t& id) {
  if (!TryMsgidRange(count, id)) return false;
  id = to_wire(id);
  return true;
}

uint64_t CCmpp::to_wire(uint64_t id) const {
  if (!msgid_network_order) return id;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
  uint64_t wire;
  std::memcpy(&wire, bytes, sizeof wire);
  return wire;
}

void CCmpp::copy_msgid_clock(const CCmpp& other) {
  // Takes both locks without deadlock, even when two objects copy from each other at once.
  std::scoped_lock guard(msgid_lock, other.msgid_lock);
  msgid_second = other.msgid_second;
  msgid_window_start = other.msgid_window_start;
  msgid_window_used = other.msgid_window_used;
  msgid_window_open = other.msgid_window_open;
}

std::string CCmpp::GetDoneTime() {
  return format_time(kestrix::local_time_now(), false);
}

void CCmpp::GetLinkId(cmpp_linkid* record) {
  std::memset(record->prefix, 0, sizeof record->prefix);
  // A short prefix keeps its zero fill; one that fills the field has no terminator.
  std::memcpy(record->prefix, linkid_prefix, strnlen(linkid_prefix, sizeof record->prefix));
  std::string datetime = GetDateTime();
  std::memcpy(record->datetime, datetime.data(), sizeof record->datetime);
  record->seq = IncreaseLinkSeqId();
}

std::string GetDateTime() {
  return format_time(kestrix::local_time_now(), true);
}

void ParseMsgid(uint64_t msg_id, std::string& time, std::string& code, int& sequence) {
  char text[64];
  // Expects GetMsgid's form, month in the top bits. Code 1234 comes back as "001234".
  std::snprintf(text, sizeof text, kMonthToSecond, static_cast<int>((msg_id >> 60) & 0xF),
                static_cast<int>((msg_id >> 55) & 0x1F), static_cast<int>((msg_id >> 50) & 0x1F),
                static_cast<int>((msg_id >> 44) & 0x3F), static_cast<int>((msg_id >> 38) & 0x3F));
  time = text;
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>((msg_id >> 16) & 0x3FFFFF));
  code = text;
  sequence = static_cast<int>(msg_id & 0xFFFF);
}

uint64_t hton64(uint64_t value) {
  return __builtin_bswap64(value);
}

std::string GetSubStr(const void* bytes, int width) {
  return kestrix::detail::fixed_text(bytes, width);
}
