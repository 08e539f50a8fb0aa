// CCmppClient's logins and log-outs: the links' texts, the socket a login
// replaces, CONNECT and its reply, and TERMINATE (see cmpp_client.h).
#include "client/cmpp_client.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/internal/log.h"
#include "client/internal/client_link.h"
#include "protocol/authenticator.h"
#include "protocol/internal/common.h"
#include "protocol/internal/wire.h"

using namespace kestrix::detail;

namespace {

// Diagnostic lines (through the log sink).
constexpr const char* kSingleCreateFailed = "创建套接字失败,错误码:%d\n";
constexpr const char* kSingleConnectFailed =
    "连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kSingleSendFailed = "发送请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kSingleReplyFailed = "接收登录应答失败.ErrorCode:%d,Result:%d.\n";
constexpr const char* kMtCreateFailed = "MT创建套接字失败,错误码:%d\n";
constexpr const char* kMtConnectFailed =
    "MT连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kMtSendFailed = "发送MT请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kMtReplyFailed = "接收MT登录应答失败.ErrorCode:%d, Result:%d.\n";
constexpr const char* kMoCreateFailed = "MO创建套接字失败,错误码:%d\n";
constexpr const char* kMoConnectFailed =
    "MO连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kMoSendFailed = "发送MO请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kMoReplyFailed = "接收MO登录应答失败.ErrorCode:%d, Result:%d.\n";
constexpr const char* kLoginFailed = "Login failed,connect_resp cmdid = 0x%08x, result = %d.\n";
constexpr const char* kWrongSequence =
    "Login failed,connect_resp seq = %u answers no CMPP_CONNECT (seq = %u).\n";
constexpr const char* kWrongAuthenticator =
    "Login failed,connect_resp AuthenticatorISMG does not prove the shared secret.\n";
constexpr const char* kWrongLayout =
    "Login failed,connect_resp of %u bytes does not answer a CMPP_CONNECT of Version 0x%02x.\n";
constexpr const char* kVersionFallback =
    "网关不接受CMPP 3.0登录(Result:%d,应答%u字节),改以CMPP 2.0(Version 0x20)重新登录.\n";

// Waits until a whole packet (by its header's Total_Length) is waiting to be
// read on `socket`, or the socket has failed or closed, or `deadline` passes
// (then 5). The reader that follows finds everything it needs at once, so
// a reply dripped byte by byte cannot stretch the wait beyond the deadline.
int await_packet(const TCPSocket& socket, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int fd = handle_of(socket);
  if (fd == 0 || static_cast<unsigned int>(fd) == TCPSocket::kInvalid)
    return 0;  // the reader reports it
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
    if (n == 0) return CMPP_RESULT_TIMED_OUT;
    unsigned char header[12];
    ssize_t got = recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) return 0;  // closed or failed: the reader reports it
    if (got == 12) {
      uint32_t total = get_u32(header);
      int pending = 0;
      if (total < kHeaderLength || total > kMaxPacket) return 0;
      if (ioctl(fd, FIONREAD, &pending) != 0 || pending >= static_cast<int>(total)) return 0;
    }
    if (left == 0) return CMPP_RESULT_TIMED_OUT;
    // Part of the packet is there; poll would report it at once.
    std::this_thread::sleep_for(milliseconds(left < 10 ? left : 10));
  }
}

}  // namespace

CCmppClient::Link CCmppClient::link_mt() {
  if (link_mode() == Mode::single)
    return {single_connection,
            lock,
            logined,
            true,
            kSingleCreateFailed,
            kSingleConnectFailed,
            kSingleSendFailed,
            kSingleReplyFailed};
  return {mt_connection,    lock,          mt_logined,    true, kMtCreateFailed,
          kMtConnectFailed, kMtSendFailed, kMtReplyFailed};
}

CCmppClient::Link CCmppClient::link_mo() {
  return {mo_connection,   mo_login,         mo_linked,     false,
          kMoCreateFailed, kMoConnectFailed, kMoSendFailed, kMoReplyFailed};
}

// ---------------------------------------------------------------- sockets

int CCmppClient::renew_socket(Connection& connection) {
  std::lock_guard<std::mutex> guard(socket_lock);
  if (releasing && t_receive_client == this) return kReleased;
  if (starting && start_aborted) return kStartAborted;
  std::lock_guard<std::mutex> write(connection.write_lock);
  connection.socket.Close();
  return connection.socket.Create(1);
}

bool CCmppClient::keep_link(const Link& link) {
  {
    std::lock_guard<std::mutex> guard(socket_lock);
    if ((releasing && t_receive_client == this) || (starting && start_aborted)) {
      link.connection.socket.shutdown();
      return false;
    }
    ++(link.request_link ? request_logins : mo_logins);
    link.flag = true;
  }
  {
    std::lock_guard<std::mutex> guard(
        pause_lock);  // a receive thread pausing for this link reads it now
  }
  pause_wake.notify_all();
  return true;
}
// ----------------------------------------------------------------- logins

