// CCmppClient: the SP side of CMPP 3.0 and 2.0.
//
// Start's `version` is the Version byte of the logins: 0x30 (CMPP 3.0),
// 0x20 or 0x21 (CMPP 2.0), or kVersionAuto: log in as 0x30 and, when the
// gateway refuses that with Status 4 or answers in 2.0's 30-byte
// CONNECT_RESP, log in again as 0x20 (said through the log sink and
// on_link_state; later logins of the session go straight to 0x20). Every
// packet of a link then takes the layout of the version it logged in with.
// The double-connection mode sends its links' marks (0 and 1) as Version,
// and its links take the layout the gateway's CONNECT_RESP comes in.
//
// Start logs in over one or two links (mode 0 single connection, 1 double
// connection, 2 double port), starts the worker pool that runs on_message
// and one receive thread per link. The receive threads read everything the
// gateway sends, answer what CMPP answers by itself, hand each clean packet
// to on_message on a pool worker, send an active test after each silent
// `timeout` and log a failed link in again (pausing `reconnect_pause` ms
// after each failed attempt). Requests (Submit, Query, Cancel) and
// ActiveTest go out on the request link and return once written; their
// answers arrive through on_message. A request finding its link logged out
// logs it in first, also after Release (nothing then reads the answer until
// the next Start). Release logs out and stops it all; the client may be
// started again.
//
// A login succeeds only when the CMPP_CONNECT_RESP answers the CONNECT's
// Sequence_Id and, with Status 0, carries AuthenticatorISMG = MD5(Status as
// 4 bytes big-endian + the AuthenticatorSource sent + the shared secret);
// `verify_gateway` false accepts gateways that do not send it. The whole
// reply must arrive within one `timeout`.
//
// Threads: the owner may call the requests and ActiveTest from any thread.
// Every packet on a link is written whole under that link's write lock, and
// nothing is written on a link while it logs in; the client lock orders
// logins and request sequence numbers. on_message and on_log are called from
// library threads, possibly several at once.
//
// Lock order (a lock may be held while taking one further down, never the
// reverse):
//   1. a link's login lock: the client lock `lock` (single and MT link) or
//      `mo_login` (MO link); the two are never held together;
//   2. socket_lock (replacing, shutting down, closing a socket);
//   3. a link's write lock (the write_lock of single_connection,
//      mt_connection, mo_connection);
//   4. that link's outbox lock (a writer drops it before taking 3, and
//      takes it again under 3).
// pause_lock may be taken under a login lock, with nothing of 2..4 held;
// thread_lock and waiting_lock are taken with no other lock of the client
// held. on_log and
// log_sink may be called under a login lock; on_link_state never is.
//
// Ownership and shutdown: the client owns its sockets, threads and pool;
// strings passed in are copied. Release ends and joins every receive thread
// the client started before it returns. The receive threads call virtual
// members, so a class derived from CCmppClient calls Release in its own
// destructor (while its members still exist); the base destructor releases
// a client still running, which is safe only for CCmppClient itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result_codes.h"
#include "protocol/cmpp.h"
#include "dispatch/worker_pool.h"

namespace kestrix::detail {
class Outbox;
}  // namespace kestrix::detail

// The owner's message callback: one record by value, on a pool worker.
typedef void (*CmppClientMessageFunc)(cmpp_smgtosp message);

// A layer built on top of a client (such as a sender that tracks its
// submits) sees the client's traffic through an observer. The client does
// not own it; set it before Start and keep it alive until Release returned.
class KESTRIX_API CCmppClientObserver {
 public:
  virtual ~CCmppClientObserver();
  // Every clean record from the gateway, on the receive thread that read
  // it, before on_message is handed it (on a pool worker). It runs while
  // that link reads nothing: take a lock briefly, queue and return; never
  // call the client from here.
  virtual void on_record(const cmpp_smgtosp& record) = 0;
  // The link the requests go out on failed (read error, closed by the
  // gateway, failed active test): requests written on it may never be
  // answered. Called once per loss on its receive thread, after the last
  // request written on the lost link and before that link is logged in
  // again (logins of other threads wait for it). Not called for Release.
  virtual void on_request_link_lost() = 0;
};

