// CCmppSender: submits with a window, resends and exactly one outcome each.
//
// The sender sits on one CCmppClient (it is the client's observer) and sends
// the owner's messages through the client's request link from a thread of
// its own: at most `window` submits unanswered at a time, optionally no more
// than `rate_limit` per second. Each CMPP_SUBMIT_RESP is matched to its
// submit by Sequence_Id. A Result 8 (flow control) puts the submit back in
// its place in the queue and holds all sending for a back-off that doubles
// with every further hold (up to `flow_backoff_max_ms`) and resets on an
// accepted submit; the other Result 8 answers to writes made before a hold
// began fall under that hold; after `max_flow_refusals` of them the submit
// has failed. A submit without an answer after `response_timeout_ms`, or in
// flight when the request link is lost, is sent again (after
// `link_loss_pause_ms` when the link was lost, so the client can log in
// again); after `max_tries` writes without an answer it has failed. While
// the client closes links that stay silent through its active tests
// (CCmppClient::dead_after_unanswered_tests), a submit whose answer is late
// is not written again over a link that has been silent since it was
// written: the sender writes an active test and waits another
// `response_timeout_ms`; a gateway that answers anything meanwhile gets
// the resend, a link found dead by the client sends it on the new one. A submit that the client
// could not write (no login, a failed send) was never sent: it goes back to the queue without
// counting as a try and is tried again after `write_retry_ms`, for as long
// as it takes, unless `give_up_after_ms` is set: a write that fails when
// no submit could be written for that long (since the link was lost or the
// first write failed) fails every queued part with "not sent: no link for
// N s" ("no answer, then no link for N s" for one written on a link lost
// before its answer); parts queued after that still get a write of their own. A late answer to an
// earlier write of a submit still counts, so a resend never makes it accepted twice in the sender's
// eyes (the gateway may still have taken both writes).
//
// Every message given to Send ends in exactly one SendOutcome: accepted
// (every part got Result 0; the Msg_Ids are in the parts), refused (a part
// got another Result) or failed (a part got no answer, or the sender was
// stopped first). A long message's outcome lists all its parts. Status
// reports are matched to their part and destination and handed on with the
// ticket after the outcome: a report belongs to a part only when both its
// Msg_Id and its Dest_terminal_Id match (several parts may have one Msg_Id;
// the oldest still without a report at that number takes it). A gateway
// answers a submit to n numbers with one Msg_Id and reports either with that
// Msg_Id for every destination or with the range Msg_Id, plus(1), ...
// plus(n - 1), one per destination in order: both are matched. A report no
// part takes waits `report_wait_ms` for its SUBMIT_RESP, and is then handed
// on as a copy (repeat) or with ticket 0 (unmatched, see unmatched_reports).
// A part's report bookkeeping goes once each of its destinations has had a
// report (a few thousand stay for copies) or, beyond `report_capacity`
// parts awaiting reports, oldest first.
//
// A SUBMIT_RESP that answers no open write (a second one, or one to a
// Sequence_Id never sent) and a report handed on with ticket 0 are counted
// in the client's `ignored`, the answers also logged through its sink.
//
// Writing: when several parts are queued and the window has room, the
// sender's thread writes as many as fit (up to `batch_bytes`, and no more
// than the rate allows) with one SubmitBatch; each part is registered by
// its Sequence_Id as soon as SubmitBatch returns, and an answer read before
// that (it can overtake the write) waits for it: on the receive thread the
// answers only queue for the sender's thread, and those settled there when
// the link is lost meanwhile are kept until the batch is registered. A part
// the write did not carry whole is treated like any submit that could not
// be written. Send (or SendMany for many at once) wakes the thread only
// when it can write what was queued (it has nothing queued and the window
// has room).
//
// Threads: Send, Start and Stop from any thread. The outcome, report and
// part callbacks run on the sender's thread, one at a time, never under the
// sender's lock (they may call Send). on_part, when set, hears of each part
// as it goes: `written` once a write of it left whole, `answered` for each
// SUBMIT_RESP taken for one of its writes (a Result 8 or a late answer to an
// earlier write included), in the order they happened and always before the
// outcome of the part's message; without it nothing of this is kept. on_record and
// on_request_link_lost are the client's calls on its receive thread: on_record only queues the
// SUBMIT_RESPs and reports for the sender's thread, which is woken once for
// whatever has queued up by the time it runs.
//
// Ownership: the client is not owned; construct the sender before the
// client's Start (it installs itself as the client's observer) and destroy
// it only after the client's Release. Stop (or destruction) ends the thread
// and reports every outcome still open as failed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/cmpp_client.h"
#include "client/long_message.h"

