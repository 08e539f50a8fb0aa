// CCmppServer: a CMPP 3.0 and 2.0 gateway (ISMG) simulator.
//
// Versions: a CONNECT is answered in the layout of the version it asks for
// (0x20 and 0x21 in CMPP 2.0's, 0x30 in 3.0's) when that is not above
// `max_version`, and every packet sent on that link afterwards takes the
// same layout; a higher version is refused with Status 4 in the layout of
// max_version. The double-connection marks 0 and 1 are answered in
// max_version's layout.
//
// Start listens on a port; an accept thread hands every connection to a
// thread of its own at once. That thread reads the CMPP_CONNECT under one
// deadline for the whole packet (a silent or dripping peer holds up only
// itself), lets the owner's login callback decide and answers with
// CMPP_CONNECT_RESP; nothing but a CONNECT is answered before that. An
// admitted connection's thread then reads the SP's packets, answers submits,
// queries, cancels, active tests and terminates by itself (a TERMINATE ends
// the connection after its answer; a derived class decides the answers to
// submits, queries and cancels and may drop a link through the hooks below), tests an idle link
// with ACTIVE_TEST and hands every clean packet to on_message on the worker pool. Deliver sends a
// CMPP_DELIVER to the oldest receiving connection registered under a
// service code.
//
// Writes: every packet for a connection goes into that connection's bounded
// queue, which a writer thread of the connection empties. A connection that
// stops reading holds up only itself: a send that does not complete, or a
// queue that stays full for one time-out, closes that connection, and the
// CMPP_DELIVERs still queued for it go to another receiving connection of
// the same SP.
//
// With `event_loops` set, an admitted link has no thread of its own: one of
// that many event loops reads it once whole packets have arrived, answers
// them and writes what is queued for it without waiting; a link whose peer
// takes nothing more is read no further until it does, and is closed as
// above after one time-out. A packet left partial for one time-out, idle
// tests and unanswered tests are timed by the loop.
//
// Threads: Start, Release and Deliver from the owner's threads; the
// callbacks run on library threads, several at once. The registry's
// operations exclude one another under one lock.
//
// Lifetime: Release ends and joins every thread the server started (accept
// thread, connection and writer threads, event loops, the pool) before it returns, so no
// callback or virtual call runs after it. A derived class that overrides
// on_packet (or any other virtual) must call Release in its own destructor;
// doing so is safe. The destructor calls Release too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmpp.h"
#include "dispatch/worker_pool.h"

namespace kestrix::detail {
struct ServerLink;
}

// The owner's message callback: one record by value, on a pool worker.
typedef void (*CmppServerMessageFunc)(cmpp_sptosmg message);
// The login callback: SP code, AuthenticatorSource (16 bytes and a zero),
// Timestamp, the SP's address, out: AuthenticatorISMG (16 bytes), out: the
// service code (260 characters with the terminator). True admits the SP.
typedef bool (*CmppLoginFunc)(char* sp_id, char* authenticator_source, unsigned int timestamp,
                              char* peer_address, char* authenticator_ismg, char* service_code);

// One admitted connection in the registry.
struct KESTRIX_API cmpp_spentry {
  unsigned int sock = 0;
  std::string sp_id;
  std::string service_code;
  int version = 0;
  std::shared_ptr<kestrix::detail::ServerLink> link;  // the connection it names, if any
};

class KESTRIX_API CCmppServer : public CCmpp {
 public:
  // The links admitted at a time unless `max_links` says otherwise: as many
  // as event loops serve well. What keeps one SP from taking them all is
  // max_links_per_sp. The registry holds only the links admitted.
  static constexpr int kMaxEntries = 10000;

  CCmppServer();
  CCmppServer(const CCmppServer&) = delete;
  CCmppServer& operator=(const CCmppServer&) = delete;
  ~CCmppServer() override;

