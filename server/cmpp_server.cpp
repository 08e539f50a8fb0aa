#include "server/cmpp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>

#include "base/internal/log.h"
#include "base/internal/thread_name.h"
#include "base/result_codes.h"
#include "dispatch/internal/session_pool.h"
#include "protocol/internal/common.h"
#include "protocol/internal/wire.h"
#include "server/internal/server_link.h"
#include "server/internal/server_threads.h"

namespace kestrix::detail {
thread_local ServerLink* t_link = nullptr;
thread_local ServerLink* t_reading = nullptr;
}  // namespace kestrix::detail

using kestrix::detail::ServerLink;
using namespace kestrix::detail;

namespace {

constexpr const char* kAlreadyRunning = "系统已经运行.";
constexpr const char* kCreateFailed = "创建套接字失败,错误代码:%d.\n";
constexpr const char* kBindFailed = "绑定失败,错误代码:%d.\n";
constexpr const char* kListenFailed = "监听失败,错误代码:%d.\n";
constexpr const char* kListening = "开始监听连接.\n";
constexpr const char* kAcceptFailed = "接收连接失败.\n";
constexpr const char* kThreadFailed = "启动连接线程失败,客户端%d.\n";
constexpr const char* kLoginFailed = "客户端%d登录失败,RetCode:%d,CmdID:%d,Result:%d.\n\n";
constexpr const char* kLoginAnswerFailed = "发送登录应答失败，客户端%d,企业代码:%s.\n\n";
constexpr const char* kLoginOk = "客户端%d登录成功,企业代码:%s.\n\n";
constexpr const char* kLoginsShed =
    "连接%d已关闭:%d个连接正在登录,已达上限(max_pending_logins),最早的一个让位;至今共关闭%llu个.\n";
constexpr const char* kLoginsShedPerAddress =
    "连接%d已关闭:来自%s的连接正在登录,已达上限%d个(max_pending_logins_per_address),最早的一个让位;"
    "至今共关闭%llu个.\n";
constexpr const char* kLoggedOut = "客户端%d已退出,断开连接.\n";
constexpr const char* kLinkDropped = "客户端%d的连接被断开(未发送终止请求).\n";

constexpr uint8_t kVersion30 = 0x30;
constexpr uint32_t kSubmitFlowControl = 8;  // CMPP_SUBMIT_RESP Result: flow control

// The version of the login being judged on this thread.
thread_local uint8_t t_answering = CMPP_VERSION_30;
constexpr int kStartFailed = CMPP_SOCK_ENOBUFS;  // no thread could be started
constexpr int kHeader = static_cast<int>(kHeaderLength);

struct StartPair {
  CCmppServer* server;
  std::shared_ptr<ServerLink> link;
};

// Waits until one whole packet has arrived on `fd` (without taking it), all
// of it before `deadline`: the reader then takes it without waiting. 0 when
// the packet is there (or its header is unusable, which the reader
// reports), 5 when the deadline passed, -1 when the peer closed; `command`
// is the packet's Command_Id once its header is there.
int wait_whole_packet(int fd, std::chrono::steady_clock::time_point deadline, uint32_t& command) {
  unsigned char peek[kMaxPacket];
  int need = kHeader;
  int r = CMPP_RESULT_TIMED_OUT;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Wake only when `need` bytes are there, not on every byte a peer drips.
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &need, sizeof need);
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = recv(fd, peek, static_cast<size_t>(need), MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      r = CMPP_RESULT_CLOSED;
      break;
    }
    if (got < need) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        r = CMPP_RESULT_CLOSED;
        break;
      }
      continue;
    }
    if (need == kHeader) {
      command = get_u32(peek + 4);
      const uint32_t total = get_u32(peek);
      if (total > kHeader && total <= kMaxPacket) {
        need = static_cast<int>(total);
        continue;
      }
    }
    r = 0;
    break;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  return r;
}