// The CMPP_SUBMIT fields that the sender does not fill itself (Msg_Id 0,
// Pk_total, Pk_number, TP_udhi, Msg_Fmt, Msg_Length and Msg_Content come
// from the message). Every member has its initial value, so that a
// designated initializer names only the fields it sets.
struct SubmitFields {
  uint8_t registered_delivery = 0;
  uint8_t msg_level = 0;
  std::string service_id{};
  uint8_t fee_usertype = 0;
  std::string fee_terminal_id{};
  uint8_t fee_terminal_type = 0;
  uint8_t tp_pid = 0;
  std::string msg_src{};
  std::string fee_type{};
  std::string fee_code{};
  std::string valid_time{};
  std::string at_time{};
  std::string src_id{};
  std::vector<std::string> destinations{};  // 1 to 100 numbers
  uint8_t dest_terminal_type = 0;
  cmpp_linkid linkid{};  // all zero: none
};

enum class SendState { accepted, refused, failed };

// One step of one part, for owners that record each as it happens.
struct SenderPartEvent {
  enum class Kind { written, answered } kind = Kind::written;
  uint64_t ticket = 0;
  uint8_t pk_number = 1;
  int tries = 0;        // writes of the part so far
  uint64_t msg_id = 0;  // answered: the SUBMIT_RESP's
  uint32_t result = 0;  // answered: the SUBMIT_RESP's
  // answered: this answer decides the part (Result 0, or another Result but
  // 8 to its latest write); a refusal of an earlier write, or a Result 8,
  // leaves the part open.
  bool settles = false;
  size_t open = 0;  // parts of its message not yet decided, this one included
};

struct PartOutcome {
  uint8_t pk_number = 1;
  SendState state = SendState::failed;
  uint64_t msg_id = 0;  // as in the SUBMIT_RESP, when accepted
  uint32_t result = 0;  // the SUBMIT_RESP's Result, when refused
  int tries = 0;        // writes of this part
  std::string reason;   // why it failed
};

struct SendOutcome {
  uint64_t ticket = 0;  // what Send returned
  SendState state = SendState::failed;
  std::vector<PartOutcome> parts;  // in part order
};

struct SenderReport {
  uint64_t ticket = 0;    // 0: unmatched (no part sent to its number has its Msg_Id)
  uint8_t pk_number = 0;  // the part it reports on
  // The destination it reports on: its place in SubmitFields::destinations
  // and its number; -1 and empty with ticket 0.
  int dest_index = -1;
  std::string destination;
  bool repeat = false;         // that destination had a report already (this one is a copy)
  bool part_reported = false;  // every destination of the part has had its report now
  // The CMPP_DELIVER carrying the report. With the client's
  // answer_deliver_by_owner set, the owner answers it (client.AnswerDeliver)
  // once it has kept the report; copies are handed on and answered alike.
  cmpp_smgtosp record{};
};

// One message for SendMany: what Send takes.
struct SendRequest {
  const SubmitFields* fields = nullptr;
  std::string_view utf8;
  uint8_t msg_fmt = 0;
  size_t reserve = 0;
};

// Results of Send besides the split results of long_message.h.
enum : int {
  kSendNotStarted = 10,  // Start was not called, or Stop was
  kSendBadFields = 11,   // no or more than 100 destinations, or content above 160 bytes
};

// Whether a report's number names a destination: the same text, or the same
// digits with the country code (86, +86 or 0086) before them on one side.
KESTRIX_API bool same_terminal_number(const std::string& a, const std::string& b);

namespace kestrix::detail {
class ReportMatcher;
}

class KESTRIX_API CCmppSender : public CCmppClientObserver {
 public:
  using OutcomeFunc = std::function<void(const SendOutcome&)>;
  using ReportFunc = std::function<void(const SenderReport&)>;
  using PartFunc = std::function<void(const SenderPartEvent&)>;