  // 0 started; 1 already running; 10022 without a log or login callback;
  // 10055 when the pool or the accept thread could not be started (what
  // was opened is closed again); else the socket error of creating, binding
  // or listening. Port 0 binds an ephemeral port (see bound_port).
  int Start(const char* ip, int port, CmppServerMessageFunc on_message, CmppLogFunc on_log,
            CmppLoginFunc on_login, const char* gateway_code, const char* linkid_prefix,
            int timeout);
  // Stops accepting, shuts every connection down and joins every thread of
  // this server before it returns.
  void Release();
  // 1 when no receiving connection has the service code `dest_id`; -1 for a
  // Msg_Length above 160; 0 when the packet was queued on the connection
  // (a connection whose send then fails is closed); 5 when its queue stayed
  // full for one time-out (the connection is then closed); 10057 when the
  // connection has just closed.
  int Deliver(uint64_t msg_id, const char* dest_id, const char* service_id, unsigned char tp_pid,
              unsigned char tp_udhi, unsigned char msg_fmt, const char* src_terminal_id,
              unsigned char src_terminal_type, unsigned char registered_delivery,
              unsigned char msg_length, const char* msg_content, const cmpp_linkid* linkid);

  // The port the listener is bound to (after a successful Start).
  uint16_t bound_port() const { return m_bound_port; }
  // Connection threads still running (logging in or admitted).
  int connection_count() const;

  // One admitted connection as it stands: the SP, its CONNECT Version, the
  // peer's address, when it logged in, and the packets read from it
  // (its CONNECT included) and written or queued for it so far.
  struct LinkView {
    std::string sp_id;
    std::string service_code;
    std::string peer_address;
    int version = 0;
    std::chrono::system_clock::time_point since;
    uint64_t packets_in = 0;
    uint64_t packets_out = 0;
  };
  // Every registered link, oldest first; any thread.
  std::vector<LinkView> links() const;

  // Tuning, set before Start. Pool size; 0 takes 2N + 2 workers and a
  // ceiling of 2N + 10.
  unsigned int pool_min_threads = 0;
  unsigned int pool_max_threads = 0;
  // Seconds a connection has for its whole CMPP_CONNECT; 0: the time-out.
  int login_timeout = 0;
  // Pause after a failed accept before the next one.
  uint32_t accept_pause_ms = 100;
  // Connections one SP code may hold at once; a login beyond is refused
  // with Status 5.
  int max_links_per_sp = 16;
  // Links admitted at a time in all (at least 1); a login beyond is refused
  // with Status 5.
  int max_links = kMaxEntries;
  // Connections waiting for their CONNECT at a time, each on a thread of
  // its own, in all and from one client address. A connection accepted
  // beyond either cap makes room: the oldest one still waiting (of that
  // address, for the cap per address) is closed, so idle sockets held open
  // cannot keep an SP that logs in at once from being answered. Each one
  // closed so is counted in logins_shed.
  int max_pending_logins = 256;
  int max_pending_logins_per_address = 16;
  // Connections closed before their CONNECT to make room under the caps
  // above.
  uint64_t logins_shed() const { return m_logins_shed.load(); }
  // A SUBMIT to n numbers answered with the first of n Msg_Ids drawn at
  // once (GetWireMsgidRange), one per destination; false: one Msg_Id.
  bool msgid_per_destination = false;
  // SUBMITs answered with Result 8 (flow control, Msg_Id 0) because the
  // 65 536 Msg_Ids of their second were spent. The answer does not wait for
  // the next second: that would hold up every other link the same thread
  // serves, and an SP sends again after flow control anyway.
  uint64_t msgids_exhausted() const { return m_msgids_exhausted.load(); }
  // Quiet time after which an admitted link gets a CMPP_ACTIVE_TEST; 0:
  // the time-out. The link is closed when this many tests in a row get no
  // answer.
  uint32_t idle_ms = 0;
  int max_unanswered_tests = 3;
  // Packets that may wait in one connection's outgoing queue.
  size_t queue_limit = 256;
  // Admitted links served by this many event loops (threads that each watch
  // many sockets with epoll, read whatever whole packets have arrived and
  // write the answers and deliveries queued), links spread over them in
  // turn; 0: a reader and a writer thread per link. A login runs on a thread
  // of its own either way. The hooks and on_link_closed then run on the
  // loop's thread, one link at a time per loop.
  unsigned int event_loops = 0;
  // The highest Version admitted (0x30 or 0x20; see above).
  uint8_t max_version = CMPP_VERSION_30;
  // Inside CheckConnect and the login callback (on the login's thread): the
  // version the CONNECT being judged is answered in, so that the callback
  // proves the secret in that version's AuthenticatorISMG.
  static uint8_t answering_version();

