#include "simulator/gateway_sim.h"

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "base/internal/strings.h"
#include "base/internal/thread_name.h"
#include "protocol/msg_id.h"
#include "simulator/report_state.h"
#include "simulator/text.h"

namespace kestrix::simulator {

namespace {

// The first simulator started: the library's trace lines go to it.
std::atomic<GatewaySim*> g_trace{nullptr};
// The simulator judging the login on this thread: CheckConnect notes it for
// the login callback (a plain function) that the server calls next on the
// same thread.
thread_local GatewaySim* t_judging = nullptr;

constexpr const char* kUnknownSp = "unknown SP code";
constexpr const char* kWrongAuthenticator = "wrong authenticator";
constexpr const char* kBadVersion = "unsupported version";
constexpr const char* kBadTimestamp = "timestamp not a valid time near the gateway's clock";

constexpr const char* kNotAnswered = "submit %s -> %s, msg_id %s: not answered";
constexpr const char* kRefusedWithResult = "submit %s -> %s, msg_id %s: Result %u%s";
constexpr const char* kRateLimit = " (rate limit)";
constexpr const char* kSubmitLine = "submit %s -> %s, msg_id %s, fmt %d: %s";
constexpr const char* kLongSubmitLine = "submit %s -> %s, msg_id %s, parts %d/%d, fmt %d: %s";
constexpr const char* kIncompleteSubmit =
    "submit %s -> %s: parts %zu/%u received, the rest never came";
constexpr const char* kPendingLine = "pending %s msg_id %s for %lld ms";
constexpr const char* kReportLine = "report %s msg_id %s %s for %s: %s";
constexpr const char* kCancelLine = "cancel %s msg_id %s: %s";
constexpr const char* kWithdrawn = "withdrawn";
constexpr const char* kCancelRefused = "refused (unknown, another SP's or already reported)";
constexpr const char* kQueryLine =
    "query %s day %s type %u%s%s: MT_TLMsg %u, MT_Scs %u, MT_WT %u, MT_FL %u";
constexpr const char* kDroppedLine = "dropped a link of %s after %llu packets (no CMPP_TERMINATE)";
constexpr const char* kStoppedReadingLine =
    "closed a link of %s: it stopped reading (%zu packets still queued for it)";
constexpr const char* kEchoLine = "echo %s <- %s: %s";
constexpr const char* kEchoQueued = "queued";
constexpr const char* kEchoFailed = "failed";
constexpr const char* kStatsLine = "stats: %s; submit rate %.1f/s\n";
constexpr const char* kDeliverResent = "deliver msg_id %s to %s sent again (%d): no DELIVER_RESP";
constexpr const char* kDeliverGivenUp =
    "deliver msg_id %s to %s given up: no DELIVER_RESP after %d sends";
constexpr const char* kLongMoLine = "deliver %s <- %s, parts %zu: %s (%s)";
constexpr const char* kBehaviourLine =
    "behaviour changed: rate %u, fail %s, no-answer %g, report-delay %lld ms, report-stat %s, "
    "drop-after %llu";
constexpr uint32_t kCancelFailed = 1;
constexpr size_t kMaxMoBytes = 160;  // one GBK MO message

using Clock = std::chrono::steady_clock;

// The name of a link for the per-link packet counts.
uint64_t link_key(const cmpp_spentry& entry) {
  return reinterpret_cast<uintptr_t>(entry.link.get());
}

// The decision answer_submit took for the submit that on_packet is about to
// see: both run on the same connection thread, one right after the other.
thread_local GatewayBehaviour::Decision t_decision;

std::string numbers_of(const cmpp_submit& s) {
  std::string out;
  for (int i = 0; i < s.DestUsr_tl && i < 100; ++i)
    out += (i ? "," : "") + GetSubStr(s.Dest_terminal_Id[i], 32);
  return out;
}

// The destinations as the joiner keys a long submit's parts on them (its
// source field holds 31 characters): the list itself when it fits, else its
// start and a hash of the whole list, so that two lists that differ only
// past the cut never join.
std::string join_key(const std::string& numbers) {
  // A longer list becomes 14 characters of its start, a tilde and 16 hex digits: 14 + 1 + 16 = 31,
  // which just fills the limit. The tail buffer holds those 17 characters and the terminator.
  constexpr size_t kFits = 31;
  if (numbers.size() <= kFits) return numbers;
  const uint64_t hash = fnv1a(numbers);
  char tail[18];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  return numbers.substr(0, kFits - 17) + tail;
}

// Text formats (15 GBK, 8 UCS-2, 0 ASCII) are decoded for the log. Other content is shown by its
// size, so 140 bytes in format 4 print as "(140 bytes)".
std::string printable(const std::string& bytes, int fmt) {
  if (fmt == 15 || fmt == 8 || fmt == 0) return decode_content(bytes, fmt);
  return "(" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

// The MO port of the double-port mode: a server of its own whose logins
// the simulator judges like those of the MT port.
class GatewaySim::MoPort : public CCmppServer {
 public:
  // Copies the same settings that the GatewaySim constructor applies to itself, so that both ports
  // number messages, trace packets and limit links alike.
  explicit MoPort(GatewaySim* sim) : m_sim(sim) {
    tune(*this, sim->m_options);
    trace_packets = sim->m_options.trace;
    msgid_network_order = sim->m_options.msgid_network_order;
  }
  // Ends the server's threads while the overrides below still exist; left to the base destructor,
  // a connection thread could call into a part that is already destroyed.
  ~MoPort() override { Release(); }
  using CCmppServer::DeliverOn;
  using CCmppServer::FindSpReceiver;

 protected:
  void on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override {
    if (record.Command_Id == CMPP_DELIVER_RESP) m_sim->answered(record);
    if (record.Command_Id != CMPP_TERMINATE) return;
    ++m_sim->counters.logouts;  // its login was counted too
    m_sim->event("mo link of %s logged out", sender.sp_id.c_str());
  }
  void on_login_refused(const std::string& sp_id, const std::string& address,
                        uint32_t status) override {
    m_sim->on_login_refused(sp_id, address, status);
  }
  uint32_t CheckConnect(const cmpp_connect& connect, const char* peer_address) override {
    return m_sim->CheckConnect(connect, peer_address);
  }
  bool accept_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override {
    return m_sim->accept_packet(sender, record);
  }
  void on_link_closed(const cmpp_spentry& sender) override { m_sim->on_link_closed(sender); }

 private:
  // Not owned. The simulator owns this object through m_mo and so outlives it.
  GatewaySim* m_sim;
};

GatewaySim::GatewaySim(GatewayOptions options, FILE* out)
    : m_options(std::move(options)),
      m_out(out),
      m_behaviour(m_options.behaviour),
      m_report(m_options.report),
      m_joiner(
          [this](const JoinedMessage& m) {
            const cmpp_deliver& d = m.record.body.deliver;
            log_submit(GetSubStr(d.Dest_Id, sizeof d.Dest_Id),
                       GetSubStr(d.Src_terminal_Id, sizeof d.Src_terminal_Id), d.Msg_Id, d.Msg_Fmt,
                       m.content, m.parts);
          },
          [this](const IncompleteMessage& lost) {
            event(kIncompleteSubmit, lost.destination.c_str(), lost.source.c_str(),
                  lost.received.size(), static_cast<unsigned>(lost.total));
          }) {
  tune(*this, m_options);
  trace_packets = m_options.trace;
  msgid_network_order = m_options.msgid_network_order;
  msgid_per_destination = m_options.group_msgid_range;
}

// stop does nothing unless this object holds g_sim, which is why both servers are released again
// here. The threads must be gone before the members they use are destroyed.
GatewaySim::~GatewaySim() {
  stop();
  Release();  // also when start failed half-way: nothing of this server runs on
  if (m_mo) m_mo->Release();
}

template <typename Server>
void GatewaySim::tune(Server& server, const GatewayOptions& options) {
  if (options.pool_threads) {
    server.pool_min_threads = options.pool_threads;
    server.pool_max_threads = options.pool_threads + 8;
  }
  server.max_links_per_sp = options.max_links_per_sp;
  server.max_links = options.max_links;
  server.max_pending_logins = options.max_pending_logins;
  server.max_pending_logins_per_address = options.max_pending_logins_per_address;
  server.login_timeout = options.login_timeout;
  server.max_version = options.max_version;
  server.event_loops = options.event_loops >= 0 ? static_cast<unsigned int>(options.event_loops)
                                                : std::max(1u, std::thread::hardware_concurrency());
}

uint16_t GatewaySim::mo_port() const {
  return m_mo ? m_mo->bound_port() : 0;
}

std::string escape_control(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (const size_t n = c >= 0x80 ? detail::utf8_length(bytes + i, text.size() - i) : 0) {
      // UTF-8 text stays as it is.
      out.append(text, i, n);
      i += n;
      continue;
    } else if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      // Control bytes and bytes of no UTF-8 character: shown by their value.
      out += kestrix::detail::format("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

void GatewaySim::event(const char* format, ...) {
  if (m_options.quiet) return;
  va_list args;
  va_start(args, format);
  const std::string text = kestrix::detail::vformat(format, args);
  va_end(args);
  // One write per line: lines from several threads never mix. The
  // flusher hands them on.
  std::string line = escape_control(text);
  {
    std::lock_guard<std::mutex> guard(m_events_lock);
    if (m_events.size() >= kEventsKept) m_events.pop_front();
    m_events.push_back({++m_event_count, std::chrono::system_clock::now(), line});
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), m_out);
}

// Returns a copy, so the caller can go through the lines while other threads add new ones.
std::vector<GatewaySim::EventLine> GatewaySim::recent_events() const {
  std::lock_guard<std::mutex> guard(m_events_lock);
  return {m_events.begin(), m_events.end()};
}

std::vector<CCmppServer::LinkView> GatewaySim::mo_links() const {
  return m_mo ? m_mo->links() : std::vector<LinkView>();
}

bool GatewaySim::set_behaviour(const BehaviourOptions& options, std::string& error) {
  if (!check_behaviour(options, error)) return false;
  m_behaviour.set_options(options);
  m_report = m_options.report || options.report_delay.count() > 0 || !options.report_stats.empty();
  const auto item = [](std::string& list, const std::string& head, double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, ":%g", fraction);
    list += (list.empty() ? "" : ",") + head + text;
  };
  std::string fail, stats;
  for (const ResultFraction& f : options.failures) item(fail, std::to_string(f.result), f.fraction);
  for (const StatFraction& f : options.report_stats) item(stats, f.stat, f.fraction);
  event(kBehaviourLine, options.rate, fail.empty() ? "none" : fail.c_str(), options.no_answer,
        static_cast<long long>(options.report_delay.count()),
        stats.empty() ? "none" : stats.c_str(),
        static_cast<unsigned long long>(options.drop_after));
  return true;
}

// event writes without flushing, and this loop passes the buffered lines on about once a second.
// The lock is held from the test of m_flush_stop until the wait begins, so the wake-up from
// stop_flusher cannot fall between the two.
void GatewaySim::flush_loop() {
  kestrix::name_this_thread("kx-log-flush");
  std::unique_lock<std::mutex> guard(m_flush_lock);
  while (!m_flush_stop) {
    m_flush_wake.wait_for(guard, std::chrono::seconds(1));
    std::fflush(m_out);
  }
}

// The Msg_Id of destination number index in a group submit, counted from first. Without a range
// per destination, every destination shares the first id.
uint64_t GatewaySim::destination_msg_id(uint64_t first, uint32_t index) const {
  if (!m_options.group_msgid_range || index == 0) return first;
  // In network order the stored value is not a plain number, so it is converted, advanced and
  // converted back.
  if (m_options.msgid_network_order) return MsgId::from_wire(first).plus(index).wire();
  // In host order the sequence field is the low 16 bits of the stored value.
  return (first & ~uint64_t{0xFFFF}) | static_cast<uint16_t>(first + index);
}

// A refused login counts both as a refusal and as a failure; on_login_refused does the same for
// links over the limit.
void GatewaySim::refuse(const std::string& sp_id, const std::string& address, const char* why) {
  ++counters.refusals;
  ++counters.failures;
  event("refused %s from %s: %s", sp_id.c_str(), address.c_str(), why);
}

int GatewaySim::start() {
  GatewaySim* none = nullptr;
  g_trace.compare_exchange_strong(none, this);
  auto untrace = [this] {
    GatewaySim* self = this;
    g_trace.compare_exchange_strong(self, nullptr);
  };
  int r = Start(m_options.listen_ip.c_str(), m_options.listen_port, nullptr, log_callback,
                login_callback, m_options.gateway_code.c_str(), m_options.linkid_prefix.c_str(),
                m_options.timeout);
  if (r != 0) {
    untrace();
    return r;
  }
  {
    std::lock_guard<std::mutex> guard(m_flush_lock);
    m_flush_stop = false;
  }
  m_flusher = std::thread(&GatewaySim::flush_loop, this);
  {
    std::lock_guard<std::mutex> guard(m_thread_lock);
    m_threads_stop = false;
  }
  m_scheduler = std::thread(&GatewaySim::schedule_loop, this);
  if (m_options.stats_every_ms) m_stats_thread = std::thread(&GatewaySim::stats_loop, this);
  if (m_options.mo_port >= 0) {
    if (!m_mo) {
      m_mo = std::make_unique<MoPort>(this);
    }
    r = m_mo->Start(m_options.mo_ip.c_str(), m_options.mo_port, nullptr, log_callback,
                    login_callback, m_options.gateway_code.c_str(), m_options.linkid_prefix.c_str(),
                    m_options.timeout);
    if (r != 0) {
      stop_threads();
      Release();
      stop_flusher();
      untrace();
      return r;
    }
  }
  return 0;
}

void GatewaySim::stop() {
  if (!m_flusher.joinable()) return;  // not started, or stopped already
  stop_threads();                     // reports still pending are not sent
  Release();  // before the MO port: its connection threads deliver on the MO port
  if (m_mo) m_mo->Release();
  stop_flusher();
  GatewaySim* self = this;
  g_trace.compare_exchange_strong(self, nullptr);
}

void GatewaySim::stop_flusher() {
  {
    std::lock_guard<std::mutex> guard(m_flush_lock);
    m_flush_stop = true;
  }
  m_flush_wake.notify_all();
  if (m_flusher.joinable()) m_flusher.join();
  // Writes out lines that came in after the flusher's last round; by now no other thread does it.
  std::fflush(m_out);
}

void GatewaySim::stop_threads() {
  {
    std::lock_guard<std::mutex> guard(m_thread_lock);
    // Set under the lock that both threads hold while they test it, so neither can miss the change
    // and sleep on.
    m_threads_stop = true;
  }
  m_thread_wake.notify_all();
  if (m_scheduler.joinable()) m_scheduler.join();
  if (m_stats_thread.joinable()) m_stats_thread.join();
}

std::string GatewaySim::counters_line() const {
  return "logins " + std::to_string(counters.logins) + ", refusals " +
         std::to_string(counters.refusals) + ", logouts " + std::to_string(counters.logouts) +
         ", submits " + std::to_string(counters.submits) + ", delivers " +
         std::to_string(counters.delivers) + ", failures " + std::to_string(counters.failures) +
         "; " + m_behaviour.counters_text();
}

// One line of counters every stats_every_ms, with the submit rate since the
// line before; printed also when event lines are off.
void GatewaySim::stats_loop() {
  kestrix::name_this_thread("kx-stats");
  // The wait gives up this lock while it sleeps. The scheduler shares the same condition variable,
  // so wake-ups meant for it arrive here too; the predicate makes the wait go on for the rest of
  // the interval.
  std::unique_lock<std::mutex> guard(m_thread_lock);
  uint64_t last = counters.submits;
  auto since = Clock::now();
  for (;;) {
    if (m_thread_wake.wait_for(guard, std::chrono::milliseconds(m_options.stats_every_ms),
                               [this] { return m_threads_stop; }))
      return;
    const auto now = Clock::now();
    const uint64_t submits = counters.submits;
    const double seconds = std::chrono::duration<double>(now - since).count();
    // Measured over the time that really passed: from 1000 to 1500 submits in 2 seconds gives
    // 250.0/s. The test keeps a zero interval from dividing.
    const double rate = seconds > 0 ? static_cast<double>(submits - last) / seconds : 0;
    last = submits;
    since = now;
    char line[1024];
    std::snprintf(line, sizeof line, kStatsLine, counters_line().c_str(), rate);
    std::fwrite(line, 1, std::strlen(line), m_out);
  }
}

// ----------------------------------------------------------------- logins

bool GatewaySim::login_callback(char* sp_id, char* authenticator, unsigned int timestamp,
                                char* address, char* authenticator_ismg, char* service_code) {
  GatewaySim* sim = t_judging;
  if (!sim) return false;
  return sim->judge(sp_id, std::string(authenticator, 16), timestamp, address, authenticator_ismg,
                    service_code);
}

void GatewaySim::log_callback(const char* format, ...) {
  GatewaySim* sim = g_trace;
  if (!sim || !sim->m_options.trace) return;
  va_list args;
  va_start(args, format);
  print_log_line(sim->m_out, format, args);
  va_end(args);
}

bool GatewaySim::judge(const std::string& sp_id, const std::string& digest, unsigned int timestamp,
                       const std::string& address, char* ismg_out, char* service_code) {
  const Account* account = nullptr;
  for (const Account& a : m_options.accounts)
    if (a.sp_id == sp_id) account = &a;
  std::string secret, service;
  if (account && authenticates(sp_id, account->secret, timestamp, digest)) {
    secret = account->secret;
    service = account->service_code;
  } else if (m_options.accept_any) {
    service = sp_id;
  } else {
    refuse(sp_id, address, account ? kWrongAuthenticator : kUnknownSp);
    return false;
  }
  std::string ismg = authenticator_ismg(0, digest, secret, CCmppServer::answering_version());
  std::memcpy(ismg_out, ismg.data(), 16);
  std::snprintf(service_code, 260, "%s", service.c_str());
  ++counters.logins;
  event("login %s from %s, service code %s", sp_id.c_str(), address.c_str(), service.c_str());
  return true;
}

uint32_t GatewaySim::CheckConnect(const cmpp_connect& connect, const char* peer_address) {
  t_judging = this;
  const std::string sp_id = GetSubStr(connect.Source_Addr, 6);
  bool known = m_options.accept_any;
  for (const Account& a : m_options.accounts) known = known || a.sp_id == sp_id;
  if (!known) {
    refuse(sp_id, peer_address, kUnknownSp);
    return CMPP_CONNECT_STATUS_BAD_SOURCE;
  }
  // 0x30 is CMPP 3.0, 0x20 and 0x21 CMPP 2.0; 0 and 1 mark the two links of
  // the double-connection mode.
  if (connect.Version != 0x30 && !cmpp_layout_20(connect.Version) && connect.Version != 0 &&
      connect.Version != 1) {
    refuse(sp_id, peer_address, kBadVersion);
    return CMPP_CONNECT_STATUS_BAD_VERSION;
  }
  if (!timestamp_acceptable(connect.Timestamp, kestrix::local_time_now(), m_options.clock_skew)) {
    refuse(sp_id, peer_address, kBadTimestamp);
    return CMPP_CONNECT_STATUS_AUTHENTICATION;
  }
  return 0;
}

// ----------------------------------------------------------------- messages

void GatewaySim::on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) {
  if (record.Command_Id == CMPP_DELIVER_RESP) {
    answered(record);
    return;
  }
  if (record.Command_Id == CMPP_TERMINATE) {
    ++counters.logouts;
    event("logout %s", sender.sp_id.c_str());
    return;
  }
  if (record.Command_Id != CMPP_SUBMIT) return;
  ++counters.submits;
  const cmpp_submit& s = record.body.submit;
  const GatewayBehaviour::Decision decision = std::move(t_decision);
  t_decision = GatewayBehaviour::Decision();
  if (decision.answer == GatewayBehaviour::Answer::none) {
    event(kNotAnswered, sender.sp_id.c_str(), numbers_of(s).c_str(),
          MsgId::from_wire(s.Msg_Id).text().c_str());
    return;
  }
  if (decision.answer == GatewayBehaviour::Answer::result) {
    event(kRefusedWithResult, sender.sp_id.c_str(), numbers_of(s).c_str(),
          MsgId::from_wire(s.Msg_Id).text().c_str(), decision.result,
          decision.rate_limited ? kRateLimit : "");
    return;
  }
  // Only the log and the echo read the text.
  const std::string content =
      m_options.quiet && !m_options.echo
          ? std::string()
          : std::string(reinterpret_cast<const char*>(s.Msg_Content), s.Msg_Length);
  if (!m_options.quiet) {
    if (s.TP_udhi == 1) {
      // The parts of a long message: one line once they are all in. The
      // joiner keys them by SP, all destinations, reference and total.
      cmpp_smgtosp part{};
      part.Command_Id = CMPP_DELIVER;
      cmpp_deliver& d = part.body.deliver;
      d.Msg_Id = s.Msg_Id;
      std::snprintf(d.Dest_Id, sizeof d.Dest_Id, "%s", sender.sp_id.c_str());
      std::snprintf(d.Src_terminal_Id, sizeof d.Src_terminal_Id, "%s",
                    join_key(numbers_of(s)).c_str());
      d.TP_udhi = 1;
      d.Msg_Fmt = s.Msg_Fmt;
      d.Msg_Length = s.Msg_Length;
      std::memcpy(d.Msg_Content, s.Msg_Content, s.Msg_Length);
      m_joiner.feed(part);
    } else {
      log_submit(sender.sp_id, numbers_of(s), s.Msg_Id, s.Msg_Fmt, content, 1);
    }
  }
  submitted(sender, s, decision);
  if (m_options.echo) {
    char service_id[11] = {};
    std::memcpy(service_id, s.Service_Id, 10);
    for (int i = 0; i < s.DestUsr_tl && i < 100; ++i) {
      const std::string number = GetSubStr(s.Dest_terminal_Id[i], 32);
      int r = deliver_back(sender, service_id, number, s.TP_udhi, s.Msg_Fmt, 0, content);
      // Queued for the link's writer: a link that stops reading may still
      // lose it (its close says how many never went out).
      event(kEchoLine, sender.service_code.c_str(), number.c_str(),
            r == 0 ? kEchoQueued : kEchoFailed);
    }
  }
}

void GatewaySim::log_submit(const std::string& sp_id, const std::string& numbers, uint64_t msg_id,
                            int fmt, const std::string& text, int parts) {
  if (parts > 1)
    event(kLongSubmitLine, sp_id.c_str(), numbers.c_str(), MsgId::from_wire(msg_id).text().c_str(),
          parts, parts, fmt, printable(text, fmt).c_str());
  else
    event(kSubmitLine, sp_id.c_str(), numbers.c_str(), MsgId::from_wire(msg_id).text().c_str(), fmt,
          printable(text, fmt).c_str());
}

// An accepted submit: counted, and its reports sent now or registered for
// later (a report delay, an At_Time ahead). A message registered for later
// can be cancelled until it falls due.
void GatewaySim::submitted(const cmpp_spentry& sender, const cmpp_submit& s,
                           const GatewayBehaviour::Decision& decision) {
  SpStats::Message m;
  m.msg_id = s.Msg_Id;
  m.sp = sender.sp_id;
  m.day = today();
  m.service_id = GetSubStr(s.Service_Id, sizeof s.Service_Id);
  m.users = static_cast<uint32_t>(std::min<int>(s.DestUsr_tl, 100));
  if (m_options.group_msgid_range) m.messages = std::max<uint32_t>(m.users, 1);
  m.at_time = GetSubStr(s.At_Time, sizeof s.At_Time);
  const auto ahead = at_time_ahead(m.at_time, std::chrono::system_clock::now())
                         .value_or(std::chrono::milliseconds(0));
  bool later = decision.delayed || ahead.count() > 0;
  m.due = decision.report_due + ahead;
  if (!later && decision.stats.empty()) {
    m_stats.accepted(m, false);  // delivered at once, nothing to report
    return;
  }
  Pending p;
  p.sender = sender;
  for (uint32_t i = 0; i < m.users; ++i) p.numbers.push_back(GetSubStr(s.Dest_terminal_Id[i], 32));
  p.stats = decision.stats;
  p.service_id = m.service_id;
  p.submit_time = GetDateTime().substr(0, 10);  // YYMMDDHHMM
  const auto reports = static_cast<uint32_t>(std::min(p.stats.size(), p.numbers.size()));
  if (!later && reports > 0 && !TryMsgidRange(reports, p.report_ids)) {
    // This second's Msg_Ids are spent: the reports go out in the next one,
    // from the scheduler's thread. Waiting for it here would hold up every
    // link this thread reads.
    later = true;
    const auto now = std::chrono::system_clock::now();
    m.due = Clock::now() + std::chrono::milliseconds(1001) -
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  }
  // Settled now: registered only for the moment it takes to take it out
  // again (so that it is settled through the same path), due far ahead so
  // that the scheduler leaves it alone.
  if (!later) m.due = Clock::now() + std::chrono::hours(24);
  {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    if (!m_pending.try_emplace(m.msg_id, p).second) {  // a Msg_Id twice: count it, report nothing
      m_stats.accepted(m, false);
      return;
    }
  }
  if (!m_stats.accepted(m, true)) {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    m_pending.erase(m.msg_id);
    return;
  }
  if (later) {
    event(kPendingLine, sender.sp_id.c_str(), MsgId::from_wire(m.msg_id).text().c_str(),
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(m.due - Clock::now()).count()));
    {
      std::lock_guard<std::mutex> guard(m_thread_lock);
    }  // the scheduler is waiting, or sees the message
    m_thread_wake.notify_all();
    return;
  }
  if (std::optional<SpStats::Message> taken = m_stats.take(m.msg_id)) settle(*taken);
}

// Takes the Pending out under the lock and sends after letting go of it, so new submits are not
// held up by slow sends. An id that was already taken or cancelled finds nothing and ends here.
void GatewaySim::settle(const SpStats::Message& message) {
  Pending p;
  {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    auto it = m_pending.find(message.msg_id);
    if (it == m_pending.end()) return;
    p = std::move(it->second);
    m_pending.erase(it);
  }
  settle(message, p);
}

void GatewaySim::settle(const SpStats::Message& message, const Pending& p) {
  for (size_t i = 0; i < p.numbers.size(); ++i) {
    const std::string& number = p.numbers[i];
    const std::string stat = i < p.stats.size() ? p.stats[i] : kStatDelivered;
    if (i < p.stats.size()) {
      cmpp_report report{};
      const uint64_t msg_id = destination_msg_id(message.msg_id, static_cast<uint32_t>(i));
      report.Msg_Id = msg_id;
      std::memcpy(report.Stat, stat.data(), std::min<size_t>(stat.size(), sizeof report.Stat));
      const std::string minute = GetDateTime().substr(0, 10);  // YYMMDDHHMM
      std::memcpy(report.Submit_time, p.submit_time.data(),
                  std::min<size_t>(p.submit_time.size(), 10));
      std::memcpy(report.Done_time, minute.data(), 10);
      std::memcpy(report.Dest_terminal_Id, number.data(), number.size());
      const uint32_t smsc = IncreaseSmscSeqId();
      const unsigned char wire[4] = {
          static_cast<unsigned char>(smsc >> 24), static_cast<unsigned char>(smsc >> 16),
          static_cast<unsigned char>(smsc >> 8), static_cast<unsigned char>(smsc)};
      std::memcpy(&report.SMSC_sequence, wire, 4);
      char service_id[11] = {};
      std::snprintf(service_id, sizeof service_id, "%s", p.service_id.c_str());
      // In host order the sequence field is the low 16 bits.
      const uint64_t own = p.report_ids == 0 ? 0
                                             : (p.report_ids & ~uint64_t{0xFFFF}) |
                                                   static_cast<uint16_t>(p.report_ids + i);
      int r = deliver_back(p.sender, service_id, number, 0, 0, 1,
                           std::string(reinterpret_cast<const char*>(&report), sizeof report), own);
      if (r == 0) m_behaviour.report_sent(stat);
      event(kReportLine, p.sender.service_code.c_str(), MsgId::from_wire(msg_id).text().c_str(),
            stat.c_str(), number.c_str(), r == 0 ? "sent" : "failed");
    }
    m_stats.settle(message, stat, 1);
  }
}

// Sends the reports of pending messages as they fall due.
void GatewaySim::schedule_loop() {
  kestrix::name_this_thread("kx-reports");
  std::unique_lock<std::mutex> guard(m_thread_lock);
  while (!m_threads_stop) {
    // At most a second at a time: a due time registered while this thread
    // computed its wait is seen soon even without a wake-up.
    auto until = Clock::now() + std::chrono::seconds(1);
    if (std::optional<Clock::time_point> next = m_stats.next_due()) until = std::min(until, *next);
    // Waits without a predicate, since waking early does no harm: take_due and resend_unanswered
    // compare with the clock themselves. A due time already past ends the wait at once.
    m_thread_wake.wait_until(guard, until);
    if (m_threads_stop) break;
    // Sending can take a while, and submitted takes this lock on connection threads to signal a
    // new message, so it is released for the sends. The stop flag is tested again under the lock
    // afterwards.
    guard.unlock();
    for (const SpStats::Message& m : m_stats.take_due(Clock::now())) settle(m);
    resend_unanswered(Clock::now());
    guard.lock();
  }
}

// ------------------------------------------------------------------ hooks

bool GatewaySim::accept_packet(const cmpp_spentry& sender, const cmpp_sptosmg&) {
  if (!m_behaviour.packet_received(link_key(sender))) return true;
  event(kDroppedLine, sender.sp_id.c_str(),
        static_cast<unsigned long long>(m_behaviour.drop_after()));
  return false;
}

void GatewaySim::on_link_closed(const cmpp_spentry& sender) {
  // The key is the address of the link object, which a later link may get again; without this the
  // new link would take over the old one's packet count.
  m_behaviour.forget_link(link_key(sender));
  size_t unsent = 0;
  if (StoppedReading(sender, unsent)) {
    m_behaviour.link_stopped_reading();
    event(kStoppedReadingLine, sender.sp_id.c_str(), unsent);
  }
}

bool GatewaySim::answer_submit(const cmpp_spentry& sender, const cmpp_submit& s, uint32_t& result) {
  if (result != 0) {
    // Refused by the server itself (no Msg_Id left in this second).
    t_decision = GatewayBehaviour::Decision();
    t_decision.answer = GatewayBehaviour::Answer::result;
    t_decision.result = result;
    return true;
  }
  const bool reports = m_report && s.Registered_Delivery == 1;
  const unsigned int destinations = static_cast<unsigned int>(std::min<int>(s.DestUsr_tl, 100));
  // A group submit counts as one message per destination for the rate
  // limit when it takes one Msg_Id per destination.
  const unsigned int messages = m_options.group_msgid_range ? std::max(destinations, 1u) : 1u;
  t_decision = m_behaviour.decide(sender.sp_id, Clock::now(), reports ? destinations : 0, messages);
  if (t_decision.answer == GatewayBehaviour::Answer::none) return false;
  result = t_decision.answer == GatewayBehaviour::Answer::result ? t_decision.result : 0;
  return true;
}

void GatewaySim::answer_query(const cmpp_spentry& sender, const cmpp_query& query,
                              cmpp_query_resp& answer) {
  std::string day = GetSubStr(query.Time, sizeof query.Time);
  if (day.empty()) day = today();
  const std::string code = GetSubStr(query.Query_Code, sizeof query.Query_Code);
  std::memcpy(answer.Time, day.data(), std::min(day.size(), sizeof answer.Time));
  m_stats.query(sender.sp_id, day, query.Query_Type, code, answer);
  event(kQueryLine, sender.sp_id.c_str(), day.c_str(), static_cast<unsigned>(query.Query_Type),
        code.empty() ? "" : " code ", code.c_str(), answer.MT_TLMsg, answer.MT_Scs, answer.MT_WT,
        answer.MT_FL);
}

uint32_t GatewaySim::answer_cancel(const cmpp_spentry& sender, const cmpp_cancel& cancel) {
  const uint64_t msg_id = cancel.Msg_Id;  // a copy: the record's field need not be aligned
  // The statistics decide, and they get the SP code so that one SP cannot withdraw another's
  // message. The Pending is erased only after they agree, so a refused cancel leaves the reports
  // of a waiting message in place.
  const bool withdrawn = m_stats.cancel(sender.sp_id, msg_id);
  if (withdrawn) {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    m_pending.erase(msg_id);
  }
  event(kCancelLine, sender.sp_id.c_str(), MsgId::from_wire(msg_id).text().c_str(),
        withdrawn ? kWithdrawn : kCancelRefused);
  return withdrawn ? 0 : kCancelFailed;
}

int GatewaySim::deliver_mo(const std::string& service_code, const std::string& from,
                           uint8_t msg_fmt, const std::string& content) {
  int r = deliver(service_code, "", from, 0, msg_fmt, 0, content);
  event("deliver %s <- %s: %s (%s)", service_code.c_str(), from.c_str(),
        printable(content, msg_fmt).c_str(),
        r == 0   ? "sent"
        : r == 1 ? "no such SP logged in"
                 : ("failed, " + std::to_string(r)).c_str());
  return r;
}

int GatewaySim::deliver_mo_text(const std::string& service_code, const std::string& from,
                                const std::string& text, std::string& error) {
  std::string gbk;
  if (encode_content(text, kMsgFmtGbk, gbk) && gbk.size() <= kMaxMoBytes)
    return deliver_mo(service_code, from, kMsgFmtGbk, gbk);
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const uint8_t fmt = ascii ? kMsgFmtAscii : kMsgFmtUcs2;
  std::vector<MessagePart> parts;
  if (split_message(text, fmt, m_mo_reference++, parts, &error) != kSplitOk) return -1;
  int first_failure = 0;
  for (const MessagePart& part : parts) {
    int r = deliver(service_code, "", from, part.tp_udhi, fmt, 0, part.content);
    if (r != 0 && first_failure == 0) first_failure = r;
  }
  const int r = first_failure;
  event(kLongMoLine, service_code.c_str(), from.c_str(), parts.size(), text.c_str(),
        r == 0   ? "sent"
        : r == 1 ? "no such SP logged in"
                 : ("failed, " + std::to_string(r)).c_str());
  return r;
}

std::string GatewaySim::sp_of_service(const std::string& service_code) const {
  for (const Account& a : m_options.accounts)
    if (a.service_code == service_code) return a.sp_id;
  return service_code;  // --accept-any: the service code is the SP code
}

int GatewaySim::deliver(const std::string& service_code, const char* service_id,
                        const std::string& src, uint8_t tp_udhi, uint8_t msg_fmt,
                        uint8_t registered, const std::string& content) {
  cmpp_linkid linkid{};
  GetLinkId(&linkid);
  const auto length = static_cast<unsigned char>(content.size() > 255 ? 255 : content.size());
  const uint64_t msg_id = GetWireMsgid();
  await_answer(msg_id, Unanswered{sp_of_service(service_code),
                                  service_code,
                                  service_id ? service_id : "",
                                  src,
                                  tp_udhi,
                                  msg_fmt,
                                  registered,
                                  content.substr(0, length),
                                  {},
                                  0,
                                  {}});
  int r = 1;
  if (m_mo)
    r = m_mo->Deliver(msg_id, service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0,
                      registered, length, content.data(), &linkid);
  if (r != 0)
    r = Deliver(msg_id, service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0,
                registered, length, content.data(), &linkid);
  if (r != 0) forget_unanswered(msg_id);
  if (r == 0)
    ++counters.delivers;
  else
    ++counters.failures;
  if (registered == 0) {
    if (r == 0)
      m_stats.mo_delivered(sp_of_service(service_code), today(), service_id);
    else
      m_stats.mo_failed(sp_of_service(service_code), today(), service_id);
  }
  return r;
}

// A report or echo for what `sender` submitted: over the SP's MO link when
// it has one logged in, else over the submitting connection itself when it
// receives, else over another receiving connection of the same SP.
int GatewaySim::deliver_back(const cmpp_spentry& sender, const char* service_id,
                             const std::string& src, uint8_t tp_udhi, uint8_t msg_fmt,
                             uint8_t registered, const std::string& content, uint64_t drawn) {
  cmpp_linkid linkid{};
  GetLinkId(&linkid);
  const auto length = static_cast<unsigned char>(content.size() > 255 ? 255 : content.size());
  const uint64_t msg_id = drawn != 0 ? drawn : GetMsgid();
  await_answer(msg_id, Unanswered{sender.sp_id,
                                  sender.service_code,
                                  service_id ? service_id : "",
                                  src,
                                  tp_udhi,
                                  msg_fmt,
                                  registered,
                                  content.substr(0, length),
                                  {},
                                  0,
                                  {}});
  int r = 1;
  cmpp_spentry to;
  if (m_mo && m_mo->FindSpReceiver(sender.sp_id, nullptr, to))
    r = m_mo->DeliverOn(to, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt,
                        src.c_str(), 0, registered, length, content.data(), &linkid);
  if (r != 0 && sender.version != 0)
    r = DeliverOn(sender, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt,
                  src.c_str(), 0, registered, length, content.data(), &linkid);
  if (r != 0 && FindSpReceiver(sender.sp_id, &sender, to))
    r = DeliverOn(to, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt,
                  src.c_str(), 0, registered, length, content.data(), &linkid);
  if (r != 0) forget_unanswered(msg_id);
  if (r == 0)
    ++counters.delivers;
  else
    ++counters.failures;
  if (registered == 0) {  // an echo: an MO message for the SP
    if (r == 0)
      m_stats.mo_delivered(sender.sp_id, today(), service_id);
    else
      m_stats.mo_failed(sender.sp_id, today(), service_id);
  }
  return r;
}

// ------------------------------------------------------ unanswered delivers

void GatewaySim::await_answer(uint64_t msg_id, Unanswered u) {
  if (m_options.deliver_resend_ms == 0) return;
  u.due = Clock::now() + std::chrono::milliseconds(m_options.deliver_resend_ms);
  std::lock_guard<std::mutex> guard(m_unanswered_lock);
  if (auto old = m_unanswered.find(msg_id); old != m_unanswered.end()) erase_unanswered(old);
  SpUnanswered& sp = m_unanswered_order[u.sp_id];
  u.due_at = m_unanswered_due.emplace(u.due, msg_id);
  m_unanswered.emplace(msg_id, std::move(u));
  sp.order.push_back(msg_id);
  ++sp.waiting;
  const size_t limit = std::max<size_t>(1, m_options.max_unanswered_delivers);
  // Over the limit goes the oldest still waiting for an answer, not the
  // oldest written: the answered ones are passed over at the front.
  while (sp.waiting > limit && !sp.order.empty()) {
    auto it = m_unanswered.find(sp.order.front());
    sp.order.pop_front();
    if (it != m_unanswered.end()) erase_unanswered(it);
  }
  while (!sp.order.empty() && m_unanswered.count(sp.order.front()) == 0) sp.order.pop_front();
  // Answered ones behind an old unanswered one: compacted once they are as
  // many again as the limit, so each write costs O(log n) on average.
  if (sp.order.size() > 2 * limit + 16)
    std::erase_if(sp.order, [&](uint64_t id) { return m_unanswered.count(id) == 0; });
}

void GatewaySim::erase_unanswered(std::map<uint64_t, Unanswered>::iterator it) {
  auto sp = m_unanswered_order.find(it->second.sp_id);
  if (sp != m_unanswered_order.end() && sp->second.waiting > 0) --sp->second.waiting;
  m_unanswered_due.erase(it->second.due_at);
  m_unanswered.erase(it);
}

void GatewaySim::forget_unanswered(uint64_t msg_id) {
  std::lock_guard<std::mutex> guard(m_unanswered_lock);
  if (auto it = m_unanswered.find(msg_id); it != m_unanswered.end()) erase_unanswered(it);
}

// Any Result counts as an answer: the SP has the DELIVER.
void GatewaySim::answered(const cmpp_sptosmg& record) {
  const uint64_t msg_id = record.body.deliver_resp.Msg_Id;  // a copy: the record is packed
  std::lock_guard<std::mutex> guard(m_unanswered_lock);
  if (auto it = m_unanswered.find(msg_id); it != m_unanswered.end()) erase_unanswered(it);
  if (m_unanswered.empty()) m_unanswered_order.clear();
}

void GatewaySim::resend_unanswered(Clock::time_point now) {
  std::vector<std::pair<uint64_t, Unanswered>> due;
  {
    std::lock_guard<std::mutex> guard(m_unanswered_lock);
    while (!m_unanswered_due.empty() && m_unanswered_due.begin()->first <= now) {
      auto it = m_unanswered.find(m_unanswered_due.begin()->second);
      if (it->second.resends >= m_options.deliver_resends) {
        event(kDeliverGivenUp, MsgId::from_wire(it->first).text().c_str(), it->second.sp_id.c_str(),
              it->second.resends + 1);
        erase_unanswered(it);
        continue;
      }
      Unanswered& u = it->second;
      ++u.resends;
      u.due = now + std::chrono::milliseconds(m_options.deliver_resend_ms);
      m_unanswered_due.erase(u.due_at);
      u.due_at = m_unanswered_due.emplace(u.due, it->first);
      due.emplace_back(it->first, u);
    }
  }
  for (const auto& [msg_id, u] : due) {
    cmpp_linkid linkid{};
    GetLinkId(&linkid);
    const auto length = static_cast<unsigned char>(u.content.size());
    cmpp_spentry to;
    int r = 1;
    if (m_mo && m_mo->FindSpReceiver(u.sp_id, nullptr, to))
      r = m_mo->DeliverOn(to, msg_id, u.dest_id.c_str(), u.service_id.c_str(), 0, u.tp_udhi,
                          u.msg_fmt, u.src.c_str(), 0, u.registered, length, u.content.data(),
                          &linkid);
    if (r != 0 && FindSpReceiver(u.sp_id, nullptr, to))
      r = DeliverOn(to, msg_id, u.dest_id.c_str(), u.service_id.c_str(), 0, u.tp_udhi, u.msg_fmt,
                    u.src.c_str(), 0, u.registered, length, u.content.data(), &linkid);
    if (r == 0)
      event(kDeliverResent, MsgId::from_wire(msg_id).text().c_str(), u.sp_id.c_str(), u.resends);
  }
}

void GatewaySim::on_login_refused(const std::string& sp_id, const std::string& address,
                                  uint32_t status) {
  if (status == CMPP_CONNECT_STATUS_BAD_VERSION) return refuse(sp_id, address, kBadVersion);
  ++counters.refusals;
  ++counters.failures;
  event("refused %s from %s: too many links (Status %u)", sp_id.c_str(), address.c_str(), status);
}

}  // namespace kestrix::simulator
