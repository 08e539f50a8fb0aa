#include "client/cmpp_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/internal/log.h"
#include "base/internal/thread_name.h"
#include "client/internal/report_matcher.h"
#include "protocol/internal/wire.h"
#include "protocol/limits.h"
#include "protocol/msg_id.h"

namespace {

constexpr char kNoAnswer[] = "no answer";
constexpr char kLinkLost[] = "request link lost";
constexpr char kNoLink[] = "not sent: no link for %u s";
// A part written on a link that was lost before its answer came.
constexpr char kWrittenThenNoLink[] = "no answer, then no link for %u s";
constexpr char kIgnoredAnswer[] = "ignored CMPP_SUBMIT_RESP (Sequence_Id %u) from the gateway: %s";
constexpr char kSecondAnswer[] = "second SUBMIT_RESP";
constexpr char kAnswerToNothing[] = "SUBMIT_RESP to no submit sent";
constexpr char kReportToNothing[] = "report matching no message";
constexpr size_t kSettledKept = 65536;  // Sequence_Ids remembered as answered
// The shortest hold after a failed write: a part waits for a link without
// spinning on logins that fail at once.
constexpr uint32_t kLeastWriteRetryMs = 10;
constexpr char kFlowControl[] = "flow control: Result 8 %d times";
constexpr char kStopped[] = "sender stopped";
constexpr char kUnmatched[] =
    "status report %s for %s, Msg_Id %s: no message sent to that number has that Msg_Id; not "
    "attributed";
constexpr uint32_t kFlowControlResult = 8;
constexpr size_t kDestinationWidth = 32;
// A CMPP_SUBMIT's bytes besides its numbers and content, for sizing batches.
constexpr size_t kSubmitFixedBytes = 200;

// A fixed-width text field from a peer for a log line, every byte outside
// printable ASCII shown as '?', so that what a peer sends cannot break or
// forge lines.
std::string printable(const char* field, size_t width) {
  std::string out = kestrix::detail::fixed_text(field, static_cast<int>(width));
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

}  // namespace

struct CCmppSender::Slot {
  enum State { pending, sending, in_flight, done };
  Message* message = nullptr;
  size_t index = 0;  // in the message's parts
  MessagePart part;
  uint64_t serial = 0;
  State state = pending;
  int flow_refusals = 0;
  uint32_t current_sequence = 0;
  std::vector<uint32_t> sequences;  // every write not yet settled
  size_t flight_index = 0;          // in m_in_flight, while in flight
  Clock::time_point deadline{};
  Clock::time_point written{};  // of the current write
};

// A message while it is open; kept for the next one when it ends (see
// m_free), with the room its members took.
struct CCmppSender::Message {
  uint64_t ticket = 0;
  SubmitFields fields;
  std::string destinations;  // 32 bytes per number
  uint8_t msg_fmt = 0;
  std::vector<Slot> slots;  // sized once per message: the slots stay put
  SendOutcome outcome;
  size_t open = 0;
  Message* prev = nullptr;  // in the open list
  Message* next = nullptr;
};

CCmppSender::CCmppSender(CCmppClient& client, OutcomeFunc on_outcome, ReportFunc on_report)
    : m_client(client),
      m_on_outcome(std::move(on_outcome)),
      m_on_report(std::move(on_report)),
      m_reports(std::make_unique<kestrix::detail::ReportMatcher>()) {
  m_client.set_observer(this);
}

CCmppSender::~CCmppSender() {
  Stop();
  m_client.set_observer(nullptr);
  while (m_open_head) {
    Message* m = m_open_head;
    m_open_head = m->next;
    delete m;
  }
  for (Message* m : m_free) delete m;
}

void CCmppSender::Start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_running) return;
  m_running = true;
  m_stop = false;
  m_reports->capacity = report_capacity;
  m_reports->wait = std::chrono::milliseconds(report_wait_ms);
  m_thread = std::thread(&CCmppSender::run, this);
}

