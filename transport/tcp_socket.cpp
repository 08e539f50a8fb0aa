#include "transport/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "base/result_codes.h"
#include "transport/internal/socket_errors.h"

using kestrix::detail::socket_error_code;

namespace {

int last_error() {
  return socket_error_code(errno);
}

// Descriptor 0 means "no socket" to callers, so a socket must never live
// there (it lands there when standard input is closed).
int keep_off_zero(int fd) {
  if (fd != 0) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// Packets are written whole, one call each; small packets must not wait for
// the peer's acknowledgement of the previous one.
void send_at_once(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool parse_ipv4(const char* text, in_addr* out) {
  return text && inet_pton(AF_INET, text, out) == 1;
}

// The IPv4 address `text`:`port`; false for a text that is no dotted address.
bool make_address(const char* text, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return parse_ipv4(text, &out.sin_addr);
}

// Waits until `fd` is ready for `events` or `timeout` seconds pass.
// 0 ready, 5 timed out, otherwise an error code.
int wait_ready(int fd, short events, int timeout) {
  if (timeout < 0) return CMPP_SOCK_EINVAL;
  pollfd p{fd, events, 0};
  long long ms = static_cast<long long>(timeout) * 1000;
  for (;;) {
    int n = poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
    if (n > 0) {
      if (p.revents & POLLNVAL) return socket_error_code(EBADF);
      return 0;  // readiness, or an error/hang-up the transfer will report
    }
    if (n == 0) return CMPP_RESULT_TIMED_OUT;
    if (errno != EINTR) return last_error();
  }
}

// After a transfer that failed (errno set): 0 to try it again (it was
// interrupted, or would have blocked and `fd` is ready now), otherwise the
// result to return.
int retry_after(int fd, short events, int timeout) {
  if (errno == EINTR) return 0;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
  return wait_ready(fd, events, timeout);
}

}  // namespace

TCPSocket::TCPSocket() : m_sock(0) {}
TCPSocket::TCPSocket(unsigned int handle) : m_sock(handle) {}
TCPSocket::TCPSocket(const TCPSocket& other)
    : m_sock(other.m_sock.load()), m_peer_address(other.m_peer_address) {}
TCPSocket& TCPSocket::operator=(const TCPSocket& other) {
  if (this != &other) {
    drop_buffered();
    m_sock = other.m_sock.load();
    m_peer_address = other.m_peer_address;
  }
  return *this;
}
TCPSocket::~TCPSocket() = default;

TCPSocket::operator unsigned int() const {
  return m_sock;
}

// 0 (none) and kInvalid name no descriptor; no call may reach the system
// with them (descriptor 0 is standard input). Each call reads the handle
// once into `fd`: a Close on another thread between a check and the system
// call must not send that call to descriptor 0.
#define KESTRIX_REQUIRE_SOCKET()                                      \
  const unsigned int handle_ = m_sock.load();                         \
  if (handle_ == 0 || handle_ == kInvalid) return CMPP_SOCK_ENOTSOCK; \
  const int fd = static_cast<int>(handle_)

int TCPSocket::Create(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) fd = keep_off_zero(fd);
  if (fd < 0) {
    int code = last_error();
    m_sock = kInvalid;
    return code;
  }
  drop_buffered();
  m_sock = static_cast<unsigned int>(fd);
  return 0;
}

int TCPSocket::Close() {
  unsigned int handle = m_sock.exchange(0);
  if (handle != 0 && handle != kInvalid) {
    int fd = static_cast<int>(handle);
    ::shutdown(fd, SHUT_RDWR);  // wakes a thread blocked in accept or poll
    close(fd);
  }
  return 0;
}

int TCPSocket::shutdown() {
  unsigned int handle = m_sock;
  if (handle != 0 && handle != kInvalid) ::shutdown(static_cast<int>(handle), SHUT_RDWR);
  return 0;
}

int TCPSocket::set_no_delay(bool on) {
  KESTRIX_REQUIRE_SOCKET();
  const int value = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : last_error();
}

int TCPSocket::Bind(uint16_t port, const char* address) {
  KESTRIX_REQUIRE_SOCKET();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (address == nullptr || *address == '\0') {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (!parse_ipv4(address, &sa.sin_addr)) {
    return CMPP_SOCK_EADDRNOTAVAIL;
  }
  // A listener that was just released leaves its port in TIME_WAIT; binding
  // it again must succeed, as it does on the platform this code was first
  // written for. A port that is still listened on stays refused.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return last_error();
  return 0;
}

int TCPSocket::Listen(int backlog) {
  KESTRIX_REQUIRE_SOCKET();
  if (listen(fd, backlog) != 0) return last_error();
  return 0;
}

int TCPSocket::Connect(const char* address, uint16_t port) {
  sockaddr_in sa;
  if (!make_address(address, port, sa)) return CMPP_SOCK_EADDRNOTAVAIL;
  KESTRIX_REQUIRE_SOCKET();
  send_at_once(fd);
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno != EINTR) return last_error();
  }
}

