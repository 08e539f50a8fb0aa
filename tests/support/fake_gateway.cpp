#include "support/fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/fixtures.h"

namespace kt {

Peer::Peer(FakeGateway* gateway, int fd, int listener)
    : m_gateway(gateway), m_fd(fd), m_listener(listener) {
  m_reader = std::thread(&Peer::read_loop, this);
}

Peer::~Peer() {
  // While waiting for input the reader notices m_stop within about 50 ms, the poll step of read_n.
  // The descriptor is closed after the join, so the reader can't touch a number already reused for
  // another socket.
  m_stop = true;
  if (m_reader.joinable()) m_reader.join();
  ::close(m_fd);
}

void Peer::send(const Bytes& packet) {
  size_t done = 0;
  while (done < packet.size()) {
    ssize_t n = ::send(m_fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Peer::close() {
  ::shutdown(m_fd, SHUT_RDWR);
}

void Peer::read_loop() {
  for (;;) {
    while (hold_reading && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Bytes packet(12);
    if (!read_n(m_fd, packet.data(), 12, m_stop)) break;
    uint32_t total = be32(packet.data());
    if (total < 12 || total > 4096) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_garbled = true;
    }
    if (total < 12 || total > 65536) break;
    packet.resize(total);
    if (!read_n(m_fd, packet.data() + 12, total - 12, m_stop)) break;
    uint32_t command = be32(packet.data() + 4);
    if (command == CMPP_CONNECT && m_gateway->answer_login) {
      uint32_t status = m_gateway->login_status[static_cast<size_t>(m_listener)];
      Bytes ismg = m_gateway->prove_secret
                       ? authenticator_ismg(status, packet.data() + 18, m_gateway->secret)
                       : Bytes(16, 0);
      send(PacketBuilder(CMPP_CONNECT_RESP, be32(packet.data() + 8))
               .u32(status)
               .raw(ismg.data(), 16)
               .u8(0x30)
               .finish());
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_packets.push_back(std::move(packet));
    m_taken.push_back(false);
    m_changed.notify_all();
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_closed = true;
  m_changed.notify_all();
}

bool Peer::garbled() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_garbled;
}

Bytes Peer::wait_packet(uint32_t command, int seconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  Bytes found;
  // The predicate itself takes the packet, marking it under the lock so that it is handed out
  // once. After packets A, B, A, waiting for B leaves both A's for later calls.
  m_changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
    for (size_t i = 0; i < m_packets.size(); ++i) {
      if (!m_taken[i] && be32(m_packets[i].data() + 4) == command) {
        m_taken[i] = true;
        found = m_packets[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Bytes> Peer::packets() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_packets;
}

bool Peer::wait_closed(int seconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return m_closed; });
}

FakeGateway::FakeGateway(int listeners) : login_status(static_cast<size_t>(listeners)) {
  for (int i = 0; i < listeners; ++i) {
    int port = 0;
    const int fd = listen_loopback(16, port);
    if (fd < 0) throw std::runtime_error("fake gateway listener");
    m_listen_fds.push_back(fd);
    m_ports.push_back(static_cast<uint16_t>(port));
  }
  for (int i = 0; i < listeners; ++i) m_acceptors.emplace_back(&FakeGateway::accept_loop, this, i);
}

FakeGateway::~FakeGateway() {
  // Acceptors end first, so no Peer can be added after the swap. Peers are then released outside
  // m_lock, as a Peer's destructor waits for its reader.
  close_listeners();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    peers.swap(m_peers);
  }
  peers.clear();
}

void FakeGateway::close_listeners() {
  m_stop = true;
  // Join before closing, since the accept threads poll these descriptors. A second call finds
  // nothing left to do.
  for (auto& t : m_acceptors)
    if (t.joinable()) t.join();
  for (int fd : m_listen_fds) ::close(fd);
  m_listen_fds.clear();
}

void FakeGateway::accept_loop(int listener) {
  int fd = m_listen_fds[static_cast<size_t>(listener)];
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    auto entry = std::make_shared<Peer>(this, peer, listener);
    std::lock_guard<std::mutex> guard(m_lock);
    m_peers.push_back(entry);
    m_changed.notify_all();
  }
}

std::shared_ptr<Peer> FakeGateway::wait_peer(size_t n, int seconds, int listener) {
  std::unique_lock<std::mutex> guard(m_lock);
  std::shared_ptr<Peer> found;
  // With connections accepted on listeners 0, 1, 0, n = 1 gives the second for listener -1 and the
  // third for listener 0.
  m_changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
    size_t seen = 0;
    for (const auto& peer : m_peers) {
      if (listener >= 0 && peer->listener() != listener) continue;
      if (seen++ == n) {
        found = peer;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t FakeGateway::peer_count() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_peers.size();
}

Mailbox<cmpp_smgtosp>& sp_mailbox() {
  static Mailbox<cmpp_smgtosp> box;
  return box;
}

Mailbox<cmpp_sptosmg>& gateway_mailbox() {
  static Mailbox<cmpp_sptosmg> box;
  return box;
}

Bytes report_packet(uint32_t sequence, uint64_t wire, const std::string& number, const char* stat) {
  Bytes report = PacketBuilder(0, 0)
                     .raw(&wire, 8)
                     .text(stat, 7)
                     .text("0912101305", 10)
                     .text("0912101306", 10)
                     .text(number, 32)
                     .u32(7)
                     .finish();
  report.erase(report.begin(), report.begin() + 12);  // the body alone
  return deliver_packet(sequence, "\0\0\0\0\0\0\0\1", number, 1, report);
}

Bytes deliver_packet(uint32_t sequence, const void* msg_id, const std::string& from,
                     uint8_t registered, const Bytes& content) {
  return PacketBuilder(CMPP_DELIVER, sequence)
      .raw(msg_id, 8)
      .text("10658888", 21)
      .text("SVC", 10)
      .u8(0)
      .u8(0)
      .u8(registered ? 0 : 15)
      .text(from, 32)
      .u8(0)
      .u8(registered)
      .u8(static_cast<uint8_t>(content.size()))
      .raw(content.data(), content.size())
      .zeros(20)
      .finish();
}

Bytes submit_resp_packet(uint32_t sequence, uint64_t wire, uint32_t result) {
  return PacketBuilder(CMPP_SUBMIT_RESP, sequence).raw(&wire, 8).u32(result).finish();
}

void record_message(cmpp_smgtosp message) {
  sp_mailbox().put(message);
}
void record_sp_message(cmpp_sptosmg message) {
  gateway_mailbox().put(message);
}
bool wait_message(cmpp_smgtosp& out, int seconds) {
  return sp_mailbox().take(out, seconds);
}
void clear_messages() {
  sp_mailbox().clear();
  gateway_mailbox().clear();
}
std::vector<std::thread::id> message_threads() {
  return sp_mailbox().threads();
}

}  // namespace kt
