#include "client/cmpp_client.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/common.h"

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
constexpr const char* kReceived = "%d收到一条消息.Len:%d, Cmd:0x%08x, Seq:%d\n";

constexpr int kTimedOut = 5;
constexpr int kReleased = 10058;  // WSAESHUTDOWN: Release has begun, no new link
constexpr int kNotConnectResp = 4;

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace

using namespace kestrix::detail;

struct CCmppClient::Link {
  TCPSocket& socket;
  std::mutex& write_lock;
  std::atomic<bool>& flag;
  const char* create_failed;
  const char* connect_failed;
  const char* send_failed;
  const char* reply_failed;
};

CCmppClientObserver::~CCmppClientObserver() = default;

CCmppClient::CCmppClient() = default;

CCmppClient::~CCmppClient() {
  if (running) Release();
  join_threads();
  close_link(single_socket, single_write);
  close_link(mt_socket, mt_write);
  close_link(mo_socket, mo_write);
}

CCmppClient::Link CCmppClient::link_mt() {
  if (mode == 0)
    return {single_socket, single_write, logined, kSingleCreateFailed, kSingleConnectFailed, kSingleSendFailed,
            kSingleReplyFailed};
  return {mt_socket, mt_write, mt_logined, kMtCreateFailed, kMtConnectFailed, kMtSendFailed, kMtReplyFailed};
}

CCmppClient::Link CCmppClient::link_mo() {
  return {mo_socket, mo_write, mo_linked, kMoCreateFailed, kMoConnectFailed, kMoSendFailed, kMoReplyFailed};
}

int CCmppClient::SendPacket(TCPSocket* socket, const void* data, int length) {
  std::mutex* write_lock = socket == &single_socket ? &single_write
                           : socket == &mt_socket   ? &mt_write
                           : socket == &mo_socket   ? &mo_write
                                                    : nullptr;
  if (write_lock == nullptr) return CCmpp::SendPacket(socket, data, length);
  std::lock_guard<std::mutex> guard(*write_lock);
  return socket->Send(data, length, timeout);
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
    if (mode_arg < 0 || mode_arg > 2) return 2;
    mode = mode_arg;
    unsigned int n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = false;
    }

    int r = Connect();
    if (r != 0) return r;

    pool.Start(pool_min_threads ? pool_min_threads : 2 * n + 2, pool_max_threads ? pool_max_threads : 2 * n + 10);
    stopped = false;
    {
      std::lock_guard<std::mutex> guard(thread_lock);
      threads_begun = 0;
    }
    mt_done = false;
    mt_thread = std::thread(&CCmppClient::RecvMtFunc, this);
    if (mode != 0) {
      mo_done = false;
      mo_thread = std::thread(&CCmppClient::RecvMoFunc, this);
    }
    wait_threads_begun(mode != 0 ? 2 : 1);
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
    }
    {
      std::lock_guard<std::mutex> guard(pause_lock);
    }
    pause_wake.notify_all();
    // Log out; the links are shut down, which ends the receive threads'
    // waits, and closed once those threads have ended.
    terminate_links(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(release_pause_ms));
    pool.Stop(true);
    bool ended = wait_thread(mt_thread, mt_done, thread_wait_ms);
    if (mode != 0) ended = wait_thread(mo_thread, mo_done, thread_wait_ms) && ended;
    if (ended) {
      close_link(single_socket, single_write);
      close_link(mt_socket, mt_write);
      close_link(mo_socket, mo_write);
    }
    print("%s", kStopped);
    running = false;
    seq_id = 0;
    return 0;
  } catch (...) {
    print("%s", kStopFailed);
    return 0;
  }
}

bool CCmppClient::wait_thread(std::thread& thread, std::atomic<bool>& done, uint32_t ms) {
  {
    std::unique_lock<std::mutex> guard(thread_lock);
    thread_ended.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done.load(); });
  }
  if (!thread.joinable()) return true;
  if (!done) return false;  // joined later, by the next Start or the destructor
  thread.join();
  return true;
}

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

void CCmppClient::pause(uint32_t ms) {
  std::unique_lock<std::mutex> guard(pause_lock);
  pause_wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopped.load(); });
}

// ---------------------------------------------------------------- sockets

