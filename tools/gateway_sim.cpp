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

// The MO link this thread writes to, so SendPacket can hold its lock.
thread_local void* t_mo_link = nullptr;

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

struct GatewaySim::MoLink {
  TCPSocket socket;
  std::mutex write_lock;
  std::string address;
  std::string owner;  // service code of the SP it is tied to; empty until tied
  std::atomic<bool> closed{false};
  std::thread reader;
};

GatewaySim::GatewaySim(GatewayOptions options, FILE* out) : m_options(std::move(options)), m_out(out) {
  trace_packets = m_options.trace;
  msgid_network_order = m_options.msgid_network_order;
  if (m_options.pool_threads) {
    pool_min_threads = m_options.pool_threads;
    pool_max_threads = m_options.pool_threads + 8;
  }
}

GatewaySim::~GatewaySim() { stop(); }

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
    if ((r = m_mo_listener.Create(1)) != 0 ||
        (r = m_mo_listener.Bind(static_cast<uint16_t>(m_options.mo_port), m_options.mo_ip.c_str())) != 0 ||
        (r = m_mo_listener.Listen(15)) != 0) {
      m_mo_listener.Close();
      Release();
      stop_flusher();
      g_sim = nullptr;
      return r;
    }
    m_mo_bound = m_mo_listener.local_port();
    m_mo_stop = false;
    m_mo_acceptor = std::thread(&GatewaySim::mo_accept_loop, this);
  }
  return 0;
}

void GatewaySim::stop() {
  if (g_sim.load() != this) return;
  m_mo_stop = true;
  m_mo_listener.Close();
  if (m_mo_acceptor.joinable()) m_mo_acceptor.join();
  std::vector<std::shared_ptr<MoLink>> links;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    links.swap(m_mo_links);
  }
  for (auto& link : links) {
    std::lock_guard<std::mutex> guard(link->write_lock);
    if (!link->closed) link->socket.shutdown();
  }
  for (auto& link : links)
    if (link->reader.joinable()) link->reader.join();
  for (auto& link : links) {
    std::lock_guard<std::mutex> guard(link->write_lock);
    link->closed = true;
    link->socket.Close();
  }
  Release();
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
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_addresses[service] = address;
    // A double-port SP connects its MO link just before it logs in on the
    // MT port: tie the newest untied MO connection from its address to it.
    for (auto it = m_mo_links.rbegin(); it != m_mo_links.rend(); ++it) {
      if ((*it)->owner.empty() && !(*it)->closed && (*it)->address == address) {
        (*it)->owner = service;
        break;
      }
    }
  }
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
      int r = deliver(sender.service_code, service_id, number, 0, 0, 1,
                      std::string(reinterpret_cast<const char*>(&report), sizeof report));
      event("report %s msg_id %s DELIVRD for %s: %s", sender.service_code.c_str(), msg_id_text(s.Msg_Id).c_str(),
            number.c_str(), r == 0 ? "sent" : "failed");
    }
    if (m_options.echo) {
      int r = deliver(sender.service_code, service_id, number, s.TP_udhi, s.Msg_Fmt, 0, content);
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
  int r;
  if (std::shared_ptr<MoLink> link = mo_link_for(service_code)) {
    t_mo_link = link.get();
    r = SendDeliver(&link->socket, IncreaseSeqId(), GetWireMsgid(), service_code.c_str(), service_id, 0, tp_udhi,
                    msg_fmt, src.c_str(), 0, registered, length, content.data(), &linkid);
    t_mo_link = nullptr;
  } else {
    r = Deliver(GetWireMsgid(), service_code.c_str(), service_id, 0, tp_udhi, msg_fmt, src.c_str(), 0, registered,
                length, content.data(), &linkid);
  }
  if (r == 0)
    ++counters.delivers;
  else
    ++counters.failures;
  return r;
}

// ------------------------------------------------------------- the MO port

std::shared_ptr<GatewaySim::MoLink> GatewaySim::mo_link_for(const std::string& service_code) {
  if (m_options.mo_port < 0) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_mo_links.rbegin(); it != m_mo_links.rend(); ++it)
    if ((*it)->owner == service_code && !(*it)->closed) return *it;
  // An MO link that reconnected after the SP's login: tie it now.
  auto address = m_addresses.find(service_code);
  if (address == m_addresses.end()) return nullptr;
  for (auto it = m_mo_links.rbegin(); it != m_mo_links.rend(); ++it) {
    if ((*it)->owner.empty() && !(*it)->closed && (*it)->address == address->second) {
      (*it)->owner = service_code;
      return *it;
    }
  }
  return nullptr;
}

int GatewaySim::SendPacket(TCPSocket* socket, const void* data, int length) {
  auto* link = static_cast<MoLink*>(t_mo_link);
  if (link && &link->socket == socket) {
    std::lock_guard<std::mutex> guard(link->write_lock);
    if (link->closed) return 10057;
    return socket->Send(data, length, timeout);
  }
  return CCmppServer::SendPacket(socket, data, length);
}

void GatewaySim::mo_accept_loop() {
  TCPSocket listening = m_mo_listener;
  while (!m_mo_stop) {
    auto link = std::make_shared<MoLink>();
    if (listening.Accept(link->socket) != 0 || m_mo_stop) {
      link->socket.Close();
      return;
    }
    if (static_cast<unsigned int>(link->socket) == TCPSocket::kInvalid) continue;
    link->address = link->socket.peer_address();
    event("mo link from %s", link->address.c_str());
    std::lock_guard<std::mutex> guard(m_lock);
    // Forget links that have ended.
    std::erase_if(m_mo_links, [](const std::shared_ptr<MoLink>& l) {
      if (!l->closed) return false;
      if (l->reader.joinable()) l->reader.join();
      return true;
    });
    m_mo_links.push_back(link);
    link->reader = std::thread(&GatewaySim::mo_read_loop, this, link);
  }
}

void GatewaySim::mo_read_loop(std::shared_ptr<MoLink> link) {
  t_mo_link = link.get();  // the reader's automatic answers go out under its lock
  auto* record = new cmpp_sptosmg;
  while (!m_mo_stop) {
    std::memset(record, 0, sizeof *record);
    uint32_t check = 0;
    int r = RecvSpMsg(&link->socket, record, check);
    if (r == 5) continue;
    if (r != 0) break;
    if (check == 0 && record->Command_Id == CMPP_TERMINATE) event("mo link of %s logged out", link->owner.c_str());
  }
  delete record;
  t_mo_link = nullptr;
  std::lock_guard<std::mutex> guard(link->write_lock);
  link->closed = true;
  link->socket.Close();
}

}  // namespace kestrix::tool
