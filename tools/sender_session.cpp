#include "tools/sender_session.h"

#include <cstring>

namespace kestrix::tool {

namespace {
constexpr const char* kAccepted = "accepted";
constexpr const char* kRefused = "refused ";
constexpr const char* kFailed = "failed: ";
}  // namespace

SenderSession::SenderSession(const SpOptions& options, FILE* out, size_t window, double rate)
    : session(options, out),
      sender(
          session,
          [this](const SendOutcome& o) {
            push({false, o, {}});
          },
          [this](const SenderReport& r) {
            push({true, {}, r});
          }) {
  // The sender installed itself as the client's observer; the session stays
  // in front of it so that its own waits still see a lost link.
  session.chain_observer(&sender);
  sender.after_events = [this] { pushed(); };
  sender.window = window < 1 ? 1 : window;
  sender.rate_limit = rate;
  sender.response_timeout_ms = static_cast<uint32_t>(options.wait > 0 ? options.wait : 1) * 1000u;
}

SenderSession::~SenderSession() {
  stop();
}

int SenderSession::start() {
  sender.Start();
  return session.start();
}

void SenderSession::stop() {
  // Events queued up to here stay in the queue, so next() can still drain them after the stop.
  sender.Stop();
  session.stop();
}

void SenderSession::push(SenderEvent event) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_events.push_back(std::move(event));
}

void SenderSession::pushed() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    wake = m_waiting && !m_events.empty();
  }
  if (wake) m_arrived.notify_one();
}

bool SenderSession::next(SenderEvent& event, Clock::time_point until) {
  if (m_read == m_taken.size()) {
    m_taken.clear();
    m_read = 0;
    std::unique_lock<std::mutex> guard(m_lock);
    m_waiting = true;
    const bool any = m_arrived.wait_until(guard, until, [this] { return !m_events.empty(); });
    m_waiting = false;
    if (!any) return false;
    m_taken.swap(m_events);
  }
  event = std::move(m_taken[m_read++]);
  return true;
}

std::string part_of(const PartOutcome& part, size_t total) {
  return std::to_string(part.pk_number) + "/" + std::to_string(total);
}

std::string outcome_text(const SendOutcome& outcome) {
  if (outcome.state == SendState::accepted) return kAccepted;
  for (const PartOutcome& p : outcome.parts) {
    if (outcome.state == SendState::refused && p.state == SendState::refused)
      return kRefused + std::to_string(p.result);
    if (outcome.state == SendState::failed && p.state == SendState::failed)
      return failed_text(p.reason);
  }
  return failed_text("");
}

std::string failed_text(const std::string& reason) {
  return kFailed + reason;
}

}  // namespace kestrix::tool