  CCmppSender(CCmppClient& client, OutcomeFunc on_outcome, ReportFunc on_report = {});
  CCmppSender(const CCmppSender&) = delete;
  CCmppSender& operator=(const CCmppSender&) = delete;
  ~CCmppSender() override;

  // Starts the sender's thread (the client may start before or after).
  void Start();
  // Ends the thread; everything not yet answered is reported failed.
  void Stop();

  // Splits `utf8` for `msg_fmt` (see split_message), leaving `reserve`
  // bytes free in every part, and queues its parts. 0 and `ticket` set;
  // else a split result or one of the codes above, with `error` saying why
  // for a split result.
  int Send(const SubmitFields& fields, std::string_view utf8, uint8_t msg_fmt, uint64_t* ticket,
           std::string* error = nullptr, size_t reserve = 0);
  // Send for `count` messages at once, under one lock and with at most one
  // wake of the sender's thread: results[i] and tickets[i] (0 when not
  // queued) as Send gives them for requests[i], errors[i] too when given.
  void SendMany(const SendRequest* requests, size_t count, int* results, uint64_t* tickets,
                std::string* errors = nullptr);
  // Queues parts composed by the owner (binary content, own headers).
  int SendParts(const SubmitFields& fields, uint8_t msg_fmt, std::vector<MessagePart> parts,
                uint64_t* ticket);

  // The next reference byte for a long message's header.
  uint8_t next_reference();
  // Status reports handed on with ticket 0 so far: no part sent to the
  // number they name has their Msg_Id (each is logged once, as a warning).
  uint64_t unmatched_reports();

  void on_record(const cmpp_smgtosp& record) override;
  void on_request_link_lost() override;

  // Settings: set before Start.
  size_t window = 16;                    // unanswered submits at a time (at least 1)
  double rate_limit = 0;                 // submits per second; 0: no limit
  uint32_t response_timeout_ms = 60000;  // wait for a SUBMIT_RESP
  int max_tries = 3;                     // unanswered writes before failing
  uint32_t flow_backoff_ms = 100;        // first hold after a Result 8
  uint32_t flow_backoff_max_ms = 10000;
  int max_flow_refusals = 20;          // Result 8 answers before failing
  uint32_t link_loss_pause_ms = 1000;  // hold after the request link was lost
  uint32_t write_retry_ms = 1000;      // hold after a submit could not be written (10 at least)
  uint32_t give_up_after_ms = 0;       // no link for this long: queued parts fail; 0 never
  uint32_t report_wait_ms = 10000;     // how long a report may wait for its SUBMIT_RESP
  size_t batch_bytes = 32 * 1024;      // most bytes of submits written at once (at least one part)
  size_t report_capacity = 100000;     // accepted parts awaiting reports, at most (oldest go)
  PartFunc on_part;                    // each part written and answered (see above)
  // Called on the sender's thread after each run of the callbacks above
  // (the events that had come together), for an owner that queues them and
  // wakes its reader once per run rather than per event.
  std::function<void()> after_events;

 private:
  using Clock = std::chrono::steady_clock;
  struct Message;
  struct Slot;
  struct Event {
    enum Kind { of_outcome, of_report, of_part } kind = of_outcome;
    SendOutcome outcome;
    SenderReport report;
    SenderPartEvent part;
  };