void CCmppSender::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running || m_stop) return;
    m_stop = true;
  }
  m_wake.notify_one();  // only the sender's thread waits on it
  m_thread.join();
  std::lock_guard<std::mutex> guard(m_lock);
  m_running = false;
}

uint8_t CCmppSender::next_reference() {
  return m_reference.fetch_add(1);
}

int CCmppSender::Send(const SubmitFields& fields, std::string_view utf8, uint8_t msg_fmt,
                      uint64_t* ticket, std::string* error, size_t reserve) {
  SendRequest request;
  request.fields = &fields;
  request.utf8 = utf8;
  request.msg_fmt = msg_fmt;
  request.reserve = reserve;
  int result = 0;
  uint64_t t = 0;
  SendMany(&request, 1, &result, &t, error);
  if (ticket && result == 0) *ticket = t;
  return result;
}

int CCmppSender::SendParts(const SubmitFields& fields, uint8_t msg_fmt,
                           std::vector<MessagePart> parts, uint64_t* ticket) {
  if (int r = check(fields, parts); r != 0) return r;
  std::unique_lock<std::mutex> guard(m_lock);
  if (!m_running || m_stop) return kSendNotStarted;
  const bool wake = m_pending.empty();
  const uint64_t t = queue(fields, msg_fmt, parts);
  if (ticket) *ticket = t;
  if (wake && m_in_flight.size() < std::max<size_t>(window, 1) && wake_locked()) {
    guard.unlock();
    m_wake.notify_one();
  }
  return 0;
}

void CCmppSender::SendMany(const SendRequest* requests, size_t count, int* results,
                           uint64_t* tickets, std::string* errors) {
  // Split before the lock; a message that cannot go keeps its result.
  std::vector<std::vector<MessagePart>> parts(count);
  for (size_t i = 0; i < count; ++i) {
    const SendRequest& r = requests[i];
    tickets[i] = 0;
    results[i] = split_message(r.utf8, r.msg_fmt, next_reference(), parts[i],
                               errors ? &errors[i] : nullptr, r.reserve);
    if (results[i] == kSplitOk) results[i] = check(*r.fields, parts[i]);
  }
  std::unique_lock<std::mutex> guard(m_lock);
  const bool started = m_running && !m_stop;
  const bool wake = m_pending.empty();
  bool queued = false;
  for (size_t i = 0; i < count; ++i) {
    if (results[i] != 0) continue;
    if (!started) {
      results[i] = kSendNotStarted;
      continue;
    }
    tickets[i] = queue(*requests[i].fields, requests[i].msg_fmt, parts[i]);
    queued = true;
  }
  // A thread asleep with parts queued waits for a hold or the window, which
  // these do not change.
  if (queued && wake && m_in_flight.size() < std::max<size_t>(window, 1) && wake_locked()) {
    guard.unlock();
    m_wake.notify_one();
  }
}

int CCmppSender::check(const SubmitFields& fields, const std::vector<MessagePart>& parts) {
  if (fields.destinations.empty() || fields.destinations.size() > kestrix::kMaxDestinations ||
      parts.empty() || parts.size() > 255)
    return kSendBadFields;
  for (const auto& part : parts)
    if (part.content.size() > kestrix::kMaxContent) return kSendBadFields;
  return 0;
}

uint64_t CCmppSender::queue(const SubmitFields& fields, uint8_t msg_fmt,
                            std::vector<MessagePart>& parts) {
  Message* message;
  if (m_free.empty()) {
    message = new Message;
  } else {
    message = m_free.back();
    m_free.pop_back();
  }
  message->fields = fields;
  message->msg_fmt = msg_fmt;
  message->destinations.assign(kDestinationWidth * fields.destinations.size(), '\0');
  for (size_t i = 0; i < fields.destinations.size(); ++i) {
    const std::string& number = fields.destinations[i];
    std::memcpy(&message->destinations[i * kDestinationWidth], number.data(),
                std::min(number.size(), kDestinationWidth));
  }
  message->ticket = m_next_ticket++;
  message->outcome.ticket = message->ticket;
  message->outcome.state = SendState::failed;
  message->outcome.parts.assign(parts.size(), PartOutcome{});
  message->open = parts.size();
  message->slots.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    Slot& slot = message->slots[i];
    slot.message = message;
    slot.index = i;
    slot.part = std::move(parts[i]);
    slot.serial = m_next_serial++;
    slot.state = Slot::pending;
    slot.flow_refusals = 0;
    slot.current_sequence = 0;
    slot.sequences.clear();
    message->outcome.parts[i].pk_number = slot.part.pk_number;
    m_pending.push_back(&slot);  // serials only grow: the queue stays in order
  }
  message->prev = m_open_tail;
  message->next = nullptr;
  (m_open_tail ? m_open_tail->next : m_open_head) = message;
  m_open_tail = message;
  return message->ticket;
}