 protected:
  int SendPacket(TCPSocket* socket, const void* data, int length) override;
  // The version of the link whose thread (or loop turn) runs the writer or
  // reader; wire_version for any other socket.
  uint8_t link_version(const TCPSocket* socket) override;
  // The layout a CONNECT asking for `asked` is answered in; 0 when it asks
  // for more than max_version.
  uint8_t answer_version(uint8_t asked) const;

  int LocalListen();
  virtual unsigned long CmppServProc();
  static unsigned long CmppServFunc(void* server);
  virtual unsigned long CmppClientProc(TCPSocket* socket);
  static unsigned long CmppClientFunc(void* start_pair);

  // Called on a connection thread for every packet that read cleanly, after
  // its automatic answer and before it goes to on_message, with the entry of
  // the connection it came on. Does nothing here; a derived simulator uses
  // it to act as the SP's own gateway would (status reports, echoes).
  virtual void on_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record);
  // Called on an admitted link's connection thread for every packet that
  // read cleanly, before anything else is done with it: false drops the
  // link there, unanswered and without CMPP_TERMINATE (what is queued for
  // it still goes out first). True here.
  virtual bool accept_packet(const cmpp_spentry& sender, const cmpp_sptosmg& record);
  // Called on the connection thread when an admitted link has ended, however
  // it ended, with its entry. Does nothing here.
  virtual void on_link_closed(const cmpp_spentry& sender);
  // The answers to clean requests, decided on the connection thread before
  // they are sent (and before on_packet). A SUBMIT: `submit.Msg_Id` holds the
  // Msg_Id the answer will carry; `result` comes in as 0 (as 8, with
  // `submit.Msg_Id` 0, when this second's Msg_Ids are spent: see
  // msgids_exhausted; the answer then carries 8 whatever the hook sets);
  // false sends no answer at all. True here. A QUERY: `answer` comes in with the query's
  // Query_Type and Query_Code, an empty Time and all counts 0, as sent
  // here. A CANCEL: the Success_Id to answer with; 0 here.
  virtual bool answer_submit(const cmpp_spentry& sender, const cmpp_submit& submit,
                             uint32_t& result);
  virtual void answer_query(const cmpp_spentry& sender, const cmpp_query& query,
                            cmpp_query_resp& answer);
  virtual uint32_t answer_cancel(const cmpp_spentry& sender, const cmpp_cancel& cancel);
  // Called on a connection thread when the server itself refuses a login
  // that the login callback did not see or approved (the SP's link limit,
  // a full registry), with the Status sent. Does nothing here.
  virtual void on_login_refused(const std::string& sp_id, const std::string& address,
                                uint32_t status);

  // CMPP_DELIVER on the connection that `to` names (an entry this server
  // handed out). Results as Deliver's; 1 when that connection has ended.
  int DeliverOn(const cmpp_spentry& to, uint64_t msg_id, const char* dest_id,
                const char* service_id, unsigned char tp_pid, unsigned char tp_udhi,
                unsigned char msg_fmt, const char* src_terminal_id, unsigned char src_terminal_type,
                unsigned char registered_delivery, unsigned char msg_length,
                const char* msg_content, const cmpp_linkid* linkid);
  // A registered receiving connection (CONNECT Version not 0) of the SP
  // code `sp_id` other than `except` (may be null): the one `except` was
  // paired with at its login when `except` only submits (Version 0) and that
  // one is still there, else the newest; false if none.
  bool FindSpReceiver(const std::string& sp_id, const cmpp_spentry* except, cmpp_spentry& found);
  // Whether the connection `entry` names is still registered and open.
  bool IsOpen(const cmpp_spentry& entry);
  // Whether the connection `entry` names was closed because its SP stopped
  // reading (a write or a full queue outlasted the time-out), with the
  // packets then still queued for it in `unsent`.
  bool StoppedReading(const cmpp_spentry& entry, size_t& unsent) const;

  // Called on the login's thread for every well-formed CONNECT before the
  // login callback: a Status other than 0 refuses the login with that
  // Status (the callback is then not asked). 0 here.
  virtual uint32_t CheckConnect(const cmpp_connect& connect, const char* peer_address);

  void AddToList(unsigned int sock, std::string sp_id, std::string service_code, int version);
  void RemoveFromList(unsigned int sock);
  unsigned int GetFromList(std::string sp_id);
  bool IsLogined(std::string service_code, unsigned int& sock);

  TCPSocket listener;
  int port = 7890;
  char bind_ip[16] = {};
  std::atomic<bool> stopped{true};
  std::vector<cmpp_spentry> entries;  // the admitted links, oldest first (up to max_links)
  int entry_count = 0;                // entries.size()
  std::thread accept_thread;
  std::atomic<int> running{0};
  CmppServerMessageFunc on_message = nullptr;
  CmppLoginFunc on_login = nullptr;
  CWorkerPool pool;
  CJobHandler job_handler;

  friend struct cmpp_workitem;

 private:
  struct Connection;
  struct PendingLogins;
  struct Loop;
  struct LoopLink;
  // The server's messages, when a log callback is set.
  template <typename... Args>
  void log(const char* format, Args... args) {
    if (CmppLogFunc f = on_log) f(format, args...);
  }
  bool login(const std::shared_ptr<kestrix::detail::ServerLink>& link, cmpp_spentry& admitted);
  void refuse(const std::shared_ptr<kestrix::detail::ServerLink>& link, uint32_t sequence,
              uint32_t status, const unsigned char* ismg);
  void finish_link(const std::shared_ptr<kestrix::detail::ServerLink>& link, bool drain);
  // The answer to a packet an admitted link sent, through the hooks above.
  int answer(TCPSocket* socket, const cmpp_spentry& sender, cmpp_sptosmg& record, uint32_t check);
  uint32_t add_entry(const cmpp_spentry& entry);              // 0, or the Status of the refusal
  uint32_t admission_status(const std::string& sp_id) const;  // under registry_lock
  uint32_t check_admission(const std::string& sp_id, int handle);
  void remove_link(const std::shared_ptr<kestrix::detail::ServerLink>& link);
  void erase_entry(int i);
  bool find_receiver(const std::string& service_code, cmpp_spentry& found);
  void start_connection(TCPSocket socket);
  // Closes the oldest connection waiting for its CONNECT (from `address`
  // when not null) to make room; under thread_lock.
  void shed_oldest_login(const std::string* address);
  // The link has its CONNECT (or has ended): it no longer counts as waiting.
  void end_login_wait(kestrix::detail::ServerLink* link);
  void reap_connections(bool all);
  void pause_accepting();
  // Reads, checks, answers and hands on the next packet of an admitted link
  // (whole in the socket's buffer, or waited for); false when the link ends.
  bool serve_next(TCPSocket* socket, const cmpp_spentry& sender, cmpp_sptosmg& record, bool& clean,
                  int& r, uint32_t& check);
  bool start_loops();
  void stop_loops();
  void adopt(const std::shared_ptr<kestrix::detail::ServerLink>& link,
             const cmpp_spentry& admitted);
  void run_loop(Loop& loop);
  void serve_ready(Loop& loop, LoopLink& l);
  void close_loop_link(Loop& loop, LoopLink& l);
  void check_loop_links(Loop& loop);
  void set_blocked(Loop& loop, LoopLink& l, bool blocked);

  mutable std::mutex registry_lock;
  std::atomic<uint16_t> m_bound_port{0};
  mutable std::mutex thread_lock;
  std::condition_variable thread_changed;
  std::vector<std::shared_ptr<Connection>> connections;  // under thread_lock
  std::unique_ptr<PendingLogins> pending;                // under thread_lock
  std::atomic<int> m_pending_logins{0};
  std::atomic<uint64_t> m_logins_shed{0};
  std::atomic<uint64_t> m_msgids_exhausted{0};
  std::vector<std::unique_ptr<Loop>> loops;  // written by Start and Release only
  std::atomic<unsigned> m_next_loop{0};
};
