// Shared test fixtures: a CCmpp with its protected members opened up, a log
// callback that records what it receives, socket pairs, and a packet
// builder that speaks raw bytes so tests see the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/cmpp.h"

namespace kt {

// The servers' event loops the suite runs with: KESTRIX_TEST_EVENT_LOOPS
// when set (0: a thread per link), else `fallback`. ctest runs the server
// and simulator suites once each way.
int test_event_loops(int fallback);

// CCmpp with every protected member reachable from tests.
class Probe : public CCmpp {
 public:
  using CCmpp::ComposeCmppPkg;
  using CCmpp::gateway_code;
  using CCmpp::IncreaseLinkSeqId;
  using CCmpp::IncreaseSeqId;
  using CCmpp::link_seq;
  using CCmpp::linkid_prefix;
  using CCmpp::LogHex;
  using CCmpp::m_SetConnPkg;
  using CCmpp::msgid_seq;
  using CCmpp::on_log;
  using CCmpp::ReadSmgMsg;
  using CCmpp::ReadSpMsg;
  using CCmpp::RecvSmgMsg;
  using CCmpp::RecvSpMsg;
  using CCmpp::SendActiveTest;
  using CCmpp::SendActiveTestResp;
  using CCmpp::SendCancel;
  using CCmpp::SendCancelResp;
  using CCmpp::SendConnect;
  using CCmpp::SendConnectResp;
  using CCmpp::SendDeliver;
  using CCmpp::SendDeliverResp;
  using CCmpp::SendQuery;
  using CCmpp::SendQueryResp;
  using CCmpp::SendSubmit;
  using CCmpp::SendSubmitResp;
  using CCmpp::SendTerminate;
  using CCmpp::SendTerminateResp;
  using CCmpp::seq_id;
  using CCmpp::smsc_seq;
  using CCmpp::timeout;
  using CCmpp::TracePkg;
  using CCmpp::wire_version;

  Probe() { timeout = 5; }
};

// A printf-style log callback that keeps every text it receives.
void capture_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> captured_log();
std::string captured_text();  // all texts joined
void clear_captured_log();

// The library's diagnostic lines, each with a newline: capture_lines sets
// a process-wide sink that keeps them, captured_lines restores the default
// sink and returns what was kept.
void capture_lines();
std::string captured_lines();

// A new folder /tmp/kestrix-NAME-XXXXXX holding `files` (name and
// content each); empty when it cannot be made. The caller removes it.
std::string make_temp_dir(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files = {});

// The LinkID the protocol tests use: "LK01", "091210130509", sequence
// 0x01020304.
cmpp_linkid sample_linkid();

// A fixed local time source: 10 December 2009, 13:05:09.
std::tm fixed_time();
struct FixedClock {
  FixedClock();
  ~FixedClock();
};

using Bytes = std::vector<unsigned char>;

// Builds a packet byte by byte; header() writes Total_Length last-known
// size on finish() unless a length was given.
class PacketBuilder {
 public:
  PacketBuilder(uint32_t command_id, uint32_t sequence);
  PacketBuilder& u8(uint8_t v);
  PacketBuilder& u32(uint32_t v);
  PacketBuilder& text(const std::string& s, size_t width);
  PacketBuilder& raw(const void* p, size_t n);
  PacketBuilder& zeros(size_t n);
  // The eight counters of the CMPP_QUERY_RESP the protocol tests use,
  // MT_TLMsg to MO_FL: 1, 2, 5, 4, 3, 9, 7, 8.
  PacketBuilder& query_counts();
  // The packet with Total_Length set to its size, or to `length` if given.
  Bytes finish(int64_t length = -1) const;

 private:
  Bytes m_bytes;
};

uint32_t be32(const unsigned char* p);

// The 16 bytes of MD5(`input`).
Bytes md5_of(const Bytes& input);
// AuthenticatorSource: MD5(Source_Addr + 9 zero bytes + secret + Timestamp
// as its 10 digits, MMDDHHMMSS).
Bytes authenticator_source(const std::string& sp_id, const std::string& secret,
                           const std::string& timestamp);
// AuthenticatorISMG: MD5(Status as 4 bytes big-endian + AuthenticatorSource
// (16 bytes) + secret).
Bytes authenticator_ismg(uint32_t status, const unsigned char* source, const std::string& secret);

// Two connected stream sockets (AF_UNIX). Both are closed on destruction.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  TCPSocket a;
  TCPSocket b;
  int fd_b() const { return static_cast<int>(static_cast<unsigned int>(b)); }
};

// A connected loopback TCP pair on 127.0.0.1 (ephemeral port).
struct LoopbackPair {
  LoopbackPair();
  ~LoopbackPair();
  TCPSocket client;
  TCPSocket server;
};

// A TCP connection to 127.0.0.1:`port`: its descriptor (close-on-exec), or
// -1 when refused.
int connect_to(int port);
// Connects `fd`, a TCP socket the caller made (and set up, a receive buffer
// say), to 127.0.0.1:`port`; false when refused.
bool connect_loopback(int fd, int port);

// A TCP listener on 127.0.0.1, a free port: its descriptor (close-on-exec)
// with `port` set, or -1.
int listen_loopback(int backlog, int& port);

// Raw I/O on a descriptor, bounded by `seconds`.
void write_all(int fd, const Bytes& bytes);
Bytes read_exact(int fd, size_t n, int seconds = 5);
// Reads exactly n bytes unless `stop` is set or the peer closes; polls so
// that a stop is seen within 50 ms.
bool read_n(int fd, unsigned char* out, size_t n, const std::atomic<bool>& stop);
// Everything available within `ms` milliseconds of quiet.
Bytes read_available(int fd, int ms = 100);

// Polls `condition` until it holds or `limit` passes. For states that change
// by themselves (a pool's manager, a peer's threads) with nothing to wait on.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace kt
