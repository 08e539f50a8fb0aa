// `kestrix bench`: end-to-end submit throughput (client, simulator,
// SUBMIT_RESP back to on_message), trace off, against a raw-socket baseline
// that makes the fewest system calls a blocking implementation needs.
//
// With --sender the same load goes once more through a CCmppSender per
// connection, as `kestrix send` sends it.
//
// The simulator runs in a child process, so its resident memory per
// connection can be read from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "client/cmpp_sender.h"
#include "protocol/internal/wire.h"
#include "tools/commands.h"

namespace kestrix::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kContentBytes = 70;
constexpr int kSampleEvery = 16;
// Client i numbers its packets from i << g_sequence_shift: 24 up to 256
// clients, fewer bits for the count as the clients need more.
int g_sequence_shift = 24;

void choose_sequence_shift(int connections) {
  int client_bits = 8;
  while ((1L << client_bits) < connections) ++client_bits;
  g_sequence_shift = 32 - client_bits;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// ------------------------------------------------------------ the library

// One connection's window: the submits it may still send before answers
// come back. A sender that finds it empty sleeps until an eighth of it is
// free again, so answers do not wake it one by one; abort() ends every wait.
class Window {
 public:
  explicit Window(long size) : m_free(size), m_wake_at(std::max(1L, size / 8)) {}

  // False once aborted.
  bool acquire() {
    if (take()) return !m_aborted.load();
    // An answer is usually close: look for it a little before sleeping.
    const auto end = Clock::now() + kSpin;
    do {
      std::this_thread::yield();
      if (take()) return !m_aborted.load();
    } while (Clock::now() < end && !m_aborted.load());
    std::unique_lock<std::mutex> guard(m_lock);
    m_waiting.fetch_add(1);
    m_ready.wait(guard, [&] { return m_aborted.load() || m_free.load() >= m_wake_at; });
    m_waiting.fetch_sub(1);
    if (m_aborted.load()) return false;
    m_free.fetch_sub(1);  // only this connection's sender takes from it
    return true;
  }

  // At least one place and then as many more as are free, `most` in all;
  // 0 once aborted.
  long acquire_some(long most) {
    if (!acquire()) return 0;
    long got = 1;
    while (got < most && take()) ++got;
    return got;
  }

  void release() {
    const long now_free = m_free.fetch_add(1) + 1;
    if (m_waiting.load() > 0 && now_free >= m_wake_at) {
      { std::lock_guard<std::mutex> guard(m_lock); }
      m_ready.notify_one();
    }
  }

  void abort() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_aborted = true;
    }
    m_ready.notify_all();
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(300);
  bool take() {
    for (long f = m_free.load(); f > 0;)
      if (m_free.compare_exchange_weak(f, f - 1)) return true;
    return false;
  }

  std::atomic<long> m_free;
  const long m_wake_at;
  std::atomic<int> m_waiting{0};
  std::atomic<bool> m_aborted{false};
  std::mutex m_lock;
  std::condition_variable m_ready;
};

struct Run {
  std::atomic<long> received{0};                        // accepted
  std::atomic<long> failed{0};                          // through the sender: refused or failed
  std::vector<std::unique_ptr<Window>> windows;         // per client
  std::vector<std::vector<std::atomic<int64_t>>> sent;  // per client: send time of sampled packets
  std::mutex latency_lock;
  std::vector<int64_t> latencies_ns;
  std::atomic<int64_t> last_ns{0};
};
Run* g_run = nullptr;

// Keeps the latest answer time in `run.last_ns`; returns the answer's time.
int64_t note_answer(Run& run) {
  const int64_t t = now_ns();
  int64_t last = run.last_ns.load();
  while (t > last && !run.last_ns.compare_exchange_weak(last, t)) {}
  return t;
}

void on_bench_message(cmpp_smgtosp message) {
  if (message.Command_Id != CMPP_SUBMIT_RESP) return;
  Run& run = *g_run;
  const uint32_t client = message.Sequence_Id >> g_sequence_shift;
  const uint32_t index = message.Sequence_Id & ((1u << g_sequence_shift) - 1);
  const int64_t t = note_answer(run);
  if (index % kSampleEvery == 0 && client < run.sent.size() &&
      index / kSampleEvery < run.sent[client].size()) {
    int64_t begun = run.sent[client][index / kSampleEvery].load();
    if (begun) {
      std::lock_guard<std::mutex> guard(run.latency_lock);
      run.latencies_ns.push_back(t - begun);
    }
  }
  run.received.fetch_add(1);
  if (client < run.windows.size()) run.windows[client]->release();
}

class BenchClient : public CCmppClient {
 public:
  explicit BenchClient(uint32_t index) {
    seq_id = index << g_sequence_shift;
    pool_min_threads = 2;
    pool_max_threads = 4;
  }
  ~BenchClient() override { Release(); }
};

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  uint16_t mo_port = 0;
  int stop_fd = -1;
};

constexpr const char* kBenchSecret = "bench";
constexpr int kFirstSpId = 100000;  // client i logs in as kFirstSpId + i

