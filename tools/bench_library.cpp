// `kestrix bench`, the library: clients (or senders) against the simulator in a child process.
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
#include "tools/bench_parts.h"
#include "tools/commands.h"

namespace kestrix::tool::bench {

namespace {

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

// The sender's fields for the bench's one message.
SubmitFields bench_fields() {
  return SubmitFields{.service_id = kMessageServiceId,
                      .msg_src = kMessageSrc,
                      .fee_type = kMessageFeeType,
                      .fee_code = kMessageFeeCode,
                      .src_id = kMessageSrcId,
                      .destinations = {kMessageNumber}};
}

}  // namespace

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
            if (c.Submit(0, 1, 1, 0, 0, kMessageServiceId, 0, "", 0, 0, 0, 0, kMessageSrc,
                         kMessageFeeType, kMessageFeeCode, "", "", kMessageSrcId, 1, kMessageNumber,
                         0, kContentBytes, content.data(), nullptr) != 0) {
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

}  // namespace kestrix::tool::bench