void CCmppSender::release(Message* message) {
  (message->prev ? message->prev->next : m_open_head) = message->next;
  (message->next ? message->next->prev : m_open_tail) = message->prev;
  if (m_free.size() < kKeptMessages)
    m_free.push_back(message);
  else
    delete message;
}

// ------------------------------------------------------------ the thread

void CCmppSender::run() {
  kestrix::name_this_thread("kx-sender");
  std::unique_lock<std::mutex> guard(m_lock);
  std::vector<Event> events;
  for (;;) {
    if (!m_inbound.empty()) {
      take_inbound();
      continue;
    }
    if (!m_events.empty()) {
      events.swap(m_events);
      guard.unlock();
      for (const Event& event : events) deliver(event);
      events.clear();
      if (after_events) after_events();
      guard.lock();
      continue;
    }
    if (m_stop) break;

    const auto now = Clock::now();
    std::vector<Slot*>& expired = m_expired;
    expired.clear();
    for (Slot* slot : m_in_flight)
      if (slot->deadline <= now) expired.push_back(slot);
    const bool link_checked = m_client.dead_after_unanswered_tests > 0;
    const auto heard = Clock::time_point(Clock::duration(m_heard.load()));
    bool probe = false;
    for (Slot* slot : expired) {
      if (link_checked && response_timeout_ms > 0 && heard < slot->written &&
          slot->message->outcome.parts[slot->index].tries < max_tries) {
        // Nothing came since it was written: the link may be frozen, and
        // a copy written on it would only wait with the first. An active
        // test asks the gateway for a sign of life: with one, the part is
        // sent again at its next deadline; without, the client's link
        // check closes the link and the part goes again on the new one.
        slot->deadline = now + std::chrono::milliseconds(response_timeout_ms);
        probe = true;
        continue;
      }
      leave_flight(slot);
      lost(slot, kNoAnswer);
    }
    if (probe) {
      guard.unlock();
      m_client.ActiveTest();
      guard.lock();
      continue;
    }
    m_reports->expire(now, m_matched);
    hand_on_reports();
    if (!m_events.empty()) continue;

    auto next = Clock::time_point::max();
    if (const size_t most = writable(now, next); most > 0) {
      send_batch(guard, most, now);
      continue;
    }
    for (Slot* slot : m_in_flight) next = std::min(next, slot->deadline);
    next = std::min(next, m_reports->next_expiry());
    m_sleeping = true;
    m_woken = false;
    if (next == Clock::time_point::max())
      m_wake.wait(guard);
    else
      m_wake.wait_until(guard, next);
    m_sleeping = false;
  }

  // Stopping: every open part fails, and the owner hears of it.
  std::vector<Slot*> open;
  for (Message* message = m_open_head; message; message = message->next)
    for (Slot& slot : message->slots)
      if (slot.state != Slot::done) open.push_back(&slot);
  for (Slot* slot : open) finish(slot, SendState::failed, kStopped);
  events.swap(m_events);
  guard.unlock();
  for (const Event& event : events) deliver(event);
  if (after_events && !events.empty()) after_events();
}