// Packets from the gateway that a client, or a sender on it, ignored,
// counted by reason: a short fixed phrase ("report of wrong length",
// "SUBMIT_RESP to no submit sent", ...), fit for a metric's label. Each is
// also said in words through the client's log sink. Any thread.
class KESTRIX_API CIgnoredPackets {
 public:
  void add(const std::string& reason);
  std::map<std::string, uint64_t> counts() const;
  // Called for each one as it is counted, possibly under a lock of the
  // client or sender: keep it brief and never call them from it. Set it
  // while the client is stopped.
  std::function<void(const std::string& reason)> on_ignored;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, uint64_t> m_counts;
};

// What happened to one of a client's links, as its owner learns it.
enum class LinkEvent { lost, logged_in, login_failed };
struct LinkState {
  int link = 0;  // 0 the request link (single, or MT), 1 the MO link
  LinkEvent event = LinkEvent::lost;
  int result = 0;  // login_failed: the login's result code
  // login_failed: cmpp_result_text(result); lost: why, when the client
  // closed the link itself ("lost: 3 active tests unanswered"), else empty.
  std::string meaning;
  // The Version byte of the login: the one refused (login_failed) or the
  // one the link logged in with (logged_in); 0 when not known.
  uint8_t version = 0;
};

class KESTRIX_API CCmppClient : public CCmpp {
 public:
  CCmppClient();
  CCmppClient(const CCmppClient&) = delete;
  CCmppClient& operator=(const CCmppClient&) = delete;
  ~CCmppClient() override;

  // 0 started; 2 bad mode; 3 already started; 4 the reply was no valid
  // CMPP_CONNECT_RESP; Status + 10 refused (Status 1 to kMaxLoginStatus);
  // kStatusOutOfRange refused with a larger Status; kGatewayUnverified the
  // reply answered another Sequence_Id or did not prove the secret (see
  // verify_gateway); 5 time-out (the whole reply within `timeout`); -1
  // closed by the gateway; kStartAborted cut short by AbortStart; 1 an
  // internal failure; else a socket error code.
  static constexpr int kGatewayUnverified = CMPP_RESULT_GATEWAY_UNVERIFIED;
  static constexpr int kStatusOutOfRange = CMPP_RESULT_STATUS_OUT_OF_RANGE;
  static constexpr int kStartAborted = CMPP_RESULT_START_ABORTED;
  static constexpr uint32_t kMaxLoginStatus = 9989;  // Status + 10 stays below the socket codes
  // `version` for a login that finds the gateway's version (see above).
  static constexpr unsigned char kVersionAuto = 0xFF;
  int Start(const char* gateway_ip, int gateway_port, const char* sp_id, const char* password,
            unsigned char version, int timeout, CmppClientMessageFunc on_message, int mode,
            CmppLogFunc on_log);
  // Cuts short a Start running on another thread: the sockets it is
  // connecting or logging in on are shut down, no further link is tried,
  // and Start returns kStartAborted promptly (a link it had logged in is
  // logged out again), the client stopped. 0 a Start was cut short; 1 no
  // Start was in progress (a running client is left alone, and a Start
  // begun after this call is not affected). Any thread may call it.
  int AbortStart();
  // Ports of the double-port mode (defaults 7890 and 7910).
  void SetDoublePort(uint16_t mo_port, uint16_t mt_port);
  // 0 stopped; 1 was not running.
  int Release();