int CCmppClient::Connect() {
  switch (link_mode()) {
    case Mode::single:
      return Connect_Single();
    case Mode::double_connection:
    case Mode::double_port:
      return Connect_Double();
  }
  return 2;
}

int CCmppClient::read_login_reply(const Link& link, uint8_t asked, bool& reply20) {
  cmpp_smgtosp record{};
  uint32_t check = 0;
  reply20 = false;
  // One deadline for the whole reply, however its bytes arrive.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
  int r = await_packet(link.connection.socket, deadline);
  if (r == 0) r = RecvSmgMsg(&link.connection.socket, &record, check);
  if (r != 0 || check != 0) {
    log_line(&log_sink, LogLevel::error, link.reply_failed, r, static_cast<int>(check));
    return r != 0 ? r : CMPP_RESULT_NOT_CONNECT_RESP;
  }
  reply20 = record.Command_Id == CMPP_CONNECT_RESP && record.Total_Length == kConnectResp20Length;
  uint32_t status = record.body.connect_resp.Status;  // the first field after the header
  if (record.Command_Id == CMPP_CONNECT_RESP && status == 0) {
    if (int refused = take_layout(link, asked, reply20)) return refused;
    if (!verify_gateway) return 0;
    if (record.Sequence_Id != link.connection.connect.sequence) {
      log_line(&log_sink, LogLevel::error, kWrongSequence, record.Sequence_Id,
               link.connection.connect.sequence);
      return kGatewayUnverified;
    }
    unsigned char expected[16];
    kestrix::authenticator_ismg(status, link.connection.connect.authenticator, password, expected,
                                reply20 ? CMPP_VERSION_20 : CMPP_VERSION_30);
    if (std::memcmp(expected, record.body.connect_resp.AuthenticatorISMG, 16) != 0) {
      log_line(&log_sink, LogLevel::error, "%s", kWrongAuthenticator);
      return kGatewayUnverified;
    }
    return 0;
  }
  log_line(&log_sink, LogLevel::error, kLoginFailed, record.Command_Id, static_cast<int>(status));
  if (status == 0) return CMPP_RESULT_NOT_CONNECT_RESP;
  return status <= kMaxLoginStatus ? static_cast<int>(status) + 10 : kStatusOutOfRange;
}

int CCmppClient::take_layout(const Link& link, uint8_t asked, bool reply20) {
  std::atomic<uint8_t>& layout = &link.connection == &mo_connection ? mo_version : request_version;
  if (asked == 0 || asked == 1) {
    // The double-connection marks: the gateway's answer tells its layout.
    layout = reply20 ? CMPP_VERSION_20 : CMPP_VERSION_30;
    return 0;
  }
  if (reply20 != cmpp_layout_20(asked)) {
    log_line(&log_sink, LogLevel::error, kWrongLayout,
             reply20 ? kConnectResp20Length : kConnectRespLength, asked);
    return CMPP_RESULT_NOT_CONNECT_RESP;
  }
  layout = asked;
  return 0;
}

uint8_t CCmppClient::connect_version(uint8_t link_version) const {
  if (link_version != kVersionAuto) return link_version;
  return auto_found_20 ? CMPP_VERSION_20 : CMPP_VERSION_30;
}

bool CCmppClient::falls_back(uint8_t link_version, int result, bool reply20) const {
  if (link_version != kVersionAuto || auto_found_20) return false;
  return reply20 || result == CMPP_CONNECT_STATUS_BAD_VERSION + 10;
}

void CCmppClient::tell_fallback(const Link& link, int result) {
  if (!on_link_state) return;
  LinkState state;
  state.link = link.request_link ? 0 : 1;
  state.event = LinkEvent::login_failed;
  state.result = result;
  state.meaning = cmpp_result_text(result);
  state.version = CMPP_VERSION_30;
  on_link_state(state);
  if (!link.flag) return;
  state.event = LinkEvent::logged_in;
  state.result = 0;
  state.meaning.clear();
  state.version = CMPP_VERSION_20;
  on_link_state(state);
}

int CCmppClient::login_link(const Link& link, uint16_t port, uint8_t link_version) {
  bool fell_back = false;
  int first = 0;
  int r = login_link_locked(link, port, link_version, fell_back, first);
  // With no lock of the client held.
  if (fell_back) tell_fallback(link, first);
  return r;
}