// Zeroes what reading the last packet into `record` may have set, so that
// each read starts from a clean record at the cost of the packet, not of
// the record (3.5 KB, nearly all of it a SUBMIT's unused destinations).
// `clean`: the last read succeeded and its packet passed the reader's
// checks, so its own fields tell what was written; anything else clears it
// all.
void clear_record(cmpp_sptosmg& record, bool clean) {
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  constexpr size_t kBody = offsetof(cmpp_sptosmg, body);
  if (clean && record.Command_Id == CMPP_SUBMIT) {
    cmpp_submit& s = record.body.submit;
    const size_t destinations = std::min<size_t>(s.DestUsr_tl, kMaxDestinations);
    const size_t content = std::min<size_t>(s.Msg_Length, sizeof s.Msg_Content);
    std::memset(bytes, 0,
                kBody + offsetof(cmpp_submit, Dest_terminal_Id) + kTerminalIdWidth * destinations);
    std::memset(&s.Dest_terminal_type, 0, 2 + content);  // with Msg_Length itself
    std::memset(&s.LinkID, 0, sizeof s.LinkID);
    return;
  }
  size_t body = sizeof record.body;
  if (clean) {
    switch (record.Command_Id) {
      case CMPP_CONNECT:
        body = sizeof(cmpp_connect);
        break;
      case CMPP_DELIVER_RESP:
        body = sizeof(cmpp_msg_resp);
        break;
      case CMPP_QUERY:
        body = sizeof(cmpp_query);
        break;
      case CMPP_CANCEL:
        body = sizeof(cmpp_cancel);
        break;
      case CMPP_TERMINATE:
      case CMPP_TERMINATE_RESP:
      case CMPP_ACTIVE_TEST:
      case CMPP_ACTIVE_TEST_RESP:
        body = sizeof(cmpp_active_test_resp);
        break;
      default:
        break;
    }
  }
  std::memset(bytes, 0, kBody + body);
}

// Waits up to `ms` for something to read: 1 there is, 0 quiet, -1 failed.
int wait_readable(int fd, uint32_t ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : n;
}

}  // namespace

// Whether the socket's receive buffer holds a whole packet (by the
// Total_Length of the first), or one whose header the reader will refuse:
// the next read then needs no system call.
bool kestrix::detail::whole_packet_buffered(const TCPSocket& socket) {
  unsigned char header[kHeader];
  const int n = socket.peek_buffered(header, kHeader);
  if (n < 4) return false;
  const uint32_t total = get_u32(header);
  if (total < kHeader || total > kMaxPacket) return true;
  return socket.buffered() >= static_cast<int>(total);
}

CCmppServer::CCmppServer() : pending(std::make_unique<PendingLogins>()) {}

CCmppServer::~CCmppServer() {
  if (running) Release();
  reap_connections(true);
  stop_loops();
}

int CCmppServer::SendPacket(TCPSocket* socket, const void* data, int length) {
  ServerLink* link = t_link;
  if (link && &link->socket == socket)
    return link->send(data, length, timeout, queue_limit ? queue_limit : 1, link == t_reading);
  return CCmpp::SendPacket(socket, data, length);
}

uint8_t CCmppServer::link_version(const TCPSocket* socket) {
  ServerLink* link = t_link;
  if (link && &link->socket == socket) return link->version;
  return wire_version;
}

uint8_t CCmppServer::answer_version(uint8_t asked) const {
  const uint8_t highest =
      cmpp_layout_20(max_version) ? static_cast<uint8_t>(CMPP_VERSION_21) : max_version;
  if (asked == 0 || asked == 1) return cmpp_layout_20(max_version) ? max_version : kVersion30;
  if (asked > highest) return 0;
  return cmpp_layout_20(asked) ? asked : kVersion30;
}

uint8_t CCmppServer::answering_version() {
  return t_answering;
}

int CCmppServer::connection_count() const {
  std::lock_guard<std::mutex> guard(thread_lock);
  int n = 0;
  for (const auto& c : connections)
    if (!c->done) ++n;
  return n;
}

// ---------------------------------------------------------- start, release

