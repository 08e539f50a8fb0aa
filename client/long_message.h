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
// after `time_limit_ms` is dropped and reported as incomplete; so is the oldest open set when a new
// one would exceed `max_open_sets`. Each part costs O(log n) in the open sets. Everything else
// (status reports, single messages, other commands) is handed on straight away.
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
  size_t open_sets();

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::tuple<std::string, std::string, uint16_t, uint8_t>;
  using Deadlines = std::multimap<Clock::time_point, Key>;
  struct Set {
    Deadlines::iterator deadline;          // its entry in m_deadlines
    std::map<uint8_t, std::string> parts;  // number -> content without header
    cmpp_smgtosp first{};                  // the record of part 1, once seen
    std::vector<cmpp_smgtosp> records;     // every record fed into it (copies bounded)
  };

  void timer_loop();
  // Drops sets past their deadline into `out`; under m_lock.
  void expire(Clock::time_point now, std::vector<IncompleteMessage>& out);
  // Removes the set and its deadline, into `out` as incomplete; under m_lock.
  void drop(std::map<Key, Set>::iterator it, std::vector<IncompleteMessage>& out);

  MessageFunc m_on_message;
  IncompleteFunc m_on_incomplete;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<Key, Set> m_sets;
  Deadlines m_deadlines;  // of every open set, soonest first
  bool m_stop = false;
  std::thread m_timer;
};