int CCmppClient::renew_socket(TCPSocket& socket, std::mutex& write_lock) {
  std::lock_guard<std::mutex> guard(socket_lock);
  if (releasing) return kReleased;
  std::lock_guard<std::mutex> write(write_lock);
  socket.Close();
  return socket.Create(1);
}

bool CCmppClient::keep_link(TCPSocket& socket) {
  std::lock_guard<std::mutex> guard(socket_lock);
  if (!releasing) return true;
  socket.shutdown();
  return false;
}

void CCmppClient::close_link(TCPSocket& socket, std::mutex& write_lock) {
  std::lock_guard<std::mutex> guard(socket_lock);
  std::lock_guard<std::mutex> write(write_lock);
  socket.Close();
}

// ----------------------------------------------------------------- logins

int CCmppClient::Connect() {
  if (mode == 0) return Connect_Single();
  if (mode == 1 || mode == 2) return Connect_Double();
  return 2;
}

int CCmppClient::read_login_reply(const Link& link) {
  cmpp_smgtosp record{};
  uint32_t check = 0;
  int r = RecvSmgMsg(&link.socket, &record, check);
  if (r != 0 || check != 0) {
    print(link.reply_failed, r, static_cast<int>(check));
    return r != 0 ? r : kNotConnectResp;
  }
  uint32_t status = record.body.connect_resp.Status;  // the first field after the header
  if (record.Command_Id == CMPP_CONNECT_RESP && status == 0) return 0;
  print(kLoginFailed, record.Command_Id, static_cast<int>(status));
  return status != 0 ? static_cast<int>(status + 10) : kNotConnectResp;
}

int CCmppClient::login_link(const Link& link, uint16_t port, uint8_t link_version) {
  std::lock_guard<std::mutex> guard(lock);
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
    if (!keep_link(link.socket)) return kReleased;
    link.flag = true;
    return 0;
  }
  close_link(link.socket, link.write_lock);
  return r;
}

int CCmppClient::Connect_Single() { return login_link(link_mt(), gateway_port, version); }

int CCmppClient::Connect_MT() {
  return login_link(link_mt(), mode == 1 ? gateway_port : mt_port, mode == 1 ? 0 : version);
}

