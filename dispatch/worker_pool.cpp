#include "dispatch/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/internal/thread_name.h"

namespace {

enum class Marker { kWork, kStop, kQuit };

// A hint to the processor that this thread waits in a loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct Message {
  Marker marker;
  CJobHandler* handler;
  cmpp_workitem* item;
};

}  // namespace

// Everything the workers touch lives here, shared by the pool and by every
// worker, so a worker that outlives Stop never touches freed memory.
struct CWorkerPool::State {
  // The pool lock: registry and liveness.
  std::mutex lock;
  std::set<std::thread::id> registry;  // the workers
  std::atomic<unsigned> busy{0};       // of them, running an item
  std::set<std::thread::id> alive;     // workers that have not ended
  std::condition_variable ended;

  // The worker queue, with its own lock; closed once at Stop. Work waits
  // for room beyond `limit` items; stop and quit messages never wait.
  std::mutex queue_lock;
  std::condition_variable queue_ready;  // workers wait here
  std::condition_variable queue_room;   // posting threads wait here
  std::deque<Message> queue;
  size_t limit = 0;
  unsigned idle = 0;       // workers waiting for a message
  unsigned signalled = 0;  // of them, woken and not yet running
  unsigned waiting_posts = 0;
  bool closed = false;
  std::atomic<size_t> queued{0};  // queue.size(), for a worker looking without the lock

  // Under load the next item is close behind: one worker at a time looks
  // for it a little while, without the lock and without giving up its
  // processor, before it sleeps; every other worker sleeps at once. While
  // it looks, a post wakes nobody for the first item.
  std::atomic<bool> spinning{false};
  static constexpr auto kSpin = std::chrono::microseconds(20);
  void spin_for_work() {
    bool none = false;
    if (!spinning.compare_exchange_strong(none, true)) return;
    const auto end = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 64; ++i) {
        if (queued.load(std::memory_order_relaxed) > 0) break;
        cpu_relax();
      }
    } while (queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < end);
    spinning.store(false);
  }

  // The manager's queue: only stop requests.
  std::mutex manager_lock;
  std::condition_variable manager_wake;
  bool manager_stop = false;

  // Threads the pool may still start (negative: no limit); see
  // CWorkerPool::thread_budget.
  std::atomic<int> budget{-1};

  // Wakes a worker only when one waits and the queue holds more messages
  // than there are workers already woken for them: a worker that runs takes
  // every queued message before it waits again, so items posted while it
  // runs cost no wake-up. A worker looking for work takes the first item
  // (it takes the lock and looks at the queue before it sleeps).
  void wake_locked(std::unique_lock<std::mutex>& guard) {
    if (spinning.load() && queue.size() <= 1) return;
    if (idle > signalled && queue.size() > signalled) {
      ++signalled;
      guard.unlock();
      queue_ready.notify_one();
    }
  }

  // Queues `m`; work waits while the queue is full. False once closed.
  bool push(const Message& m) {
    std::unique_lock<std::mutex> guard(queue_lock);
    if (m.marker == Marker::kWork) {
      while (!closed && limit && queue.size() >= limit) {
        ++waiting_posts;
        queue_room.wait(guard);
        --waiting_posts;
      }
    }
    if (closed) return false;
    queue.push_back(m);
    queued.store(queue.size(), std::memory_order_relaxed);
    wake_locked(guard);
    return true;
  }

  // Blocks for the next message; false once the queue is closed.
  bool pop(Message& m) {
    std::unique_lock<std::mutex> guard(queue_lock);
    if (!closed && queue.empty()) {
      guard.unlock();
      spin_for_work();
      guard.lock();
    }
    while (!closed && queue.empty()) {
      ++idle;
      queue_ready.wait(guard);
      --idle;
      if (signalled) --signalled;
    }
    if (closed) return false;
    m = queue.front();
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    if (m.marker != Marker::kWork) {
      // This worker ends: what is left goes to the next one.
      if (!queue.empty()) wake_locked(guard);
      return true;
    }
    const bool room = waiting_posts > 0;
    guard.unlock();
    if (room) queue_room.notify_one();
    return true;
  }

  // Closes the queue; items still in it are freed without running.
  void close() {
    std::deque<Message> left;
    {
      std::lock_guard<std::mutex> guard(queue_lock);
      closed = true;
      left.swap(queue);
      queued.store(0, std::memory_order_relaxed);
    }
    queue_ready.notify_all();
    queue_room.notify_all();
    for (const Message& m : left) delete m.item;
  }

  // A new thread running `f`, or none when the system (or the budget)
  // refuses one.
  template <typename F>
  bool spawn(std::thread& out, F&& f) {
    for (int left = budget.load(); left >= 0;) {
      if (left == 0) return false;
      if (budget.compare_exchange_weak(left, left - 1)) break;
    }
    try {
      out = std::thread(std::forward<F>(f));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  static void worker(std::shared_ptr<State> self) {
    const std::thread::id id = std::this_thread::get_id();
    Message m;
    while (self->pop(m)) {
      if (m.marker == Marker::kStop) break;
      if (m.marker == Marker::kQuit) {
        std::lock_guard<std::mutex> guard(self->lock);
        self->registry.erase(id);
        break;
      }
      // Counted without the pool lock: the load check only reads it.
      self->busy.fetch_add(1);
      m.handler->Execute(m.item);
      delete m.item;
      self->busy.fetch_sub(1);
    }
    std::lock_guard<std::mutex> guard(self->lock);
    self->alive.erase(id);
    self->ended.notify_all();
  }
};

CJobHandler::~CJobHandler() = default;

CWorkerPool::CWorkerPool() = default;

CWorkerPool::~CWorkerPool() {
  if (state.load()) {
    uint32_t grace = stop_grace_ms.exchange(0);
    Stop(true);
    stop_grace_ms = grace;
  }
}

bool CWorkerPool::start_worker(const std::shared_ptr<State>& s) {
  std::thread worker;
  if (!s->spawn(worker, [s] {
        kestrix::name_this_thread("kx-pool");
        State::worker(s);
      }))
    return false;
  std::thread::id id = worker.get_id();
  s->registry.insert(id);
  s->alive.insert(id);
  worker.detach();
  return true;
}

bool CWorkerPool::Start(unsigned int min, unsigned int max) {
  if (state.load()) Stop(true);
  auto fresh = std::make_shared<State>();
  fresh->limit = queue_limit.load();
  fresh->budget = thread_budget.load();
  bool started = true;
  {
    std::lock_guard<std::mutex> guard(fresh->lock);
    min_threads = static_cast<uint16_t>(min);
    max_threads = static_cast<uint16_t>(max);
    if (min_threads == 0) min_threads = 1;
    if (max_threads < min_threads) max_threads = min_threads;
    state = fresh;
    started = fresh->spawn(manager_thread, [this, fresh] {
      kestrix::name_this_thread("kx-pool-manager");
      manage(fresh);
    });
    for (unsigned i = 0; started && i < min_threads; ++i) started = start_worker(fresh);
  }
  // A pool short of its threads does not run at all.
  if (!started) Stop(true);
  return started;
}

void CWorkerPool::manage(std::shared_ptr<State> s) {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(s->manager_lock);
      if (s->manager_wake.wait_for(guard, std::chrono::milliseconds(manager_period_ms.load()),
                                   [&] { return s->manager_stop; }))
        return;
    }
    run_load_check(s);
  }
}