int CCmppServer::Start(const char* ip, int port_arg, CmppServerMessageFunc on_message_arg,
                       CmppLogFunc on_log_arg, CmppLoginFunc on_login_arg,
                       const char* gateway_code_arg, const char* linkid_prefix_arg,
                       int timeout_arg) {
  if (running) {
    log(kAlreadyRunning);
    return 1;
  }
  if (on_log_arg == nullptr || on_login_arg == nullptr) return CMPP_SOCK_EINVAL;
  // No thread of an earlier run is left (Release joined them all), so these
  // members can be written without a race.
  copy_text(bind_ip, sizeof bind_ip, ip);
  port = port_arg;
  on_message = on_message_arg;
  on_log = on_log_arg;
  on_login = on_login_arg;
  copy_text(gateway_code, 7, gateway_code_arg);
  copy_text(linkid_prefix, 5, linkid_prefix_arg);
  timeout = timeout_arg;
  stopped = false;

  int r = LocalListen();
  if (r != 0) return r;

  bool pool_started = false;
  try {
    if (!start_session_pool(pool, pool_min_threads, pool_max_threads)) {
      stopped = true;
      listener.Close();
      return kStartFailed;
    }
    pool_started = true;
    if (!start_loops()) throw std::runtime_error("event loops");
    accept_thread = std::thread(&CCmppServer::CmppServFunc, this);
  } catch (const std::exception&) {
    stopped = true;
    listener.Close();
    stop_loops();
    if (pool_started) pool.Stop(true);
    return kStartFailed;
  }
  running = 1;
  return 0;
}

int CCmppServer::LocalListen() {
  listener.Close();
  int r = listener.Create(1);
  if (r != 0) {
    log(kCreateFailed, r);
    return r;
  }
  if ((r = listener.Bind(static_cast<uint16_t>(port), bind_ip)) != 0) {
    log(kBindFailed, r);
    return r;
  }
  if ((r = listener.Listen(SOMAXCONN)) != 0) {
    log(kListenFailed, r);
    return r;
  }
  m_bound_port = listener.local_port();
  log(kListening);
  return 0;
}

void CCmppServer::Release() {
  // Stopping first means the accept that the closed listener ends finds
  // the server stopping and leaves quietly.
  if (running) stopped = true;
  listener.Close();
  if (!running) {
    log(kNotStarted);
    return;
  }
  try {
    stopped = true;
    thread_changed.notify_all();  // a pause after a failed accept
    if (accept_thread.joinable()) accept_thread.join();
    reap_connections(true);
    stop_loops();
    pool.Stop(true);
    log(kStopped);
    running = 0;
  } catch (...) {
    log(kStopFailed);
  }
}