int TCPSocket::Connect(const char* address, uint16_t port, int timeout) {
  sockaddr_in sa;
  if (!make_address(address, port, sa)) return CMPP_SOCK_EADDRNOTAVAIL;
  if (timeout < 0) return CMPP_SOCK_EINVAL;
  KESTRIX_REQUIRE_SOCKET();
  send_at_once(fd);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  int result = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = last_error();
    } else {
      int waited = wait_ready(fd, POLLOUT, timeout);
      if (waited == CMPP_RESULT_TIMED_OUT) {
        result = CMPP_SOCK_ETIMEDOUT;
      } else if (waited != 0) {
        result = waited;
      } else {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) result = socket_error_code(err);
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  return result;
}

int TCPSocket::Accept(TCPSocket& peer) {
  KESTRIX_REQUIRE_SOCKET();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int accepted;
  do {
    accepted = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == ECONNABORTED);
  if (accepted >= 0) accepted = keep_off_zero(accepted);
  if (accepted < 0) {
    int err = errno;
    peer.m_sock = kInvalid;
    // Another thread closed this listener: Close() shuts it down, which ends
    // accept with EINVAL, or the descriptor is gone already (EBADF).
    if (err == EINTR || err == EINVAL || err == EBADF) return 0;
    return socket_error_code(err);
  }
  send_at_once(accepted);
  peer.drop_buffered();
  peer.m_sock = static_cast<unsigned int>(accepted);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  peer.m_peer_address = text;
  return 0;
}

// Send and Receive try the transfer first and wait only when it would block:
// the same results as waiting first, one system call fewer when the socket
// is ready, as it is most of the time under load.
template <typename Transfer>
static int transfer_all(int fd, char* p, int length, int timeout, short events, Transfer transfer) {
  if (timeout < 0) return CMPP_SOCK_EINVAL;
  while (length > 0) {
    ssize_t n = transfer(fd, p, static_cast<size_t>(length));
    if (n < 0) {
      if (int failed = retry_after(fd, events, timeout)) return failed;
      continue;
    }
    if (n == 0) return CMPP_RESULT_CLOSED;
    p += n;
    length -= static_cast<int>(n);
  }
  return 0;
}

