#include "client/cmpp_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/internal/log.h"
#include "base/internal/thread_name.h"
#include "client/internal/client_link.h"
#include "dispatch/internal/session_pool.h"
#include "protocol/internal/common.h"
#include "protocol/internal/decode.h"
#include "protocol/internal/wire.h"

using namespace kestrix::detail;

namespace {

// Diagnostic lines (through the log sink).
constexpr const char* kReceived = "%d收到一条消息.Len:%d, Cmd:0x%08x, Seq:%d\n";
constexpr const char* kUnansweredClose =
    "link %d closed: the gateway answered none of %d active tests in a row\n";
constexpr const char* kUnansweredMeaning = "lost: %d active tests unanswered";
constexpr const char* kIgnoredPacket = "%d: ignored %s (Sequence_Id %u) from the gateway: %s\n";
constexpr uint8_t kNoRegisteredDelivery = 0xff;  // set before a read: no DELIVER decoded

const char* packet_name(uint32_t command) {
  const char* name = command_name(command);
  return name != nullptr ? name : "a packet of unknown Command_Id";
}

// Why a packet failed its check, as counted and logged.
const char* check_reason(const cmpp_smgtosp& record, uint32_t check) {
  switch (check) {
    case kCheckUnknownCommand:
      return "unknown Command_Id";
    case kCheckLength:
      if (record.Command_Id == CMPP_DELIVER && record.body.deliver.Registered_Delivery == 1)
        return "report of wrong length";
      return "packet of wrong length";
    case kCheckRegistered:
      return "DELIVER with unknown Registered_Delivery";
    default:
      return "packet failing its check";
  }
}

void tell_link_state(const CCmppClient& client, bool request_link, LinkEvent event, int result = 0,
                     uint8_t version = 0, const std::string& why = {}) {
  if (!client.on_link_state) return;
  LinkState state;
  state.link = request_link ? 0 : 1;
  state.event = event;
  state.meaning = why;
  if (event == LinkEvent::login_failed) {
    state.result = result;
    state.meaning = cmpp_result_text(result);
  }
  if (event == LinkEvent::logged_in) state.version = version;
  client.on_link_state(state);
}

}  // namespace

namespace kestrix::detail {
thread_local const void* t_receive_client = nullptr;
}  // namespace kestrix::detail

CCmppClientObserver::~CCmppClientObserver() = default;

void CIgnoredPackets::add(const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts[reason];
  }
  if (on_ignored) on_ignored(reason);
}

std::map<std::string, uint64_t> CIgnoredPackets::counts() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_counts;
}

CCmppClient::Connection::Connection() : outbox(std::make_unique<Outbox>()) {}
CCmppClient::Connection::~Connection() = default;

CCmppClient::CCmppClient() = default;

CCmppClient::~CCmppClient() {
  // Safe for CCmppClient itself; a derived class has released already.
  if (running) Release();
  join_threads();
  close_link(single_connection);
  close_link(mt_connection);
  close_link(mo_connection);
}

// request to write once it has released that lock.
static thread_local void* t_deferred = nullptr;  // a CCmppClient::Ticket

uint8_t CCmppClient::link_version(const TCPSocket* socket) {
  return socket == &mo_connection.socket && !mo_follows_request ? mo_version.load()
                                                                : request_version.load();
}

CCmppClient::Connection* CCmppClient::connection_of(const TCPSocket* socket) {
  for (Connection* c : {&single_connection, &mt_connection, &mo_connection})
    if (socket == &c->socket) return c;
  return nullptr;
}

int CCmppClient::SendPacket(TCPSocket* socket, const void* data, int length) {
  Connection* connection = connection_of(socket);
  if (connection == nullptr) return CCmpp::SendPacket(socket, data, length);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (length == 39 && get_u32(bytes + 4) == CMPP_CONNECT) {
    // Kept for checking the reply; the login that sends it reads the reply.
    std::lock_guard<std::mutex> guard(connection->write_lock);
    connection->connect.sequence = get_u32(bytes + 8);
    std::memcpy(connection->connect.authenticator, bytes + 18, 16);
  }
  Ticket ticket{connection, connection->outbox->append(data, length)};
  if (auto* deferred = static_cast<Ticket*>(t_deferred)) {
    *deferred = ticket;
    t_deferred = nullptr;  // one packet per request
    return 0;
  }
  return complete(ticket);
}

