#include "client/cmpp_sender.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/internal/thread_name.h"
#include "protocol/msg_id.h"

namespace {

constexpr char kNoAnswer[] = "no answer";
constexpr char kLinkLost[] = "request link lost";
constexpr char kNotWritten[] = "could not be written (result %d)";
constexpr char kFlowControl[] = "flow control: Result 8 %d times";
constexpr char kStopped[] = "sender stopped";
constexpr uint32_t kFlowControlResult = 8;
constexpr size_t kDestinationWidth = 32;
constexpr size_t kMaxDestinations = 100;
constexpr size_t kMaxContent = 160;

// Whether a report's number names a destination: the same digits, or the
// same with the country code 86 (or +86) before them on one side.
bool same_number(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  if (shorter.empty()) return false;
  for (const char* prefix : {"86", "+86", "0086"})
    if (longer.size() == shorter.size() + std::strlen(prefix) && longer.compare(0, std::strlen(prefix), prefix) == 0 &&
        longer.compare(std::strlen(prefix), std::string::npos, shorter) == 0)
      return true;
  return false;
}

}  // namespace

// An accepted part that may still get reports: one per destination.
struct CCmppSender::ReportPart {
  uint64_t ticket = 0;
  uint8_t pk_number = 0;
  uint64_t first = 0;  // the SUBMIT_RESP's Msg_Id, as stored in records
  std::vector<std::string> destinations;
  std::vector<bool> reported;
  size_t open = 0;  // destinations without a report
};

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
  Clock::time_point deadline{};
  Clock::time_point written{};  // of the current write
};

struct CCmppSender::Message {
  uint64_t ticket = 0;
  SubmitFields fields;
  std::string destinations;  // 32 bytes per number
  uint8_t msg_fmt = 0;
  std::vector<std::unique_ptr<Slot>> slots;
  SendOutcome outcome;
  size_t open = 0;
};

CCmppSender::CCmppSender(CCmppClient& client, OutcomeFunc on_outcome, ReportFunc on_report)
    : m_client(client), m_on_outcome(std::move(on_outcome)), m_on_report(std::move(on_report)) {
  m_client.set_observer(this);
}

CCmppSender::~CCmppSender() {
  Stop();
  m_client.set_observer(nullptr);
}

void CCmppSender::Start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_running) return;
  m_running = true;
  m_stop = false;
  m_thread = std::thread(&CCmppSender::run, this);
}

void CCmppSender::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running || m_stop) return;
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
  std::lock_guard<std::mutex> guard(m_lock);
  m_running = false;
}

uint8_t CCmppSender::next_reference() { return m_reference.fetch_add(1); }

int CCmppSender::Send(const SubmitFields& fields, std::string_view utf8, uint8_t msg_fmt, uint64_t* ticket,
                      std::string* error, size_t reserve) {
  std::vector<MessagePart> parts;
  if (int r = split_message(utf8, msg_fmt, next_reference(), parts, error, reserve); r != kSplitOk) return r;
  return SendParts(fields, msg_fmt, std::move(parts), ticket);
}

int CCmppSender::SendParts(const SubmitFields& fields, uint8_t msg_fmt, std::vector<MessagePart> parts,
                           uint64_t* ticket) {
  if (fields.destinations.empty() || fields.destinations.size() > kMaxDestinations || parts.empty() ||
      parts.size() > 255)
    return kSendBadFields;
  for (const auto& part : parts)
    if (part.content.size() > kMaxContent) return kSendBadFields;

  auto message = std::make_unique<Message>();
  message->fields = fields;
  message->msg_fmt = msg_fmt;
  message->destinations.assign(kDestinationWidth * fields.destinations.size(), '\0');
  for (size_t i = 0; i < fields.destinations.size(); ++i) {
    const std::string& number = fields.destinations[i];
    std::memcpy(&message->destinations[i * kDestinationWidth], number.data(),
                std::min(number.size(), kDestinationWidth));
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_running || m_stop) return kSendNotStarted;
  message->ticket = m_next_ticket++;
  message->outcome.ticket = message->ticket;
  message->outcome.parts.resize(parts.size());
  message->open = parts.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->message = message.get();
    slot->index = i;
    slot->part = std::move(parts[i]);
    slot->serial = m_next_serial++;
    message->outcome.parts[i].pk_number = slot->part.pk_number;
    m_pending[slot->serial] = slot.get();
    message->slots.push_back(std::move(slot));
  }
  if (ticket) *ticket = message->ticket;
  const uint64_t key = message->ticket;
  m_messages.emplace(key, std::move(message));
  m_wake.notify_all();
  return 0;
}

