#include "client/cmpp_client.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/internal/thread_name.h"
#include "dispatch/internal/session_pool.h"
#include "protocol/authenticator.h"
#include "protocol/internal/common.h"
#include "protocol/internal/wire.h"

using namespace kestrix::detail;

namespace {

// Diagnostic lines on standard output.
constexpr const char* kSingleCreateFailed = "创建套接字失败,错误码:%d\n";
constexpr const char* kSingleConnectFailed = "连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kSingleSendFailed = "发送请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kSingleReplyFailed = "接收登录应答失败.ErrorCode:%d,Result:%d.\n";
constexpr const char* kMtCreateFailed = "MT创建套接字失败,错误码:%d\n";
constexpr const char* kMtConnectFailed = "MT连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kMtSendFailed = "发送MT请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kMtReplyFailed = "接收MT登录应答失败.ErrorCode:%d, Result:%d.\n";
constexpr const char* kMoCreateFailed = "MO创建套接字失败,错误码:%d\n";
constexpr const char* kMoConnectFailed = "MO连接网关失败(SOCKET连接),错误码:%d,网关地址:%s,端口号:%d\n";
constexpr const char* kMoSendFailed = "发送MO请求连接包失败,ErrorCode:%d.\n";
constexpr const char* kMoReplyFailed = "接收MO登录应答失败.ErrorCode:%d, Result:%d.\n";
constexpr const char* kLoginFailed = "Login failed,connect_resp cmdid = 0x%08x, result = %d.\n";
constexpr const char* kWrongSequence =
    "Login failed,connect_resp seq = %u answers no CMPP_CONNECT (seq = %u).\n";
constexpr const char* kWrongAuthenticator =
    "Login failed,connect_resp AuthenticatorISMG does not prove the shared secret.\n";
constexpr const char* kReceived = "%d收到一条消息.Len:%d, Cmd:0x%08x, Seq:%d\n";

constexpr int kReleased = CMPP_SOCK_ESHUTDOWN;  // Release has begun, no new link

// The receive thread of this client runs on the current thread, if any.
thread_local const void* t_receive_client = nullptr;

// Waits until a whole packet (by its header's Total_Length) is waiting to be
// read on `socket`, or the socket has failed or closed, or `deadline` passes
// (then 5). The reader that follows finds everything it needs at once, so
// a reply dripped byte by byte cannot stretch the wait beyond the deadline.
int await_packet(const TCPSocket& socket, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int fd = handle_of(socket);
  if (fd == 0 || static_cast<unsigned int>(fd) == TCPSocket::kInvalid) return 0;  // the reader reports it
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

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
  // Formatted before standard output is locked, and written in one piece:
  // the receive threads of many links print a line per packet, and
  // vprintf would hold the stream's lock while it formats.
  char line[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n >= 0 && n < static_cast<int>(sizeof line))
    std::fwrite(line, 1, static_cast<size_t>(n), stdout);
  else
    std::vprintf(format, again);  // a longer line (or a failed format) takes the slow way
  va_end(again);
}

}  // namespace

struct CCmppClient::Link {
  TCPSocket& socket;
  std::mutex& write_lock;
  std::mutex& login_lock;
  std::atomic<bool>& flag;
  ConnectSent& sent;
  bool request_link;
  const char* create_failed;
  const char* connect_failed;
  const char* send_failed;
  const char* reply_failed;
};

CCmppClientObserver::~CCmppClientObserver() = default;

CCmppClient::CCmppClient() = default;

CCmppClient::~CCmppClient() {
  // Safe for CCmppClient itself; a derived class has released already.
  if (running) Release();
  join_threads();
  close_link(single_socket, single_write);
  close_link(mt_socket, mt_write);
  close_link(mo_socket, mo_write);
}

CCmppClient::Link CCmppClient::link_mt() {
  if (link_mode() == Mode::single)
    return {single_socket,      single_write,       lock,
            logined,            single_connect,     true,
            kSingleCreateFailed, kSingleConnectFailed, kSingleSendFailed,
            kSingleReplyFailed};
  return {mt_socket,       mt_write,         lock,          mt_logined,    mt_connect,
          true,            kMtCreateFailed,  kMtConnectFailed, kMtSendFailed, kMtReplyFailed};
}