int CCmppClient::login_link_locked(const Link& link, uint16_t port, uint8_t link_version,
                                   bool& fell_back, int& first) {
  std::unique_lock<std::mutex> guard(lock);
  // A lost link is reported before anyone logs it in again.
  loss_reported.wait(guard, [this] {
    return loss_reporter == std::thread::id() || loss_reporter == std::this_thread::get_id();
  });
  if (link.flag) return 0;  // another thread logged it in meanwhile
  for (;;) {
    const uint8_t asked = connect_version(link_version);
    bool reply20 = false;
    int r = renew_socket(link.connection);
    if (r == kReleased || r == kStartAborted) return r;
    if (r != 0) {
      log_line(&log_sink, LogLevel::error, link.create_failed, r);
    } else if ((r = link.connection.socket.Connect(gateway_ip, port, timeout > 0 ? timeout : 1)) !=
               0) {
      log_line(&log_sink, LogLevel::error, link.connect_failed, r, gateway_ip, port);
    } else if ((r = SendConnect(&link.connection.socket, IncreaseSeqId(), sp_id, password,
                                asked)) != 0) {
      log_line(&log_sink, LogLevel::error, link.send_failed, r);
    } else if ((r = read_login_reply(link, asked, reply20)) == 0) {
      if (coalesce_writes) link.connection.socket.set_no_delay(false);
      return keep_link(link) ? 0 : kReleased;
    }
    close_link(link.connection);
    if (!falls_back(link_version, r, reply20)) return r;
    log_line(&log_sink, LogLevel::warning, kVersionFallback, r,
             reply20 ? kConnectResp20Length : kConnectRespLength);
    auto_found_20 = true;
    fell_back = true;
    first = r;
  }
}

int CCmppClient::Connect_Single() {
  return login_link(link_mt(), gateway_port, version);
}

int CCmppClient::Connect_MT() {
  // With both links on gateway_port the version tells them apart: 0 is sent here and 1 in
  // Connect_MO. With separate ports both send the configured version.
  const bool shared_port = link_mode() == Mode::double_connection;
  return login_link(link_mt(), shared_port ? gateway_port : mt_port, shared_port ? 0 : version);
}

int CCmppClient::Connect_MO() {
  Link link = link_mo();
  bool fell_back = false;
  int first = 0;
  int r = 0;
  {
    // Nothing else is written on the link until its login is over.
    std::lock_guard<std::mutex> guard(mo_login);
    if (mo_linked) return 0;
    const bool double_port = link_mode() == Mode::double_port;
    uint16_t port = link_mode() == Mode::double_connection ? gateway_port : mo_port;
    const bool login = !double_port || double_port_mo_login;
    const uint8_t link_version = double_port ? version : 1;
    for (;;) {
      const uint8_t asked = connect_version(link_version);
      bool reply20 = false;
      // Without a login the link speaks what the request link speaks.
      mo_follows_request = !login;
      r = renew_socket(mo_connection);
      if (r == kReleased || r == kStartAborted) return r;
      if (r != 0) {
        log_line(&log_sink, LogLevel::error, kMoCreateFailed, r);
      } else if ((r = mo_connection.socket.Connect(gateway_ip, port, timeout > 0 ? timeout : 1)) !=
                 0) {
        log_line(&log_sink, LogLevel::error, kMoConnectFailed, r, gateway_ip, port);
      } else if (login && (r = SendConnect(&mo_connection.socket, IncreaseSeqId(), sp_id, password,
                                           asked)) != 0) {
        log_line(&log_sink, LogLevel::error, kMoSendFailed, r);
      } else if (!login || (r = read_login_reply(link, asked, reply20)) == 0) {
        // Without a login (the double-port default) the connection is the link.
        r = keep_link(link) ? 0 : kReleased;
        break;
      }
      close_link(mo_connection);
      if (!falls_back(link_version, r, reply20)) break;
      log_line(&log_sink, LogLevel::warning, kVersionFallback, r,
               reply20 ? kConnectResp20Length : kConnectRespLength);
      auto_found_20 = true;
      fell_back = true;
      first = r;
    }
  }
  if (fell_back) tell_fallback(link, first);
  return r;
}

// Brings up only the links that are down, MO before MT. If either fails, Terminate takes down
// both, so a failed call does not leave one link standing alone.
int CCmppClient::Connect_Double() {
  int r = 0;
  if (!mo_linked && (r = Connect_MO()) != 0) {
    Terminate();
    return r;
  }
  if (mt_logined) return 0;
  if ((r = Connect_MT()) == 0) return 0;
  Terminate();
  return r;
}

void CCmppClient::logout(const Link& link, bool close_now, int& result) {
  std::lock_guard<std::mutex> guard(link.login_lock);  // no login half done
  if (link.flag) result = SendTerminate(&link.connection.socket, IncreaseSeqId());
  link.flag = false;
  if (close_now) close_link(link.connection);
}

int CCmppClient::terminate_links(bool close_now) {
  int result = 0;
  const Mode m = link_mode();
  if (m == Mode::single || m == Mode::double_connection || m == Mode::double_port) {
    logout(link_mt(), close_now, result);
    if (m != Mode::single) logout(link_mo(), close_now, result);
  } else {
    return 2;
  }
  return result;
}

int CCmppClient::Terminate() {
  return terminate_links(true);
}