bool CCmppSender::give_up(Clock::time_point now) {
  if (give_up_after_ms == 0 || m_pending.empty() ||
      now < m_no_link_since + std::chrono::milliseconds(give_up_after_ms))
    return false;
  const unsigned seconds = (give_up_after_ms + 999) / 1000;
  char never[64], once[64];
  std::snprintf(never, sizeof never, kNoLink, seconds);
  std::snprintf(once, sizeof once, kWrittenThenNoLink, seconds);
  const std::vector<Slot*> queued(m_pending.begin(), m_pending.end());
  for (Slot* slot : queued)
    finish(slot, SendState::failed,
           slot->message->outcome.parts[slot->index].tries > 0 ? once : never);
  return true;
}

// Needs m_lock held. It is true at most once per sleep, so a burst of records costs one
// notification; a thread that is awake looks at the queues again before it sleeps.
bool CCmppSender::wake_locked() {
  if (!m_sleeping || m_woken) return false;
  m_woken = true;
  return true;
}

void CCmppSender::take_inbound() {
  std::vector<cmpp_smgtosp> inbound;
  inbound.swap(m_inbound);
  for (const auto& record : inbound) {
    if (record.Command_Id == CMPP_SUBMIT_RESP) {
      submit_resp(record);
    } else {
      m_reports->take(record, Clock::now(), m_matched);
      hand_on_reports();
    }
  }
  inbound.clear();
  if (m_inbound.empty()) m_inbound.swap(inbound);  // keeps the room for the next answers
}

void CCmppSender::deliver(const Event& event) {
  try {
    switch (event.kind) {
      case Event::of_outcome:
        if (m_on_outcome) m_on_outcome(event.outcome);
        break;
      case Event::of_report:
        if (event.report.ticket == 0) m_client.ignored.add(kReportToNothing);
        if (m_on_report) m_on_report(event.report);
        break;
      case Event::of_part:
        on_part(event.part);
        break;
    }
  } catch (...) {
    // The owner's callback failed; the sender goes on.
  }
}

size_t CCmppSender::writable(Clock::time_point now, Clock::time_point& next) {
  // A window of 0 counts as 1, since otherwise nothing would ever be sent.
  const size_t limit = std::max<size_t>(window, 1);
  if (m_pending.empty() || m_in_flight.size() >= limit) return 0;
  if (m_hold_until > now || m_next_rate_slot > now) {
    // Both times have to pass, so the later one is the next moment worth waking for.
    next = std::max(m_hold_until, m_next_rate_slot);
    return 0;
  }
  size_t most = std::min(limit - m_in_flight.size(), m_pending.size());
  if (rate_limit > 0) {
    // The parts whose turn has come since the last write.
    const auto due = static_cast<size_t>((now - rate_from(now)) / rate_interval()) + 1;
    most = std::min(most, due);
  }
  return most;
}