CCmppClient::Link CCmppClient::link_mo() {
  return {mo_socket,       mo_write,         mo_login,         mo_linked,     mo_connect,
          false,           kMoCreateFailed,  kMoConnectFailed, kMoSendFailed, kMoReplyFailed};
}

// A request's packet, appended under the client lock, is left for the
// request to write once it has released that lock.
static thread_local void* t_deferred = nullptr;  // a CCmppClient::Ticket

int CCmppClient::SendPacket(TCPSocket* socket, const void* data, int length) {
  std::mutex* write_lock = socket == &single_socket ? &single_write
                           : socket == &mt_socket   ? &mt_write
                           : socket == &mo_socket   ? &mo_write
                                                    : nullptr;
  if (write_lock == nullptr) return CCmpp::SendPacket(socket, data, length);
  Outbox& outbox = socket == &single_socket ? single_out : socket == &mt_socket ? mt_out : mo_out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length == 39 && get_u32(bytes + 4) == CMPP_CONNECT) {
    // Kept for checking the reply; the login that sends it reads the reply.
    std::lock_guard<std::mutex> guard(*write_lock);
    ConnectSent& sent = socket == &single_socket ? single_connect : socket == &mt_socket ? mt_connect : mo_connect;
    sent.sequence = get_u32(bytes + 8);
    std::memcpy(sent.authenticator, bytes + 18, 16);
  }
  Ticket ticket{&outbox, write_lock, socket, append(outbox, data, length)};
  if (auto* deferred = static_cast<Ticket*>(t_deferred)) {
    *deferred = ticket;
    t_deferred = nullptr;  // one packet per request
    return 0;
  }
  return complete(ticket);
}

uint64_t CCmppClient::append(Outbox& outbox, const void* data, int length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::lock_guard<std::mutex> guard(outbox.lock);
  outbox.pending.insert(outbox.pending.end(), bytes, bytes + (length > 0 ? length : 0));
  outbox.appended += static_cast<uint64_t>(length > 0 ? length : 0);
  ++outbox.inflight;
  return outbox.appended;
}

// Until the bytes up to `ticket.end` have been written: writes everything
// appended when nobody else is writing, else waits for the writer. The
// result is that of the write that carried this packet.
int CCmppClient::complete(const Ticket& ticket) {
  Outbox& o = *ticket.outbox;
  std::unique_lock<std::mutex> guard(o.lock);
  while (o.completed < ticket.end) {
    if (o.writing) {
      ++o.waiting;
      o.sent.wait(guard);
      --o.waiting;
      continue;
    }
    o.writing = true;
    guard.unlock();
    {
      std::lock_guard<std::mutex> write(*ticket.write_lock);
      guard.lock();
      o.out.clear();
      o.out.swap(o.pending);
      const uint64_t from = o.completed, to = o.appended;
      guard.unlock();
      const TCPSocket::Piece piece{o.out.data(), o.out.size()};
      size_t written = 0;
      const int r = ticket.socket->SendGather(&piece, 1, timeout, &written);
      guard.lock();
      o.completed = to;
      if (r != 0) o.failures.push_back({from + written, to, r});
      // A write that stopped inside the stream leaves a torn packet: nothing
      // more may follow it on this connection. Shut down, the receive thread
      // sees the link fail and logs in again on a new one.
      if (r != 0 && written > 0) ticket.socket->shutdown();
    }
    o.writing = false;
    if (o.waiting > 0) o.sent.notify_all();
  }
  int result = 0;
  for (const Outbox::Failure& f : o.failures)
    if (ticket.end > f.from && ticket.end <= f.to) result = f.result;
  if (--o.inflight == 0) o.failures.clear();
  return result;
}

// ------------------------------------------------------------ start, stop

