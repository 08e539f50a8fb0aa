#include "server/cmpp_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/common.h"

namespace kestrix::detail {

// One admitted connection: its socket, the lock that keeps its packets
// whole, and whether it has been closed. Shared by its connection thread
// and its registry entry, so a Deliver never writes to a closed (and
// perhaps reused) descriptor.
struct ServerLink {
  TCPSocket socket;
  std::mutex write_lock;
  bool closed = false;  // under write_lock

  int send(const void* data, int length, int timeout) {
    std::lock_guard<std::mutex> guard(write_lock);
    if (closed) return 10057;  // WSAENOTCONN
    return socket.Send(data, length, timeout);
  }
  void close() {
    std::lock_guard<std::mutex> guard(write_lock);
    closed = true;
    socket.Close();
  }
  void shutdown() {
    std::lock_guard<std::mutex> guard(write_lock);
    if (!closed) socket.shutdown();
  }
};

}  // namespace kestrix::detail

using kestrix::detail::ServerLink;

namespace {

constexpr const char* kAlreadyRunning = "系统已经运行.";
constexpr const char* kCreateFailed = "创建套接字失败,错误代码:%d.\n";
constexpr const char* kBindFailed = "绑定失败,错误代码:%d.\n";
constexpr const char* kListenFailed = "监听失败,错误代码:%d.\n";
constexpr const char* kListening = "开始监听连接.\n";
constexpr const char* kAcceptFailed = "接收连接失败.\n";
constexpr const char* kLoginFailed = "客户端%d登录失败,RetCode:%d,CmdID:%d,Result:%d.\n\n";
constexpr const char* kLoginAnswerFailed = "发送登录应答失败，客户端%d,企业代码:%s.\n\n";
constexpr const char* kLoginOk = "客户端%d登录成功,企业代码:%s.\n\n";
constexpr const char* kRegistryFull = "客户端%d登录被拒绝,已登录的连接已达上限%d个,企业代码:%s.\n\n";

constexpr uint32_t kStatusRefused = 3;
constexpr uint32_t kStatusOtherError = 5;  // CMPP 3.0: "other error"
constexpr uint8_t kVersion30 = 0x30;
constexpr int kTimedOut = 5;

// The connection this thread is writing to, so SendPacket can hold its lock.
thread_local ServerLink* t_link = nullptr;

struct LinkScope {
  explicit LinkScope(ServerLink* link) : saved(t_link) { t_link = link; }
  ~LinkScope() { t_link = saved; }
  ServerLink* saved;
};

struct StartPair {
  CCmppServer* server;
  std::shared_ptr<ServerLink> link;
};

}  // namespace

using namespace kestrix::detail;

CCmppServer::CCmppServer() = default;

CCmppServer::~CCmppServer() {
  if (running) Release();
  if (accept_thread.joinable()) accept_thread.join();
  // Wake every connection thread at once rather than after its time-out.
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < entry_count; ++i)
      if (entries[i].link) entries[i].link->shutdown();
  }
  std::unique_lock<std::mutex> guard(thread_lock);
  thread_changed.wait(guard, [this] { return connection_threads == 0; });
}

int CCmppServer::SendPacket(TCPSocket* socket, const void* data, int length) {
  ServerLink* link = t_link;
  if (link && &link->socket == socket) return link->send(data, length, timeout);
  return CCmpp::SendPacket(socket, data, length);
}

int CCmppServer::connection_count() const {
  std::lock_guard<std::mutex> guard(thread_lock);
  return connection_threads;
}

// ---------------------------------------------------------- start, release

