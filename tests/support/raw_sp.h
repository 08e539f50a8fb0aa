// Raw SP connections for gateway tests: a client socket that speaks bytes,
// and the hostile peers of a gateway (silent, dripping, not reading).
// Each object belongs to the test thread that made it; a Dripper runs one
// thread of its own until it is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateway.h"

namespace kt {

// Where fields of a CMPP_DELIVER packet start (the header included).
constexpr size_t kDeliverUdhi = 52;        // TP_udhi
constexpr size_t kDeliverFmt = 53;         // Msg_Fmt
constexpr size_t kDeliverSrc = 54;         // Src_terminal_Id, 32 bytes
constexpr size_t kDeliverRegistered = 87;  // Registered_Delivery
constexpr size_t kDeliverLength = 88;      // Msg_Length
constexpr size_t kDeliverContent = 89;     // Msg_Content

// Total_Length of the 3.0 answers of a fixed size.
constexpr size_t kConnectRespSize = 33;  // CMPP_CONNECT_RESP
constexpr size_t kMsgRespSize = 24;      // CMPP_SUBMIT_RESP, CMPP_DELIVER_RESP

class RawSp {
 public:
  // Connects to 127.0.0.1:`port`; a `receive_buffer` above 0 shrinks the
  // socket's receive buffer first (a peer that stops reading fills sooner).
  explicit RawSp(uint16_t port, int receive_buffer = 0);
  // Only the socket: connect() later, when taking a descriptor would no
  // longer be possible.
  struct Later {};
  explicit RawSp(Later);
  void connect(uint16_t port);
  ~RawSp();
  RawSp(const RawSp&) = delete;
  RawSp& operator=(const RawSp&) = delete;

  void send(const Bytes& b) { write_all(fd, b); }
  // One whole packet, or empty when none came within `seconds`.
  Bytes packet(int seconds = 5);
  // The next packet with `command`, skipping others; empty after `seconds`.
  Bytes packet_of(uint32_t command, int seconds = 5);
  // True when the peer closed the connection within `seconds`.
  bool closed_by_peer(int seconds = 5);
  // CONNECT with a fixed authenticator and timestamp; the answer.
  Bytes login(const std::string& sp_id, uint8_t version = 0x30, uint32_t sequence = 1);
  // CONNECT with the CMPP 3.0 authenticator of `secret` at the current time.
  Bytes login_with(const std::string& sp_id, const std::string& secret, uint8_t version = 0x30);
  static Bytes connect_packet(const std::string& sp_id, uint8_t version, uint32_t sequence,
                              const Bytes& auth = Bytes(16, 0x11));
  // A well-formed SUBMIT to `count` numbers; `report` asks for a status report.
  static Bytes submit_packet(uint8_t count, uint32_t sequence, bool report = false);
  // A well-formed SUBMIT to the one number `to`.
  static Bytes submit_to(const std::string& to, uint32_t sequence, bool report);
  // A SUBMIT with the fields a test chooses; the rest as in submit_to.
  struct Submit {
    std::vector<std::string> to = {"13900000001"};
    bool report = false;
    std::string service_id = "SVC";
    std::string at_time;  // 16 characters or empty
    uint8_t tp_udhi = 0;
    uint8_t msg_fmt = 15;
    std::string content = "hi";
  };
  static Bytes submit(const Submit& fields, uint32_t sequence);
  // QUERY for the day `time` (YYYYMMDD) by type and code.
  static Bytes query_packet(const std::string& time, uint8_t type, const std::string& code,
                            uint32_t sequence);
  // CANCEL of the Msg_Id whose 8 wire bytes start at `msg_id`.
  static Bytes cancel_packet(const unsigned char* msg_id, uint32_t sequence);

  int fd;
};

// A peer that sends `packet` one byte every `gap_ms`, over and over, until
// it is destroyed.
class Dripper {
 public:
  Dripper(uint16_t port, Bytes packet, int gap_ms);
  ~Dripper();

 private:
  RawSp m_sp;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace kt