// Joins the connection threads that have ended; with `all`, wakes every
// other one by shutting its link down and joins it too.
void CCmppServer::reap_connections(bool all) {
  for (;;) {
    std::vector<std::shared_ptr<Connection>> ending;
    {
      std::lock_guard<std::mutex> guard(thread_lock);
      for (auto it = connections.begin(); it != connections.end();) {
        if (all || (*it)->done) {
          ending.push_back(*it);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (ending.empty()) return;
    for (auto& c : ending)
      if (all) c->link->abort();
    for (auto& c : ending)
      if (c->thread.joinable()) c->thread.join();
    if (!all) return;
  }
}

// ------------------------------------------------------------ accept thread

unsigned long CCmppServer::CmppServFunc(void* server) {
  kestrix::name_this_thread("kx-accept");
  return static_cast<CCmppServer*>(server)->CmppServProc();
}

void CCmppServer::pause_accepting() {
  std::unique_lock<std::mutex> guard(thread_lock);
  thread_changed.wait_for(guard, std::chrono::milliseconds(accept_pause_ms),
                          [this] { return stopped.load(); });
}

unsigned long CCmppServer::CmppServProc() {
  TCPSocket listening = listener;  // a copy: Release closes the member
  while (!stopped) {
    TCPSocket accepted;
    int r = listening.Accept(accepted);
    if (stopped) {
      accepted.Close();
      break;
    }
    if (r != 0) {
      // Out of descriptors or memory, or a network error that accept passes
      // on: none of them is the listener's end, which only Release brings.
      log(kAcceptFailed);
      pause_accepting();
      continue;
    }
    if (static_cast<unsigned int>(accepted) == TCPSocket::kInvalid) {
      pause_accepting();  // interrupted
      continue;
    }
    int on = 1;
    setsockopt(handle_of(accepted), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    start_connection(accepted);
    reap_connections(false);
  }
  return 0;
}

void CCmppServer::start_connection(TCPSocket socket) {
  // A connection that has not logged in costs a thread: beyond a cap the
  // oldest one still waiting for its CONNECT makes room.
  auto c = std::make_shared<Connection>();
  c->link = std::make_shared<ServerLink>();
  c->link->socket = socket;
  const std::string address = socket.peer_address();
  std::lock_guard<std::mutex> guard(thread_lock);
  if (pending->from(address) >= static_cast<size_t>(std::max(1, max_pending_logins_per_address)))
    shed_oldest_login(&address);
  else if (pending->size() >= static_cast<size_t>(std::max(1, max_pending_logins)))
    shed_oldest_login(nullptr);
  ++m_pending_logins;
  pending->add(c->link, address);
  try {
    c->thread = std::thread([this, c] {
      kestrix::name_this_thread("kx-link");
      CmppClientFunc(new StartPair{this, c->link});
      if (!c->link->adopted) c->done = true;  // else its loop says when it ends
    });
  } catch (const std::system_error&) {
    --m_pending_logins;
    pending->remove(c->link.get());
    log(kThreadFailed, handle_of(socket));
    c->link->socket.Close();
    return;
  }
  connections.push_back(std::move(c));
}

void CCmppServer::shed_oldest_login(const std::string* address) {
  std::shared_ptr<ServerLink> oldest = pending->oldest(address);
  if (!oldest) return;
  pending->remove(oldest.get());
  oldest->abort();  // its login thread finds the connection closed and ends
  // The line goes out for the first and every 1000th.
  const uint64_t shed = ++m_logins_shed;
  if (shed == 1 || shed % 1000 == 0) {
    const int handle = handle_of(oldest->socket);
    if (address)
      log(kLoginsShedPerAddress, handle, address->c_str(), max_pending_logins_per_address,
          static_cast<unsigned long long>(shed));
    else
      log(kLoginsShed, handle, static_cast<int>(pending->size()) + 1,
          static_cast<unsigned long long>(shed));
  }
}

void CCmppServer::end_login_wait(ServerLink* link) {
  std::lock_guard<std::mutex> guard(thread_lock);
  pending->remove(link);
}

// ------------------------------------------------------- connection threads

unsigned long CCmppServer::CmppClientFunc(void* start_pair) {
  auto* pair = static_cast<StartPair*>(start_pair);
  CCmppServer* server = pair->server;
  std::shared_ptr<ServerLink> link = std::move(pair->link);
  delete pair;
  LinkScope scope(link.get());
  unsigned long r = 0;
  cmpp_spentry admitted;
  const bool logged_in = server->login(link, admitted);
  --server->m_pending_logins;
  if (logged_in && !server->loops.empty()) {
    server->adopt(link, admitted);
    return 0;
  }
  if (logged_in) {
    r = server->CmppClientProc(&link->socket);
    server->remove_link(link);
    server->on_link_closed(admitted);
  }
  server->finish_link(link, !server->stopped);
  return r;
}

// The login exchange, on the connection's own thread. True when the SP was
// admitted and registered; otherwise the link has been answered (or not)
// and is left for finish_link.
bool CCmppServer::login(const std::shared_ptr<ServerLink>& link, cmpp_spentry& admitted) {
  const int handle = handle_of(link->socket);
  const int seconds = login_timeout > 0 ? login_timeout : timeout;
  uint32_t command = 0;
  int r = wait_whole_packet(
      handle, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), command);
  end_login_wait(link.get());
  if (r == 0 && command != CMPP_CONNECT && command != 0) {
    // Nothing but a CONNECT is answered before a login.
    log(kLoginFailed, handle, 0, static_cast<int>(command), 0);
    link->abort();
    return false;
  }
  cmpp_sptosmg record{};
  uint32_t check = 0;
  if (r == 0) r = RecvSpMsg(&link->socket, &record, check);
  if (r != 0 || record.Command_Id != CMPP_CONNECT || check != 0) {
    log(kLoginFailed, handle, r, static_cast<int>(record.Command_Id), static_cast<int>(check));
    link->abort();
    return false;
  }
  // From here on every packet for this link goes through its queue (with
  // event loops, once a loop has adopted the link).
  if (loops.empty()) {
    std::lock_guard<std::mutex> guard(link->lock);
    try {
      link->writer = std::thread([this, l = link.get()] {
        kestrix::name_this_thread("kx-link-writer");
        l->write_loop(timeout);
      });
      link->writing = true;
    } catch (const std::system_error&) {
      log(kThreadFailed, handle);
      link->break_locked();
      return false;
    }
  }
  const cmpp_connect& connect = record.body.connect;
  char sp[7] = {};
  std::memcpy(sp, connect.Source_Addr, 6);
  char authenticator[17] = {};
  std::memcpy(authenticator, connect.AuthenticatorSource, 16);
  char address[16] = {};
  copy_text(address, sizeof address, link->socket.peer_address().c_str());
  unsigned char ismg[17] = {};
  char service[260] = {};

  cmpp_spentry entry;
  entry.sock = static_cast<unsigned int>(handle);
  entry.sp_id = sp;
  entry.version = connect.Version;
  entry.link = link;
  link->sp_id = sp;
  link->peer = address;
  link->since = std::chrono::system_clock::now();
  link->packets_in = 1;  // the CONNECT
  const uint8_t answering = answer_version(connect.Version);
  link->version = answering != 0 ? answering : answer_version(0);
  t_answering = link->version;
  // A cheap refusal first, before the owner's callback sees the login.
  if (uint32_t status = check_admission(entry.sp_id, handle)) {
    refuse(link, record.Sequence_Id, status, ismg);
    on_login_refused(sp, address, status);
    return false;
  }
  if (answering == 0) {
    refuse(link, record.Sequence_Id, CMPP_CONNECT_STATUS_BAD_VERSION, ismg);
    on_login_refused(sp, address, CMPP_CONNECT_STATUS_BAD_VERSION);
    return false;
  }
  // The owner's own checks of the CONNECT, with their Status.
  if (uint32_t status = CheckConnect(connect, address)) {
    refuse(link, record.Sequence_Id, status, ismg);
    return false;
  }
  if (!on_login(sp, authenticator, connect.Timestamp, address, reinterpret_cast<char*>(ismg),
                service)) {
    refuse(link, record.Sequence_Id, CMPP_CONNECT_STATUS_AUTHENTICATION, ismg);
    return false;
  }
  service[sizeof service - 1] = '\0';
  entry.service_code = service;
  if (uint32_t status = add_entry(entry)) {  // another login of the SP came first
    check_admission(entry.sp_id, handle);
    refuse(link, record.Sequence_Id, status, ismg);
    on_login_refused(sp, address, status);
    return false;
  }
  // Logged before the answer is queued: whoever has seen the answer finds
  // the line written.
  log(kLoginOk, handle, sp);
  if (SendConnectResp(&link->socket, record.Sequence_Id, 0, ismg, link->version) != 0) {
    log(kLoginAnswerFailed, handle, sp);
    remove_link(link);
    return false;
  }
  admitted = entry;
  return true;
}

void CCmppServer::refuse(const std::shared_ptr<ServerLink>& link, uint32_t sequence,
                         uint32_t status, const unsigned char* ismg) {
  SendConnectResp(&link->socket, sequence, status, ismg, link->version);
}

// Ends a link: with `drain` its queue is written out first, else it is
// shut down at once. CMPP_DELIVERs left in the queue of a link that broke
// go to another receiving connection of the same SP.
void CCmppServer::finish_link(const std::shared_ptr<ServerLink>& link, bool drain) {
  kestrix::detail::PacketQueue left;
  {
    std::lock_guard<std::mutex> guard(link->lock);
    if (drain)
      link->draining = true;
    else
      link->break_locked();
    link->changed.notify_all();
  }
  if (link->writer.joinable()) link->writer.join();
  {
    std::lock_guard<std::mutex> guard(link->lock);
    std::swap(left, link->queue);
    link->closed = true;
    link->socket.Close();
  }
  if (stopped || link->sp_id.empty()) return;
  for (size_t i = 0; i < left.size(); ++i) {
    size_t length = 0;
    const unsigned char* packet = left.packet(i, length);
    if (length < kHeader || get_u32(packet + 4) != CMPP_DELIVER) continue;
    cmpp_spentry other;
    if (!FindSpReceiver(link->sp_id, nullptr, other)) break;
    if (other.link->version != link->version) continue;  // in another layout
    other.link->send(packet, static_cast<int>(length), timeout, queue_limit ? queue_limit : 1);
  }
}

unsigned long CCmppServer::CmppClientProc(TCPSocket* socket) {
  ServerLink* link = t_link;
  cmpp_spentry sender;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < entry_count; ++i)
      if (link && entries[i].link.get() == link) sender = entries[i];
  }
  const uint32_t idle =
      idle_ms ? idle_ms : static_cast<uint32_t>(timeout > 0 ? timeout : 1) * 1000u;
  int r = 0;
  uint32_t check = 0;
  auto* record = new cmpp_sptosmg;
  bool clean = false;  // the record holds what the last read left: nothing known yet
  ReadingScope reading(link);
  uint64_t queued = link ? link->packets_out.load() : 0;  // at the last flush
  bool served = false;                                    // a packet since the last flush
  while (!stopped) {
    const int handle = handle_of(*socket);
    if (link && !whole_packet_buffered(*socket)) {
      link->flush(timeout);
      if (served && link->packets_out == queued) link->acknowledge_now();  // nothing to answer
      queued = link->packets_out;
      served = false;
    }
    if (link && !socket->has_buffered() && wait_readable(handle, idle) == 0) {
      kestrix::detail::log_line(&log_sink, LogLevel::debug, kIdle, handle);
      if (link->unanswered >= max_unanswered_tests) {
        log(kTestsUnanswered, handle, max_unanswered_tests);
        break;
      }
      ++link->unanswered;
      SendActiveTest(socket, IncreaseSeqId());
      continue;
    }
    if (!serve_next(socket, sender, *record, clean, r, check)) break;
    served = true;
  }
  if (link) link->flush(timeout);
  size_t unsent = 0;
  if (link && link->stopped_reading(unsent)) log(kStoppedReading, handle_of(*socket), unsent);
  delete record;
  return static_cast<unsigned long>(r);
}

bool CCmppServer::serve_next(TCPSocket* socket, const cmpp_spentry& sender, cmpp_sptosmg& record,
                             bool& clean, int& r, uint32_t& check) {
  const int handle = handle_of(*socket);
  clear_record(record, clean);
  r = ReadSpMsg(socket, &record, check);
  if (ServerLink* link = t_link; link && r == 0) ++link->packets_in;
  clean = r == 0 && check == 0;
  if (r == 0 && check == 0 && !accept_packet(sender, record)) {
    log(kLinkDropped, handle);
    return false;
  }
  if (r == 0) r = answer(socket, sender, record, check);
  if (r == CMPP_RESULT_TIMED_OUT) {
    kestrix::detail::log_line(&log_sink, LogLevel::debug, kIdle, handle);
    r = 0;
    return true;
  }
  if (r != 0) {
    log(kReadFailed, handle, r);
    return false;
  }
  if (check != 0) {
    log(kCheckFailed, handle, static_cast<int>(check));
    return false;
  }
  if (ServerLink* link = t_link) link->unanswered = 0;
  on_packet(sender, record);
  if (on_message) {
    if (auto* item = new (std::nothrow) cmpp_workitem(record, this)) pool.Post(item, &job_handler);
  }
  if (record.Command_Id == CMPP_TERMINATE) {
    // Answered; the SP has logged out and the link ends here.
    log(kLoggedOut, handle);
    return false;
  }
  return true;
}

int CCmppServer::answer(TCPSocket* socket, const cmpp_spentry& sender, cmpp_sptosmg& record,
                        uint32_t check) {
  if (check != 0) return AnswerSpMsg(socket, &record, check);
  auto& b = record.body;
  switch (record.Command_Id) {
    case CMPP_SUBMIT: {
      const uint32_t count =
          msgid_per_destination
              ? static_cast<uint32_t>(std::clamp<int>(b.submit.DestUsr_tl, 1, 100))
              : 1;
      // Past the 65 536 Msg_Ids of this second the submit is refused with
      // flow control: waiting here would hold up every link of the thread.
      uint64_t msg_id = 0;
      const bool drawn = TryWireMsgidRange(count, msg_id);
      b.submit.Msg_Id = msg_id;
      uint32_t result = drawn ? 0 : kSubmitFlowControl;
      if (!drawn) ++m_msgids_exhausted;
      if (!answer_submit(sender, b.submit, result)) return 0;
      if (!drawn) result = kSubmitFlowControl;
      return SendSubmitResp(socket, record.Sequence_Id, b.submit.Msg_Id, result);
    }
    case CMPP_QUERY: {
      cmpp_query_resp a{};
      a.Query_Type = b.query.Query_Type;
      std::memcpy(a.Query_Code, b.query.Query_Code, sizeof a.Query_Code);
      answer_query(sender, b.query, a);
      return SendQueryResp(socket, record.Sequence_Id, a.Time, a.Query_Type, a.Query_Code,
                           a.MT_TLMsg, a.MT_Tlusr, a.MT_Scs, a.MT_WT, a.MT_FL, a.MO_Scs, a.MO_WT,
                           a.MO_FL);
    }
    case CMPP_CANCEL:
      return SendCancelResp(socket, record.Sequence_Id, answer_cancel(sender, b.cancel));
    default:
      return AnswerSpMsg(socket, &record, check);
  }
}

void CCmppServer::on_packet(const cmpp_spentry&, const cmpp_sptosmg&) {}
bool CCmppServer::accept_packet(const cmpp_spentry&, const cmpp_sptosmg&) {
  return true;
}
void CCmppServer::on_link_closed(const cmpp_spentry&) {}
bool CCmppServer::answer_submit(const cmpp_spentry&, const cmpp_submit&, uint32_t&) {
  return true;
}
void CCmppServer::answer_query(const cmpp_spentry&, const cmpp_query&, cmpp_query_resp&) {}
uint32_t CCmppServer::answer_cancel(const cmpp_spentry&, const cmpp_cancel&) {
  return 0;
}

uint32_t CCmppServer::CheckConnect(const cmpp_connect&, const char*) {
  return 0;
}

bool CCmppServer::StoppedReading(const cmpp_spentry& entry, size_t& unsent) const {
  unsent = 0;
  return entry.link && entry.link->stopped_reading(unsent);
}
void CCmppServer::on_login_refused(const std::string&, const std::string&, uint32_t) {}

// The pool's work item for a server: its call of on_message (see
// dispatch/worker_pool.h).
cmpp_workitem::cmpp_workitem(cmpp_sptosmg record, CCmppServer* owner)
    : kind(1),
      client(nullptr),
      server(owner),
      sptosmg(record),
      deliver([](const cmpp_workitem& item) {
        if (item.server && item.server->on_message) item.server->on_message(item.sptosmg);
      }) {}