int CCmppClient::complete(const Ticket& ticket) {
  Connection& c = *ticket.connection;
  return c.outbox->complete(ticket.end, c.write_lock, c.socket, timeout);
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
    auto_found_20 = false;
    on_message = on_message_arg;
    timeout = timeout_arg;
    if (mode_arg < static_cast<int>(Mode::single) || mode_arg > static_cast<int>(Mode::double_port))
      return 2;
    mode = mode_arg;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = false;
      starting = true;
      start_aborted = false;
      // Whatever a request logged in after the last Release is replaced.
      logined = false;
      mt_logined = false;
      mo_linked = false;
    }

    int r = Connect();
    bool aborted = false;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      aborted = start_aborted;
      starting = false;
    }
    if (aborted) {
      if (r == 0) Terminate();  // logged in just before AbortStart came
      return kStartAborted;
    }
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
      starting = false;
    }
    terminate_links(false);
    pool.Stop(true);
    join_threads();
    close_link(single_connection);
    close_link(mt_connection);
    close_link(mo_connection);
    return 1;
  }
}

int CCmppClient::AbortStart() {
  std::lock_guard<std::mutex> guard(socket_lock);
  if (!starting) return 1;
  start_aborted = true;
  // A socket replaced after this is refused (renew_socket); one being
  // connected or read now wakes with an error.
  single_connection.socket.shutdown();
  mt_connection.socket.shutdown();
  mo_connection.socket.shutdown();
  return 0;
}

void CCmppClient::SetDoublePort(uint16_t mo_port_arg, uint16_t mt_port_arg) {
  mo_port = mo_port_arg;
  mt_port = mt_port_arg;
}

int CCmppClient::Release() {
  if (!running) {
    log_line(&log_sink, LogLevel::warning, "%s", kNotStarted);
    return 1;
  }
  try {
    stopped = true;
    {
      std::lock_guard<std::mutex> guard(socket_lock);
      releasing = true;
      // A link that is not up may be in the middle of a receive thread's
      // login: wake it, so that the login ends and frees its lock.
      if (!logined) single_connection.socket.shutdown();
      if (!mt_logined) mt_connection.socket.shutdown();
      if (!mo_linked) mo_connection.socket.shutdown();
    }
    { std::lock_guard<std::mutex> guard(pause_lock); }
    pause_wake.notify_all();
    // Log out. The receive threads read the gateway's answers and, finding
    // `stopped` set, end by themselves; the gateway's close that follows is
    // never read, so it is not reported as a receive error.
    terminate_links(false);
    {
      std::unique_lock<std::mutex> guard(thread_lock);
      thread_ended.wait_for(guard, std::chrono::milliseconds(release_pause_ms),
                            [this] { return threads_done(); });
    }
    pool.Stop(true);
    // Threads still waiting for a packet are woken by shutting the links
    // down; no receive thread outlives Release.
    shutdown_link(single_connection.socket);
    shutdown_link(mt_connection.socket);
    shutdown_link(mo_connection.socket);
    join_threads();
    close_link(single_connection);
    close_link(mt_connection);
    close_link(mo_connection);
    log_line(&log_sink, LogLevel::info, "%s", kStopped);
    running = false;
    seq_id = 0;
    return 0;
  } catch (...) {
    log_line(&log_sink, LogLevel::error, "%s", kStopFailed);
    return 0;
  }
}

