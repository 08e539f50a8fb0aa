#include "support/fixtures.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace kt {

bool read_n(int fd, unsigned char* out, size_t n, const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < n) {
    // Checked before each poll, so a steady stream of data can't delay a stop. On a false return,
    // out may already hold part of the data.
    if (stop) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready == 0) continue;
    if (ready < 0) return false;
    ssize_t r = recv(fd, out + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

namespace {
std::mutex g_log_mutex;
std::vector<std::string> g_log;
}  // namespace

void capture_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the text. It uses up its argument list, so it works on a copy and
  // leaves args for the second pass.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(std::move(text));
}

std::vector<std::string> captured_log() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

std::string captured_text() {
  std::string all;
  for (const auto& s : captured_log()) all += s;
  return all;
}

void clear_captured_log() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.clear();
}

namespace {
std::mutex g_lines_mutex;
std::string g_lines;
}  // namespace

void capture_lines() {
  {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.clear();
  }
  SetLogSink([](LogLevel, const std::string& line) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines += line;
    g_lines += '\n';
  });
}

std::string captured_lines() {
  // The sink is restored before the copy is taken. The kept lines stay, so a second call returns
  // them again until capture_lines clears them.
  SetLogSink(nullptr);
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return g_lines;
}

std::string make_temp_dir(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::string pattern = "/tmp/kestrix-" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return {};
  for (const auto& [file, content] : files) {
    std::ofstream out(pattern + "/" + file);
    out << content;
    if (!out) return {};
  }
  return pattern;
}

cmpp_linkid sample_linkid() {
  cmpp_linkid id{};
  std::memcpy(id.prefix, "LK01", 4);
  std::memcpy(id.datetime, "091210130509", 12);
  id.seq = 0x01020304;
  return id;
}

std::tm fixed_time() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 109 and 11 mean December 2009.
  t.tm_year = 109;
  t.tm_mon = 11;
  t.tm_mday = 10;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

FixedClock::FixedClock() {
  kestrix::set_local_time_source(&fixed_time);
}
FixedClock::~FixedClock() {
  kestrix::set_local_time_source(nullptr);
}

PacketBuilder::PacketBuilder(uint32_t command_id, uint32_t sequence) {
  // Holds the place of Total_Length, which finish overwrites.
  u32(0);
  u32(command_id);
  u32(sequence);
}

PacketBuilder& PacketBuilder::u8(uint8_t v) {
  m_bytes.push_back(v);
  return *this;
}

PacketBuilder& PacketBuilder::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    m_bytes.push_back(static_cast<unsigned char>(v >> shift));
  return *this;
}

PacketBuilder& PacketBuilder::text(const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i)
    m_bytes.push_back(i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
  return *this;
}

PacketBuilder& PacketBuilder::raw(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  m_bytes.insert(m_bytes.end(), b, b + n);
  return *this;
}

PacketBuilder& PacketBuilder::zeros(size_t n) {
  m_bytes.insert(m_bytes.end(), n, 0);
  return *this;
}

PacketBuilder& PacketBuilder::query_counts() {
  for (uint32_t count : {1, 2, 5, 4, 3, 9, 7, 8}) u32(count);
  return *this;
}

Bytes PacketBuilder::finish(int64_t length) const {
  Bytes out = m_bytes;
  uint32_t total = length < 0 ? static_cast<uint32_t>(out.size()) : static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i)
    out[static_cast<size_t>(i)] = static_cast<unsigned char>(total >> (24 - 8 * i));
  return out;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

SocketPair::SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  a = TCPSocket(static_cast<unsigned int>(fds[0]));
  b = TCPSocket(static_cast<unsigned int>(fds[1]));
}

SocketPair::~SocketPair() {
  a.Close();
  b.Close();
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect_loopback(fd, port)) return fd;
  close(fd);
  return -1;
}

bool connect_loopback(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int listen_loopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

LoopbackPair::LoopbackPair() {
  TCPSocket listener;
  if (listener.Create(1) != 0 || listener.Bind(0, "127.0.0.1") != 0 || listener.Listen(1) != 0)
    throw std::runtime_error("listener");
  // One thread can connect and then accept, because the system completes the connection in the
  // listener's backlog.
  if (client.Create(1) != 0 || client.Connect("127.0.0.1", listener.local_port()) != 0)
    throw std::runtime_error("connect");
  if (listener.Accept(server) != 0) throw std::runtime_error("accept");
  listener.Close();
}

LoopbackPair::~LoopbackPair() {
  client.Close();
  server.Close();
}

void write_all(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write_all");
    done += static_cast<size_t>(n);
  }
}

Bytes read_exact(int fd, size_t n, int seconds) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    // The time limit restarts with each chunk. On a timeout, error or end of stream the caller
    // gets the bytes read so far, so a short result is the only sign.
    if (poll(&p, 1, seconds * 1000) <= 0) break;
    ssize_t r = recv(fd, out.data() + done, n - done, 0);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

Bytes read_available(int fd, int ms) {
  Bytes out;
  unsigned char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait restarts after each chunk, so ms is the length of silence that ends the read and
    // not a total.
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    out.insert(out.end(), chunk, chunk + r);
  }
  return out;
}

Bytes authenticator_ismg(uint32_t status, const unsigned char* source, const std::string& secret) {
  Bytes input = {static_cast<unsigned char>(status >> 24), static_cast<unsigned char>(status >> 16),
                 static_cast<unsigned char>(status >> 8), static_cast<unsigned char>(status)};
  input.insert(input.end(), source, source + 16);
  input.insert(input.end(), secret.begin(), secret.end());
  return md5_of(input);
}

Bytes md5_of(const Bytes& input) {
  MD5 md5;
  md5.update(input.data(), static_cast<uint32_t>(input.size()));
  md5.finalize();
  Bytes digest(16);
  md5.raw_digest(digest.data());
  return digest;
}

Bytes authenticator_source(const std::string& sp_id, const std::string& secret,
                           const std::string& timestamp) {
  Bytes input(sp_id.begin(), sp_id.end());
  input.insert(input.end(), 9, 0);
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), timestamp.begin(), timestamp.end());
  return md5_of(input);
}

int test_event_loops(int fallback) {
  const char* text = std::getenv("KESTRIX_TEST_EVENT_LOOPS");
  // An empty variable counts as unset, while "0" is a real setting and overrides the fallback.
  return text && *text ? std::atoi(text) : fallback;
}

}  // namespace kt
