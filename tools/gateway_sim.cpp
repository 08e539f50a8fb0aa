#include "tools/gateway_sim.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "tools/sp_session.h"
#include "tools/text.h"

namespace kestrix::tool {

namespace {

std::atomic<GatewaySim*> g_sim{nullptr};

// CONNECT_RESP Status values of CMPP 3.0.
constexpr uint32_t kStatusBadSource = 2;
constexpr uint32_t kStatusAuthentication = 3;
constexpr uint32_t kStatusBadVersion = 4;

constexpr const char* kUnknownSp = "unknown SP code";
constexpr const char* kWrongAuthenticator = "wrong authenticator";
constexpr const char* kBadVersion = "unsupported version";
constexpr const char* kBadTimestamp = "timestamp not a valid time near the gateway's clock";

std::string numbers_of(const cmpp_submit& s) {
  std::string out;
  for (int i = 0; i < s.DestUsr_tl && i < 100; ++i) out += (i ? "," : "") + GetSubStr(s.Dest_terminal_Id[i], 32);
  return out;
}

std::string printable(const std::string& bytes, int fmt) {
  if (fmt == 15 || fmt == 8 || fmt == 0) return decode_content(bytes, fmt);
  return "(" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

// The MO port of the double-port mode: a server of its own whose logins
// the simulator judges like those of the MT port.
class GatewaySim::MoPort : public CCmppServer {
 public:
  explicit MoPort(GatewaySim* sim) : m_sim(sim) {
    tune(*this, sim->m_options);
    trace_packets = sim->m_options.trace;
    msgid_network_order = sim->m_options.msgid_network_order;
  }
  ~MoPort() override { Release(); }
  using CCmppServer::DeliverOn;
  using CCmppServer::FindSpReceiver;

 protected:
  void on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) override {
    if (record.Command_Id == CMPP_TERMINATE) m_sim->event("mo link of %s logged out", sender.sp_id.c_str());
  }
  void on_login_refused(const std::string& sp_id, const std::string& address, uint32_t status) override {
    m_sim->on_login_refused(sp_id, address, status);
  }
  uint32_t CheckConnect(const cmpp_connect& connect, const char* peer_address) override {
    return m_sim->CheckConnect(connect, peer_address);
  }

 private:
  GatewaySim* m_sim;
};

GatewaySim::GatewaySim(GatewayOptions options, FILE* out) : m_options(std::move(options)), m_out(out) {
  tune(*this, m_options);
  trace_packets = m_options.trace;
  msgid_network_order = m_options.msgid_network_order;
}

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
  server.login_timeout = options.login_timeout;
}

uint16_t GatewaySim::mo_port() const { return m_mo ? m_mo->bound_port() : 0; }

std::string escape_control(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void GatewaySim::event(const char* format, ...) {
  if (m_options.quiet) return;
  char fixed[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(fixed, sizeof fixed, format, args);
  va_end(args);
  std::string text;
  if (n >= static_cast<int>(sizeof fixed)) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  } else if (n > 0) {
    text.assign(fixed, static_cast<size_t>(n));
  }
  va_end(again);
  // One write per line: lines from several threads never mix. The
  // flusher hands them on.
  const std::string line = escape_control(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), m_out);
}

void GatewaySim::flush_loop() {
  std::unique_lock<std::mutex> guard(m_flush_lock);
  while (!m_flush_stop) {
    m_flush_wake.wait_for(guard, std::chrono::seconds(1));
    std::fflush(m_out);
  }
}

std::string GatewaySim::msg_id_text(uint64_t wire_msg_id) const {
  return tool::msg_id_text(wire_msg_id, m_options.msgid_network_order);
}

void GatewaySim::refuse(const std::string& sp_id, const std::string& address, const char* why) {
  ++counters.refusals;
  ++counters.failures;
  event("refused %s from %s: %s", sp_id.c_str(), address.c_str(), why);
}

int GatewaySim::start() {
  GatewaySim* expected = nullptr;
  if (!g_sim.compare_exchange_strong(expected, this) && expected != this) return 1;
  int r = Start(m_options.listen_ip.c_str(), m_options.listen_port, nullptr, log_callback, login_callback,
                m_options.gateway_code.c_str(), m_options.linkid_prefix.c_str(), m_options.timeout);
  if (r != 0) {
    g_sim = nullptr;
    return r;
  }
  {
    std::lock_guard<std::mutex> guard(m_flush_lock);
    m_flush_stop = false;
  }
  m_flusher = std::thread(&GatewaySim::flush_loop, this);
  if (m_options.mo_port >= 0) {
    if (!m_mo) {
      m_mo = std::make_unique<MoPort>(this);
    }
    r = m_mo->Start(m_options.mo_ip.c_str(), m_options.mo_port, nullptr, log_callback, login_callback,
                    m_options.gateway_code.c_str(), m_options.linkid_prefix.c_str(), m_options.timeout);
    if (r != 0) {
      Release();
      stop_flusher();
      g_sim = nullptr;
      return r;
    }
  }
  return 0;
}

void GatewaySim::stop() {
  if (g_sim.load() != this) return;
  Release();  // first: its connection threads deliver on the MO port
  if (m_mo) m_mo->Release();
  stop_flusher();
  g_sim = nullptr;
}

void GatewaySim::stop_flusher() {
  {
    std::lock_guard<std::mutex> guard(m_flush_lock);
    m_flush_stop = true;
  }
  m_flush_wake.notify_all();
  if (m_flusher.joinable()) m_flusher.join();
  std::fflush(m_out);
}

std::string GatewaySim::counters_line() const {
  return "logins " + std::to_string(counters.logins) + ", refusals " + std::to_string(counters.refusals) +
         ", logouts " + std::to_string(counters.logouts) + ", submits " + std::to_string(counters.submits) +
         ", delivers " + std::to_string(counters.delivers) + ", failures " + std::to_string(counters.failures);
}

// ----------------------------------------------------------------- logins

bool GatewaySim::login_callback(char* sp_id, char* authenticator, unsigned int timestamp, char* address,
                                char* authenticator_ismg, char* service_code) {
  GatewaySim* sim = g_sim;
  if (!sim) return false;
  return sim->judge(sp_id, std::string(authenticator, 16), timestamp, address, authenticator_ismg, service_code);
}

void GatewaySim::log_callback(const char* format, ...) {
  GatewaySim* sim = g_sim;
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
  std::string ismg = authenticator_ismg(0, digest, secret);
  std::memcpy(ismg_out, ismg.data(), 16);
  std::snprintf(service_code, 260, "%s", service.c_str());
  ++counters.logins;
  event("login %s from %s, service code %s", sp_id.c_str(), address.c_str(), service.c_str());
  return true;
}

uint32_t GatewaySim::CheckConnect(const cmpp_connect& connect, const char* peer_address) {
  const std::string sp_id = GetSubStr(connect.Source_Addr, 6);
  bool known = m_options.accept_any;
  for (const Account& a : m_options.accounts) known = known || a.sp_id == sp_id;
  if (!known) {
    refuse(sp_id, peer_address, kUnknownSp);
    return kStatusBadSource;
  }
  // 0x30 is CMPP 3.0; 0 and 1 mark the two links of the double-connection mode.
  if (connect.Version != 0x30 && connect.Version != 0 && connect.Version != 1) {
    refuse(sp_id, peer_address, kBadVersion);
    return kStatusBadVersion;
  }
  if (!timestamp_acceptable(connect.Timestamp, kestrix::local_time_now(), m_options.clock_skew)) {
    refuse(sp_id, peer_address, kBadTimestamp);
    return kStatusAuthentication;
  }
  return 0;
}

// ----------------------------------------------------------------- messages

void GatewaySim::on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record) {
  if (record.Command_Id == CMPP_TERMINATE) {
    ++counters.logouts;
    event("logout %s", sender.sp_id.c_str());
    return;
  }
  if (record.Command_Id != CMPP_SUBMIT) return;
  ++counters.submits;
  const cmpp_submit& s = record.body.submit;
  const std::string content(reinterpret_cast<const char*>(s.Msg_Content), s.Msg_Length);
  if (!m_options.quiet) {
    event("submit %s -> %s, msg_id %s, fmt %d: %s", sender.sp_id.c_str(), numbers_of(s).c_str(),
          msg_id_text(s.Msg_Id).c_str(), s.Msg_Fmt, printable(content, s.Msg_Fmt).c_str());
  }
  char service_id[11] = {};
  std::memcpy(service_id, s.Service_Id, 10);
  for (int i = 0; i < s.DestUsr_tl && i < 100; ++i) {
    const std::string number = GetSubStr(s.Dest_terminal_Id[i], 32);
    if (m_options.report && s.Registered_Delivery == 1) {
      cmpp_report report{};
      report.Msg_Id = s.Msg_Id;
      std::memcpy(report.Stat, "DELIVRD", 7);
      const std::string minute = GetDateTime().substr(0, 10);  // YYMMDDHHMM
      std::memcpy(report.Submit_time, minute.data(), 10);
      std::memcpy(report.Done_time, minute.data(), 10);
      std::memcpy(report.Dest_terminal_Id, number.data(), number.size());
      const uint32_t smsc = IncreaseSmscSeqId();
      const unsigned char wire[4] = {static_cast<unsigned char>(smsc >> 24), static_cast<unsigned char>(smsc >> 16),
                                     static_cast<unsigned char>(smsc >> 8), static_cast<unsigned char>(smsc)};
      std::memcpy(&report.SMSC_sequence, wire, 4);
      int r = deliver_back(sender, service_id, number, 0, 0, 1,
                           std::string(reinterpret_cast<const char*>(&report), sizeof report));
      event("report %s msg_id %s DELIVRD for %s: %s", sender.service_code.c_str(), msg_id_text(s.Msg_Id).c_str(),
            number.c_str(), r == 0 ? "sent" : "failed");
    }
    if (m_options.echo) {
      int r = deliver_back(sender, service_id, number, s.TP_udhi, s.Msg_Fmt, 0, content);
      event("echo %s <- %s: %s", sender.service_code.c_str(), number.c_str(), r == 0 ? "sent" : "failed");
    }
  }
}