int CCmppClient::Start(const char* gateway_ip_arg, int gateway_port_arg, const char* sp_id_arg,
                       const char* password_arg, unsigned char version_arg, int timeout_arg,
                       CmppClientMessageFunc on_message_arg, int mode_arg, CmppLogFunc on_log_arg) {
  if (!stopped) return 3;
  try {
    join_threads();  // a receive thread that outlived the last Release's wait
    copy_text(gateway_ip, sizeof gateway_ip, gateway_ip_arg);
    gateway_port = static_cast<uint16_t>(gateway_port_arg);
    copy_text(sp_id, sizeof sp_id, sp_id_arg);
    copy_text(password, sizeof password, password_arg);
    on_log = on_log_arg;
    version = version_arg;
    on_message = on_message_arg;
    timeout = timeout_arg;
    if (mode_arg < static_cast<int>(Mode::single) || mode_arg > static_cast<int>(Mode::double_port)) return 2;
    mode = mode_arg;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = false;
      // Whatever a request logged in after the last Release is replaced.
      logined = false;
      mt_logined = false;
      mo_linked = false;
    }

    int r = Connect();
    if (r != 0) return r;

    // A pool without its threads fails the start like a refused thread below.
    if (!start_session_pool(pool, pool_min_threads, pool_max_threads))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    stopped = false;
    {
      std::lock_guard<std::mutex> guard(thread_lock);
      threads_begun = 0;
    }
    mt_done = false;
    mt_thread = std::thread(&CCmppClient::RecvMtFunc, this);
    if (link_mode() != Mode::single) {
      mo_done = false;
      mo_thread = std::thread(&CCmppClient::RecvMoFunc, this);
    }
    wait_threads_begun(link_mode() != Mode::single ? 2 : 1);
    running = true;
    return 0;
  } catch (...) {
    // Nothing may stay running after a failed start.
    stopped = true;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = true;
    }
    terminate_links(false);
    pool.Stop(true);
    join_threads();
    close_link(single_socket, single_write);
    close_link(mt_socket, mt_write);
    close_link(mo_socket, mo_write);
    return 1;
  }
}

void CCmppClient::SetDoublePort(uint16_t mo_port_arg, uint16_t mt_port_arg) {
  mo_port = mo_port_arg;
  mt_port = mt_port_arg;
}

int CCmppClient::Release() {
  if (!running) {
    print("%s", kNotStarted);
    return 1;
  }
  try {
    stopped = true;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = true;
      // A link that is not up may be in the middle of a receive thread's
      // login: wake it, so that the login ends and frees its lock.
      if (!logined) single_socket.shutdown();
      if (!mt_logined) mt_socket.shutdown();
      if (!mo_linked) mo_socket.shutdown();
    }
    {
      std::lock_guard<std::mutex> guard(pause_lock);
    }
    pause_wake.notify_all();
    // Log out. The receive threads read the gateway's answers and, finding
    // `stopped` set, end by themselves; the gateway's close that follows is
    // never read, so it is not reported as a receive error.
    terminate_links(false);
    {
      std::unique_lock<std::mutex> guard(thread_lock);
      thread_ended.wait_for(guard, std::chrono::milliseconds(release_pause_ms), [this] { return threads_done(); });
    }
    pool.Stop(true);
    // Threads still waiting for a packet are woken by shutting the links
    // down; no receive thread outlives Release.
    shutdown_link(single_socket);
    shutdown_link(mt_socket);
    shutdown_link(mo_socket);
    join_threads();
    close_link(single_socket, single_write);
    close_link(mt_socket, mt_write);
    close_link(mo_socket, mo_write);
    print("%s", kStopped);
    running = false;
    seq_id = 0;
    return 0;
  } catch (...) {
    print("%s", kStopFailed);
    return 0;
  }
}

bool CCmppClient::threads_done() { return mt_done && mo_done; }

void CCmppClient::thread_begun() {
  {
    std::lock_guard<std::mutex> guard(thread_lock);
    ++threads_begun;
  }
  thread_ended.notify_all();
}

