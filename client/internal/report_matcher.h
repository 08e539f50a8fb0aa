// ReportMatcher: which accepted part, and which of its destinations, a
// status report is about. Inside the sender only.
//
// The sender hands it every message whose accepted parts asked for reports
// (add) and every status report read (take). A part stands under its
// SUBMIT_RESP's Msg_Id for each of its destinations and, when it went to n
// numbers, under Msg_Id plus(1) ... plus(n - 1) for destination 1 ... n - 1
// (the range form of a group submit's reports). Several parts may stand
// under one Msg_Id (gateways reuse identifiers, and some answer 0): a report
// belongs to a part only when its Msg_Id (or the place in the range) and
// its Dest_terminal_Id both match, the number compared by
// same_terminal_number. Of several parts that match, the oldest whose
// destination has no report yet takes it (within a part that lists the
// number twice, the first place without one).
//
// A report that no part takes waits `wait` for one (its SUBMIT_RESP may
// still be on its way, and each message added tries the waiting reports on
// its Msg_Ids again). After that it is either a copy (every matching part's
// destination has had its report; the oldest such part gets it, marked a
// repeat) or unmatched: counted and handed on with ticket 0, never with
// the ticket of a message it does not name. A copy waits too, so that a
// message whose answer comes late is not robbed of its report by an older
// one to the same number under the same Msg_Id.
//
// Memory: a part is dropped once each of its destinations has had a report;
// the last `kept_reported` of those stay for their copies. At most
// `capacity` parts still waiting for reports are kept; beyond it the oldest
// goes (its later reports are unmatched).
//
// Threads: none of its own. The sender calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/cmpp_sender.h"

namespace kestrix::detail {

class ReportMatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // An accepted part of a message: its number and the SUBMIT_RESP's Msg_Id
  // (as the records hold it).
  struct Accepted {
    uint8_t pk_number = 0;
    uint64_t msg_id = 0;
  };

  size_t capacity = 100000;                         // parts waiting for reports, at most
  size_t kept_reported = 4096;                      // fully reported parts kept for copies
  Clock::duration wait = std::chrono::seconds(10);  // of a report no part takes

  // The accepted parts of message `ticket`, sent to `destinations`; the
  // waiting reports they take are appended to `out`.
  void add(uint64_t ticket, const std::vector<Accepted>& parts,
           const std::vector<std::string>& destinations, std::vector<SenderReport>& out);
  // A status report read: appended to `out` when a part takes it, else kept
  // waiting.
  void take(const cmpp_smgtosp& record, Clock::time_point now, std::vector<SenderReport>& out);
  // The reports whose wait has passed by `now`, as copies or unmatched
  // (ticket 0), appended to `out` in the order they came.
  void expire(Clock::time_point now, std::vector<SenderReport>& out);
  // When expire has something to do next; max() when nothing waits.
  Clock::time_point next_expiry() const;

  uint64_t unmatched() const { return m_unmatched; }  // reports handed on with ticket 0

 private:
  struct Part {
    uint64_t ticket = 0;
    uint8_t pk_number = 0;
    uint64_t msg_id = 0;
    std::vector<std::string> destinations;
    std::vector<bool> reported;
    size_t open = 0;  // destinations without a report
  };
  // Under a Msg_Id: a part (by serial) at any of its destinations
  // (place -1, its own Msg_Id) or at one (a place in its range).
  struct Entry {
    uint64_t serial = 0;
    int place = -1;
  };
  struct Waiting {
    Clock::time_point when;
    cmpp_smgtosp record;
    bool taken = false;
  };

  // The part and place that take `record`: 0 when none; `repeat` says
  // whether that place had its report already (allowed only when `copies`).
  uint64_t find(const cmpp_smgtosp& record, bool copies, size_t& place, bool& repeat);
  // Hands the report to the part found for it.
  void attribute(const cmpp_smgtosp& record, uint64_t serial, size_t place, bool repeat,
                 std::vector<SenderReport>& out);
  Part* part(uint64_t serial);
  void drop(uint64_t serial);
  void forget_waiting(uint64_t msg_id, uint64_t index);

  uint64_t m_next_serial = 1;
  std::map<uint64_t, Part> m_open;        // by serial: oldest first
  std::map<uint64_t, Part> m_reported;    // kept for copies
  std::deque<uint64_t> m_reported_order;  // their serials, in the order they were reported
  std::unordered_multimap<uint64_t, Entry> m_by_msg_id;
  // Reports no part took yet, oldest first (taken ones stay until they reach
  // the front); their Msg_Ids -> their indexes (the front's is
  // m_waiting_first).
  std::deque<Waiting> m_waiting;
  uint64_t m_waiting_first = 0;
  std::unordered_multimap<uint64_t, uint64_t> m_waiting_ids;
  uint64_t m_unmatched = 0;
};

}  // namespace kestrix::detail