bool CCmppClient::threads_done() {
  return mt_done && mo_done;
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

void CCmppClient::pause(uint32_t ms, const std::atomic<bool>& flag) {
  std::unique_lock<std::mutex> guard(pause_lock);
  pause_wake.wait_for(guard, std::chrono::milliseconds(ms),
                      [&] { return stopped.load() || flag.load(); });
}

// ---------------------------------------------------------------- sockets

void CCmppClient::shutdown_link(TCPSocket& socket) {
  std::lock_guard<std::mutex> guard(socket_lock);
  socket.shutdown();
}

void CCmppClient::close_link(Connection& connection) {
  std::lock_guard<std::mutex> guard(socket_lock);
  std::lock_guard<std::mutex> write(connection.write_lock);
  connection.socket.Close();
}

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

unsigned long CCmppClient::RecvMtProc() {
  return receive_loop(link_mt());
}

unsigned long CCmppClient::RecvMoProc() {
  return receive_loop(link_mo());
}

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
  bool down = false;   // lost and reported, not yet up again
  int unanswered = 0;  // active tests written since the last packet read
  cmpp_smgtosp record{};
  auto lose = [&](const std::string& why = {}) {
    unanswered = 0;
    if (link.request_link) wait_delivered();
    down = link_lost(link, why) || down;
  };
  do {
    if (r != 0 && !link.flag) {
      // The link was lost; a request may have logged it in meanwhile, and
      // then that link is read, not replaced.
      int login =
          mo ? Connect_MO() : (link_mode() == Mode::single ? Connect_Single() : Connect_MT());
      if (login != 0) {
        if (down && login != kReleased && !stopped)
          tell_link_state(*this, link.request_link, LinkEvent::login_failed, login);
        pause(reconnect_pause, link.flag);
        continue;
      }
    }
    if (down && link.flag) {
      down = false;
      tell_link_state(*this, link.request_link, LinkEvent::logged_in, 0,
                      link.request_link ? request_version.load() : mo_version.load());
    }
    uint32_t check = 0;
    uint64_t answer_id = 0;
    record.body.deliver.Registered_Delivery = kNoRegisteredDelivery;  // not left from the last
    r = ReadSmgMsg(&link.connection.socket, &record, check, answer_id);
    const int handle = handle_of(link.connection.socket);
    if (r == CMPP_RESULT_TIMED_OUT) {
      log_line(&log_sink, LogLevel::debug, kIdle, handle);
      const int limit = dead_after_unanswered_tests;
      if (limit > 0 && unanswered >= limit) {
        // Silent through `limit` tests and one more `timeout`: the gateway
        // is frozen or gone. The link is closed and logged in again.
        log_line(&log_sink, LogLevel::warning, kUnansweredClose, handle, unanswered);
        char why[64];
        std::snprintf(why, sizeof why, kUnansweredMeaning, unanswered);
        shutdown_link(link.connection.socket);
        lose(why);
        continue;
      }
      r = active_test(link);
      if (r != 0)
        lose();
      else
        ++unanswered;
      continue;
    }
    if (r != 0) {
      // After Release's log-out the end is expected.
      if (!stopped) log_line(&log_sink, LogLevel::error, kReadFailed, handle, r);
      lose();
      continue;
    }
    unanswered = 0;  // the gateway is alive
    const bool owner_answers =
        check == 0 && record.Command_Id == CMPP_DELIVER && answer_deliver_by_owner;
    if (owner_answers) remember_deliver(link, record);
    const int answered =
        owner_answers ? 0 : AnswerSmgMsg(&link.connection.socket, &record, check, answer_id);
    if (check != 0) {
      const char* reason = check_reason(record, check);
      log_line(&log_sink, LogLevel::warning, kIgnoredPacket, handle, packet_name(record.Command_Id),
               static_cast<unsigned>(record.Sequence_Id), reason);
      ignored.add(reason);
    } else {
      log_line(&log_sink, LogLevel::debug, kReceived, handle, static_cast<int>(record.Total_Length),
               record.Command_Id, static_cast<int>(record.Sequence_Id));
      hand_on(record);
    }
    if (answered != 0 || record.Command_Id == CMPP_TERMINATE) shutdown_link(link.connection.socket);
  } while (!stopped);
  return static_cast<unsigned long>(r);
}

namespace {

std::string deliver_key(const cmpp_smgtosp& record) {
  std::string key(12, '\0');
  std::memcpy(key.data(), &record.Sequence_Id, 4);
  std::memcpy(key.data() + 4, &record.body.deliver.Msg_Id, 8);
  return key;
}

}  // namespace

void CCmppClient::remember_deliver(const Link& link, const cmpp_smgtosp& record) {
  WaitingDeliver waiting{link.request_link, (link.request_link ? request_logins : mo_logins).load(),
                         0};
  std::string key = deliver_key(record);
  std::lock_guard<std::mutex> guard(waiting_lock);
  waiting.serial = ++waiting_serial;
  waiting_delivers[key] = waiting;
  waiting_order.emplace_back(std::move(key), waiting.serial);
  // The order may hold keys answered already; whatever it drops is gone.
  const size_t cap = std::max<size_t>(1, max_unanswered_delivers);
  while (waiting_order.size() > cap) {
    auto it = waiting_delivers.find(waiting_order.front().first);
    if (it != waiting_delivers.end() && it->second.serial == waiting_order.front().second)
      waiting_delivers.erase(it);
    waiting_order.pop_front();
  }
}

