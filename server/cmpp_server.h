// CCmppServer: a CMPP 3.0 gateway (ISMG) simulator.
//
// Start listens on a port; an accept thread reads each connection's
// CMPP_CONNECT, lets the owner's login callback decide, answers with
// CMPP_CONNECT_RESP and hands every admitted connection to a detached thread
// of its own. That thread reads the SP's packets, answers submits, queries,
// cancels, active tests and terminates by itself, and hands every clean
// packet to on_message on the worker pool. Deliver sends a CMPP_DELIVER to
// the oldest receiving connection registered under a service code.
//
// Threads: Start, Release and Deliver from the owner's threads; the
// callbacks run on library threads, several at once. Writes to one
// connection (its automatic answers and every Deliver) are whole packets
// under that connection's write lock. The registry's operations exclude one
// another under one lock.
//
// Ownership: each admitted connection is shared by its thread and its
// registry entry; a Deliver that raced with the connection's end fails
// cleanly. Release before destroying; the destructor waits for the
// connection threads, which end within one time-out after Release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/cmpp.h"
#include "transport/worker_pool.h"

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
  static constexpr int kMaxEntries = 255;

  CCmppServer();
  CCmppServer(const CCmppServer&) = delete;
  CCmppServer& operator=(const CCmppServer&) = delete;
  ~CCmppServer() override;

  // 0 started; 1 already running; 10022 without a log or login callback;
  // else the socket error of creating, binding or listening. Port 0 binds
  // an ephemeral port (see bound_port).
  int Start(const char* ip, int port, CmppServerMessageFunc on_message, CmppLogFunc on_log,
            CmppLoginFunc on_login, const char* gateway_code, const char* linkid_prefix, int timeout);
  void Release();
  // 1 when no receiving connection has the service code `dest_id`; -1 for a
  // Msg_Length above 160; else the send's result.
  int Deliver(uint64_t msg_id, const char* dest_id, const char* service_id, unsigned char tp_pid,
              unsigned char tp_udhi, unsigned char msg_fmt, const char* src_terminal_id,
              unsigned char src_terminal_type, unsigned char registered_delivery,
              unsigned char msg_length, const char* msg_content, const cmpp_linkid* linkid);

  // The port the listener is bound to (after a successful Start).
  uint16_t bound_port() const { return m_bound_port; }
  // Connection threads still running.
  int connection_count() const;
  // Pool size; 0 takes 2N + 2 workers and a ceiling of 2N + 10.
  unsigned int pool_min_threads = 0;
  unsigned int pool_max_threads = 0;
  uint32_t accept_wait_ms = 3000;

 protected:
  int SendPacket(TCPSocket* socket, const void* data, int length) override;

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
  cmpp_spentry entries[kMaxEntries];
  int entry_count = 0;
  std::thread accept_thread;
  std::atomic<int> running{0};
  CmppServerMessageFunc on_message = nullptr;
  CmppLoginFunc on_login = nullptr;
  CWorkerPool pool;
  CJobHandler job_handler;

  friend class CJobHandler;

 private:
  // The server's messages, when a log callback is set.
  template <typename... Args>
  void log(const char* format, Args... args) {
    if (CmppLogFunc f = on_log) f(format, args...);
  }
  void login(const std::shared_ptr<kestrix::detail::ServerLink>& link);
  bool add_entry(const cmpp_spentry& entry);  // false when the registry is full
  void remove_link(const std::shared_ptr<kestrix::detail::ServerLink>& link);
  bool find_receiver(const std::string& service_code, cmpp_spentry& found);
  void end_connection_thread();

  mutable std::mutex registry_lock;
  std::atomic<uint16_t> m_bound_port{0};
  mutable std::mutex thread_lock;
  std::condition_variable thread_changed;
  int connection_threads = 0;  // under thread_lock
  bool accept_done = true;     // under thread_lock
  int connections_begun = 0;   // under thread_lock
};