  // Requests: 0 written; 1 the request link could not be logged in; else
  // the write's result.
  int Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number, uint8_t registered_delivery,
             uint8_t msg_level, const char* service_id, uint8_t fee_usertype,
             const char* fee_terminal_id, uint8_t fee_terminal_type, uint8_t tp_pid,
             uint8_t tp_udhi, uint8_t msg_fmt, const char* msg_src, const char* fee_type,
             const char* fee_code, const char* valid_time, const char* at_time, const char* src_id,
             uint8_t dest_usr_tl, const char* dest_terminal_id, uint8_t dest_terminal_type,
             uint8_t msg_length, const char* msg_content, const cmpp_linkid* linkid);
  // The same, and on success the Sequence_Id the CMPP_SUBMIT carried, which
  // its CMPP_SUBMIT_RESP will answer.
  int Submit(uint64_t msg_id, uint8_t pk_total, uint8_t pk_number, uint8_t registered_delivery,
             uint8_t msg_level, const char* service_id, uint8_t fee_usertype,
             const char* fee_terminal_id, uint8_t fee_terminal_type, uint8_t tp_pid,
             uint8_t tp_udhi, uint8_t msg_fmt, const char* msg_src, const char* fee_type,
             const char* fee_code, const char* valid_time, const char* at_time, const char* src_id,
             uint8_t dest_usr_tl, const char* dest_terminal_id, uint8_t dest_terminal_type,
             uint8_t msg_length, const char* msg_content, const cmpp_linkid* linkid,
             uint32_t* sequence_id);
  // The arguments of one Submit, for SubmitBatch.
  struct SubmitArgs {
    uint64_t msg_id = 0;
    uint8_t pk_total = 1, pk_number = 1, registered_delivery = 0, msg_level = 0;
    const char* service_id = "";
    uint8_t fee_usertype = 0;
    const char* fee_terminal_id = "";
    uint8_t fee_terminal_type = 0, tp_pid = 0, tp_udhi = 0, msg_fmt = 0;
    const char* msg_src = "";
    const char* fee_type = "";
    const char* fee_code = "";
    const char* valid_time = "";
    const char* at_time = "";
    const char* src_id = "";
    uint8_t dest_usr_tl = 1;
    const char* dest_terminal_id = "";
    uint8_t dest_terminal_type = 0, msg_length = 0;
    const char* msg_content = "";
    const cmpp_linkid* linkid = nullptr;
  };
  // Called for each submit of a batch with its place and Sequence_Id, under
  // the client lock and before any byte of it can be written (its answer
  // may arrive as soon as it is). It must not call the client.
  using NumberedFunc = std::function<void(size_t index, uint32_t sequence_id)>;
  // Writes `count` CMPP_SUBMITs like as many Submits, numbered, traced and
  // appended in order under one hold of the client lock and written
  // together (one gathered write unless other requests join it).
  // `results[i]` is what Submit would have returned for part i: a write
  // that fails midway fails the parts not written whole, those before
  // stay written. Returns the first nonzero part result, or 0.
  int SubmitBatch(const SubmitArgs* parts, size_t count, const NumberedFunc& numbered,
                  int* results);
  int Query(const char* time, uint8_t query_type, const char* query_code);
  int Cancel(uint64_t msg_id);
  // Cancel, `writing` told the request's Sequence_Id before it is written
  // (under the client's lock: it must not call the client), so that the
  // CMPP_CANCEL_RESP, which carries no Msg_Id, can be told apart.
  int Cancel(uint64_t msg_id, const std::function<void(uint32_t sequence_id)>& writing);
  // Active test of every link of the mode (MT first): 0 written, 1 a link
  // is not up, else the write's result.
  int ActiveTest();

  // In double-port mode the MO link sends no CMPP_CONNECT by default (the
  // connection alone is the link). Set, it logs in with `version` like the
  // MT link, for gateways that admit nobody unchecked on their MO port
  // (kestrix gateway among them). Read at each login of the MO link.
  std::atomic<bool> double_port_mo_login{false};

  // Link state for the owner, on that link's receive thread with no lock
  // of the client held: `lost` once per loss of a link that was up (a read
  // failed, the gateway closed it, an active test could not be written;
  // never for Release), then `login_failed` for each failed new login
  // (with its result) until `logged_in`, once the link is up again (by
  // its receive thread or by a request's login). Start's own login is
  // Start's result and is not reported, except a kVersionAuto login that
  // went on as 0x20: that one is told (login_failed with the 0x30 refusal,
  // then logged_in with version 0x20) by whichever thread logged in,
  // Start's too, with no lock of the client held. Set it while the client
  // is stopped.
  std::function<void(const LinkState&)> on_link_state;

  // Who answers a clean CMPP_DELIVER (report or MO). Off (the default):
  // the receive thread answers it with Result 0 as soon as it is read,
  // before the observer and on_message see it. On: the receive thread
  // writes no answer; it remembers the link the DELIVER came on and hands
  // the record on, and the owner calls AnswerDeliver once it has kept
  // the record (stored it, say). A DELIVER left unanswered is the
  // gateway's to send again, so an owner that dies between reading and
  // keeping loses nothing. A DELIVER that failed its check is answered by
  // the receive thread either way (with the check's Result). Set it while
  // the client is stopped.
  std::atomic<bool> answer_deliver_by_owner{false};
  // DELIVERs remembered for AnswerDeliver at a time; past it the oldest is
  // forgotten (the gateway sends it again).
  size_t max_unanswered_delivers = 65536;
  // Writes the CMPP_DELIVER_RESP (the DELIVER's Sequence_Id and Msg_Id,
  // `result`) for `record`, a CMPP_DELIVER this client handed on with
  // answer_deliver_by_owner set, on the link it came on. Any thread, any
  // number at once; not from on_record (it may wait for a login). 0
  // written; kDeliverUnknown not a DELIVER waiting for its answer
  // (answered already, forgotten, or never read with the setting on);
  // kDeliverLinkGone its link was lost or logged in again since (the
  // gateway sends it again on the new link); else the write's result.
  static constexpr int kDeliverUnknown = 20;
  static constexpr int kDeliverLinkGone = 21;
  int AnswerDeliver(const cmpp_smgtosp& record, uint32_t result = 0);

  // The version the request link last logged in with (0x30, or 0x20 or
  // 0x21 for CMPP 2.0); any thread.
  uint8_t logged_in_version() const { return request_version.load(); }

  // What the client and the sender on it ignored of the gateway's packets.
  CIgnoredPackets ignored;

  // Not owned; null for none. Set while the client is stopped.
  void set_observer(CCmppClientObserver* observer) { this->observer = observer; }

  // Check the gateway's CMPP_CONNECT_RESP (Sequence_Id and AuthenticatorISMG)
  // at every login. Off only for gateways that do not send AuthenticatorISMG.
  std::atomic<bool> verify_gateway{true};

  // Let the request link gather small packets in the kernel (Nagle's
  // algorithm): while a packet written earlier is unacknowledged, the next
  // ones wait and leave together. One thread submitting with a window
  // then pays far fewer transmissions. The price: a request written right
  // after a packet the gateway does not answer (a DELIVER_RESP on a single
  // link, say) waits for the gateway's delayed acknowledgement, so it pays
  // best where reports come over a separate MO link (modes 1 and 2). Off
  // by default (every packet leaves at once). Read at each login of the
  // request link.
  std::atomic<bool> coalesce_writes{false};

  // A link whose gateway stays silent through this many consecutive active
  // tests (each sent after a silent `timeout`) is closed at the next silent
  // `timeout`, reported `lost` ("lost: N active tests unanswered") and
  // logged in again like a link whose read failed: a frozen gateway is
  // noticed within timeout x (N + 1) seconds. Any packet read on the link
  // counts as its answer. 0 (the default): a link is kept as long as its
  // active tests can be written. Read by the receive threads at each test.
  std::atomic<int> dead_after_unanswered_tests{0};

  // Pause after a failed new login. Release waits up to release_pause_ms
  // after its log-out for the receive threads to read the gateway's answer
  // and end by themselves, then wakes and joins them (with no time limit).
  std::atomic<uint32_t> reconnect_pause{5000};
  uint32_t release_pause_ms = 500;
  // Pool size; 0 takes 2N + 2 workers and a ceiling of 2N + 10 (N processors).
  unsigned int pool_min_threads = 0;
  unsigned int pool_max_threads = 0;

 protected:
  int SendPacket(TCPSocket* socket, const void* data, int length) override;
  // The version the link of `socket` logged in with (its layout).
  uint8_t link_version(const TCPSocket* socket) override;

  // What the last CMPP_CONNECT on a link carried, for checking its reply.
  struct ConnectSent {
    uint32_t sequence = 0;
    unsigned char authenticator[16] = {};
  };
  // One link's connection, as one value: its socket, the lock every write
  // on it holds, the outbox its writers gather their packets in
  // (client/internal/outbox.h) and what its last CONNECT carried. The
  // single link's, the MT link's and the MO link's.
  struct Connection {
    Connection();
    ~Connection();
    TCPSocket socket;
    std::mutex write_lock;
    std::unique_ptr<kestrix::detail::Outbox> outbox;
    ConnectSent connect;  // under write_lock
  };
  Connection single_connection;
  Connection mo_connection;
  Connection mt_connection;
  std::atomic<bool> stopped{true};
  std::atomic<bool> logined{false};
  std::atomic<bool> mt_logined{false};
  std::atomic<bool> mo_linked{false};
  char gateway_ip[16] = {};
  uint16_t gateway_port = 0;
  char sp_id[7] = {};
  char password[21] = {};
  uint8_t version = 0;
  std::thread mt_thread;
  std::thread mo_thread;
  std::atomic<bool> running{false};
  CWorkerPool pool;
  CJobHandler job_handler;
  std::mutex lock;  // the client lock
  int mode = 0;
  uint16_t mo_port = 7890;
  uint16_t mt_port = 7910;
  CmppClientMessageFunc on_message = nullptr;
  std::atomic<CCmppClientObserver*> observer{nullptr};

  friend struct cmpp_workitem;

 private:
  // The three ways of connecting; `mode` holds one, as Start received it.
  enum class Mode { single = 0, double_connection = 1, double_port = 2 };
  Mode link_mode() const { return static_cast<Mode>(mode); }

  int Connect();
  int Connect_Single();
  int Connect_MT();
  int Connect_MO();
  int Connect_Double();
  int Terminate();
  int ActiveTestMT();
  int ActiveTestMO();
  virtual unsigned long RecvMoProc();
  virtual unsigned long RecvMtProc();
  static unsigned long RecvMtFunc(void* client);
  static unsigned long RecvMoFunc(void* client);
  // A receive thread's body: runs `proc` (virtual), then sets `done` under
  // thread_lock and wakes Release.
  static unsigned long run_receive_thread(void* client, unsigned long (CCmppClient::*proc)(),
                                          std::atomic<bool> CCmppClient::*done);

  struct Link;  // one link's socket, locks, login flag, CONNECT and texts
  Link link_mt();
  Link link_mo();
  // Logs in a single or MT link (under the client lock), `link_version`
  // the Version the mode sends (kVersionAuto: found at the login).
  int login_link(const Link& link, uint16_t port, uint8_t link_version);
  int login_link_locked(const Link& link, uint16_t port, uint8_t link_version, bool& fell_back,
                        int& first);
  // Reads the login reply to a CONNECT with `asked` as Version; 0 or the
  // login's result code; `reply20` whether it came in 2.0's layout.
  int read_login_reply(const Link& link, uint8_t asked, bool& reply20);
  // The Version a login sends for the mode's `link_version`.
  uint8_t connect_version(uint8_t link_version) const;
  // Whether an auto login that got `result` (reply in 2.0's layout or not)
  // is to be made again as 0x20.
  bool falls_back(uint8_t link_version, int result, bool reply20) const;
  // The layout after a reply to `asked` (reply20 whether in 2.0's): 0 to
  // take it, else the login's result code.
  int take_layout(const Link& link, uint8_t asked, bool reply20);
  // Tells the owner about an auto login that went on as 0x20.
  void tell_fallback(const Link& link, int result);
  int active_test(const Link& link);
  // Calls `append` with the request link's socket under the client lock,
  // logging the link in first if needed (once more when it is lost between
  // the login and the lock); false, without calling it, when that failed.
  template <typename Append>
  bool with_request_link(Append append);
  // Writes one request on the request link, logging it in first if needed;
  // 1 when that login failed.
  template <typename Write>
  int request(Write write);
  unsigned long receive_loop(const Link& link);
  // Hands a record read whole to the observer, and to the pool for
  // on_message (counted until it is delivered).
  void hand_on(const cmpp_smgtosp& record);
  void record_delivered();
  // Until every record handed on so far has reached the owner (bounded),
  // so that a loss reported next comes after the answers read before it.
  void wait_delivered();
  // A read or write on the link failed: clears its flag (once per loss),
  // tells the observer about a lost request link and the owner about the
  // loss; true when this call reported one (not during Release).
  // `why`, when given, is the loss's meaning for on_link_state.
  bool link_lost(const Link& link, const std::string& why = {});
  // Lets the logins that wait for a loss report go on.
  void end_loss_report();
  // Replaces a link's socket by a new one; a receive thread's is refused
  // once Release has begun, any once AbortStart has cut Start short.
  int renew_socket(Connection& connection);
  // After a login: sets the link's flag and returns true, or (a receive
  // thread's login once Release has begun) shuts the link down and returns
  // false.
  bool keep_link(const Link& link);
  void close_link(Connection& connection);
  void shutdown_link(TCPSocket& socket);
  void logout(const Link& link, bool close_now, int& result);
  int terminate_links(bool close_now);
  // Sleeps `ms` unless Release cuts it short or `flag` becomes set.
  void pause(uint32_t ms, const std::atomic<bool>& flag);
  bool threads_done();
  void join_threads();
  // Start waits until its receive threads have entered their loops, so
  // that their virtual dispatch is ordered before anything the owner does
  // next, destruction included.
  void thread_begun();
  void wait_threads_begun(int count);

  // A packet appended by a request under the client lock, written after
  // the lock is released (so that concurrent requests gather).
  struct Ticket {
    Connection* connection = nullptr;
    uint64_t end = 0;
  };
  int complete(const Ticket& ticket);
  // The connection whose socket `socket` is; null for another socket.
  Connection* connection_of(const TCPSocket* socket);

  std::mutex mo_login;  // held while the MO link logs in, and by its active tests
  // The version each link logged in with (its packets' layout), and whether
  // an auto login found the gateway at 2.0 (set by a login, read by every
  // writer and reader).
  std::atomic<uint8_t> request_version{CMPP_VERSION_30};
  std::atomic<uint8_t> mo_version{CMPP_VERSION_30};
  std::atomic<bool> auto_found_20{false};
  std::atomic<bool> mo_follows_request{false};  // an MO link without a login
  // A lost request link is reported before it is logged in again: logins
  // wait (under the client lock) while another thread reports a loss.
  std::condition_variable loss_reported;
  std::thread::id loss_reporter;  // under the client lock
  std::mutex socket_lock;         // replacing, shutting down and closing sockets
  bool releasing = false;         // under socket_lock
  bool starting = false;          // under socket_lock: Start is logging in
  bool start_aborted = false;     // under socket_lock: ... and AbortStart cut it short
  std::mutex pause_lock;
  std::condition_variable pause_wake;
  std::mutex thread_lock;
  std::condition_variable thread_ended;
  std::atomic<bool> mt_done{true};
  std::atomic<bool> mo_done{true};
  int threads_begun = 0;  // under thread_lock
  std::mutex delivery_lock;
  std::condition_variable delivery_done;
  uint64_t records_handed_on = 0;  // under delivery_lock
  uint64_t records_delivered = 0;  // under delivery_lock

  // Logins of each link so far (bumped by keep_link): a DELIVER read on a
  // link is answered only while the login it was read under lasts.
  std::atomic<uint64_t> request_logins{0};
  std::atomic<uint64_t> mo_logins{0};
  // DELIVERs waiting for AnswerDeliver, by Sequence_Id and Msg_Id.
  struct WaitingDeliver {
    bool request_link = true;
    uint64_t login = 0;
    uint64_t serial = 0;  // which remembering of the key this is
  };
  void remember_deliver(const Link& link, const cmpp_smgtosp& record);
  std::mutex waiting_lock;
  std::unordered_map<std::string, WaitingDeliver> waiting_delivers;  // under waiting_lock
  // Under waiting_lock, oldest first: each key with the serial it was
  // remembered under, so that an entry answered and remembered again is
  // not dropped for its earlier turn.
  std::deque<std::pair<std::string, uint64_t>> waiting_order;
  uint64_t waiting_serial = 0;  // under waiting_lock
};