// The descriptor is read once per call, so a concurrent Close cannot send
// the system call to another descriptor (or to 0).
int TCPSocket::Send(const void* data, int length, int timeout) {
  if (length <= 0) return 0;
  KESTRIX_REQUIRE_SOCKET();
  return transfer_all(
      fd, const_cast<char*>(static_cast<const char*>(data)), length, timeout, POLLOUT,
      [](int fd, char* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

int TCPSocket::SendGather(const Piece* pieces, int count, int timeout, size_t* written) {
  if (written) *written = 0;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].length;
  if (total == 0) return 0;
  KESTRIX_REQUIRE_SOCKET();
  if (timeout < 0) return CMPP_SOCK_EINVAL;
  constexpr int kMaxParts = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec parts[kMaxParts];
  size_t done = 0;    // bytes of all pieces sent so far
  int first = 0;      // the piece that holds byte `done`
  size_t offset = 0;  // ... at this offset
  while (done < total) {
    int n = 0;
    for (int i = first; i < count && n < kMaxParts; ++i) {
      const size_t skip = i == first ? offset : 0;
      if (pieces[i].length == skip) continue;
      parts[n].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data)) + skip;
      parts[n].iov_len = pieces[i].length - skip;
      ++n;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(n);
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (int failed = retry_after(fd, POLLOUT, timeout)) return failed;
      continue;
    }
    if (sent == 0) return CMPP_RESULT_CLOSED;
    done += static_cast<size_t>(sent);
    if (written) *written = done;
    size_t left = static_cast<size_t>(sent);
    while (first < count && left >= pieces[first].length - offset) {
      left -= pieces[first].length - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return 0;
}

int TCPSocket::peek_buffered(void* out, int length) const {
  if (!has_buffered() || length <= 0) return 0;
  const int n = std::min(length, m_end - m_begin);
  std::memcpy(out, m_buffer.get() + m_begin, static_cast<size_t>(n));
  return n;
}

int TCPSocket::fill_available(int& taken) {
  taken = 0;
  const unsigned int handle = m_sock;
  if (handle == 0 || handle == kInvalid) return CMPP_SOCK_ENOTSOCK;
  const unsigned generation = m_generation.load(std::memory_order_relaxed);
  if (generation != m_buffered_generation) {
    m_buffered_generation = generation;
    m_begin = m_end = 0;
  }
  if (!m_buffer) m_buffer.reset(new unsigned char[kReceiveBuffer]);
  if (m_begin > 0) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_begin, static_cast<size_t>(m_end - m_begin));
    m_end -= m_begin;
    m_begin = 0;
  }
  while (m_end < kReceiveBuffer) {  // once, unless interrupted
    ssize_t n = recv(static_cast<int>(handle), m_buffer.get() + m_end,
                     static_cast<size_t>(kReceiveBuffer - m_end), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return last_error();
    }
    if (n == 0) return CMPP_RESULT_CLOSED;
    m_end += static_cast<int>(n);
    taken = static_cast<int>(n);
    return 0;
  }
  return 0;
}

// Serves `length` bytes from the receive buffer, refilling it with as much
// as has arrived (waiting at most `timeout` seconds per refill) while it
// holds fewer. The results are those of an unbuffered read: on a failure
// `buffer` starts with the bytes that did arrive.
int TCPSocket::Receive(void* buffer, int length, int timeout) {
  if (length <= 0) return 0;
  const unsigned int handle = m_sock;
  if (handle == 0 || handle == kInvalid) return CMPP_SOCK_ENOTSOCK;
  if (timeout < 0) return CMPP_SOCK_EINVAL;
  const unsigned generation = m_generation.load(std::memory_order_relaxed);
  if (generation != m_buffered_generation) {
    m_buffered_generation = generation;
    m_begin = m_end = 0;
  }
  char* out = static_cast<char*>(buffer);
  int take = std::min(length, m_end - m_begin);
  if (take > 0) {
    std::memcpy(out, m_buffer.get() + m_begin, static_cast<size_t>(take));
    m_begin += take;
    out += take;
    length -= take;
  }
  if (length == 0) return 0;
  const int fd = static_cast<int>(handle);
  // A read as large as the buffer gains nothing from it.
  if (length >= kReceiveBuffer)
    return transfer_all(fd, out, length, timeout, POLLIN,
                        [](int s, char* p, size_t n) { return recv(s, p, n, MSG_DONTWAIT); });
  if (!m_buffer) m_buffer.reset(new unsigned char[kReceiveBuffer]);
  m_begin = m_end = 0;
  while (length > 0) {
    ssize_t n = recv(fd, m_buffer.get(), kReceiveBuffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
      int waited = wait_ready(fd, POLLIN, timeout);
      if (waited != 0) return waited;
      continue;
    }
    if (n == 0) return CMPP_RESULT_CLOSED;
    take = std::min(length, static_cast<int>(n));
    std::memcpy(out, m_buffer.get(), static_cast<size_t>(take));
    out += take;
    length -= take;
    m_begin = take;
    m_end = static_cast<int>(n);
  }
  return 0;
}

int TCPSocket::Cleanup() {
  return 0;
}

uint16_t TCPSocket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const unsigned int handle = m_sock.load();
  if (handle == 0 || handle == kInvalid ||
      getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}
