// webhook_bench: how fast the deliverer empties a backlog into a receiver on
// loopback. Writes MESSAGES messages (an outcome and a report event each) to
// a fresh SQLite store, then times the deliverer until the backlog is empty,
// with the receiver answering at once or after LATENCY_MS.
//
//   webhook_bench [MESSAGES=20000] [LATENCY_MS=0] [CONCURRENCY=16] [BATCH=1]
//
// Prints one line of JSON.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_store.h"
#include "http/http_server.h"
#include "service/metrics.h"
#include "service/store/store.h"
#include "service/webhooks.h"

using namespace kestrix::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Answers each post after `latency` without holding an I/O thread meanwhile.
class Receiver {
 public:
  explicit Receiver(std::chrono::milliseconds latency) : m_latency(latency) {
    m_server = std::make_unique<kestrix::http::HttpServer>(
        kestrix::http::HttpSettings{}, [this](kestrix::http::Request&, kestrix::http::Reply reply) {
          ++m_posts;
          if (m_latency.count() == 0) {
            kestrix::http::Response res;
            res.status = 204;
            reply(std::move(res));
            return;
          }
          std::lock_guard<std::mutex> guard(m_lock);
          m_waiting.push_back({Clock::now() + m_latency, std::move(reply)});
          m_wake.notify_one();
        });
    std::string error;
    if (m_server->start("127.0.0.1", 0, error)) m_port = m_server->port();
    m_timer = std::thread([this] {
      std::unique_lock<std::mutex> guard(m_lock);
      while (!m_stop) {
        if (m_waiting.empty()) {
          m_wake.wait(guard);
          continue;
        }
        auto due = m_waiting.front().first;
        if (Clock::now() < due) {
          m_wake.wait_until(guard, due);
          continue;
        }
        kestrix::http::Reply reply = std::move(m_waiting.front().second);
        m_waiting.pop_front();
        guard.unlock();
        kestrix::http::Response res;
        res.status = 204;
        reply(std::move(res));
        guard.lock();
      }
    });
  }
  ~Receiver() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
      m_wake.notify_all();
    }
    m_timer.join();
    m_server->stop();
  }
  int port() const { return m_port; }
  int64_t posts() const { return m_posts; }

 private:
  std::chrono::milliseconds m_latency;
  std::unique_ptr<kestrix::http::HttpServer> m_server;
  int m_port = 0;
  std::atomic<int64_t> m_posts{0};
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::pair<Clock::time_point, kestrix::http::Reply>> m_waiting;
  bool m_stop = false;
  std::thread m_timer;
};

bool fill(Store& store, int messages) {
  constexpr int kChunk = 1000;
  for (int first = 0; first < messages; first += kChunk) {
    int count = std::min(kChunk, messages - first);
    std::vector<NewMessage> batch;
    for (int i = 0; i < count; ++i)
      batch.push_back(kestrix::bench::bench_message("cm", "13900000001", "hi"));
    if (!kestrix::bench::run_through(store, batch, [](int64_t id) {
          return 0x1000000000ULL + static_cast<uint64_t>(id) * 0x10000;
        }))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  int latency_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  WebhookConfig config;
  config.concurrency = argc > 3 ? std::atoi(argv[3]) : 16;
  config.batch = argc > 4 ? std::atoi(argv[4]) : 1;
  config.secret = "bench";

  fs::path dir = fs::temp_directory_path() / ("kx_webhook_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string error;
  std::unique_ptr<Store> store = open_store("sqlite:" + (dir / "k.db").string(), error);
  if (!store || !fill(*store, messages)) {
    std::fprintf(stderr, "webhook_bench: cannot fill the store: %s\n", error.c_str());
    return 1;
  }
  int64_t events = 0;
  store->event_backlog(events);

  Receiver receiver{std::chrono::milliseconds(latency_ms)};
  config.url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook";
  Metrics metrics("a");
  WebhookDeliverer hooks(config, *store, metrics, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  });
  auto begun = Clock::now();
  if (!hooks.start(error)) return 1;
  int64_t backlog = events;
  while (backlog > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!store->event_backlog(backlog).ok) return 1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  hooks.stop();
  std::printf(
      "{\"events\": %lld, \"latency_ms\": %d, \"concurrency\": %d, \"batch\": %d, \"posts\": "
      "%lld, \"seconds\": %.2f, \"events_per_second\": %.0f}\n",
      static_cast<long long>(events), latency_ms, config.concurrency, config.batch,
      static_cast<long long>(receiver.posts()), seconds, static_cast<double>(events) / seconds);
  store.reset();
  fs::remove_all(dir);
  return 0;
}
