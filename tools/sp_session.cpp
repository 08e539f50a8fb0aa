#include "tools/sp_session.h"

#include "simulator/text.h"

#include "base/result_codes.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdarg>

namespace kestrix::tool {

namespace {
std::atomic<SpSession*> g_session{nullptr};
}  // namespace

std::string start_result_text(int result) {
  return cmpp_result_text(result);
}

SpSession::SpSession(SpOptions options, FILE* out) : m_options(std::move(options)), m_out(out) {
  pool_min_threads = 2;
  pool_max_threads = 4;
  verify_gateway = m_options.verify_gateway;
  double_port_mo_login = m_options.mo_login;
  coalesce_writes = m_options.coalesce;
  // A gateway silent through three active tests is taken for dead.
  dead_after_unanswered_tests = kDeadAfterUnansweredTests;
  set_observer(this);
  g_session = this;
}

SpSession::~SpSession() {
  stop();  // joins the client's threads while this object is whole
  g_session = nullptr;
}

void SpSession::chain_observer(CCmppClientObserver* next) {
  m_next = next;
  set_observer(this);
}

void SpSession::on_record(const cmpp_smgtosp& record) {
  if (record.Command_Id == CMPP_SUBMIT_RESP) ++m_answers_seen;
  // One load into a local, so the pointer tested is the pointer called.
  if (CCmppClientObserver* next = m_next) next->on_record(record);
}

void SpSession::on_request_link_lost() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_link_lost = true;
    m_arrived.notify_all();
  }
  // Called outside the lock, so that `next` may call back into the session without deadlocking on
  // m_lock.
  if (CCmppClientObserver* next = m_next) next->on_request_link_lost();
}

void SpSession::forget_lost_link() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_link_lost = false;
}

bool SpSession::link_lost() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_link_lost;
}

void SpSession::on_message_callback(cmpp_smgtosp message) {
  SpSession* s = g_session;
  if (!s || !s->m_keep) return;
  std::lock_guard<std::mutex> guard(s->m_lock);
  // Records nobody waits for would pile up: the oldest give way.
  while (s->m_inbox.size() >= kInboxLimit) s->m_inbox.pop_front();
  s->m_inbox.push_back(message);
  s->m_arrived.notify_all();
}

void SpSession::on_log_callback(const char* format, ...) {
  SpSession* s = g_session;
  if (!s) return;
  va_list args;
  va_start(args, format);
  simulator::print_log_line(s->m_out, format, args);
  va_end(args);
}

int SpSession::start() {
  if (m_options.mode == 2)
    SetDoublePort(static_cast<uint16_t>(m_options.mo_port),
                  static_cast<uint16_t>(m_options.mt_port));
  // A session that keeps nothing gives the client no message callback: the
  // records then go only to the observers, on the receive thread, and none
  // waits for a pool worker.
  int r = Start(m_options.gateway_ip.c_str(), m_options.gateway_port, m_options.sp_id.c_str(),
                m_options.password.c_str(), m_options.version, m_options.timeout,
                m_keep ? on_message_callback : nullptr, m_options.mode,
                m_options.trace ? on_log_callback : nullptr);
  m_started = r == 0;
  return r;
}

int SpSession::stop() {
  // Release runs only after a successful start and once for it, so the destructor may follow an
  // explicit stop().
  int r = m_started ? Release() : 1;
  m_started = false;
  return r;
}

bool SpSession::wait_for(const std::function<bool(const cmpp_smgtosp&)>& match, cmpp_smgtosp& out,
                         bool until_lost) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(m_options.wait);
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    for (auto it = m_inbox.begin(); it != m_inbox.end(); ++it) {
      if (match(*it)) {
        out = *it;
        m_inbox.erase(it);
        return true;
      }
    }
    if (until_lost && m_link_lost) return false;
    if (m_arrived.wait_until(guard, end) == std::cv_status::timeout) return false;
  }
}

bool SpSession::wait_response(uint32_t command, uint32_t sequence, cmpp_smgtosp& out) {
  return wait_for(
      [&](const cmpp_smgtosp& m) { return m.Command_Id == command && m.Sequence_Id == sequence; },
      out, true);
}

}  // namespace kestrix::tool
