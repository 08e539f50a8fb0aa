// Long messages: splitting a text into CMPP_SUBMIT parts and joining the
// parts of long CMPP_DELIVERs again.
//
// split_message turns UTF-8 text into the contents of one message or of up
// to 255 parts, each part behind the 6-byte user-data header
// 05 00 03 ref total n (TP_udhi 1). It is a pure function: any thread.
//
// Reassembler joins the parts of long MO messages by source number,
// destination id, reference and total, accepting 8-bit (00 03) and 16-bit
// (08 04) reference headers, parts out of order and twice. A whole message is
// handed on once, and its set is gone at that moment: a later message that
// reuses the reference starts a set of its own. A part whose number the set
// holds already with other text begins a new message: the old set is
// reported incomplete and the part starts a new one (an identical part is a
// copy: not joined again, only its record is kept for the owner's answer). A set still incomplete
// after `time_limit_ms` is dropped and reported as incomplete; so are the oldest open sets when a
// new one would exceed `max_open_sets`, or a part the `max_open_bytes` the open sets may hold. The
// part that completed a message is remembered (the set's key, its number and a hash of its text)
// for `time_limit_ms`: that part coming again alone (the gateway sent it once more, its answer
// being late) is a repeat, handed to `on_repeat` for its answer and never the start of a new set;
// coming after other parts of the message that opened a set again, it completes that set. Each
// part costs O(log n) in the open sets. Everything else (status reports, single messages, other
// commands) is handed on straight away. Once sets of many bytes have gone, the freed memory is
// given back to the system.
//
// Threads: feed may be called from any thread, several at once (a client's
// pool workers). The handlers run on the thread that fed the completing part,
// or on the reassembler's own timer thread for incomplete sets; never under
// its lock, so a handler may feed again. The reassembler owns its timer
// thread; the destructor stops it and drops what is still incomplete without
// reporting it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/export.h"
#include "protocol/records.h"

// Msg_Fmt values that split_message encodes.
enum : uint8_t { kMsgFmtAscii = 0, kMsgFmtUcs2 = 8, kMsgFmtGbk = 15 };

// One CMPP_SUBMIT's worth of a message.
struct MessagePart {
  std::string content;  // Msg_Content bytes, user-data header included
  uint8_t tp_udhi = 0;
  uint8_t pk_total = 1;
  uint8_t pk_number = 1;
};

// Results of split_message.
enum SplitResult : int {
  kSplitOk = 0,
  kSplitBadUtf8 = 1,        // the text is not valid UTF-8
  kSplitNotEncodable = 2,   // a character the format cannot carry
  kSplitTooManyParts = 3,   // more than 255 parts
  kSplitUnknownFormat = 4,  // a Msg_Fmt other than 0, 8 and 15
  kSplitNoRoom = 5,         // what is to be left free fills a whole part
};

// Splits `utf8` for `msg_fmt` (0 ASCII, 8 UCS-2 big-endian, 15 GBK):
// UCS-2 up to 70 characters in one message, else parts of 67 (a surrogate
// pair is never split); GBK up to 140 bytes, else parts of 134 (a two-byte
// character never split); ASCII up to 159 bytes, else parts of 134.
// `reference` goes into every part's header. On failure `parts` is empty and
// `error` (if given) says what failed, naming the first character that could
// not be encoded.
//
// `reserve` bytes of the format are left free in the one message or in
// every part: room for what the operator appends to each message it
// forwards, such as a signature (see signature_room). A text that fits one
// message only without that room goes out in two parts.
KESTRIX_API int split_message(std::string_view utf8, uint8_t msg_fmt, uint8_t reference,
                              std::vector<MessagePart>& parts, std::string* error = nullptr,
                              size_t reserve = 0);

// The bytes `signature` takes in `msg_fmt`: the `reserve` that leaves room
// for it. kSplitOk, or the failure that encoding it gives (with `error`).
KESTRIX_API int signature_room(std::string_view signature, uint8_t msg_fmt, size_t& bytes,
                               std::string* error = nullptr);