void CCmppClient::wait_threads_begun(int count) {
  std::unique_lock<std::mutex> guard(thread_lock);
  // Bounded: a derived loop that never enters the base loop must not hang Start.
  thread_ended.wait_for(guard, std::chrono::seconds(2), [&] { return threads_begun >= count; });
}

void CCmppClient::join_threads() {
  if (mt_thread.joinable()) mt_thread.join();
  if (mo_thread.joinable()) mo_thread.join();
}

void CCmppClient::pause(uint32_t ms, const std::atomic<bool>& flag) {
  std::unique_lock<std::mutex> guard(pause_lock);
  pause_wake.wait_for(guard, std::chrono::milliseconds(ms), [&] { return stopped.load() || flag.load(); });
}

// ---------------------------------------------------------------- sockets

int CCmppClient::renew_socket(TCPSocket& socket, std::mutex& write_lock) {
  std::lock_guard<std::mutex> guard(socket_lock);
  if (releasing && t_receive_client == this) return kReleased;
  std::lock_guard<std::mutex> write(write_lock);
  socket.Close();
  return socket.Create(1);
}

bool CCmppClient::keep_link(const Link& link) {
  {
    std::lock_guard<std::mutex> guard(socket_lock);
    if (releasing && t_receive_client == this) {
      link.socket.shutdown();
      return false;
    }
    link.flag = true;
  }
  {
    std::lock_guard<std::mutex> guard(pause_lock);  // a receive thread pausing for this link reads it now
  }
  pause_wake.notify_all();
  return true;
}

void CCmppClient::shutdown_link(TCPSocket& socket) {
  std::lock_guard<std::mutex> guard(socket_lock);
  socket.shutdown();
}

void CCmppClient::close_link(TCPSocket& socket, std::mutex& write_lock) {
  std::lock_guard<std::mutex> guard(socket_lock);
  std::lock_guard<std::mutex> write(write_lock);
  socket.Close();
}

// ----------------------------------------------------------------- logins

int CCmppClient::Connect() {
  switch (link_mode()) {
    case Mode::single: return Connect_Single();
    case Mode::double_connection:
    case Mode::double_port: return Connect_Double();
  }
  return 2;
}

int CCmppClient::read_login_reply(const Link& link) {
  cmpp_smgtosp record{};
  uint32_t check = 0;
  // One deadline for the whole reply, however its bytes arrive.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
  int r = await_packet(link.socket, deadline);
  if (r == 0) r = RecvSmgMsg(&link.socket, &record, check);
  if (r != 0 || check != 0) {
    print(link.reply_failed, r, static_cast<int>(check));
    return r != 0 ? r : CMPP_RESULT_NOT_CONNECT_RESP;
  }
  uint32_t status = record.body.connect_resp.Status;  // the first field after the header
  if (record.Command_Id == CMPP_CONNECT_RESP && status == 0) {
    if (!verify_gateway) return 0;
    if (record.Sequence_Id != link.sent.sequence) {
      print(kWrongSequence, record.Sequence_Id, link.sent.sequence);
      return kGatewayUnverified;
    }
    unsigned char expected[16];
    kestrix::authenticator_ismg(status, link.sent.authenticator, password, expected);
    if (std::memcmp(expected, record.body.connect_resp.AuthenticatorISMG, 16) != 0) {
      print("%s", kWrongAuthenticator);
      return kGatewayUnverified;
    }
    return 0;
  }
  print(kLoginFailed, record.Command_Id, static_cast<int>(status));
  if (status == 0) return CMPP_RESULT_NOT_CONNECT_RESP;
  return status <= kMaxLoginStatus ? static_cast<int>(status) + 10 : kStatusOutOfRange;
}