void CCmppSender::send_batch(std::unique_lock<std::mutex>& guard, size_t most,
                             Clock::time_point now) {
  std::vector<Slot*>& batch = m_batch;
  std::vector<CCmppClient::SubmitArgs>& args = m_batch_args;
  batch.clear();
  args.clear();
  size_t bytes = 0;
  while (batch.size() < most && !m_pending.empty()) {
    Slot* slot = m_pending.front();
    const size_t size =
        kSubmitFixedBytes + slot->message->destinations.size() + slot->part.content.size();
    if (!batch.empty() && bytes + size > batch_bytes) break;
    bytes += size;
    m_pending.pop_front();
    slot->state = Slot::sending;
    batch.push_back(slot);
    const Message& m = *slot->message;
    const SubmitFields& f = m.fields;
    const MessagePart& p = slot->part;
    CCmppClient::SubmitArgs a;
    a.pk_total = p.pk_total;
    a.pk_number = p.pk_number;
    a.registered_delivery = f.registered_delivery;
    a.msg_level = f.msg_level;
    a.service_id = f.service_id.c_str();
    a.fee_usertype = f.fee_usertype;
    a.fee_terminal_id = f.fee_terminal_id.c_str();
    a.fee_terminal_type = f.fee_terminal_type;
    a.tp_pid = f.tp_pid;
    a.tp_udhi = p.tp_udhi;
    a.msg_fmt = m.msg_fmt;
    a.msg_src = f.msg_src.c_str();
    a.fee_type = f.fee_type.c_str();
    a.fee_code = f.fee_code.c_str();
    a.valid_time = f.valid_time.c_str();
    a.at_time = f.at_time.c_str();
    a.src_id = f.src_id.c_str();
    a.dest_usr_tl = static_cast<uint8_t>(f.destinations.size());
    a.dest_terminal_id = m.destinations.data();
    a.dest_terminal_type = f.dest_terminal_type;
    a.msg_length = static_cast<uint8_t>(p.content.size());
    a.msg_content = p.content.data();
    a.linkid = &f.linkid;
    args.push_back(a);
  }
  if (rate_limit > 0)
    m_next_rate_slot = rate_from(now) + rate_interval() * static_cast<Clock::rep>(batch.size());
  m_submitting = true;
  const uint64_t losses = m_link_losses;
  guard.unlock();
  // The slots are the sender thread's while they are being sent. Their
  // Sequence_Ids are registered once the lock is taken again: until then
  // the answers read wait in m_inbound for this thread, or, when the link
  // is lost meanwhile and they are settled on the receive thread, among
  // the early ones below.
  std::vector<int>& results = m_batch_results;
  std::vector<uint32_t>& numbers = m_batch_numbers;
  results.assign(batch.size(), 0);
  numbers.assign(batch.size(), 0);
  m_client.SubmitBatch(
      args.data(), args.size(), [&](size_t i, uint32_t sequence) { numbers[i] = sequence; },
      results.data());
  guard.lock();
  m_submitting = false;
  const auto written = Clock::now();
  for (size_t i = 0; i < batch.size(); ++i) {
    if (results[i] != 0) continue;  // not written whole: no answer can come for its number
    Slot* slot = batch[i];
    slot->current_sequence = numbers[i];
    slot->sequences.push_back(numbers[i]);
    m_by_sequence[numbers[i]] = slot;
  }
  bool any_written = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    Slot* slot = batch[i];
    PartOutcome& outcome = slot->message->outcome.parts[slot->index];
    const int r = results[i];
    if (r == 0) {
      any_written = true;
      ++outcome.tries;
      slot->written = written;
      slot->state = Slot::in_flight;
      push_part(slot, SenderPartEvent::Kind::written);
      if (losses != m_link_losses) {
        // The link was lost while this was written: it may be gone with it.
        lost(slot, kLinkLost);
      } else {
        slot->deadline = written + std::chrono::milliseconds(response_timeout_ms);
        enter_flight(slot);
      }
      continue;
    }
    // Never sent: back to the queue, to wait for a link (no try spent).
    requeue(slot);
    m_hold_until =
        std::max(m_hold_until,
                 written + std::chrono::milliseconds(std::max(write_retry_ms, kLeastWriteRetryMs)));
  }
  if (any_written) {
    m_no_link_since = {};
  } else if (!batch.empty()) {
    // A gateway heard from since the loss had a link up after it.
    const auto heard = Clock::time_point(Clock::duration(m_heard.load()));
    if (m_no_link_since == Clock::time_point{} || heard > m_no_link_since)
      m_no_link_since = written;
    // Judged at a failed write only: parts queued later get their try.
    give_up(written);
  }
  // Answers that overtook their write; the rest are not ours.
  std::vector<cmpp_smgtosp> early;
  early.swap(m_early);
  for (const auto& record : early) submit_resp(record);
}

void CCmppSender::enter_flight(Slot* slot) {
  slot->flight_index = m_in_flight.size();
  m_in_flight.push_back(slot);
}

void CCmppSender::leave_flight(Slot* slot) {
  Slot* last = m_in_flight.back();
  m_in_flight[slot->flight_index] = last;
  last->flight_index = slot->flight_index;
  m_in_flight.pop_back();
}

// ------------------------------------------------------------ bookkeeping