// ------------------------------------------------------------ the thread

void CCmppSender::run() {
  kestrix::name_this_thread("kx-sender");
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    if (!m_events.empty()) {
      Event event = std::move(m_events.front());
      m_events.pop_front();
      guard.unlock();
      deliver(event);
      guard.lock();
      continue;
    }
    if (m_stop) break;

    const auto now = Clock::now();
    std::vector<Slot*> expired;
    for (Slot* slot : m_in_flight)
      if (slot->deadline <= now) expired.push_back(slot);
    for (Slot* slot : expired) {
      m_in_flight.erase(std::find(m_in_flight.begin(), m_in_flight.end(), slot));
      lost(slot, kNoAnswer);
    }
    while (!m_waiting_reports.empty() &&
           m_waiting_reports.front().first + std::chrono::milliseconds(report_wait_ms) <= now) {
      Event event;
      event.is_report = true;
      event.report.record = m_waiting_reports.front().second;
      m_events.push_back(std::move(event));
      m_waiting_reports.pop_front();
    }
    if (!m_events.empty()) continue;

    auto next = Clock::time_point::max();
    if (!m_pending.empty() && m_in_flight.size() < std::max<size_t>(window, 1)) {
      const auto ready = std::max(m_hold_until, m_next_rate_slot);
      if (ready <= now) {
        Slot* slot = m_pending.begin()->second;
        m_pending.erase(m_pending.begin());
        send_one(guard, slot);
        continue;
      }
      next = ready;
    }
    for (Slot* slot : m_in_flight) next = std::min(next, slot->deadline);
    if (!m_waiting_reports.empty())
      next = std::min(next, m_waiting_reports.front().first + std::chrono::milliseconds(report_wait_ms));
    if (next == Clock::time_point::max())
      m_wake.wait(guard);
    else
      m_wake.wait_until(guard, next);
  }

  // Stopping: every open part fails, and the owner hears of it.
  std::vector<Slot*> open;
  for (const auto& [ticket, message] : m_messages)
    for (const auto& slot : message->slots)
      if (slot->state != Slot::done) open.push_back(slot.get());
  for (Slot* slot : open) finish(slot, SendState::failed, kStopped);
  std::deque<Event> events;
  events.swap(m_events);
  guard.unlock();
  for (const Event& event : events) deliver(event);
}

void CCmppSender::deliver(const Event& event) {
  try {
    if (event.is_report) {
      if (m_on_report) m_on_report(event.report);
    } else if (m_on_outcome) {
      m_on_outcome(event.outcome);
    }
  } catch (...) {
    // The owner's callback failed; the sender goes on.
  }
}