int CWorkerPool::run_load_check(const std::shared_ptr<State>& s) {
  std::lock_guard<std::mutex> guard(s->lock);
  auto load = [&] {
    const size_t busy = std::min<size_t>(s->busy.load(), s->registry.size());
    return s->registry.empty()
               ? 0.0
               : static_cast<double>(busy) / static_cast<double>(s->registry.size());
  };
  int change = 0;
  size_t count = s->registry.size();
  if (load() > 0.8 && count < max_threads) {
    size_t add = std::min<size_t>(2, max_threads - count);
    // Growth stops quietly when the system refuses a thread.
    for (size_t i = 0; i < add && start_worker(s); ++i) ++change;
  }
  count = s->registry.size();
  if (load() < 0.2 && count > min_threads) {
    size_t retire = std::min<size_t>(2, count - min_threads);
    for (size_t i = 0; i < retire; ++i) s->push({Marker::kQuit, nullptr, nullptr});
    change -= static_cast<int>(retire);
  }
  return change;
}

int CWorkerPool::check_load() {
  std::shared_ptr<State> s = state.load();
  return s ? run_load_check(s) : 0;
}

void CWorkerPool::Stop(bool force) {
  (void)force;  // a worker still in a callback after the grace finishes on its own
  std::shared_ptr<State> s = state.load();
  if (!s) return;
  {
    std::lock_guard<std::mutex> guard(s->manager_lock);
    s->manager_stop = true;
  }
  s->manager_wake.notify_all();
  if (manager_thread.joinable()) manager_thread.join();

  std::vector<std::thread::id> noted;
  {
    std::lock_guard<std::mutex> guard(s->lock);
    for (const auto& id : s->registry) noted.push_back(id);
    for (size_t i = 0; i < noted.size(); ++i) s->push({Marker::kStop, nullptr, nullptr});
  }
  {
    std::unique_lock<std::mutex> guard(s->lock);
    s->ended.wait_for(guard, std::chrono::milliseconds(stop_grace_ms.load()), [&] {
      for (const auto& id : noted)
        if (s->alive.count(id)) return false;
      return true;
    });
  }
  s->close();
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->registry.clear();
  }
  state.store(nullptr);
}

bool CWorkerPool::Post(cmpp_workitem* item, CJobHandler* handler) {
  std::shared_ptr<State> s = state.load();
  if (!s || !s->push({Marker::kWork, handler, item})) {
    delete item;
    return false;
  }
  return true;
}

unsigned int CWorkerPool::worker_count() const {
  std::shared_ptr<State> s = state.load();
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return static_cast<unsigned int>(s->registry.size());
}

unsigned int CWorkerPool::busy_count() const {
  std::shared_ptr<State> s = state.load();
  if (!s) return 0;
  std::lock_guard<std::mutex> guard(s->lock);
  return std::min<unsigned>(s->busy.load(), static_cast<unsigned>(s->registry.size()));
}
