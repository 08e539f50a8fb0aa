#include "support/submit_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "protocol/records.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"

namespace kt {

namespace {

void send_all(int fd, const Bytes& packet) {
  size_t done = 0;
  while (done < packet.size()) {
    ssize_t n = ::send(fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

SubmitGateway::SubmitGateway(Policy policy) : m_policy(std::move(policy)) {
  int port = 0;
  m_listen_fd = listen_loopback(16, port);
  if (m_listen_fd < 0) throw std::runtime_error("submit gateway listener");
  m_port = static_cast<uint16_t>(port);
  m_acceptor = std::thread(&SubmitGateway::accept_loop, this);
}

SubmitGateway::~SubmitGateway() {
  m_stop = true;
  // With the acceptor gone the list can no longer grow, so the loop below needs no lock. Each
  // reader is joined before its descriptor is closed; -1 marks one that the reader closed itself.
  m_acceptor.join();
  ::close(m_listen_fd);
  for (auto& c : m_connections) {
    c->reader.join();
    if (c->fd >= 0) ::close(c->fd);
  }
}

void SubmitGateway::accept_loop() {
  while (!m_stop) {
    pollfd p{m_listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held from before the reader starts until its entry is stored: the index passed is the place
    // the entry will take, and the reader uses that entry only under this lock.
    std::lock_guard<std::mutex> guard(m_lock);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->reader = std::thread(&SubmitGateway::read_loop, this, m_connections.size(), fd);
    m_connections.push_back(std::move(c));
    m_changed.notify_all();
  }
}

// A SUBMIT_RESP accepting `sequence` with `msg_id`, and its DELIVRD report.
static Bytes answer_and_report(uint32_t sequence, uint64_t msg_id, uint32_t report_sequence) {
  unsigned char id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(msg_id >> (8 * i));
  Bytes out = PacketBuilder(CMPP_SUBMIT_RESP, sequence).raw(id, 8).u32(0).finish();
  Bytes body = PacketBuilder(0, 0)
                   .raw(id, 8)
                   .text("DELIVRD", 7)
                   .text("2612181200", 10)
                   .text("2612181200", 10)
                   .text("13900000001", 32)
                   .u32(report_sequence)
                   .finish();
  body.erase(body.begin(), body.begin() + 12);  // the report's body alone
  const Bytes report = deliver_packet(report_sequence, "\0\0\0\0\0\0\0\0", "13900000001", 1, body);
  out.insert(out.end(), report.begin(), report.end());
  return out;
}

void SubmitGateway::read_loop(size_t index, int fd) {
  std::vector<std::pair<uint32_t, uint64_t>> held;  // sequence, msg_id
  bool ended = false;                               // after our CMPP_TERMINATE
  for (;;) {
    Bytes packet(12);
    if (!read_n(fd, packet.data(), 12, m_stop)) break;
    const uint32_t total = be32(packet.data());
    if (total < 12 || total > 4096) break;
    packet.resize(total);
    if (!read_n(fd, packet.data() + 12, total - 12, m_stop)) break;
    const uint32_t command = be32(packet.data() + 4);
    const uint32_t sequence = be32(packet.data() + 8);
    if (ended) continue;
    if (command == CMPP_CONNECT) {
      // The clients of these tests log in with the secret "secret".
      const Bytes ismg = authenticator_ismg(0, packet.data() + 18, "secret");
      send_all(fd, PacketBuilder(CMPP_CONNECT_RESP, sequence)
                       .u32(0)
                       .raw(ismg.data(), ismg.size())
                       .u8(0x30)
                       .finish());
    } else if (command == CMPP_ACTIVE_TEST) {
      send_all(fd, PacketBuilder(CMPP_ACTIVE_TEST_RESP, sequence).u8(0).finish());
    } else if (command == CMPP_TERMINATE) {
      send_all(fd, PacketBuilder(CMPP_TERMINATE_RESP, sequence).finish());
      break;
    } else if (command == CMPP_SUBMIT && total >= 163) {
      SeenSubmit s;
      s.arrived = std::chrono::steady_clock::now();
      s.connection = index;
      s.sequence = sequence;
      s.pk_total = packet[20];
      s.pk_number = packet[21];
      s.tp_udhi = packet[69];
      s.msg_fmt = packet[70];
      const size_t n = packet[140];
      const size_t length_at = 142 + 32 * n;
      if (length_at >= total) break;
      const size_t length = packet[length_at];
      if (length_at + 1 + length > total) break;
      s.content.assign(reinterpret_cast<const char*>(&packet[length_at + 1]), length);
      Decision d;
      uint64_t msg_id = 0;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        d = m_policy(s, m_submits.size());
        s.answered = d.action == Action::answer || d.action == Action::hold ||
                     d.action == Action::answer_held_then_reset;
        s.result = s.answered && d.action != Action::answer ? 0 : d.result;
        if (s.answered && s.result == 0) s.msg_id = msg_id = m_next_msg_id++;
        m_submits.push_back(s);
        m_changed.notify_all();
      }
      if (d.action == Action::close) break;
      if (d.action == Action::hold) held.emplace_back(sequence, msg_id);
      if (d.action == Action::terminate) {
        send_all(fd, PacketBuilder(CMPP_TERMINATE, 0x7000).finish());
        ended = true;
      }
      if (d.action == Action::answer_held_then_reset) {
        held.emplace_back(sequence, msg_id);
        Bytes burst;
        uint32_t report_sequence = 0x8000;
        for (const auto& [seq, id] : held) {
          const Bytes b = answer_and_report(seq, id, report_sequence++);
          burst.insert(burst.end(), b.begin(), b.end());
        }
        send_all(fd, burst);
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        std::lock_guard<std::mutex> guard(m_lock);
        ::close(fd);
        m_connections[index]->fd = -1;
        return;
      }
      if (d.action == Action::answer) {
        if (d.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.delay_ms));
        unsigned char id[8];
        for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(msg_id >> (8 * i));
        send_all(fd, PacketBuilder(CMPP_SUBMIT_RESP, sequence).raw(id, 8).u32(d.result).finish());
      }
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

std::vector<SeenSubmit> SubmitGateway::submits() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_submits;
}

size_t SubmitGateway::connections() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_connections.size();
}

bool SubmitGateway::wait(const std::function<bool(const std::vector<SeenSubmit>&)>& condition) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The condition runs with m_lock held, so it must look only at the list it is given and not call
  // back into the gateway.
  return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return condition(m_submits); });
}

}  // namespace kt
