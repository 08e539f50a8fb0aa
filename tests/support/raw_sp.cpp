#include "support/raw_sp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "support/fixtures.h"

namespace kt {

RawSp::RawSp(uint16_t port, int receive_buffer) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  connect(port);
}

RawSp::RawSp(Later) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void RawSp::connect(uint16_t port) {
  if (!connect_loopback(fd, port)) ADD_FAILURE() << "connect";
}

RawSp::~RawSp() {
  close(fd);
}

Bytes RawSp::packet(int seconds) {
  Bytes header = read_exact(fd, 12, seconds);
  if (header.size() < 12) return {};
  uint32_t total = be32(header.data());
  // The length counts the 12 header bytes too: 33 means 21 more to read. A length out of range
  // gives an empty result with the body still unread, so the stream no longer stands at the start
  // of a packet.
  if (total < 12 || total > 4096) return {};
  Bytes body = read_exact(fd, total - 12, seconds);
  if (body.size() < total - 12) return {};
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

Bytes RawSp::packet_of(uint32_t command, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    Bytes p = packet(seconds);
    if (p.empty()) return p;
    if (be32(p.data() + 4) == command) return p;
  }
  return {};
}

bool RawSp::closed_by_peer(int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    unsigned char c[512];
    // Pending data is read and dropped, because the end of the stream shows only after it. An
    // error such as a reset counts as closed too.
    ssize_t r = recv(fd, c, sizeof c, 0);
    if (r <= 0) return true;
  }
  return false;
}

Bytes RawSp::login(const std::string& sp_id, uint8_t version, uint32_t sequence) {
  send(connect_packet(sp_id, version, sequence));
  return packet();
}

Bytes RawSp::login_with(const std::string& sp_id, const std::string& secret, uint8_t version) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[11];
  std::strftime(stamp, sizeof stamp, "%m%d%H%M%S", &t);
  const Bytes digest = authenticator_source(sp_id, secret, stamp);
  send(PacketBuilder(CMPP_CONNECT, 1)
           .text(sp_id, 6)
           .raw(digest.data(), 16)
           .u8(version)
           .u32(static_cast<uint32_t>(std::stoul(stamp)))
           .finish());
  return packet();
}

Bytes RawSp::connect_packet(const std::string& sp_id, uint8_t version, uint32_t sequence,
                            const Bytes& auth) {
  return PacketBuilder(CMPP_CONNECT, sequence)
      .text(sp_id, 6)
      .raw(auth.data(), 16)
      .u8(version)
      .u32(1210130509)
      .finish();
}

Bytes RawSp::submit_packet(uint8_t count, uint32_t sequence, bool report) {
  Submit fields;
  fields.report = report;
  fields.to.clear();
  for (int i = 0; i < count; ++i) fields.to.push_back("1390000000" + std::to_string(i % 10));
  return submit(fields, sequence);
}

Bytes RawSp::submit_to(const std::string& to, uint32_t sequence, bool report) {
  Submit fields;
  fields.to = {to};
  fields.report = report;
  return submit(fields, sequence);
}

Bytes RawSp::submit(const Submit& f, uint32_t sequence) {
  PacketBuilder b(CMPP_SUBMIT, sequence);
  b.zeros(8)
      .u8(1)
      .u8(1)
      .u8(f.report ? 1 : 0)
      .u8(0)
      .text(f.service_id, 10)
      .u8(0)
      .zeros(32)
      .u8(0)
      .u8(0);
  b.u8(f.tp_udhi)
      .u8(f.msg_fmt)
      .text("901234", 6)
      .text("01", 2)
      .text("0", 6)
      .zeros(17)
      .text(f.at_time, 17);
  b.text("1065", 21).u8(static_cast<uint8_t>(f.to.size()));
  for (const std::string& n : f.to) b.text(n, 32);
  b.u8(0).u8(static_cast<uint8_t>(f.content.size())).raw(f.content.data(), f.content.size());
  return b.zeros(20).finish();
}

Bytes RawSp::query_packet(const std::string& time, uint8_t type, const std::string& code,
                          uint32_t sequence) {
  return PacketBuilder(CMPP_QUERY, sequence)
      .text(time, 8)
      .u8(type)
      .text(code, 10)
      .zeros(8)
      .finish();
}

Bytes RawSp::cancel_packet(const unsigned char* msg_id, uint32_t sequence) {
  return PacketBuilder(CMPP_CANCEL, sequence).raw(msg_id, 8).finish();
}

Dripper::Dripper(uint16_t port, Bytes packet, int gap_ms) : m_sp(port) {
  // The packet is captured by value because the thread outlives the constructor's argument. It
  // must not be empty, as the index is taken modulo its size.
  m_thread = std::thread([this, packet, gap_ms] {
    size_t i = 0;
    while (!m_stop) {
      if (::send(m_sp.fd, &packet[i % packet.size()], 1, MSG_NOSIGNAL) <= 0) return;
      ++i;
      // Sleeping in steps of 10 ms lets the destructor join soon even with a long gap. The gap
      // rounds up to whole steps: 25 becomes 30 ms.
      for (int waited = 0; waited < gap_ms && !m_stop; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

Dripper::~Dripper() {
  m_stop = true;
  // The join must finish before m_sp is destroyed, since the thread sends on its descriptor.
  m_thread.join();
}

}  // namespace kt