int CCmppClient::Connect_MO() {
  Link link = link_mo();
  uint16_t port = mode == 1 ? gateway_port : mo_port;
  int r = renew_socket(mo_socket, mo_write);
  if (r == kReleased) return r;
  if (r != 0) {
    print(kMoCreateFailed, r);
  } else if ((r = mo_socket.Connect(gateway_ip, port, timeout > 0 ? timeout : 1)) != 0) {
    print(kMoConnectFailed, r, gateway_ip, port);
  } else if (mode != 2 && (r = SendConnect(&mo_socket, IncreaseSeqId(), sp_id, password, 1)) != 0) {
    print(kMoSendFailed, r);
  } else if (mode == 2 || (r = read_login_reply(link)) == 0) {
    // The double-port MO link carries no login: the connection is the link.
    if (!keep_link(mo_socket)) return kReleased;
    mo_linked = true;
    return 0;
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

void CCmppClient::logout(TCPSocket& socket, std::mutex& write_lock, std::atomic<bool>& flag, bool close_now,
                         int& result) {
  if (flag) result = SendTerminate(&socket, IncreaseSeqId());
  if (close_now) {
    close_link(socket, write_lock);
  } else {
    std::lock_guard<std::mutex> guard(socket_lock);
    socket.shutdown();
  }
  flag = false;
}

int CCmppClient::terminate_links(bool close_now) {
  int result = 0;
  if (mode == 0) {
    logout(single_socket, single_write, logined, close_now, result);
  } else if (mode == 1 || mode == 2) {
    logout(mt_socket, mt_write, mt_logined, close_now, result);
    logout(mo_socket, mo_write, mo_linked, close_now, result);
  } else {
    return 2;
  }
  return result;
}

int CCmppClient::Terminate() { return terminate_links(true); }

// ------------------------------------------------------- receive threads

unsigned long CCmppClient::RecvMtFunc(void* client) {
  auto* self = static_cast<CCmppClient*>(client);
  unsigned long r = self->RecvMtProc();
  {
    std::lock_guard<std::mutex> guard(self->thread_lock);
    self->mt_done = true;
  }
  self->thread_ended.notify_all();
  return r;
}

unsigned long CCmppClient::RecvMoFunc(void* client) {
  auto* self = static_cast<CCmppClient*>(client);
  unsigned long r = self->RecvMoProc();
  {
    std::lock_guard<std::mutex> guard(self->thread_lock);
    self->mo_done = true;
  }
  self->thread_ended.notify_all();
  return r;
}

unsigned long CCmppClient::RecvMtProc() { return receive_loop(link_mt()); }

unsigned long CCmppClient::RecvMoProc() { return receive_loop(link_mo()); }

unsigned long CCmppClient::receive_loop(const Link& link) {
  thread_begun();
  if (stopped) return 0;
  const bool mo = &link.socket == &mo_socket;
  int r = 0;
  cmpp_smgtosp record{};
  do {
    if (r != 0) {
      link.flag = false;
      int login = mo ? Connect_MO() : (mode == 0 ? Connect_Single() : Connect_MT());
      if (login != 0) {
        pause(reconnect_pause);
        continue;
      }
    }
    uint32_t check = 0;
    r = RecvSmgMsg(&link.socket, &record, check);
    const int handle = handle_of(link.socket);
    if (r == kTimedOut) {
      print(kIdle, handle);
      r = active_test(link);
    } else if (r != 0) {
      print(kReadFailed, handle, r);
      if (!mo) {
        if (CCmppClientObserver* o = observer) o->on_request_link_lost();
      }
    } else if (check != 0) {
      print(kCheckFailed, handle, static_cast<int>(check));
    } else {
      print(kReceived, handle, static_cast<int>(record.Total_Length), record.Command_Id,
            static_cast<int>(record.Sequence_Id));
      if (on_message || observer) {
        if (auto* item = new (std::nothrow) cmpp_workitem(record, this)) pool.Post(item, &job_handler);
      }
    }
  } while (!stopped);
  return static_cast<unsigned long>(r);
}

// ------------------------------------------------------ keep-alive, requests

int CCmppClient::active_test(const Link& link) {
  return &link.socket == &mo_socket ? ActiveTestMO() : ActiveTestMT();
}

int CCmppClient::ActiveTestMT() {
  Link link = link_mt();
  if (!link.flag) return 1;
  std::lock_guard<std::mutex> guard(lock);
  return SendActiveTest(&link.socket, IncreaseSeqId());
}

int CCmppClient::ActiveTestMO() {
  if (!mo_linked) return 1;
  return SendActiveTest(&mo_socket, IncreaseSeqId());
}

int CCmppClient::ActiveTest() {
  int r = ActiveTestMT();
  if (r != 0 || mode == 0) return r;
  return ActiveTestMO();
}

TCPSocket* CCmppClient::request_link() {
  Link link = link_mt();
  if (!link.flag && (mode == 0 ? Connect_Single() : Connect_MT()) != 0) return nullptr;
  return &link.socket;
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
  TCPSocket* link = request_link();
  if (!link) return 1;
  std::lock_guard<std::mutex> guard(lock);
  const uint32_t seq = IncreaseSeqId();
  const int r = SendSubmit(link, seq, msg_id, pk_total, pk_number, registered_delivery, msg_level,
                    service_id, fee_usertype, fee_terminal_id, fee_terminal_type, tp_pid, tp_udhi, msg_fmt,
                    msg_src, fee_type, fee_code, valid_time, at_time, src_id, dest_usr_tl, dest_terminal_id,
                    dest_terminal_type, msg_length, msg_content, linkid);
  if (r == 0 && sequence_id) *sequence_id = seq;
  return r;
}

int CCmppClient::Query(const char* time, uint8_t query_type, const char* query_code) {
  TCPSocket* link = request_link();
  if (!link) return 1;
  std::lock_guard<std::mutex> guard(lock);
  return SendQuery(link, IncreaseSeqId(), time, query_type, query_code);
}

int CCmppClient::Cancel(uint64_t msg_id) {
  TCPSocket* link = request_link();
  if (!link) return 1;
  std::lock_guard<std::mutex> guard(lock);
  return SendCancel(link, IncreaseSeqId(), msg_id);
}