void CCmppSender::send_one(std::unique_lock<std::mutex>& guard, Slot* slot) {
  slot->state = Slot::sending;
  m_submitting = true;
  const uint64_t losses = m_link_losses;
  const Message& m = *slot->message;
  const SubmitFields& f = m.fields;
  const MessagePart& p = slot->part;
  guard.unlock();
  uint32_t sequence = 0;
  const int r = m_client.Submit(0, p.pk_total, p.pk_number, f.registered_delivery, f.msg_level, f.service_id.c_str(),
                                f.fee_usertype, f.fee_terminal_id.c_str(), f.fee_terminal_type, f.tp_pid,
                                p.tp_udhi, m.msg_fmt, f.msg_src.c_str(), f.fee_type.c_str(), f.fee_code.c_str(),
                                f.valid_time.c_str(), f.at_time.c_str(), f.src_id.c_str(),
                                static_cast<uint8_t>(f.destinations.size()), m.destinations.data(),
                                f.dest_terminal_type, static_cast<uint8_t>(p.content.size()), p.content.data(),
                                &f.linkid, &sequence);
  guard.lock();
  m_submitting = false;
  const auto now = Clock::now();
  PartOutcome& outcome = slot->message->outcome.parts[slot->index];
  ++outcome.tries;
  if (rate_limit > 0)
    m_next_rate_slot =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_limit));
  if (r == 0) {
    slot->current_sequence = sequence;
    slot->written = now;
    slot->sequences.push_back(sequence);
    m_by_sequence[sequence] = slot;
    if (losses != m_link_losses) {
      // The link was lost while this was written: it may be gone with it.
      slot->state = Slot::in_flight;
      lost(slot, kLinkLost);
    } else {
      slot->state = Slot::in_flight;
      slot->deadline = now + std::chrono::milliseconds(response_timeout_ms);
      m_in_flight.push_back(slot);
    }
  } else if (outcome.tries >= max_tries) {
    char reason[64];
    std::snprintf(reason, sizeof reason, kNotWritten, r);
    finish(slot, SendState::failed, reason);
  } else {
    requeue(slot);
    m_hold_until = std::max(m_hold_until, now + std::chrono::milliseconds(write_retry_ms));
  }
  // Answers that overtook their Submit; the rest are not ours.
  std::vector<cmpp_smgtosp> early;
  early.swap(m_early);
  for (const auto& record : early) submit_resp(record);
}

// ------------------------------------------------------------ bookkeeping

void CCmppSender::requeue(Slot* slot) {
  slot->state = Slot::pending;
  m_pending[slot->serial] = slot;
}

void CCmppSender::lost(Slot* slot, const char* reason) {
  if (slot->message->outcome.parts[slot->index].tries >= max_tries)
    finish(slot, SendState::failed, reason);
  else
    requeue(slot);
}

void CCmppSender::finish(Slot* slot, SendState state, std::string reason) {
  for (uint32_t sequence : slot->sequences) m_by_sequence.erase(sequence);
  slot->sequences.clear();
  if (slot->state == Slot::pending) m_pending.erase(slot->serial);
  if (slot->state == Slot::in_flight) {
    auto it = std::find(m_in_flight.begin(), m_in_flight.end(), slot);
    if (it != m_in_flight.end()) m_in_flight.erase(it);
  }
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
    if (p.state == SendState::refused && outcome.state == SendState::accepted) outcome.state = SendState::refused;
  }
  Event event;
  event.outcome = outcome;
  m_events.push_back(std::move(event));

  if (message->fields.registered_delivery) {
    for (const auto& p : outcome.parts)
      if (p.state == SendState::accepted) remember_reports(outcome.ticket, p, message->fields.destinations);
    std::deque<std::pair<Clock::time_point, cmpp_smgtosp>> waiting;
    waiting.swap(m_waiting_reports);
    for (const auto& [when, record] : waiting)
      if (!push_report(record)) m_waiting_reports.emplace_back(when, record);
  }
  const uint64_t ticket = outcome.ticket;
  m_messages.erase(ticket);  // frees the message and its slots
}