int CCmppClient::login_link(const Link& link, uint16_t port, uint8_t link_version) {
  std::unique_lock<std::mutex> guard(lock);
  // A lost link is reported before anyone logs it in again.
  loss_reported.wait(guard, [this] {
    return loss_reporter == std::thread::id() || loss_reporter == std::this_thread::get_id();
  });
  if (link.flag) return 0;  // another thread logged it in meanwhile
  int r = renew_socket(link.socket, link.write_lock);
  if (r == kReleased) return r;
  if (r != 0) {
    print(link.create_failed, r);
  } else if ((r = link.socket.Connect(gateway_ip, port, timeout > 0 ? timeout : 1)) != 0) {
    print(link.connect_failed, r, gateway_ip, port);
  } else if ((r = SendConnect(&link.socket, IncreaseSeqId(), sp_id, password, link_version)) != 0) {
    print(link.send_failed, r);
  } else if ((r = read_login_reply(link)) == 0) {
    if (coalesce_writes) link.socket.set_no_delay(false);
    return keep_link(link) ? 0 : kReleased;
  }
  close_link(link.socket, link.write_lock);
  return r;
}

int CCmppClient::Connect_Single() { return login_link(link_mt(), gateway_port, version); }

int CCmppClient::Connect_MT() {
  const bool shared_port = link_mode() == Mode::double_connection;
  return login_link(link_mt(), shared_port ? gateway_port : mt_port, shared_port ? 0 : version);
}

int CCmppClient::Connect_MO() {
  Link link = link_mo();
  // Nothing else is written on the link until its login is over.
  std::lock_guard<std::mutex> guard(mo_login);
  if (mo_linked) return 0;
  const bool double_port = link_mode() == Mode::double_port;
  uint16_t port = link_mode() == Mode::double_connection ? gateway_port : mo_port;
  const bool login = !double_port || double_port_mo_login;
  int r = renew_socket(mo_socket, mo_write);
  if (r == kReleased) return r;
  if (r != 0) {
    print(kMoCreateFailed, r);
  } else if ((r = mo_socket.Connect(gateway_ip, port, timeout > 0 ? timeout : 1)) != 0) {
    print(kMoConnectFailed, r, gateway_ip, port);
  } else if (login && (r = SendConnect(&mo_socket, IncreaseSeqId(), sp_id, password, double_port ? version : 1)) != 0) {
    print(kMoSendFailed, r);
  } else if (!login || (r = read_login_reply(link)) == 0) {
    // Without a login (the double-port default) the connection is the link.
    return keep_link(link) ? 0 : kReleased;
  }
  close_link(mo_socket, mo_write);
  return r;
}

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
  if (link.flag) result = SendTerminate(&link.socket, IncreaseSeqId());
  link.flag = false;
  if (close_now) close_link(link.socket, link.write_lock);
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

int CCmppClient::Terminate() { return terminate_links(true); }

// ------------------------------------------------------- receive threads

unsigned long CCmppClient::run_receive_thread(void* client, unsigned long (CCmppClient::*proc)(),
                                              std::atomic<bool> CCmppClient::*done) {
  auto* self = static_cast<CCmppClient*>(client);
  kestrix::name_this_thread(done == &CCmppClient::mo_done ? "kx-mo-recv" : "kx-recv");
  t_receive_client = self;
  unsigned long r = (self->*proc)();
  {
    std::lock_guard<std::mutex> guard(self->thread_lock);
    self->*done = true;
  }
  self->thread_ended.notify_all();
  return r;
}

unsigned long CCmppClient::RecvMtFunc(void* client) {
  return run_receive_thread(client, &CCmppClient::RecvMtProc, &CCmppClient::mt_done);
}

unsigned long CCmppClient::RecvMoFunc(void* client) {
  return run_receive_thread(client, &CCmppClient::RecvMoProc, &CCmppClient::mo_done);
}

unsigned long CCmppClient::RecvMtProc() { return receive_loop(link_mt()); }

unsigned long CCmppClient::RecvMoProc() { return receive_loop(link_mo()); }