void CCmppSender::requeue(Slot* slot) {
  slot->state = Slot::pending;
  // Back in its place: usually at the front, before the parts not yet sent.
  auto at = std::upper_bound(m_pending.begin(), m_pending.end(), slot->serial,
                             [](uint64_t serial, const Slot* s) { return serial < s->serial; });
  m_pending.insert(at, slot);
}

void CCmppSender::push_part(const Slot* slot, SenderPartEvent::Kind kind, uint64_t msg_id,
                            uint32_t result, bool settles) {
  if (!on_part) return;
  Event event;
  event.kind = Event::of_part;
  event.part.kind = kind;
  event.part.ticket = slot->message->ticket;
  event.part.pk_number = slot->part.pk_number;
  event.part.tries = slot->message->outcome.parts[slot->index].tries;
  event.part.msg_id = msg_id;
  event.part.result = result;
  event.part.settles = settles;
  event.part.open = slot->message->open;
  m_events.push_back(std::move(event));
}

void CCmppSender::lost(Slot* slot, const char* reason) {
  if (slot->message->outcome.parts[slot->index].tries >= max_tries)
    finish(slot, SendState::failed, reason);
  else
    requeue(slot);
}

void CCmppSender::finish(Slot* slot, SendState state, std::string reason) {
  for (uint32_t sequence : slot->sequences) {
    m_by_sequence.erase(sequence);
    settled(sequence);
  }
  slot->sequences.clear();
  if (slot->state == Slot::pending) {
    auto at = std::lower_bound(m_pending.begin(), m_pending.end(), slot->serial,
                               [](const Slot* s, uint64_t serial) { return s->serial < serial; });
    if (at != m_pending.end() && *at == slot) m_pending.erase(at);
  }
  // A slot in flight is in m_in_flight unless the link loss took it out.
  if (slot->state == Slot::in_flight && slot->flight_index < m_in_flight.size() &&
      m_in_flight[slot->flight_index] == slot)
    leave_flight(slot);
  slot->state = Slot::done;
  Message* message = slot->message;
  PartOutcome& part = message->outcome.parts[slot->index];
  part.state = state;
  part.reason = std::move(reason);
  if (--message->open > 0) return;

  SendOutcome& outcome = message->outcome;
  outcome.state = SendState::accepted;
  for (const auto& p : outcome.parts) {
    if (p.state == SendState::failed) outcome.state = SendState::failed;
    if (p.state == SendState::refused && outcome.state == SendState::accepted)
      outcome.state = SendState::refused;
  }
  // A copy: the message keeps its room for the next one.
  m_events.emplace_back();
  m_events.back().outcome = outcome;

  if (message->fields.registered_delivery) {
    std::vector<kestrix::detail::ReportMatcher::Accepted> accepted;
    for (const auto& p : outcome.parts)
      if (p.state == SendState::accepted) accepted.push_back({p.pk_number, p.msg_id});
    if (!accepted.empty()) {
      m_reports->add(outcome.ticket, accepted, message->fields.destinations, m_matched);
      hand_on_reports();
    }
  }
  release(message);
}

void CCmppSender::answer(Slot* slot, uint32_t sequence, uint64_t msg_id, uint32_t result) {
  const bool current = sequence == slot->current_sequence && slot->state == Slot::in_flight;
  push_part(slot, SenderPartEvent::Kind::answered, msg_id, result,
            result == 0 || (current && result != kFlowControlResult));
  if (!current && result != 0) {
    // An earlier write refused: the later one decides.
    m_by_sequence.erase(sequence);
    settled(sequence);
    slot->sequences.erase(std::find(slot->sequences.begin(), slot->sequences.end(), sequence));
    return;
  }
  PartOutcome& part = slot->message->outcome.parts[slot->index];
  if (result == 0) {
    m_flow_streak = 0;
    part.msg_id = msg_id;
    finish(slot, SendState::accepted, {});
    return;
  }
  if (result != kFlowControlResult) {
    part.result = result;
    finish(slot, SendState::refused, {});
    return;
  }
  m_by_sequence.erase(sequence);
  settled(sequence);
  slot->sequences.erase(std::find(slot->sequences.begin(), slot->sequences.end(), sequence));
  leave_flight(slot);
  if (++slot->flow_refusals > max_flow_refusals) {
    part.result = result;
    char reason[64];
    std::snprintf(reason, sizeof reason, kFlowControl, slot->flow_refusals);
    finish(slot, SendState::failed, reason);
    return;
  }
  requeue(slot);
  // The other refusals of a burst written before the hold began are covered
  // by that hold: the back-off grows per hold, not per answer.
  if (slot->written < m_flow_hold_from) return;
  const uint64_t backoff = std::min<uint64_t>(static_cast<uint64_t>(flow_backoff_ms)
                                                  << std::min<uint32_t>(m_flow_streak, 20),
                                              flow_backoff_max_ms);
  ++m_flow_streak;
  m_flow_hold_from = Clock::now();
  m_hold_until = std::max(m_hold_until, Clock::now() + std::chrono::milliseconds(backoff));
}

