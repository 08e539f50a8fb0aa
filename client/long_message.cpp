#include "client/long_message.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>

#include "base/internal/strings.h"
#include "base/internal/thread_name.h"
#include "protocol/cmpp.h"
#include "text/text.h"

namespace {

constexpr size_t kMaxParts = 255;
constexpr size_t kUdhLength = 6;
constexpr size_t kUcs2SingleUnits = 70;
constexpr size_t kUcs2PartUnits = 67;
constexpr size_t kGbkSingleBytes = 140;
constexpr size_t kAsciiSingleBytes = 159;
// With the 6 header bytes a full part comes to 140 bytes, as much as an unsplit UCS-2 or GBK text
// may have.
constexpr size_t kPartBytes = 134;  // GBK and ASCII parts

// Content bytes that a reader keeps of a CMPP_DELIVER.
constexpr size_t kDecodedContent = 160;

constexpr char kBadUtf8[] = "the text is not valid UTF-8 (byte %zu)";
constexpr char kNotEncodable[] = "character %zu (U+%04X) cannot be encoded in Msg_Fmt %d";
constexpr char kTooManyParts[] = "the text needs %zu parts; at most 255 are possible";
constexpr char kUnknownFormat[] = "Msg_Fmt %d is not one of 0, 8 and 15";
constexpr char kNoRoom[] = "%zu bytes to leave free leave no room in a part of %zu bytes";

template <typename... Args>
void set_error(std::string* error, const char* format, Args... args) {
  if (!error) return;
  *error = kestrix::detail::format(format, args...);
}

// One code point of `in` from `pos`; advances pos. False for a malformed,
// overlong or surrogate sequence.
bool next_code_point(std::string_view in, size_t& pos, uint32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char b0 = byte(pos);
  size_t length = 0;
  // Smallest code point that needs this length; anything below it is overlong. C0 80 decodes to 0,
  // under 0x80, and is refused.
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // is not read past. On false, pos has not moved.
  if (pos + length > in.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += length;
  return true;
}

// The text as units of the format: each unit is the bytes of one character
// (UCS-2: one or two 16-bit units, kept together).
struct Encoded {
  std::vector<std::string> chars;
  size_t bytes = 0;
};

int encode(std::string_view utf8, uint8_t fmt, Encoded& out, std::string* error) {
  size_t pos = 0;
  // The two errors count differently: bad UTF-8 is named by byte offset (start), an unencodable
  // character by its index, both from 0.
  for (size_t index = 0; pos < utf8.size(); ++index) {
    const size_t start = pos;
    uint32_t cp = 0;
    if (!next_code_point(utf8, pos, cp)) {
      set_error(error, kBadUtf8, start);
      return kSplitBadUtf8;
    }
    std::string bytes;
    bool encoded = true;
    if (fmt == kMsgFmtAscii) {
      encoded = cp < 0x80;
      bytes.assign(1, static_cast<char>(cp));
    } else if (fmt == kMsgFmtUcs2) {
      const auto put16 = [&](uint32_t u) {
        bytes += static_cast<char>(u >> 8);
        bytes += static_cast<char>(u & 0xFF);
      };
      if (cp < 0x10000) {
        put16(cp);
      } else {
        // Surrogate pair, high byte first: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D
        // and lower ten bits 0x200 give DE00.
        put16(0xD800 + ((cp - 0x10000) >> 10));
        put16(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    } else {
      // Opening the converter costs more than a short message's whole
      // split: each thread opens one, on its first GBK text.
      static thread_local kestrix::text::GbkCharEncoder gbk;
      encoded = gbk.encode(utf8.substr(start, pos - start), bytes);
    }
    if (!encoded) {
      set_error(error, kNotEncodable, index, static_cast<unsigned>(cp), static_cast<int>(fmt));
      return kSplitNotEncodable;
    }
    // Must come before the push_back, which moves the string away.
    out.bytes += bytes.size();
    out.chars.push_back(std::move(bytes));
  }
  return kSplitOk;
}

}  // namespace

int split_message(std::string_view utf8, uint8_t msg_fmt, uint8_t reference,
                  std::vector<MessagePart>& parts, std::string* error, size_t reserve) {
  parts.clear();
  if (msg_fmt != kMsgFmtAscii && msg_fmt != kMsgFmtUcs2 && msg_fmt != kMsgFmtGbk) {
    set_error(error, kUnknownFormat, static_cast<int>(msg_fmt));
    return kSplitUnknownFormat;
  }
  Encoded text;
  if (int r = encode(utf8, msg_fmt, text, error); r != kSplitOk) return r;

  const size_t single = msg_fmt == kMsgFmtUcs2  ? kUcs2SingleUnits * 2
                        : msg_fmt == kMsgFmtGbk ? kGbkSingleBytes
                                                : kAsciiSingleBytes;
  const size_t full_part = msg_fmt == kMsgFmtUcs2 ? kUcs2PartUnits * 2 : kPartBytes;
  // Room for the widest character at least (a surrogate pair, 4 bytes).
  if (reserve + 4 > full_part) {
    set_error(error, kNoRoom, reserve, full_part);
    return kSplitNoRoom;
  }
  if (text.bytes + reserve <= single) {
    MessagePart part;
    for (const auto& c : text.chars) part.content += c;
    parts.push_back(std::move(part));
    return kSplitOk;
  }
  const size_t room = full_part - reserve;
  std::vector<std::string> bodies(1);
  for (const auto& c : text.chars) {
    if (bodies.back().size() + c.size() > room) bodies.emplace_back();
    bodies.back() += c;
  }
  if (bodies.size() > kMaxParts) {
    set_error(error, kTooManyParts, bodies.size());
    return kSplitTooManyParts;
  }
  const auto total = static_cast<uint8_t>(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    MessagePart part;
    part.tp_udhi = 1;
    part.pk_total = total;
    part.pk_number = static_cast<uint8_t>(i + 1);
    const char header[kUdhLength] = {0x05,
                                     0x00,
                                     0x03,
                                     static_cast<char>(reference),
                                     static_cast<char>(total),
                                     static_cast<char>(part.pk_number)};
    part.content.assign(header, kUdhLength);
    part.content += bodies[i];
    parts.push_back(std::move(part));
  }
  return kSplitOk;
}

// Measures the signature by encoding it as split_message would, so bytes is in the same unit as
// its reserve; it stays 0 on an error.
int signature_room(std::string_view signature, uint8_t msg_fmt, size_t& bytes, std::string* error) {
  bytes = 0;
  if (msg_fmt != kMsgFmtAscii && msg_fmt != kMsgFmtUcs2 && msg_fmt != kMsgFmtGbk) {
    set_error(error, kUnknownFormat, static_cast<int>(msg_fmt));
    return kSplitUnknownFormat;
  }
  Encoded text;
  if (int r = encode(signature, msg_fmt, text, error); r != kSplitOk) return r;
  bytes = text.bytes;
  return kSplitOk;
}

// ------------------------------------------------------------ Reassembler

struct Reassembler::PartHeader {
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t number = 0;
  size_t body = 0;  // offset of the text behind the header
};

namespace {

using PartHeader = Reassembler::PartHeader;

// The concatenation element of a user-data header, if it has a sound one.
bool parse_header(const unsigned char* content, size_t length, PartHeader& out) {
  if (length < 1) return false;
  const size_t udhl = content[0];
  if (1 + udhl > length) return false;
  bool found = false;
  for (size_t i = 1; i + 2 <= 1 + udhl;) {
    const unsigned char id = content[i];
    const size_t len = content[i + 1];
    if (i + 2 + len > 1 + udhl) return false;
    const unsigned char* v = content + i + 2;
    if (id == 0x00 && len == 3) {
      out.reference = v[0], out.total = v[1], out.number = v[2], found = true;
    } else if (id == 0x08 && len == 4) {
      out.reference = static_cast<uint16_t>(v[0] << 8 | v[1]), out.total = v[2], out.number = v[3],
      found = true;
    }
    i += 2 + len;
  }
  out.body = 1 + udhl;
  return found && out.total >= 1 && out.number >= 1 && out.number <= out.total;
}

}  // namespace

Reassembler::Reassembler(MessageFunc on_message, IncompleteFunc on_incomplete)
    : m_on_message(std::move(on_message)), m_on_incomplete(std::move(on_incomplete)) {
  m_timer = std::thread(&Reassembler::timer_loop, this);
}

Reassembler::~Reassembler() {
  {
    // Set under the lock so that the timer cannot miss it between testing m_stop and waiting. The
    // destructor must not run on the timer's own thread, since it joins it.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_timer.join();
}

namespace {

// What a part costs in the open sets: its record, its text and the nodes
// that hold them.
size_t part_cost(size_t text) {
  return sizeof(cmpp_smgtosp) + text + 96;
}

uint64_t text_hash(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Freed bytes after which the allocator is asked to give memory back.
constexpr size_t kTrimAfter = 8u << 20;

}  // namespace

void Reassembler::feed(const cmpp_smgtosp& record) {
  const cmpp_deliver& d = record.body.deliver;
  const bool deliver = record.Command_Id == CMPP_DELIVER && d.Registered_Delivery == 0;
  const size_t length = std::min<size_t>(d.Msg_Length, kDecodedContent);
  PartHeader header;
  if (!deliver || d.TP_udhi != 1 || !parse_header(d.Msg_Content, length, header)) {
    JoinedMessage message;
    message.record = record;
    message.records.push_back(record);
    if (deliver) message.content.assign(reinterpret_cast<const char*>(d.Msg_Content), length);
    if (m_on_message) m_on_message(message);
    return;
  }
  std::string body(reinterpret_cast<const char*>(d.Msg_Content) + header.body,
                   length - header.body);
  Key key{GetSubStr(d.Src_terminal_Id, static_cast<int>(sizeof d.Src_terminal_Id)),
          GetSubStr(d.Dest_Id, static_cast<int>(sizeof d.Dest_Id)), header.reference, header.total};

  JoinedMessage joined;
  std::vector<IncompleteMessage> dropped;
  bool complete = false;
  bool repeat = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto now = Clock::now();
    expire(now, dropped);
    if (auto was = m_joined.find(key); was != m_joined.end()) {
      // The part that completed a message, sent again: a repeat, unless the
      // gateway is sending the whole message again (its other parts have
      // opened a set), which then completes that set as before.
      if (was->second.number == header.number) {
        if (was->second.hash != text_hash(body))
          forget_joined(was);  // the reference came round again: a new message
        else if (m_sets.find(key) == m_sets.end())
          repeat = true;
      }
    }
    if (!repeat) complete = add_part(key, header, std::move(body), record, now, joined, dropped);
  }
  if (m_on_incomplete)
    for (const auto& lost : dropped) m_on_incomplete(lost);
  if (repeat && on_repeat) on_repeat(record);
  if (complete && m_on_message) m_on_message(joined);
  trim_after_drops();
}

bool Reassembler::add_part(const Key& key, const PartHeader& header, std::string body,
                           const cmpp_smgtosp& record, Clock::time_point now, JoinedMessage& joined,
                           std::vector<IncompleteMessage>& dropped) {
  auto it = m_sets.find(key);
  if (it != m_sets.end()) {
    auto held = it->second.parts.find(header.number);
    if (held != it->second.parts.end()) {
      if (held->second == body) {  // a copy: kept for its answer, a few at most
        Set& set = it->second;
        if (set.records.size() < 2u * header.total) {
          set.records.push_back(record);
          set.bytes += sizeof record;
          m_open_bytes += sizeof record;
        }
        return false;
      }
      drop(it, dropped);  // the reference came round again: a new message
      it = m_sets.end();
    }
  }
  const size_t cost = part_cost(body.size());
  // Room for the part: the oldest other sets go first.
  const size_t byte_cap = max_open_bytes.load();
  while (m_open_bytes + cost > byte_cap && !m_deadlines.empty()) {
    auto oldest = m_deadlines.begin();
    if (it != m_sets.end() && oldest == it->second.deadline) {
      if (m_deadlines.size() == 1) break;  // the part's own set alone
      ++oldest;
    }
    drop(m_sets.find(oldest->second), dropped);
  }
  if (it == m_sets.end()) {
    const size_t cap = std::max<size_t>(1, max_open_sets.load());
    while (m_sets.size() >= cap) drop(m_sets.find(m_deadlines.begin()->second), dropped);
    it = m_sets.try_emplace(key).first;
    it->second.deadline =
        m_deadlines.emplace(now + std::chrono::milliseconds(time_limit_ms.load()), key);
    if (it->second.deadline == m_deadlines.begin())
      m_wake.notify_all();  // the timer waits for a later one
  }
  Set& set = it->second;
  const uint64_t hash = set.parts.size() + 1 == header.total ? text_hash(body) : 0;
  set.parts.emplace(header.number, std::move(body));
  set.records.push_back(record);
  set.bytes += cost;
  m_open_bytes += cost;
  if (header.number == 1) set.first = record;
  if (set.parts.size() < header.total) return false;
  joined.record = set.first;
  joined.parts = header.total;
  joined.records = std::move(set.records);
  for (const auto& [number, text] : set.parts) joined.content += text;
  remember_joined(key, header.number, hash, now);
  m_open_bytes -= set.bytes;
  m_freed += set.bytes;
  m_deadlines.erase(set.deadline);
  m_sets.erase(it);
  return true;
}

void Reassembler::remember_joined(const Key& key, uint8_t number, uint64_t hash,
                                  Clock::time_point now) {
  const size_t cap = std::max<size_t>(1, max_open_sets.load());
  while (m_joined.size() >= cap) forget_joined(m_joined.find(m_joined_deadlines.begin()->second));
  auto [it, fresh] = m_joined.try_emplace(key);
  if (!fresh) m_joined_deadlines.erase(it->second.deadline);
  it->second.number = number;
  it->second.hash = hash;
  it->second.deadline =
      m_joined_deadlines.emplace(now + std::chrono::milliseconds(time_limit_ms.load()), key);
}

void Reassembler::forget_joined(std::map<Key, Joined>::iterator it) {
  m_joined_deadlines.erase(it->second.deadline);
  m_joined.erase(it);
}

void Reassembler::trim_after_drops() {
  if (m_freed.load() < kTrimAfter) return;
  m_freed = 0;
  malloc_trim(0);
}

size_t Reassembler::open_bytes() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_open_bytes;
}

size_t Reassembler::open_sets() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_sets.size();
}

void Reassembler::drop(std::map<Key, Set>::iterator it, std::vector<IncompleteMessage>& out) {
  IncompleteMessage lost;
  std::tie(lost.source, lost.destination, lost.reference, lost.total) = it->first;
  for (const auto& part : it->second.parts) lost.received.push_back(part.first);
  lost.records = std::move(it->second.records);
  out.push_back(std::move(lost));
  m_open_bytes -= it->second.bytes;
  m_freed += it->second.bytes;
  m_deadlines.erase(it->second.deadline);
  m_sets.erase(it);
}

void Reassembler::expire(Clock::time_point now, std::vector<IncompleteMessage>& out) {
  while (!m_deadlines.empty() && m_deadlines.begin()->first <= now)
    drop(m_sets.find(m_deadlines.begin()->second), out);
  while (!m_joined_deadlines.empty() && m_joined_deadlines.begin()->first <= now)
    forget_joined(m_joined.find(m_joined_deadlines.begin()->second));
}

void Reassembler::timer_loop() {
  kestrix::name_this_thread("kx-join-timer");
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_stop) {
    if (m_deadlines.empty()) {
      m_wake.wait(guard);
    } else {
      const Clock::time_point next =
          m_deadlines.begin()->first;  // a copy: the set may go during the wait
      m_wake.wait_until(guard, next);
    }
    if (m_stop) break;
    std::vector<IncompleteMessage> dropped;
    expire(Clock::now(), dropped);
    if (dropped.empty()) continue;
    guard.unlock();
    if (m_on_incomplete)
      for (const auto& lost : dropped) m_on_incomplete(lost);
    dropped.clear();
    dropped.shrink_to_fit();
    trim_after_drops();
    guard.lock();
  }
}