// Every packet read whole is handed on, also when its automatic answer
// could not be written: a peer that reset the connection leaves what it
// sent before the reset readable. A failed answer (or the gateway's
// CMPP_TERMINATE, once answered) shuts the connection down; the reads go
// on until what is buffered has been taken, and only then is the link lost.
unsigned long CCmppClient::receive_loop(const Link& link) {
  thread_begun();
  if (stopped) return 0;
  const bool mo = !link.request_link;
  int r = 0;
  cmpp_smgtosp record{};
  auto lose = [&] {
    if (link.request_link) wait_delivered();
    link_lost(link);
  };
  do {
    if (r != 0 && !link.flag) {
      // The link was lost; a request may have logged it in meanwhile, and
      // then that link is read, not replaced.
      int login = mo ? Connect_MO() : (link_mode() == Mode::single ? Connect_Single() : Connect_MT());
      if (login != 0) {
        pause(reconnect_pause, link.flag);
        continue;
      }
    }
    uint32_t check = 0;
    uint64_t answer_id = 0;
    r = ReadSmgMsg(&link.socket, &record, check, answer_id);
    const int handle = handle_of(link.socket);
    if (r == CMPP_RESULT_TIMED_OUT) {
      print(kIdle, handle);
      r = active_test(link);
      if (r != 0) lose();
      continue;
    }
    if (r != 0) {
      if (!stopped) print(kReadFailed, handle, r);  // after Release's log-out the end is expected
      lose();
      continue;
    }
    const int answered = AnswerSmgMsg(&link.socket, &record, check, answer_id);
    if (check != 0) {
      print(kCheckFailed, handle, static_cast<int>(check));
    } else {
      print(kReceived, handle, static_cast<int>(record.Total_Length), record.Command_Id,
            static_cast<int>(record.Sequence_Id));
      hand_on(record);
    }
    if (answered != 0 || record.Command_Id == CMPP_TERMINATE) shutdown_link(link.socket);
  } while (!stopped);
  return static_cast<unsigned long>(r);
}

void CCmppClient::hand_on(const cmpp_smgtosp& record) {
  if (!on_message && !observer) return;
  {
    std::lock_guard<std::mutex> guard(delivery_lock);
    ++records_handed_on;
  }
  auto* item = new (std::nothrow) cmpp_workitem(record, this);
  if (item == nullptr || !pool.Post(item, &job_handler)) record_delivered();
}

void CCmppClient::record_delivered() {
  {
    std::lock_guard<std::mutex> guard(delivery_lock);
    ++records_delivered;
  }
  delivery_done.notify_all();
}

void CCmppClient::wait_delivered() {
  std::unique_lock<std::mutex> guard(delivery_lock);
  const uint64_t target = records_handed_on;
  delivery_done.wait_for(guard, std::chrono::seconds(5),
                         [&] { return records_delivered >= target || stopped.load(); });
}

void CCmppClient::link_lost(const Link& link) {
  {
    // Under the link's login lock: a request or active test that saw the
    // flag set has finished its write, and later ones see it clear.
    std::lock_guard<std::mutex> guard(link.login_lock);
    if (!link.flag.exchange(false)) return;  // reported already, or logged out by Release
    if (!link.request_link) return;
    loss_reporter = std::this_thread::get_id();
  }
  if (CCmppClientObserver* o = observer) o->on_request_link_lost();
  {
    std::lock_guard<std::mutex> guard(lock);
    loss_reporter = std::thread::id();
  }
  loss_reported.notify_all();
}

// ------------------------------------------------------ keep-alive, requests

int CCmppClient::active_test(const Link& link) {
  return &link.socket == &mo_socket ? ActiveTestMO() : ActiveTestMT();
}

int CCmppClient::ActiveTestMT() {
  Link link = link_mt();
  if (!link.flag) return 1;
  std::lock_guard<std::mutex> guard(lock);
  if (!link.flag) return 1;  // lost or logged out meanwhile
  return SendActiveTest(&link.socket, IncreaseSeqId());
}

int CCmppClient::ActiveTestMO() {
  if (!mo_linked) return 1;
  std::lock_guard<std::mutex> guard(mo_login);
  if (!mo_linked) return 1;
  return SendActiveTest(&mo_socket, IncreaseSeqId());
}

int CCmppClient::ActiveTest() {
  int r = ActiveTestMT();
  if (r != 0 || link_mode() == Mode::single) return r;
  return ActiveTestMO();
}