// ------------------------------------------------------------ the client's calls

void CCmppSender::submit_resp(const cmpp_smgtosp& record) {
  const uint32_t sequence = record.Sequence_Id;  // packed: copy before binding
  auto it = m_by_sequence.find(sequence);
  if (it == m_by_sequence.end() || it->second->state == Slot::sending) {
    if (m_submitting)
      m_early.push_back(record);
    else
      ignore_answer(sequence);
    return;
  }
  answer(it->second, sequence, record.body.submit_resp.Msg_Id, record.body.submit_resp.Result);
}

void CCmppSender::settled(uint32_t sequence) {
  if (!m_settled.insert(sequence).second) return;
  m_settled_order.push_back(sequence);
  if (m_settled_order.size() > kSettledKept) {
    m_settled.erase(m_settled_order.front());
    m_settled_order.pop_front();
  }
}

void CCmppSender::ignore_answer(uint32_t sequence) {
  const char* reason = m_settled.count(sequence) ? kSecondAnswer : kAnswerToNothing;
  kestrix::detail::log_line(&m_client.log_sink, LogLevel::warning, kIgnoredAnswer, sequence,
                            reason);
  m_client.ignored.add(reason);
}

void CCmppSender::hand_on_reports() {
  for (SenderReport& report : m_matched) {
    if (report.ticket == 0) {
      const cmpp_report& r = report.record.body.deliver.Report;
      const std::string stat = printable(r.Stat, sizeof r.Stat);
      const std::string number = printable(r.Dest_terminal_Id, sizeof r.Dest_terminal_Id);
      kestrix::detail::log_line(&m_client.log_sink, LogLevel::warning, kUnmatched, stat.c_str(),
                                number.c_str(), MsgId::from_wire(r.Msg_Id).text().c_str());
    }
    Event event;
    event.kind = Event::of_report;
    event.report = std::move(report);
    m_events.push_back(std::move(event));
  }
  m_matched.clear();
}

uint64_t CCmppSender::unmatched_reports() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_reports->unmatched();
}

void CCmppSender::on_record(const cmpp_smgtosp& record) {
  m_heard = Clock::now().time_since_epoch().count();
  const bool resp = record.Command_Id == CMPP_SUBMIT_RESP;
  const bool report =
      record.Command_Id == CMPP_DELIVER && record.body.deliver.Registered_Delivery == 1;
  if (!resp && !report) return;
  bool notify = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running || m_stop) return;
    m_inbound.push_back(record);
    notify = wake_locked();
  }
  if (notify) m_wake.notify_one();
}

void CCmppSender::on_request_link_lost() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // What was read before the loss is settled before it.
    take_inbound();
    ++m_link_losses;
    std::vector<Slot*> in_flight;
    in_flight.swap(m_in_flight);
    for (Slot* slot : in_flight) lost(slot, kLinkLost);
    if (m_no_link_since == Clock::time_point{}) m_no_link_since = Clock::now();
    m_hold_until =
        std::max(m_hold_until, Clock::now() + std::chrono::milliseconds(link_loss_pause_ms));
  }
  m_wake.notify_one();  // only the sender's thread waits on it
}