int CCmppClient::AnswerDeliver(const cmpp_smgtosp& record, uint32_t result) {
  if (record.Command_Id != CMPP_DELIVER) return kDeliverUnknown;
  WaitingDeliver waiting;
  {
    std::lock_guard<std::mutex> guard(waiting_lock);
    auto it = waiting_delivers.find(deliver_key(record));
    if (it == waiting_delivers.end()) return kDeliverUnknown;
    waiting = it->second;
    waiting_delivers.erase(it);
    if (waiting_delivers.empty()) waiting_order.clear();
  }
  Link link = waiting.request_link ? link_mt() : link_mo();
  // Under the link's login lock: the link cannot be lost and logged in
  // again between the check and the write.
  std::lock_guard<std::mutex> guard(link.login_lock);
  if (!link.flag || (waiting.request_link ? request_logins : mo_logins).load() != waiting.login)
    return kDeliverLinkGone;
  return SendDeliverResp(&link.connection.socket, record.Sequence_Id, record.body.deliver.Msg_Id,
                         result);
}

void CCmppClient::hand_on(const cmpp_smgtosp& record) {
  if (CCmppClientObserver* o = observer) o->on_record(record);
  if (!on_message) return;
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

bool CCmppClient::link_lost(const Link& link, const std::string& why) {
  {
    // Under the link's login lock: a request or active test that saw the
    // flag set has finished its write, and later ones see it clear.
    std::lock_guard<std::mutex> guard(link.login_lock);
    if (!link.flag.exchange(false)) return false;  // reported already, or logged out by Release
    if (link.request_link) loss_reporter = std::this_thread::get_id();
  }
  if (link.request_link)
    if (CCmppClientObserver* o = observer) o->on_request_link_lost();
  // Before anyone logs the link in again, so that the owner hears of the
  // loss first.
  const bool told = !stopped;
  if (told) tell_link_state(*this, link.request_link, LinkEvent::lost, 0, 0, why);
  if (link.request_link) end_loss_report();
  return told;
}

void CCmppClient::end_loss_report() {
  {
    std::lock_guard<std::mutex> guard(lock);
    loss_reporter = std::thread::id();
  }
  loss_reported.notify_all();
}

// ------------------------------------------------------ keep-alive, requests

int CCmppClient::active_test(const Link& link) {
  return &link.connection == &mo_connection ? ActiveTestMO() : ActiveTestMT();
}

int CCmppClient::ActiveTestMT() {
  Link link = link_mt();
  if (!link.flag) return 1;
  std::lock_guard<std::mutex> guard(lock);
  if (!link.flag) return 1;  // lost or logged out meanwhile
  return SendActiveTest(&link.connection.socket, IncreaseSeqId());
}

int CCmppClient::ActiveTestMO() {
  if (!mo_linked) return 1;
  std::lock_guard<std::mutex> guard(mo_login);
  if (!mo_linked) return 1;
  return SendActiveTest(&mo_connection.socket, IncreaseSeqId());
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
template <typename Append>
bool CCmppClient::with_request_link(Append append) {
  Link link = link_mt();
  // A link lost between the login and the write is logged in once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link.flag && (link_mode() == Mode::single ? Connect_Single() : Connect_MT()) != 0)
      return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!link.flag) continue;
    append(&link.connection.socket);
    return true;
  }
  return false;
}

template <typename Write>
int CCmppClient::request(Write write) {
  Ticket ticket;
  int r = 1;
  if (!with_request_link([&](TCPSocket* socket) {
        t_deferred = &ticket;
        r = write(socket);
        t_deferred = nullptr;
      }))
    return 1;
  if (ticket.connection == nullptr) return r;  // nothing appended (a writer's own refusal)
  return complete(ticket);
}

int CCmppClient::Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number,
                        uint8_t registered_delivery, uint8_t msg_level, const char* service_id,
                        uint8_t fee_usertype, const char* fee_terminal_id,
                        uint8_t fee_terminal_type, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                        const char* msg_src, const char* fee_type, const char* fee_code,
                        const char* valid_time, const char* at_time, const char* src_id,
                        uint8_t dest_usr_tl, const char* dest_terminal_id,
                        uint8_t dest_terminal_type, uint8_t msg_length, const char* msg_content,
                        const cmpp_linkid* linkid) {
  return Submit(msg_id, pk_total, pk_number, registered_delivery, msg_level, service_id,
                fee_usertype, fee_terminal_id, fee_terminal_type, tp_pid, tp_udhi, msg_fmt, msg_src,
                fee_type, fee_code, valid_time, at_time, src_id, dest_usr_tl, dest_terminal_id,
                dest_terminal_type, msg_length, msg_content, linkid, nullptr);
}