void CCmppSender::answer(Slot* slot, uint32_t sequence, uint64_t msg_id, uint32_t result) {
  const bool current = sequence == slot->current_sequence && slot->state == Slot::in_flight;
  if (!current && result != 0) {
    // An earlier write refused: the later one decides.
    m_by_sequence.erase(sequence);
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
  slot->sequences.erase(std::find(slot->sequences.begin(), slot->sequences.end(), sequence));
  m_in_flight.erase(std::find(m_in_flight.begin(), m_in_flight.end(), slot));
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
  const uint64_t backoff =
      std::min<uint64_t>(static_cast<uint64_t>(flow_backoff_ms) << std::min<uint32_t>(m_flow_streak, 20),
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
    if (m_submitting) m_early.push_back(record);
    return;
  }
  answer(it->second, sequence, record.body.submit_resp.Msg_Id, record.body.submit_resp.Result);
}

void CCmppSender::remember_reports(uint64_t ticket, const PartOutcome& part,
                                   const std::vector<std::string>& destinations) {
  auto entry = std::make_shared<ReportPart>();
  entry->ticket = ticket;
  entry->pk_number = part.pk_number;
  entry->first = part.msg_id;
  entry->destinations = destinations;
  entry->reported.assign(destinations.size(), false);
  entry->open = destinations.size();
  // A Msg_Id given twice: the later part takes its reports.
  m_report_ids[part.msg_id] = entry;
  const MsgId first = MsgId::from_wire(part.msg_id);
  for (uint32_t i = 1; i < destinations.size(); ++i)
    m_report_range.insert_or_assign(first.plus(i).wire(), std::make_pair(entry, i));
  m_report_order.push_back(std::move(entry));
  while (m_report_order.size() > report_capacity) {
    const std::shared_ptr<ReportPart> old = std::move(m_report_order.front());
    m_report_order.pop_front();
    if (auto it = m_report_ids.find(old->first); it != m_report_ids.end() && it->second == old)
      m_report_ids.erase(it);
    const MsgId old_first = MsgId::from_wire(old->first);
    for (uint32_t i = 1; i < old->destinations.size(); ++i)
      if (auto it = m_report_range.find(old_first.plus(i).wire());
          it != m_report_range.end() && it->second.first == old)
        m_report_range.erase(it);
  }
}

void CCmppSender::match_report(const cmpp_smgtosp& record) {
  if (!push_report(record)) m_waiting_reports.emplace_back(Clock::now(), record);
}

bool CCmppSender::push_report(const cmpp_smgtosp& record) {
  const uint64_t msg_id = record.body.deliver.Report.Msg_Id;  // packed: copy before binding
  char number_field[kDestinationWidth + 1] = {};
  std::memcpy(number_field, record.body.deliver.Report.Dest_terminal_Id, kDestinationWidth);
  const std::string number = number_field;

  // The part whose Msg_Id it carries, at the destination it names (the
  // first one not yet reported when a number is given twice); else the
  // part whose range holds the Msg_Id, at that place.
  std::shared_ptr<ReportPart> part;
  int index = -1;
  if (auto it = m_report_ids.find(msg_id); it != m_report_ids.end()) {
    part = it->second;
    for (size_t i = 0; i < part->destinations.size(); ++i) {
      if (!same_number(part->destinations[i], number)) continue;
      if (index < 0 || (part->reported[static_cast<size_t>(index)] && !part->reported[i]))
        index = static_cast<int>(i);
    }
    if (index < 0 && part->destinations.size() == 1) index = 0;
  }
  if (index < 0) {
    if (auto it = m_report_range.find(msg_id); it != m_report_range.end()) {
      part = it->second.first;
      index = static_cast<int>(it->second.second);
    }
  }
  if (!part) return false;

  Event event;
  event.is_report = true;
  event.report.ticket = part->ticket;
  event.report.pk_number = part->pk_number;
  event.report.record = record;
  if (index >= 0) {
    const auto i = static_cast<size_t>(index);
    event.report.dest_index = index;
    event.report.destination = part->destinations[i];
    event.report.repeat = part->reported[i];
    if (!part->reported[i]) {
      part->reported[i] = true;
      --part->open;
    }
  }
  event.report.part_reported = part->open == 0;
  m_events.push_back(std::move(event));
  return true;
}

void CCmppSender::on_record(const cmpp_smgtosp& record) {
  const bool resp = record.Command_Id == CMPP_SUBMIT_RESP;
  const bool report = record.Command_Id == CMPP_DELIVER && record.body.deliver.Registered_Delivery == 1;
  if (!resp && !report) return;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running || m_stop) return;
    if (resp)
      submit_resp(record);
    else
      match_report(record);
  }
  m_wake.notify_all();
}

void CCmppSender::on_request_link_lost() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_link_losses;
    std::vector<Slot*> in_flight;
    in_flight.swap(m_in_flight);
    for (Slot* slot : in_flight) lost(slot, kLinkLost);
    m_hold_until = std::max(m_hold_until, Clock::now() + std::chrono::milliseconds(link_loss_pause_ms));
  }
  m_wake.notify_all();
}