int CCmppServer::Start(const char* ip, int port_arg, CmppServerMessageFunc on_message_arg, CmppLogFunc on_log_arg,
                       CmppLoginFunc on_login_arg, const char* gateway_code_arg, const char* linkid_prefix_arg,
                       int timeout_arg) {
  if (running) {
    log(kAlreadyRunning);
    return 1;
  }
  if (on_log_arg == nullptr || on_login_arg == nullptr) return 10022;
  if (accept_thread.joinable()) accept_thread.join();  // one that outlived the last Release's wait
  copy_text(bind_ip, sizeof bind_ip, ip);
  port = port_arg;
  on_message = on_message_arg;
  on_log = on_log_arg;
  on_login = on_login_arg;
  copy_text(gateway_code, 7, gateway_code_arg);
  copy_text(linkid_prefix, 5, linkid_prefix_arg);
  timeout = timeout_arg;
  stopped = false;
  unsigned int n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;

  int r = LocalListen();
  if (r != 0) return r;

  pool.Start(pool_min_threads ? pool_min_threads : 2 * n + 2, pool_max_threads ? pool_max_threads : 2 * n + 10);
  {
    std::lock_guard<std::mutex> guard(thread_lock);
    accept_done = false;
  }
  try {
    accept_thread = std::thread(&CCmppServer::CmppServFunc, this);
  } catch (...) {
    pool.Stop(true);
    listener.Close();
    stopped = true;
    return 1;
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
  if ((r = listener.Listen(15)) != 0) {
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
    pool.Stop(true);
    bool ended;
    {
      std::unique_lock<std::mutex> guard(thread_lock);
      ended = thread_changed.wait_for(guard, std::chrono::milliseconds(accept_wait_ms), [this] { return accept_done; });
    }
    if (ended && accept_thread.joinable()) accept_thread.join();
    log(kStopped);
    running = 0;
  } catch (...) {
    log(kStopFailed);
  }
}

// ------------------------------------------------------------ accept thread

unsigned long CCmppServer::CmppServFunc(void* server) {
  auto* self = static_cast<CCmppServer*>(server);
  unsigned long r = self->CmppServProc();
  {
    std::lock_guard<std::mutex> guard(self->thread_lock);
    self->accept_done = true;
  }
  self->thread_changed.notify_all();
  return r;
}

unsigned long CCmppServer::CmppServProc() {
  TCPSocket listening = listener;  // a copy: Release closes the member
  while (!stopped) {
    auto link = std::make_shared<ServerLink>();
    int r = listening.Accept(link->socket);
    if (r != 0) {
      if (stopped) return 0;
      log(kAcceptFailed);
      return static_cast<unsigned long>(r);
    }
    if (static_cast<unsigned int>(link->socket) == TCPSocket::kInvalid) continue;  // interrupted
    if (stopped) {
      link->close();
      return 0;
    }
    login(link);
  }
  return 0;
}

void CCmppServer::login(const std::shared_ptr<ServerLink>& link) {
  LinkScope scope(link.get());
  const int handle = handle_of(link->socket);
  cmpp_sptosmg record{};
  uint32_t check = 0;
  int r = RecvSpMsg(&link->socket, &record, check);
  if (r != 0 || record.Command_Id != CMPP_CONNECT || check != 0) {
    log(kLoginFailed, handle, r, static_cast<int>(record.Command_Id), static_cast<int>(check));
    link->close();
    return;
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

  bool full;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    full = entry_count >= kMaxEntries;
  }
  if (full) {
    SendConnectResp(&link->socket, record.Sequence_Id, kStatusOtherError, ismg, kVersion30);
    log(kRegistryFull, handle, kMaxEntries, sp);
    link->close();
    return;
  }
  if (const uint32_t status = CheckConnect(connect, address)) {
    SendConnectResp(&link->socket, record.Sequence_Id, status, ismg, kVersion30);
    link->close();
    return;
  }
  if (!on_login(sp, authenticator, connect.Timestamp, address, reinterpret_cast<char*>(ismg), service)) {
    SendConnectResp(&link->socket, record.Sequence_Id, kStatusRefused, ismg, kVersion30);
    link->close();
    return;
  }
  service[sizeof service - 1] = '\0';
  if (SendConnectResp(&link->socket, record.Sequence_Id, 0, ismg, kVersion30) != 0) {
    log(kLoginAnswerFailed, handle, sp);
    link->close();
    return;
  }
  log(kLoginOk, handle, sp);

  cmpp_spentry entry;
  entry.sock = static_cast<unsigned int>(handle);
  entry.sp_id = sp;
  entry.service_code = service;
  entry.version = connect.Version;
  entry.link = link;
  if (!add_entry(entry)) {
    link->close();
    return;
  }
  int begun;
  {
    std::lock_guard<std::mutex> guard(thread_lock);
    ++connection_threads;
    begun = connections_begun;
  }
  auto* pair = new (std::nothrow) StartPair{this, link};
  bool started = false;
  if (pair) {
    try {
      std::thread(&CCmppServer::CmppClientFunc, pair).detach();
      started = true;
    } catch (...) {
      delete pair;
    }
  }
  if (!started) {
    remove_link(link);
    end_connection_thread();
    return;
  }
  // Wait until the thread has entered its body: its virtual dispatch is then
  // ordered before anything that follows on this thread (Release joins it).
  std::unique_lock<std::mutex> guard(thread_lock);
  thread_changed.wait_for(guard, std::chrono::seconds(2), [&] { return connections_begun != begun; });
}

// ------------------------------------------------------- connection threads

unsigned long CCmppServer::CmppClientFunc(void* start_pair) {
  auto* pair = static_cast<StartPair*>(start_pair);
  CCmppServer* server = pair->server;
  std::shared_ptr<ServerLink> link = std::move(pair->link);
  delete pair;
  unsigned long r;
  {
    LinkScope scope(link.get());
    r = server->CmppClientProc(&link->socket);
    server->remove_link(link);
  }
  link.reset();
  server->end_connection_thread();  // the last touch of the server
  return r;
}

void CCmppServer::end_connection_thread() {
  std::lock_guard<std::mutex> guard(thread_lock);
  --connection_threads;
  thread_changed.notify_all();
}

unsigned long CCmppServer::CmppClientProc(TCPSocket* socket) {
  {
    std::lock_guard<std::mutex> guard(thread_lock);
    ++connections_begun;
  }
  thread_changed.notify_all();
  cmpp_spentry sender;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    for (int i = 0; i < entry_count; ++i)
      if (entries[i].link.get() == t_link && t_link) sender = entries[i];
  }
  int r = 0;
  uint32_t check = 0;
  auto* record = new cmpp_sptosmg;
  while (!stopped && r == 0 && check == 0) {
    std::memset(record, 0, sizeof *record);
    r = RecvSpMsg(socket, record, check);
    const int handle = handle_of(*socket);
    if (r == kTimedOut) {
      std::printf(kIdle, handle);
      r = 0;
    } else if (r != 0) {
      log(kReadFailed, handle, r);
    } else if (check != 0) {
      log(kCheckFailed, handle, static_cast<int>(check));
    } else {
      on_packet(sender, *record);
      if (on_message) {
        if (auto* item = new (std::nothrow) cmpp_workitem(*record, this)) pool.Post(item, &job_handler);
      }
    }
  }
  delete record;
  return static_cast<unsigned long>(r);
}