// The simulator in a child process, knowing the accounts of `connections`
// clients; it stops when `stop_fd` closes.
bool start_child(Child& child, int connections, int event_loops) {
  int ports[2], stop[2];
  if (pipe(ports) != 0 || pipe(stop) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(ports[0]);
    close(stop[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    GatewayOptions options;
    options.listen_port = 0;
    // Accounts, not accept_any: the clients verify the gateway's
    // AuthenticatorISMG, which proves the shared secret.
    for (int i = 0; i < connections; ++i) {
      const std::string sp = std::to_string(kFirstSpId + i);
      options.accounts.push_back({sp, kBenchSecret, sp});
    }
    options.quiet = true;
    options.max_links =
        std::max(CCmppServer::kMaxEntries, 2 * connections);  // double mode: two each
    options.event_loops = event_loops;
    options.mo_ip = "127.0.0.1";
    options.mo_port = 0;
    GatewaySim sim(options, stdout);
    uint16_t bound[2] = {0, 0};
    if (sim.start() == 0) {
      bound[0] = sim.port();
      bound[1] = sim.mo_port();
    }
    if (write(ports[1], bound, sizeof bound) != sizeof bound) _exit(1);
    char byte;
    while (read(stop[0], &byte, 1) > 0) {}
    sim.stop();
    _exit(0);
  }
  close(ports[1]);
  close(stop[0]);
  uint16_t bound[2] = {0, 0};
  bool ok = read(ports[0], bound, sizeof bound) == sizeof bound && bound[0] != 0;
  close(ports[0]);
  child = {pid, bound[0], bound[1], stop[1]};
  return ok;
}

void stop_child(Child& child) {
  if (child.stop_fd >= 0) close(child.stop_fd);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
}

struct Result {
  double seconds = 0;
  double throughput = 0;
  double p50_us = 0;
  double p99_us = 0;
  long rss_per_connection_kib = 0;
  long lost = 0;
  const char* failure = nullptr;  // why the run ended early, if it did
  int login_result = 0;           // the failed login's result, if one failed
};

constexpr const char* kCannotStartSimulator = "the benchmark could not start its simulator";
constexpr const char* kBadGateway = "--gateway wants IP:PORT";
constexpr const char* kCannotLogIn = "the benchmark could not log in to its gateway";
constexpr const char* kNoThread =
    "the benchmark could not start a thread for every connection (fewer connections, or a higher "
    "limit of threads)";
constexpr const char* kCannotLogInBecause = "kestrix: %s: login failed: %d, %s\n";
constexpr const char* kSimulatorDied = "the simulator ended during the run";
constexpr const char* kNoProgress = "no answer came for 10 s: the gateway stopped answering";
constexpr const char* kSubmitFailed =
    "a submit could not be written: the link to the gateway failed";
constexpr const char* kDeadline = "not every submit was answered in time";
constexpr int kStallSeconds = 10;
constexpr int kMostLoopLinks = 1000;

void progress(long done, long total) {
  if (isatty(2)) std::fprintf(stderr, "\r  %ld / %ld", done, total);
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(std::min<double>(static_cast<double>(v.size() - 1),
                                                  std::floor(p * static_cast<double>(v.size()))));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

bool child_ended(const Child& child) {
  if (child.pid <= 0) return false;
  int status = 0;
  return waitpid(child.pid, &status, WNOHANG) == child.pid;
}

// Releases every client at once: each Release pauses for its logout.
void release_all(std::vector<std::unique_ptr<BenchClient>>& clients) {
  std::vector<std::thread> releasing;
  for (auto& c : clients) releasing.emplace_back([&c] { c->Release(); });
  for (auto& t : releasing) t.join();
}

// One connection's sender outcome: message `ticket - 1` of client `client`.
void on_sender_outcome(Run& run, uint32_t client, const SendOutcome& outcome) {
  const int64_t t = note_answer(run);
  const uint64_t index = outcome.ticket - 1;
  if (index % kSampleEvery == 0 && index / kSampleEvery < run.sent[client].size()) {
    int64_t begun = run.sent[client][index / kSampleEvery].load();
    if (begun) {
      std::lock_guard<std::mutex> guard(run.latency_lock);
      run.latencies_ns.push_back(t - begun);
    }
  }
  if (outcome.state == SendState::accepted)
    run.received.fetch_add(1);
  else
    run.failed.fetch_add(1);
  run.windows[client]->release();
}

// The sender's fields for the bench's one message: the bare submit's.
SubmitFields bench_fields() {
  SubmitFields f;
  f.service_id = "BENCH";
  f.msg_src = "100000";
  f.fee_type = "01";
  f.fee_code = "000000";
  f.src_id = "10658888";
  f.destinations = {"13800138000"};
  return f;
}

// False when it could not get going (no simulator, no login): `result.failure`
// says why. `through_sender`: every connection's messages go through a
// CCmppSender with the window, its queue kept as full as `kestrix send`
// keeps it; otherwise the bench's own window calls Submit.
bool run_library(const BenchOptions& o, Result& result, bool through_sender) {
  Child child;
  std::string ip = "127.0.0.1";
  int port = 0;
  const bool external = !o.gateway.empty();
  if (external) {
    if (!parse_endpoint(o.gateway, 7890, ip, port)) {
      result.failure = kBadGateway;
      return false;
    }
  } else {
    if (!start_child(child, o.connections, o.event_loops)) {
      stop_child(child);
      result.failure = kCannotStartSimulator;
      return false;
    }
    port = child.port;
  }
  const long base_rss = external ? 0 : rss_kib(child.pid);
  Run run;
  // Through the sender the bench's window bounds the messages queued, as
  // `kestrix send` bounds them; the sender's own window bounds the wire.
  const long queued = through_sender ? std::max(64L, 4L * o.window) : o.window;
  for (int i = 0; i < o.connections; ++i) run.windows.push_back(std::make_unique<Window>(queued));
  const long per_client = (o.messages + o.connections - 1) / o.connections;
  run.sent = std::vector<std::vector<std::atomic<int64_t>>>(static_cast<size_t>(o.connections));
  for (auto& v : run.sent)
    v = std::vector<std::atomic<int64_t>>(static_cast<size_t>(per_client / kSampleEvery + 2));
  g_run = &run;

  std::vector<std::unique_ptr<BenchClient>> clients;
  std::vector<std::unique_ptr<CCmppSender>> sender_of;  // per client, when through the sender
  bool logged_in = true;
  for (int i = 0; i < o.connections && logged_in; ++i) {
    clients.push_back(std::make_unique<BenchClient>(static_cast<uint32_t>(i)));
    if (through_sender) {
      // Before Start: it installs itself as the client's observer.
      sender_of.push_back(
          std::make_unique<CCmppSender>(*clients.back(), [&run, i](const SendOutcome& outcome) {
            on_sender_outcome(run, static_cast<uint32_t>(i), outcome);
          }));
      sender_of.back()->window = static_cast<size_t>(o.window);
      sender_of.back()->Start();
    }
    if (o.mode == 2 && !external) {
      clients.back()->SetDoublePort(child.mo_port, child.port);
      clients.back()->double_port_mo_login =
          true;  // the simulator admits nobody unchecked on its MO port
    } else if (o.mode == 2) {
      clients.back()->SetDoublePort(static_cast<uint16_t>(o.mo_port),
                                    static_cast<uint16_t>(o.mt_port));
      clients.back()->double_port_mo_login = true;
    }
    clients.back()->coalesce_writes = o.coalesce;
    std::string sp = external ? o.sp_id : std::to_string(kFirstSpId + i);
    std::string password = external ? o.password : kBenchSecret;
    const int r =
        clients.back()->Start(ip.c_str(), port, sp.c_str(), password.c_str(), o.version, 30,
                              through_sender ? nullptr : on_bench_message, o.mode, nullptr);
    logged_in = r == 0;
    if (r != 0) result.login_result = r;
  }
  if (!logged_in) result.failure = kCannotLogIn;
  if (logged_in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!external) result.rss_per_connection_kib = (rss_kib(child.pid) - base_rss) / o.connections;

    const std::string content(kContentBytes, 'k');
    const char number[] = "13800138000";
    const int64_t begun = now_ns();
    std::atomic<bool> submit_failed{false};
    bool no_thread = false;
    std::vector<std::thread> senders;
    const SubmitFields fields = bench_fields();
    for (int i = 0; i < o.connections && !no_thread; ++i) try {
        const long count = std::max(0L, std::min(per_client, o.messages - per_client * i));
        if (through_sender) {
          senders.emplace_back([&, i, count] {
            CCmppSender& sender = *sender_of[static_cast<size_t>(i)];
            Window& window = *run.windows[static_cast<size_t>(i)];
            auto& sent = run.sent[static_cast<size_t>(i)];
            // Tickets count from 1 in Send's order: message k gets k + 1. The
            // places free are queued together, as `kestrix send` tops up.
            SendRequest request;
            request.fields = &fields;
            request.utf8 = content;
            request.msg_fmt = kMsgFmtAscii;
            std::vector<SendRequest> requests;
            std::vector<int> results;
            std::vector<uint64_t> tickets;
            for (long k = 0; k < count;) {
              const long n = window.acquire_some(count - k);
              if (n == 0) return;
              for (long j = k; j < k + n; ++j)
                if (j % kSampleEvery == 0) sent[static_cast<size_t>(j / kSampleEvery)] = now_ns();
              requests.assign(static_cast<size_t>(n), request);
              results.resize(static_cast<size_t>(n));
              tickets.resize(static_cast<size_t>(n));
              sender.SendMany(requests.data(), requests.size(), results.data(), tickets.data());
              for (int r : results)
                if (r != 0) {
                  submit_failed = true;
                  return;
                }
              k += n;
            }
          });
          continue;
        }
        senders.emplace_back([&, i, count] {
          BenchClient& c = *clients[static_cast<size_t>(i)];
          Window& window = *run.windows[static_cast<size_t>(i)];
          for (long k = 0; k < count; ++k) {
            if (!window.acquire()) return;
            const uint32_t index = c.GetSeqId() & ((1u << g_sequence_shift) - 1);
            if (index % kSampleEvery == 0 &&
                index / kSampleEvery < run.sent[static_cast<size_t>(i)].size())
              run.sent[static_cast<size_t>(i)][index / kSampleEvery] = now_ns();
            if (c.Submit(0, 1, 1, 0, 0, "BENCH", 0, "", 0, 0, 0, 0, "100000", "01", "000000", "",
                         "", "10658888", 1, number, 0, kContentBytes, content.data(),
                         nullptr) != 0) {
              submit_failed = true;
              return;
            }
          }
        });
      } catch (const std::system_error&) {
        no_thread = true;
      }
    const auto deadline = Clock::now() + std::chrono::seconds(120 + o.messages / 5000);
    long seen = -1;
    auto moved = Clock::now();
    while (run.received + run.failed < o.messages) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      progress(run.received, o.messages);
      const long now_received = run.received;
      if (now_received != seen) {
        seen = now_received;
        moved = Clock::now();
      }
      if (no_thread) {
        result.failure = kNoThread;
      } else if (!external && child_ended(child)) {
        child.pid = -1;
        result.failure = kSimulatorDied;
      } else if (submit_failed) {
        result.failure = kSubmitFailed;
      } else if (Clock::now() - moved > std::chrono::seconds(kStallSeconds)) {
        result.failure = kNoProgress;
      } else if (Clock::now() > deadline) {
        result.failure = kDeadline;
      }
      if (result.failure) break;
    }
    // Senders still waiting for their window (the run ended early) give up.
    for (auto& w : run.windows) w->abort();
    for (auto& t : senders) t.join();
    result.lost = std::max(0L, o.messages - run.received.load());
    result.seconds = static_cast<double>(run.last_ns - begun) / 1e9;
    result.throughput = result.seconds > 0 ? static_cast<double>(run.received) / result.seconds : 0;
    std::lock_guard<std::mutex> guard(run.latency_lock);
    result.p50_us = percentile(run.latencies_ns, 0.50);
    result.p99_us = percentile(run.latencies_ns, 0.99);
  }
  if (isatty(2)) std::fprintf(stderr, "\n");
  for (auto& s : sender_of) s->Stop();
  release_all(clients);
  sender_of.clear();  // each before its client goes
  clients.clear();
  g_run = nullptr;
  stop_child(child);
  return logged_in;
}

// ---------------------------------------------------------- the baseline

bool read_n(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_n(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A listening socket on 127.0.0.1, any free port (written to `sa`); -1 when
// it cannot be set up.
int loopback_listener(sockaddr_in& sa) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 256) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// The same CMPP_SUBMIT as the library sends: 163 + 32 + 70 bytes.
std::vector<unsigned char> raw_submit_packet() {
  std::vector<unsigned char> packet(163 + 32 + kContentBytes, 0);
  const uint32_t total = htonl(static_cast<uint32_t>(packet.size())), command = htonl(CMPP_SUBMIT);
  std::memcpy(&packet[0], &total, 4);
  std::memcpy(&packet[4], &command, 4);
  packet[140] = 1;
  packet[142 + 32] = kContentBytes;
  return packet;
}

double run_raw(const BenchOptions& o) {
  sockaddr_in sa{};
  int listener = loopback_listener(sa);
  if (listener < 0) return 0;
  const std::vector<unsigned char> packet = raw_submit_packet();

  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<std::thread> threads;
  std::atomic<int64_t> last{0};
  std::vector<int> fds;
  for (int i = 0; i < o.connections; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    no_delay(c);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
    int s = accept(listener, nullptr, nullptr);
    no_delay(s);
    fds.push_back(c);
    fds.push_back(s);
    const long count = std::min(per_client, o.messages - per_client * i);
    // The responder: header, body, the 24-byte answer.
    threads.emplace_back([s, count] {
      unsigned char buffer[4096];
      unsigned char answer[24] = {0, 0, 0, 24, 0x80, 0, 0, 4};
      for (long k = 0; k < count; ++k) {
        if (!read_n(s, buffer, 12)) return;
        uint32_t n;
        std::memcpy(&n, buffer, 4);
        if (!read_n(s, buffer + 12, ntohl(n) - 12)) return;
        std::memcpy(answer + 8, buffer + 8, 4);
        if (!write_n(s, answer, sizeof answer)) return;
      }
    });
  }
  const int64_t begun = now_ns();
  std::vector<std::thread> clients;
  for (size_t i = 0; i < fds.size() / 2; ++i) {
    const int c = fds[2 * i];
    const long count = std::min(per_client, o.messages - per_client * static_cast<long>(i));
    auto window = std::make_shared<std::counting_semaphore<1 << 30>>(o.window);
    clients.emplace_back([c, count, window, &packet] {
      std::vector<unsigned char> mine(packet);
      for (long k = 0; k < count; ++k) {
        window->acquire();
        uint32_t sequence = htonl(static_cast<uint32_t>(k));
        std::memcpy(&mine[8], &sequence, 4);
        if (!write_n(c, mine.data(), mine.size())) return;
      }
    });
    clients.emplace_back([c, count, window, &last] {
      unsigned char buffer[24];
      for (long k = 0; k < count; ++k) {
        if (!read_n(c, buffer, 12) || !read_n(c, buffer + 12, 12)) return;
        window->release();
      }
      last = std::max(last.load(), now_ns());
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : threads) t.join();
  for (int fd : fds) close(fd);
  close(listener);
  const double seconds = static_cast<double>(last - begun) / 1e9;
  return seconds > 0 ? static_cast<double>(o.messages) / seconds : 0;
}

// ------------------------------------------------------ the wire's limit

// A loopback connection pair on an ephemeral port: {SP end, gateway end}.
bool connected_pair(int listener, const sockaddr_in& sa, int& sp, int& gateway) {
  sp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  no_delay(sp);
  if (connect(sp, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(sp);
    return false;
  }
  gateway = accept(listener, nullptr, nullptr);
  no_delay(gateway);
  return gateway >= 0;
}

// Splits `buffer[0, filled)` into whole packets by Total_Length, calling
// `packet(start)` for each; moves the partial rest to the front.
template <typename F>
void frame(std::vector<unsigned char>& buffer, size_t& filled, F packet) {
  size_t at = 0;
  while (filled - at >= 12) {
    uint32_t n;
    std::memcpy(&n, &buffer[at], 4);
    n = ntohl(n);
    if (n < 12 || filled - at < n) break;
    packet(&buffer[at]);
    at += n;
  }
  std::memmove(buffer.data(), buffer.data() + at, filled - at);
  filled -= at;
}

struct Limit {
  double throughput = 0;
  double p50_us = 0;  // one submit's round trip
};

// Where the limit loop's threads may run. A loopback round trip between two
// threads costs about five times as much when they sit on different cores
// (each wake-up crosses cores) as when they share one, and left to itself
// the scheduler picks either from run to run. The library run has its
// client and its simulator in two processes on different cores, so the
// limit is measured the same way: SP ends on one half of the usable CPUs,
// gateway ends on the other. `shared` instead puts both ends of link i on
// one CPU, the best the wire can do, shown beside it for reference.
struct Placement {
  bool shared = false;
};

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Confines the calling thread to `cpus`; does nothing when empty.
void run_on(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The CPUs of link `link`'s SP end (side 0) or gateway end (side 1).
std::vector<int> cpus_for(const Placement& placement, int link, int side) {
  const std::vector<int> all = usable_cpus();
  if (all.size() < 2) return {};
  if (placement.shared) return {all[static_cast<size_t>(link) % all.size()]};
  std::vector<int> half;
  for (size_t k = static_cast<size_t>(side); k < all.size(); k += 2) half.push_back(all[k]);
  return half;
}

// What the wire carries with no CMPP logic: the SP side sends every free
// slot of its window in one send; the gateway side receives what arrived,
// frames it and answers all it framed with one send; the SP side counts the
// answers the same way. Same packet sizes and window as the library run.
Limit run_limit(const BenchOptions& o, const Placement& placement) {
  Limit limit;
  sockaddr_in sa{};
  int listener = loopback_listener(sa);
  if (listener < 0) return limit;
  const std::vector<unsigned char> packet = raw_submit_packet();

  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::atomic<int64_t> last{0};
  std::mutex latency_lock;
  std::vector<int64_t> latencies;
  std::atomic<bool> begin{false};
  int64_t begun = 0;
  for (int i = 0; i < o.connections; ++i) {
    int sp = -1, gw = -1;
    if (!connected_pair(listener, sa, sp, gw)) break;
    fds.push_back(sp);
    fds.push_back(gw);
    const long count = std::max(0L, std::min(per_client, o.messages - per_client * i));
    threads.emplace_back([gw, cpus = cpus_for(placement, i, 1)] {
      run_on(cpus);
      std::vector<unsigned char> in(1 << 16), out;
      size_t filled = 0;
      for (;;) {
        ssize_t r = recv(gw, in.data() + filled, in.size() - filled, 0);
        if (r <= 0) return;
        filled += static_cast<size_t>(r);
        out.clear();
        frame(in, filled, [&](const unsigned char* p) {
          unsigned char answer[24] = {0, 0, 0, 24, 0x80, 0, 0, 4};
          std::memcpy(answer + 8, p + 8, 4);
          out.insert(out.end(), answer, answer + sizeof answer);
        });
        if (!out.empty() && !write_n(gw, out.data(), out.size())) return;
      }
    });
    threads.emplace_back([&, sp, count, cpus = cpus_for(placement, i, 0)] {
      run_on(cpus);
      std::vector<unsigned char> in(1 << 16), out;
      std::vector<int64_t> sent_at(static_cast<size_t>(count / kSampleEvery + 1));
      std::vector<int64_t> mine;
      size_t filled = 0;
      long sent = 0, answered = 0;
      while (!begin) std::this_thread::yield();
      while (answered < count) {
        out.clear();
        const int64_t t = now_ns();
        while (sent < count && sent - answered < o.window) {
          size_t at = out.size();
          out.insert(out.end(), packet.begin(), packet.end());
          uint32_t sequence = htonl(static_cast<uint32_t>(sent));
          std::memcpy(&out[at + 8], &sequence, 4);
          if (sent % kSampleEvery == 0) sent_at[static_cast<size_t>(sent / kSampleEvery)] = t;
          ++sent;
        }
        if (!out.empty() && !write_n(sp, out.data(), out.size())) return;
        ssize_t r = recv(sp, in.data() + filled, in.size() - filled, 0);
        if (r <= 0) return;
        filled += static_cast<size_t>(r);
        const int64_t now = now_ns();
        frame(in, filled, [&](const unsigned char* p) {
          uint32_t sequence;
          std::memcpy(&sequence, p + 8, 4);
          sequence = ntohl(sequence);
          if (sequence % kSampleEvery == 0) mine.push_back(now - sent_at[sequence / kSampleEvery]);
          ++answered;
        });
      }
      int64_t end = now_ns();
      int64_t seen = last.load();
      while (end > seen && !last.compare_exchange_weak(seen, end)) {}
      std::lock_guard<std::mutex> guard(latency_lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  begun = now_ns();
  begin = true;
  // Each SP thread ends on its last answer; then the gateway ends meet EOF.
  for (size_t i = 1; i < threads.size(); i += 2) threads[i].join();
  for (size_t i = 0; i < fds.size(); i += 2) shutdown(fds[i], SHUT_WR);
  for (size_t i = 0; i < threads.size(); i += 2) threads[i].join();
  for (int fd : fds) close(fd);
  close(listener);
  const double seconds = static_cast<double>(last - begun) / 1e9;
  limit.throughput = seconds > 0 ? static_cast<double>(o.messages) / seconds : 0;
  limit.p50_us = percentile(latencies, 0.50);
  return limit;
}

// ------------------------------------------------- the light client

// Composes packets with the library's own writers into a buffer instead of
// writing them to a socket; one per thread.
class Composer : public CCmpp {
 public:
  std::vector<unsigned char> bytes;

  void connect(uint32_t sequence, const std::string& sp, const std::string& secret) {
    SendConnect(nullptr, sequence, sp.c_str(), secret.c_str(), 0x30);
  }
  void submit(uint32_t sequence, const std::string& content) {
    SendSubmit(nullptr, sequence, 0, 1, 1, 0, 0, "BENCH", 0, "", 0, 0, 0, 0, "100000", "01",
               "000000", "", "", "10658888", 1, "13800138000", 0,
               static_cast<uint8_t>(content.size()), content.data(), nullptr);
  }
  void active_test_resp(uint32_t sequence) { SendActiveTestResp(nullptr, sequence); }

 protected:
  int SendPacket(TCPSocket*, const void* data, int length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + length);
    return length;
  }
};

using kestrix::detail::get_u32;

// One link of the light client, served by one event loop.
struct LightLink {
  int fd = -1;
  long to_send = 0;  // submits not yet composed
  long in_flight = 0;
  std::vector<unsigned char> in = std::vector<unsigned char>(1 << 14);
  size_t filled = 0;
  std::vector<unsigned char> out;  // composed, not yet written
  size_t written = 0;
  bool watching_out = false;  // EPOLLOUT registered
  uint32_t sequence = 1;
};

// Connection i comes from 127.0.0.(2 + i / 1000), its port picked at
// connect: every source address has its own ports, so many links do not
// run the loopback's ephemeral ports out, and an abortive close (linger 0)
// leaves no TIME_WAIT behind.
int light_connect(int i, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  linger abort_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  no_delay(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i / 1000));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CONNECT and its answer, blocking; true when the gateway admitted it.
bool light_login(int fd, Composer& composer, int i) {
  const std::string sp = std::to_string(kFirstSpId + i);
  composer.bytes.clear();
  composer.connect(1, sp, kBenchSecret);
  if (!write_n(fd, composer.bytes.data(), composer.bytes.size())) return false;
  unsigned char answer[33];
  if (!read_n(fd, answer, 12)) return false;
  const uint32_t length = get_u32(answer);
  if (get_u32(answer + 4) != CMPP_CONNECT_RESP || length != sizeof answer ||
      !read_n(fd, answer + 12, length - 12))
    return false;
  return get_u32(answer + 12) == 0;
}

// Writes what `link` has composed; false when the link failed.
bool light_flush(LightLink& link) {
  while (link.written < link.out.size()) {
    ssize_t r =
        send(link.fd, link.out.data() + link.written, link.out.size() - link.written, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r <= 0) return false;
    link.written += static_cast<size_t>(r);
  }
  link.out.clear();
  link.written = 0;
  return true;
}

// Composes submits into the window's free places.
void light_top_up(LightLink& link, Composer& composer, long window, const std::string& content) {
  composer.bytes.swap(link.out);
  while (link.to_send > 0 && link.in_flight < window) {
    composer.submit(link.sequence++, content);
    --link.to_send;
    ++link.in_flight;
  }
  composer.bytes.swap(link.out);
}

// The bench's load over raw CMPP packets: the links logged in one by one,
// then served by one epoll loop per core, each writing every free place of
// a link's window at once and reading every answer that arrived.
bool run_light(const BenchOptions& o, Result& result) {
  Child child;
  if (!start_child(child, o.connections, o.event_loops)) {
    stop_child(child);
    result.failure = kCannotStartSimulator;
    return false;
  }
  const long base_rss = rss_kib(child.pid);
  const std::string content(kContentBytes, 'k');
  const long per_client = (o.messages + o.connections - 1) / o.connections;
  std::vector<LightLink> links(static_cast<size_t>(o.connections));
  Composer composer;
  bool logged_in = true;
  for (int i = 0; i < o.connections && logged_in; ++i) {
    LightLink& link = links[static_cast<size_t>(i)];
    link.fd = light_connect(i, child.port);
    logged_in = link.fd >= 0 && light_login(link.fd, composer, i);
    link.to_send = std::max(0L, std::min(per_client, o.messages - per_client * i));
    link.sequence = 2;
  }
  if (!logged_in) result.failure = kCannotLogIn;
  if (logged_in) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    result.rss_per_connection_kib = (rss_kib(child.pid) - base_rss) / o.connections;
    const int loops = std::max(
        1, std::min<int>(o.connections, static_cast<int>(std::thread::hardware_concurrency())));
    std::atomic<long> received{0};
    std::atomic<int64_t> last{0};
    std::atomic<bool> failed{false};
    const int64_t begun = now_ns();
    std::vector<std::thread> threads;
    for (int l = 0; l < loops; ++l)
      threads.emplace_back([&, l] {
        Composer mine;
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        long left = 0;  // answers this loop still waits for
        for (size_t k = static_cast<size_t>(l); k < links.size(); k += static_cast<size_t>(loops)) {
          LightLink& link = links[k];
          fcntl(link.fd, F_SETFL, fcntl(link.fd, F_GETFL) | O_NONBLOCK);
          left += link.to_send;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.ptr = &link;
          epoll_ctl(ep, EPOLL_CTL_ADD, link.fd, &e);
          light_top_up(link, mine, o.window, content);
          if (!light_flush(link)) failed = true;
          if (!link.out.empty()) {
            link.watching_out = true;
            e.events = EPOLLIN | EPOLLOUT;
            epoll_ctl(ep, EPOLL_CTL_MOD, link.fd, &e);
          }
        }
        std::vector<epoll_event> events(256);
        while (left > 0 && !failed) {
          const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
          for (int k = 0; k < n; ++k) {
            LightLink& link = *static_cast<LightLink*>(events[static_cast<size_t>(k)].data.ptr);
            if (events[static_cast<size_t>(k)].events & EPOLLIN) {
              ssize_t r =
                  recv(link.fd, link.in.data() + link.filled, link.in.size() - link.filled, 0);
              if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                failed = true;
                break;
              }
              if (r > 0) link.filled += static_cast<size_t>(r);
              long answered = 0;
              frame(link.in, link.filled, [&](const unsigned char* p) {
                const uint32_t command = get_u32(p + 4);
                if (command == CMPP_SUBMIT_RESP) {
                  ++answered;
                } else if (command == CMPP_ACTIVE_TEST) {
                  mine.bytes.swap(link.out);
                  mine.active_test_resp(get_u32(p + 8));
                  mine.bytes.swap(link.out);
                }
              });
              if (answered) {
                link.in_flight -= answered;
                left -= answered;
                received.fetch_add(answered);
                light_top_up(link, mine, o.window, content);
              }
            }
            if (!link.out.empty() && !light_flush(link)) failed = true;
            if (link.out.empty() == link.watching_out) {
              link.watching_out = !link.out.empty();
              epoll_event e{};
              e.events = link.watching_out ? EPOLLIN | EPOLLOUT : EPOLLIN;
              e.data.ptr = &link;
              epoll_ctl(ep, EPOLL_CTL_MOD, link.fd, &e);
            }
          }
        }
        const int64_t end = now_ns();
        int64_t seen = last.load();
        while (end > seen && !last.compare_exchange_weak(seen, end)) {}
        close(ep);
      });
    for (auto& t : threads) t.join();
    if (failed) result.failure = child_ended(child) ? kSimulatorDied : kSubmitFailed;
    result.lost = std::max(0L, o.messages - received.load());
    result.seconds = static_cast<double>(last - begun) / 1e9;
    result.throughput = result.seconds > 0 ? static_cast<double>(received) / result.seconds : 0;
  }
  for (LightLink& link : links)
    if (link.fd >= 0) close(link.fd);
  stop_child(child);
  return logged_in;
}
}  // namespace

// Many links need many descriptors: as many as the hard limit allows.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int run_bench(const BenchOptions& o, FILE* out) {
  raise_descriptor_limit();
  choose_sequence_shift(o.connections);
  const BenchOptions& options = o;
  // The limit is measured three times, between and after the library runs,
  // and its median taken, so a change in the machine's load during the run
  // moves it as it moves them.
  std::vector<Limit> limits;
  Result result;
  bool ok = o.light ? run_light(options, result) : run_library(options, result, false);
  Result sent;  // through the sender
  if (ok && o.sender && !result.failure) {
    limits.push_back(run_limit(options, Placement{}));
    ok = run_library(options, sent, true);
  }
  const bool complete =
      ok && !result.failure && !sent.failure && result.lost == 0 && sent.lost == 0;
  // Two threads a link: the loops without CMPP run up to kMostLoopLinks.
  const bool loops = complete && o.connections <= kMostLoopLinks;
  if (loops) limits.push_back(run_limit(options, Placement{}));
  const double raw = loops ? run_raw(options) : 0;
  while (loops && limits.size() < 3) limits.push_back(run_limit(options, Placement{}));
  if (limits.empty()) limits.push_back(Limit{});
  const Limit shared = loops ? run_limit(options, Placement{true}) : Limit{};
  std::vector<double> rates, trips;
  for (const Limit& l : limits) {
    rates.push_back(l.throughput);
    trips.push_back(l.p50_us);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(trips.begin(), trips.end());
  const Limit limit{rates[rates.size() / 2], trips[trips.size() / 2]};

  if (!ok) {
    const Result& failed = result.failure ? result : sent;
    const std::string why = failed.failure ? failed.failure : kCannotLogIn;
    if (failed.login_result != 0)
      std::fprintf(stderr, kCannotLogInBecause, why.c_str(), failed.login_result,
                   cmpp_result_text(failed.login_result).c_str());
    else
      std::fprintf(stderr, "kestrix: %s\n", why.c_str());
    return 1;
  }
  const double ratio = raw > 0 ? result.throughput / raw : 0;
  const double limit_ratio = limit.throughput > 0 ? result.throughput / limit.throughput : 0;
  static const char* kModeNames[] = {"single", "double", "double-port"};
  std::fprintf(out, "messages      %ld\n", o.messages);
  const char* cmpp = o.version == 0x30 ? "3.0" : o.version == 0x20 ? "2.0" : "auto";
  std::fprintf(out, "connections   %d (%s, CMPP %s, window %d each%s)\n", o.connections,
               kModeNames[o.mode], cmpp, o.window, o.light ? ", light client" : "");
  std::fprintf(out, "seconds       %.3f\n", result.seconds);
  std::fprintf(out, "throughput    %.0f msg/s\n", result.throughput);
  if (!o.light) {  // the light client samples no latency
    std::fprintf(out, "latency p50   %.1f us\n", result.p50_us);
    std::fprintf(out, "latency p99   %.1f us\n", result.p99_us);
  }
  if (loops) {
    std::fprintf(out, "raw baseline  %.0f msg/s\n", raw);
    std::fprintf(out, "ratio         %.3f\n", ratio);
    std::fprintf(out,
                 "wire limit    %.0f msg/s (round trip p50 %.1f us; median of %zu, %.0f-%.0f "
                 "msg/s; ends on two cores)\n",
                 limit.throughput, limit.p50_us, rates.size(), rates.front(), rates.back());
    std::fprintf(
        out, "one core      %.0f msg/s (round trip p50 %.1f us; both ends of a link on one CPU)\n",
        shared.throughput, shared.p50_us);
    std::fprintf(out, "limit ratio   %.3f\n", limit_ratio);
  } else if (complete) {
    std::fprintf(
        out, "raw baseline and wire limit not run: they take two threads a link, up to %d links\n",
        kMostLoopLinks);
  }
  const double sender_ratio = limit.throughput > 0 ? sent.throughput / limit.throughput : 0;
  if (o.sender) {
    std::fprintf(out, "sender        %.0f msg/s (p50 %.1f us, p99 %.1f us)\n", sent.throughput,
                 sent.p50_us, sent.p99_us);
    std::fprintf(out, "sender ratio  %.3f of the wire limit\n", sender_ratio);
    if (sent.lost) std::fprintf(out, "SENDER LOST   %ld\n", sent.lost);
  }
  if (o.gateway.empty())
    std::fprintf(out, "server RSS    %ld KiB per connection\n", result.rss_per_connection_kib);
  if (result.lost) std::fprintf(out, "LOST          %ld\n", result.lost);
  if (result.failure) std::fprintf(stderr, "kestrix: %s\n", result.failure);
  if (sent.failure) std::fprintf(stderr, "kestrix: %s\n", sent.failure);
  if (o.json) {
    nlohmann::json j = {{"messages", o.messages},
                        {"connections", o.connections},
                        {"window", o.window},
                        {"mode", kModeNames[o.mode]},
                        {"cmpp", cmpp},
                        {"coalesce", o.coalesce},
                        {"light", o.light},
                        {"seconds", result.seconds},
                        {"throughput", result.throughput},
                        {"p50_us", result.p50_us},
                        {"p99_us", result.p99_us},
                        {"raw_throughput", raw},
                        {"ratio", ratio},
                        {"limit_throughput", limit.throughput},
                        {"limit_p50_us", limit.p50_us},
                        {"limit_runs", rates},
                        {"limit_one_core_throughput", shared.throughput},
                        {"limit_one_core_p50_us", shared.p50_us},
                        {"limit_ratio", limit_ratio},
                        {"lost", result.lost},
                        {"rss_per_connection_kib", result.rss_per_connection_kib}};
    if (o.sender) {
      j["sender_throughput"] = sent.throughput;
      j["sender_p50_us"] = sent.p50_us;
      j["sender_p99_us"] = sent.p99_us;
      j["sender_limit_ratio"] = sender_ratio;
      j["sender_lost"] = sent.lost;
    }
    if (!o.gateway.empty()) j["gateway"] = o.gateway;
    std::fprintf(out, "%s\n", j.dump().c_str());
  }
  return complete ? 0 : 1;
}

}  // namespace kestrix::tool