// What the reassembler hands on.
struct JoinedMessage {
  // The record as received for anything that was not a part; for a joined
  // message, the record of its part 1.
  cmpp_smgtosp record{};
  // A message's text bytes: for a joined one the parts' contents without
  // their headers, in order; for a single DELIVER its Msg_Content. Empty for
  // status reports and other commands.
  std::string content;
  uint8_t parts = 1;  // number of parts joined (1 for anything else)
  // Every record it was made of, as received, in the order they came
  // (copies of a part included), for an owner that answers each DELIVER.
  std::vector<cmpp_smgtosp> records;
};

// A set of parts dropped after the time limit.
struct IncompleteMessage {
  std::string source;       // Src_terminal_Id
  std::string destination;  // Dest_Id
  uint16_t reference = 0;
  uint8_t total = 0;
  std::vector<uint8_t> received;      // part numbers that did arrive, ascending
  std::vector<cmpp_smgtosp> records;  // their records, as JoinedMessage::records
};

class KESTRIX_API Reassembler {
 public:
  using MessageFunc = std::function<void(const JoinedMessage&)>;
  using IncompleteFunc = std::function<void(const IncompleteMessage&)>;

  Reassembler(MessageFunc on_message, IncompleteFunc on_incomplete);
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;
  ~Reassembler();

  // Any record from the gateway (a client's on_message or observer).
  void feed(const cmpp_smgtosp& record);

  // How long a set of parts may stay incomplete, counted from its first part.
  std::atomic<uint32_t> time_limit_ms{60000};
  // Sets open at a time at most (at least 1).
  std::atomic<size_t> max_open_sets{10000};
  // Bytes the open sets may hold at most (their records and texts).
  std::atomic<size_t> max_open_bytes{64u << 20};
  size_t open_sets();
  size_t open_bytes();
  // A part of a message already joined that came again (the gateway sent
  // it once more): not joined again. Set before the first feed; called like
  // the handlers above. Unset, the repeat is dropped.
  std::function<void(const cmpp_smgtosp&)> on_repeat;

  struct PartHeader;  // a part's concatenation element, as read

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::tuple<std::string, std::string, uint16_t, uint8_t>;
  using Deadlines = std::multimap<Clock::time_point, Key>;
  struct Set {
    Deadlines::iterator deadline;          // its entry in m_deadlines
    std::map<uint8_t, std::string> parts;  // number -> content without header
    cmpp_smgtosp first{};                  // the record of part 1, once seen
    std::vector<cmpp_smgtosp> records;     // every record fed into it (copies bounded)
    size_t bytes = 0;                      // what it counts in m_open_bytes
  };
  // A message joined a short while ago: the part that completed it, to
  // know a repeat of that part.
  struct Joined {
    Deadlines::iterator deadline;  // its entry in m_joined_deadlines
    uint8_t number = 0;
    uint64_t hash = 0;  // of its text
  };

  void timer_loop();
  // Drops sets past their deadline into `out`; under m_lock.
  void expire(Clock::time_point now, std::vector<IncompleteMessage>& out);
  // Removes the set and its deadline, into `out` as incomplete; under m_lock.
  void drop(std::map<Key, Set>::iterator it, std::vector<IncompleteMessage>& out);
  // Adds a part to its set (a copy only keeps its record); true when that
  // completed the set, which is then in `joined`. Under m_lock.
  bool add_part(const Key& key, const PartHeader& header, std::string body,
                const cmpp_smgtosp& record, Clock::time_point now, JoinedMessage& joined,
                std::vector<IncompleteMessage>& dropped);
  // Remembers the part that completed a set in m_joined; under m_lock.
  void remember_joined(const Key& key, uint8_t number, uint64_t hash, Clock::time_point now);
  void forget_joined(std::map<Key, Joined>::iterator it);
  // Gives freed memory back once enough has gone; not under m_lock.
  void trim_after_drops();

  MessageFunc m_on_message;
  IncompleteFunc m_on_incomplete;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<Key, Set> m_sets;
  Deadlines m_deadlines;  // of every open set, soonest first
  size_t m_open_bytes = 0;
  std::map<Key, Joined> m_joined;
  Deadlines m_joined_deadlines;
  std::atomic<size_t> m_freed{0};  // bytes of sets gone since the last trim
  bool m_stop = false;
  std::thread m_timer;
};