// The request's packet is numbered, traced and appended to the link's
// outbox under the client lock, so the order of sequence numbers, trace
// and wire agree; it is written after the lock is released, together with
// whatever other requests appended meanwhile.
template <typename Write>
int CCmppClient::request(Write write) {
  Link link = link_mt();
  // A link lost between the login and the write is logged in once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link.flag && (link_mode() == Mode::single ? Connect_Single() : Connect_MT()) != 0) return 1;
    Ticket ticket;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!link.flag) continue;
      t_deferred = &ticket;
      const int r = write(&link.socket);
      t_deferred = nullptr;
      if (ticket.outbox == nullptr) return r;  // nothing appended (a writer's own refusal)
    }
    return complete(ticket);
  }
  return 1;
}

int CCmppClient::Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number, uint8_t registered_delivery,
                        uint8_t msg_level, const char* service_id, uint8_t fee_usertype,
                        const char* fee_terminal_id, uint8_t fee_terminal_type, uint8_t tp_pid,
                        uint8_t tp_udhi, uint8_t msg_fmt, const char* msg_src, const char* fee_type,
                        const char* fee_code, const char* valid_time, const char* at_time,
                        const char* src_id, uint8_t dest_usr_tl, const char* dest_terminal_id,
                        uint8_t dest_terminal_type, uint8_t msg_length, const char* msg_content,
                        const cmpp_linkid* linkid) {
  return Submit(msg_id, pk_total, pk_number, registered_delivery, msg_level, service_id, fee_usertype,
                fee_terminal_id, fee_terminal_type, tp_pid, tp_udhi, msg_fmt, msg_src, fee_type, fee_code,
                valid_time, at_time, src_id, dest_usr_tl, dest_terminal_id, dest_terminal_type, msg_length,
                msg_content, linkid, nullptr);
}

int CCmppClient::Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number, uint8_t registered_delivery,
                        uint8_t msg_level, const char* service_id, uint8_t fee_usertype,
                        const char* fee_terminal_id, uint8_t fee_terminal_type, uint8_t tp_pid,
                        uint8_t tp_udhi, uint8_t msg_fmt, const char* msg_src, const char* fee_type,
                        const char* fee_code, const char* valid_time, const char* at_time,
                        const char* src_id, uint8_t dest_usr_tl, const char* dest_terminal_id,
                        uint8_t dest_terminal_type, uint8_t msg_length, const char* msg_content,
                        const cmpp_linkid* linkid, uint32_t* sequence_id) {
  uint32_t seq = 0;
  const int r = request([&](TCPSocket* link) {
    seq = IncreaseSeqId();
    return SendSubmit(link, seq, msg_id, pk_total, pk_number, registered_delivery, msg_level, service_id,
                      fee_usertype, fee_terminal_id, fee_terminal_type, tp_pid, tp_udhi, msg_fmt, msg_src, fee_type,
                      fee_code, valid_time, at_time, src_id, dest_usr_tl, dest_terminal_id, dest_terminal_type,
                      msg_length, msg_content, linkid);
  });
  if (r == 0 && sequence_id) *sequence_id = seq;
  return r;
}

int CCmppClient::Query(const char* time, uint8_t query_type, const char* query_code) {
  return request([&](TCPSocket* link) { return SendQuery(link, IncreaseSeqId(), time, query_type, query_code); });
}

int CCmppClient::Cancel(uint64_t msg_id) {
  return request([&](TCPSocket* link) { return SendCancel(link, IncreaseSeqId(), msg_id); });
}

// The pool's work item for a client: its call of the observer, then of
// on_message (see dispatch/worker_pool.h).
cmpp_workitem::cmpp_workitem(cmpp_smgtosp record, CCmppClient* owner)
    : kind(0), client(owner), server(nullptr), smgtosp(record),
      deliver([](const cmpp_workitem& item) {
        if (!item.client) return;
        if (CCmppClientObserver* o = item.client->observer) o->on_record(item.smgtosp);
        if (item.client->on_message) item.client->on_message(item.smgtosp);
        item.client->record_delivered();
      }) {}