int CCmppClient::Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number,
                        uint8_t registered_delivery, uint8_t msg_level, const char* service_id,
                        uint8_t fee_usertype, const char* fee_terminal_id,
                        uint8_t fee_terminal_type, uint8_t tp_pid, uint8_t tp_udhi, uint8_t msg_fmt,
                        const char* msg_src, const char* fee_type, const char* fee_code,
                        const char* valid_time, const char* at_time, const char* src_id,
                        uint8_t dest_usr_tl, const char* dest_terminal_id,
                        uint8_t dest_terminal_type, uint8_t msg_length, const char* msg_content,
                        const cmpp_linkid* linkid, uint32_t* sequence_id) {
  uint32_t seq = 0;
  const int r = request([&](TCPSocket* link) {
    seq = IncreaseSeqId();
    return SendSubmit(link, seq, msg_id, pk_total, pk_number, registered_delivery, msg_level,
                      service_id, fee_usertype, fee_terminal_id, fee_terminal_type, tp_pid, tp_udhi,
                      msg_fmt, msg_src, fee_type, fee_code, valid_time, at_time, src_id,
                      dest_usr_tl, dest_terminal_id, dest_terminal_type, msg_length, msg_content,
                      linkid);
  });
  if (r == 0 && sequence_id) *sequence_id = seq;
  return r;
}

int CCmppClient::SubmitBatch(const SubmitArgs* parts, size_t count, const NumberedFunc& numbered,
                             int* results) {
  if (count == 0) return 0;
  std::vector<Ticket> tickets(count);
  const bool appended = with_request_link([&](TCPSocket* socket) {
    for (size_t i = 0; i < count; ++i) {
      const SubmitArgs& a = parts[i];
      const uint32_t seq = IncreaseSeqId();
      if (numbered) numbered(i, seq);
      t_deferred = &tickets[i];
      results[i] = SendSubmit(socket, seq, a.msg_id, a.pk_total, a.pk_number, a.registered_delivery,
                              a.msg_level, a.service_id, a.fee_usertype, a.fee_terminal_id,
                              a.fee_terminal_type, a.tp_pid, a.tp_udhi, a.msg_fmt, a.msg_src,
                              a.fee_type, a.fee_code, a.valid_time, a.at_time, a.src_id,
                              a.dest_usr_tl, a.dest_terminal_id, a.dest_terminal_type, a.msg_length,
                              a.msg_content, a.linkid);
      t_deferred = nullptr;
    }
  });
  if (!appended) {
    for (size_t i = 0; i < count; ++i) results[i] = 1;
    return 1;
  }
  // The first completion writes the whole batch; the others read their
  // part's outcome.
  int first = 0;
  for (size_t i = 0; i < count; ++i) {
    if (tickets[i].connection != nullptr) results[i] = complete(tickets[i]);
    if (first == 0) first = results[i];
  }
  return first;
}

int CCmppClient::Query(const char* time, uint8_t query_type, const char* query_code) {
  return request([&](TCPSocket* link) {
    return SendQuery(link, IncreaseSeqId(), time, query_type, query_code);
  });
}

int CCmppClient::Cancel(uint64_t msg_id) {
  return request([&](TCPSocket* link) { return SendCancel(link, IncreaseSeqId(), msg_id); });
}

int CCmppClient::Cancel(uint64_t msg_id, const std::function<void(uint32_t sequence_id)>& writing) {
  return request([&](TCPSocket* link) {
    const uint32_t seq = IncreaseSeqId();
    writing(seq);
    return SendCancel(link, seq, msg_id);
  });
}

// The pool's work item for a client: its call of on_message (see
// dispatch/worker_pool.h).
cmpp_workitem::cmpp_workitem(cmpp_smgtosp record, CCmppClient* owner)
    : kind(0),
      client(owner),
      server(nullptr),
      smgtosp(record),
      deliver([](const cmpp_workitem& item) {
        if (!item.client) return;
        if (item.client->on_message) item.client->on_message(item.smgtosp);
        item.client->record_delivered();
      }) {}
