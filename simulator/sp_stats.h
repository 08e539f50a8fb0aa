// What the gateway simulator knows about each SP's messages: per-SP,
// per-day counts for CMPP_QUERY, and the registry of accepted messages that
// are not settled yet, for CMPP_CANCEL and for reports that are due later.
//
// Counts are kept per SP, per day (YYYYMMDD, the day the message was
// accepted) and per service code (the Service_Id of the submit or deliver).
// What each field of CMPP_QUERY_RESP says here:
//   MT_TLMsg  messages accepted from the SP (Result 0): one per submit, n for
//             a group submit to n numbers that takes one Msg_Id per number.
//             Submits refused with a Result or left unanswered are not
//             counted: the SP sends them again, and each message should
//             count once.
//   MT_Tlusr  the destination numbers of those submits.
//   MT_Scs    destinations settled as delivered: a DELIVRD report, or no
//             report to wait for (the simulator forwards at once).
//   MT_WT     destinations not settled yet: MT_Tlusr - MT_Scs - MT_FL.
//   MT_FL     destinations settled otherwise: a report with any other state,
//             or the message withdrawn by CMPP_CANCEL.
//   MO_Scs    MO messages (and echoes) delivered to the SP.
//   MO_WT     always 0: the simulator never holds an MO message back.
//   MO_FL     MO messages that could not be delivered to the SP.
// Query_Type 0 sums the SP's service codes of the day, 1 takes the one
// service code given; any other type gives zeros. MT_WT, MT_Scs and MT_FL
// count destinations, so that they add up to MT_Tlusr.
//
// The registry remembers an accepted message while it is pending: it waits
// for its report delay or for an At_Time ahead. The caller registers every
// message it does not settle at once, takes it out when it is due (then
// sends its reports and settles each destination) or loses it to a cancel:
// cancel() succeeds only for a message of the asking SP that is still in
// the registry, and a cancelled message is never handed out as due, so it
// gets no report. Taking and cancelling exclude each other: exactly one of
// them gets the message.
//
// Thread-safe: one mutex guards everything; any thread may call any method.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "protocol/records.h"
#include "simulator/report_state.h"

namespace kestrix::simulator {

// How far ahead of `now` the At_Time text lies: YYMMDDhhmmsstnnp with p '+'
// or '-' (a local time nn quarter hours ahead of or behind UTC) or 'R'
// (relative to now; a year taken as 365 days and a month as 30). Zero for a
// time that has passed; nullopt for an empty or malformed text.
std::optional<std::chrono::milliseconds> at_time_ahead(const std::string& at_time,
                                                       std::chrono::system_clock::time_point now);

class SpStats {
 public:
  using Clock = std::chrono::steady_clock;

  struct Message {
    uint64_t msg_id = 0;
    std::string sp;   // the SP's code, as the caller names SPs throughout
    std::string day;  // YYYYMMDD of acceptance
    std::string service_id;
    uint32_t users = 1;     // destination numbers
    uint32_t messages = 1;  // what it counts as in MT_TLMsg
    std::string at_time;    // as submitted, may be empty
    Clock::time_point due;  // when its reports (or its delivery) are due
  };

  // An accepted submit: counts MT_TLMsg and MT_Tlusr. With `pending` the
  // message enters the registry until it is due or cancelled; without, its
  // destinations count as delivered at once. False (nothing counted) when a
  // message with the same Msg_Id is already in the registry.
  bool accepted(const Message& message, bool pending);

  // The pending messages due at `now` (due <= now), earliest first, taken
  // out of the registry.
  std::vector<Message> take_due(Clock::time_point now);
  // The pending message `msg_id`, taken out of the registry.
  std::optional<Message> take(uint64_t msg_id);
  // The outcome of `users` destinations of a message taken out of the
  // registry: DELIVRD counts as delivered, any other state as failed.
  void settle(const Message& message, const std::string& stat, uint32_t users = 1);

  // Withdraws a pending message of `sp`: true, and its destinations count as
  // failed. False for an unknown Msg_Id, one of another SP, or one already
  // taken out (reported).
  bool cancel(const std::string& sp, uint64_t msg_id);

  void mo_delivered(const std::string& sp, const std::string& day, const std::string& service_id);
  void mo_failed(const std::string& sp, const std::string& day, const std::string& service_id);

  // Sets the eight counts of `answer` (MT_TLMsg to MO_FL); its other fields
  // stay as they are.
  void query(const std::string& sp, const std::string& day, uint8_t query_type,
             const std::string& query_code, cmpp_query_resp& answer) const;

  size_t pending() const;
  // The earliest due time in the registry, if any (for a scheduler's wait).
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Counts {
    uint64_t submitted = 0, users = 0, delivered = 0, failed = 0, mo_delivered = 0, mo_failed = 0;
  };
  using Key = std::tuple<std::string, std::string, std::string>;  // SP, day, service code
  struct Entry {
    Message message;
    std::multimap<Clock::time_point, uint64_t>::iterator by_due;
  };
  Counts& counts_locked(const Message& message);
  Message remove_locked(std::unordered_map<uint64_t, Entry>::iterator it);

  mutable std::mutex m_lock;  // everything below
  std::map<Key, Counts> m_counts;
  std::unordered_map<uint64_t, Entry> m_pending;
  std::multimap<Clock::time_point, uint64_t> m_by_due;
};

}  // namespace kestrix::simulator