int GatewaySim::deliver_mo(const std::string& service_code, const std::string& from, uint8_t msg_fmt,
                           const std::string& content) {
  int r = deliver(service_code, "", from, 0, msg_fmt, 0, content);
  event("deliver %s <- %s: %s (%s)", service_code.c_str(), from.c_str(), printable(content, msg_fmt).c_str(),
        r == 0 ? "sent" : r == 1 ? "no such SP logged in" : ("failed, " + std::to_string(r)).c_str());
  return r;
}

int GatewaySim::deliver(const std::string& service_code, const char* service_id, const std::string& src,
                        uint8_t tp_udhi, uint8_t msg_fmt, uint8_t registered, const std::string& content) {
  cmpp_linkid linkid{};
  GetLinkId(&linkid);
  const auto length = static_cast<unsigned char>(content.size() > 255 ? 255 : content.size());
  int r = 1;
  if (m_mo)
    r = m_mo->Deliver(GetWireMsgid(), service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0, registered,
                      length, content.data(), &linkid);
  if (r != 0)
    r = Deliver(GetWireMsgid(), service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0, registered,
                length, content.data(), &linkid);
  if (r == 0)
    ++counters.delivers;
  else
    ++counters.failures;
  return r;
}

// A report or echo for what `sender` submitted: over the SP's MO link when
// it has one logged in, else over the submitting connection itself when it
// receives, else over another receiving connection of the same SP.
int GatewaySim::deliver_back(const cmpp_spentry& sender, const char* service_id, const std::string& src,
                             uint8_t tp_udhi, uint8_t msg_fmt, uint8_t registered, const std::string& content) {
  cmpp_linkid linkid{};
  GetLinkId(&linkid);
  const auto length = static_cast<unsigned char>(content.size() > 255 ? 255 : content.size());
  const uint64_t msg_id = GetMsgid();
  int r = 1;
  cmpp_spentry to;
  if (m_mo && m_mo->FindSpReceiver(sender.sp_id, nullptr, to))
    r = m_mo->DeliverOn(to, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0,
                        registered, length, content.data(), &linkid);
  if (r != 0 && sender.version != 0)
    r = DeliverOn(sender, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0,
                  registered, length, content.data(), &linkid);
  if (r != 0 && FindSpReceiver(sender.sp_id, &sender, to))
    r = DeliverOn(to, msg_id, sender.service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0,
                  registered, length, content.data(), &linkid);
  if (r == 0)
    ++counters.delivers;
  else
    ++counters.failures;
  return r;
}

void GatewaySim::on_login_refused(const std::string& sp_id, const std::string& address, uint32_t status) {
  ++counters.refusals;
  ++counters.failures;
  event("refused %s from %s: too many links (Status %u)", sp_id.c_str(), address.c_str(), status);
}

}  // namespace kestrix::tool