void CCmppServer::on_packet(const cmpp_spentry&, const cmpp_sptosmg&) {}

uint32_t CCmppServer::CheckConnect(const cmpp_connect&, const char*) { return 0; }

// ----------------------------------------------------------------- delivery

int CCmppServer::Deliver(uint64_t msg_id, const char* dest_id, const char* service_id, unsigned char tp_pid,
                         unsigned char tp_udhi, unsigned char msg_fmt, const char* src_terminal_id,
                         unsigned char src_terminal_type, unsigned char registered_delivery,
                         unsigned char msg_length, const char* msg_content, const cmpp_linkid* linkid) {
  cmpp_spentry entry;
  if (!find_receiver(dest_id ? dest_id : "", entry)) return 1;
  TCPSocket bare(entry.sock);  // an entry without a connection object: its handle as it stands
  TCPSocket* socket = entry.link ? &entry.link->socket : &bare;
  LinkScope scope(entry.link.get());
  return SendDeliver(socket, IncreaseSeqId(), msg_id, dest_id, service_id, tp_pid, tp_udhi, msg_fmt, src_terminal_id,
                     src_terminal_type, registered_delivery, msg_length, msg_content, linkid);
}

// ----------------------------------------------------------------- registry

bool CCmppServer::add_entry(const cmpp_spentry& entry) {
  std::lock_guard<std::mutex> guard(registry_lock);
  if (entry_count >= kMaxEntries) return false;
  entries[entry_count++] = entry;
  return true;
}

void CCmppServer::AddToList(unsigned int sock, std::string sp_id, std::string service_code, int version) {
  cmpp_spentry entry;
  entry.sock = sock;
  entry.sp_id = std::move(sp_id);
  entry.service_code = std::move(service_code);
  entry.version = version;
  add_entry(entry);
}

void CCmppServer::RemoveFromList(unsigned int sock) {
  std::lock_guard<std::mutex> guard(registry_lock);
  int i = 0;
  while (i < entry_count && entries[i].sock != sock) ++i;
  if (i < entry_count && entries[i].link) {
    entries[i].link->close();
  } else {
    TCPSocket(sock).Close();
  }
  if (i == entry_count) return;
  for (; i + 1 < entry_count; ++i) entries[i] = std::move(entries[i + 1]);
  entries[--entry_count] = cmpp_spentry();
}

void CCmppServer::remove_link(const std::shared_ptr<ServerLink>& link) {
  link->close();
  std::lock_guard<std::mutex> guard(registry_lock);
  int i = 0;
  while (i < entry_count && entries[i].link != link) ++i;
  if (i == entry_count) return;
  for (; i + 1 < entry_count; ++i) entries[i] = std::move(entries[i + 1]);
  entries[--entry_count] = cmpp_spentry();
}

unsigned int CCmppServer::GetFromList(std::string sp_id) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i)
    if (entries[i].sp_id == sp_id) return entries[i].sock;
  return 0;
}

bool CCmppServer::find_receiver(const std::string& service_code, cmpp_spentry& found) {
  std::lock_guard<std::mutex> guard(registry_lock);
  for (int i = 0; i < entry_count; ++i) {
    if (entries[i].service_code == service_code && entries[i].version != 0) {
      found = entries[i];
      return true;
    }
  }
  return false;
}

bool CCmppServer::IsLogined(std::string service_code, unsigned int& sock) {
  cmpp_spentry found;
  if (!find_receiver(service_code, found)) return false;
  sock = found.sock;
  return true;
}