  static int check(const SubmitFields& fields, const std::vector<MessagePart>& parts);
  // Under m_lock: a message for the parts (taken from m_free or new), opened
  // and queued; its ticket.
  uint64_t queue(const SubmitFields& fields, uint8_t msg_fmt, std::vector<MessagePart>& parts);
  // Under m_lock: takes the ended message out of the open list, into m_free.
  void release(Message* message);
  void enter_flight(Slot* slot);
  void leave_flight(Slot* slot);
  void run();
  // Hands one event to the owner's callback (without m_lock held).
  void deliver(const Event& event);
  // Under m_lock: how many queued parts may be written now (0: none yet,
  // `next` set to when one may).
  size_t writable(Clock::time_point now, Clock::time_point& next);
  void send_batch(std::unique_lock<std::mutex>& guard, size_t most, Clock::time_point now);
  Clock::duration rate_interval() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / rate_limit));
  }
  // The turns of the rate follow one another `rate_interval` apart. A
  // thread a little late for its turn keeps to them (and may then write
  // the turns that have come since at once); after a longer pause they
  // start again from `now`, so that unused turns are never made up for.
  static constexpr Clock::duration kRateLag = std::chrono::milliseconds(1);
  Clock::time_point rate_from(Clock::time_point now) const {
    const auto lag = std::max<Clock::duration>(rate_interval(), kRateLag);
    return now - m_next_rate_slot <= lag ? m_next_rate_slot : now;
  }
  // Settles the answers the receive thread queued.
  void take_inbound();
  // Wakes the sender's thread unless it is awake or woken already; true
  // when the caller must notify m_wake (after dropping m_lock).
  bool wake_locked();
  void submit_resp(const cmpp_smgtosp& record);
  // Under m_lock: a Sequence_Id whose answer was taken, remembered (the
  // latest kSettledKept) to tell a second answer from one to nothing sent.
  void settled(uint32_t sequence);
  // Under m_lock: counts and logs a SUBMIT_RESP that answers no open write.
  void ignore_answer(uint32_t sequence);
  void answer(Slot* slot, uint32_t sequence, uint64_t msg_id, uint32_t result);
  void requeue(Slot* slot);
  void finish(Slot* slot, SendState state, std::string reason);
  void lost(Slot* slot, const char* reason);
  // Queues a part event when the owner wants them.
  void push_part(const Slot* slot, SenderPartEvent::Kind kind, uint64_t msg_id = 0,
                 uint32_t result = 0, bool settles = false);
  // Queues the reports in m_matched as events (logging the unmatched ones).
  void hand_on_reports();

  CCmppClient& m_client;
  OutcomeFunc m_on_outcome;
  ReportFunc m_on_report;

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::thread m_thread;
  bool m_running = false;
  bool m_stop = false;
  uint64_t m_next_ticket = 1;
  uint64_t m_next_serial = 1;
  std::atomic<uint8_t> m_reference{0};

  std::deque<Slot*> m_pending;                        // by serial: queue order
  std::vector<Slot*> m_in_flight;                     // in no order (Slot::flight_index)
  std::unordered_map<uint32_t, Slot*> m_by_sequence;  // every write not yet settled
  // The open messages, oldest first (the sender owns them), and ended ones
  // kept for reuse (at most kKeptMessages).
  Message* m_open_head = nullptr;
  Message* m_open_tail = nullptr;
  std::vector<Message*> m_free;
  static constexpr size_t kKeptMessages = 1024;
  std::vector<Event> m_events;   // for the owner, in order
  std::vector<Slot*> m_expired;  // the thread's own, kept for its room
  Clock::time_point m_hold_until{};
  Clock::time_point m_next_rate_slot{};
  uint32_t m_flow_streak = 0;
  Clock::time_point m_flow_hold_from{};  // when the last flow-control hold began
  // A SUBMIT_RESP that arrived while its Submit had not yet returned.
  bool m_submitting = false;
  uint64_t m_link_losses = 0;
  // Since when no link could be had (the loss of the request link or the
  // first failed write after a good one); {} while the link works.
  Clock::time_point m_no_link_since{};
  // When the gateway was last heard from (any clean record), for the
  // silent-link rule above; steady clock ticks.
  std::atomic<int64_t> m_heard{0};
  // Under m_lock, after a failed write: fails every queued part once
  // give_up_after_ms has passed without a link; true when it did.
  bool give_up(Clock::time_point now);
  std::vector<cmpp_smgtosp> m_early;
  std::unordered_set<uint32_t> m_settled;  // see settled()
  std::deque<uint32_t> m_settled_order;
  std::vector<cmpp_smgtosp> m_inbound;  // SUBMIT_RESPs and reports not yet settled
  bool m_sleeping = false;              // the thread waits on m_wake
  bool m_woken = false;                 // ... and has been notified
  // The batch being written: the sender's thread's own, kept for their room.
  std::vector<Slot*> m_batch;
  std::vector<CCmppClient::SubmitArgs> m_batch_args;
  std::vector<int> m_batch_results;
  std::vector<uint32_t> m_batch_numbers;  // their Sequence_Ids
  // Which part each status report is about; the reports it matched, for
  // hand_on_reports.
  std::unique_ptr<kestrix::detail::ReportMatcher> m_reports;
  std::vector<SenderReport> m_matched;
};
