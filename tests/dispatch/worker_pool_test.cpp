#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <thread>

#include "support/fixtures.h"
#include "dispatch/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// A gate that callbacks wait at until the test opens it.
struct Gate {
  std::mutex lock;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    std::lock_guard<std::mutex> guard(lock);
    opened = true;
    opened_cv.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    opened_cv.wait_for(guard, limit, [this] { return opened; });
  }
};

// Counts items; an item that names a gate is held at it.
class CountingHandler : public CJobHandler {
 public:
  void Execute(cmpp_workitem* work) override {
    if (Gate* g =
            reinterpret_cast<Gate*>(static_cast<uintptr_t>(work->smgtosp.body.submit_resp.Msg_Id)))
      g->wait(20s);
    ran.fetch_add(1);
  }
  std::atomic<int> ran{0};
};

cmpp_workitem* item(Gate* gate = nullptr) {
  cmpp_smgtosp record{};
  record.body.submit_resp.Msg_Id = reinterpret_cast<uintptr_t>(gate);
  return new cmpp_workitem(record, nullptr);
}

using kt::eventually;

// Starts `pool` with one worker and holds that worker at `gate` on an item
// of `handler`, the queue behind it empty; false when either fails.
bool start_one_held(CWorkerPool& pool, Gate& gate, CountingHandler& handler) {
  if (!pool.Start(1, 1)) return false;
  pool.Post(item(&gate), &handler);
  return eventually([&] { return pool.busy_count() == 1; });
}

// The load tests step the pool with check_load; the manager's own period is
// too long to come during a test.
constexpr uint32_t kNoPeriodicCheck = 3600 * 1000;

TEST(WorkerPool, GrowsByTwoUpToTheCeiling) {
  CountingHandler handler;
  Gate gate;
  CWorkerPool pool;
  pool.manager_period_ms = kNoPeriodicCheck;
  pool.Start(4, 8);
  EXPECT_EQ(4u, pool.worker_count());
  for (int i = 0; i < 30; ++i) pool.Post(item(&gate), &handler);
  // Two at a time, upwards, never past the ceiling.
  for (unsigned workers : {4u, 6u}) {
    SCOPED_TRACE(workers);
    ASSERT_TRUE(eventually([&] { return pool.busy_count() == workers; }));
    EXPECT_EQ(2, pool.check_load());
    EXPECT_EQ(workers + 2, pool.worker_count());
  }
  ASSERT_TRUE(eventually([&] { return pool.busy_count() == 8; }));
  for (int check = 0; check < 3; ++check)
    EXPECT_EQ(0, pool.check_load());  // full load at the ceiling
  EXPECT_EQ(8u, pool.worker_count());
  gate.open();
  EXPECT_TRUE(eventually([&] { return handler.ran == 30; }));
  pool.Stop(true);
}

TEST(WorkerPool, ShrinksByTwoDownToTheMinimum) {
  CountingHandler handler;
  Gate gate;
  CWorkerPool pool;
  pool.manager_period_ms = kNoPeriodicCheck;
  pool.Start(4, 10);
  for (int i = 0; i < 10; ++i) pool.Post(item(&gate), &handler);
  for (unsigned workers : {4u, 6u, 8u}) {
    ASSERT_TRUE(eventually([&] { return pool.busy_count() == workers; }));
    ASSERT_EQ(2, pool.check_load());
  }
  ASSERT_TRUE(eventually([&] { return pool.busy_count() == 10; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return handler.ran == 10 && pool.busy_count() == 0; }));
  for (unsigned workers : {8u, 6u, 4u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(-2, pool.check_load());
    EXPECT_TRUE(eventually([&] { return pool.worker_count() == workers; }));
  }
  for (int check = 0; check < 2; ++check)
    EXPECT_EQ(0, pool.check_load());  // never below the minimum
  EXPECT_EQ(4u, pool.worker_count());
  pool.Stop(true);
}

TEST(WorkerPool, ExactlyPointEightAndPointTwoChangeNothing) {
  CountingHandler handler;
  Gate four, last;
  CWorkerPool pool;
  pool.manager_period_ms = kNoPeriodicCheck;
  pool.Start(3, 12);
  // Three busy of three: grows to five, where four items keep it at 0.8.
  for (int i = 0; i < 3; ++i) pool.Post(item(&four), &handler);
  pool.Post(item(&last), &handler);
  ASSERT_TRUE(eventually([&] { return pool.busy_count() == 3; }));
  ASSERT_EQ(2, pool.check_load());
  ASSERT_TRUE(eventually([&] { return pool.worker_count() == 5 && pool.busy_count() == 4; }));
  EXPECT_EQ(0, pool.check_load());
  EXPECT_EQ(5u, pool.worker_count());
  // One busy of five: 0.2, no shrinking.
  four.open();
  ASSERT_TRUE(eventually([&] { return pool.busy_count() == 1; }));
  EXPECT_EQ(0, pool.check_load());
  EXPECT_EQ(5u, pool.worker_count());
  last.open();
  ASSERT_TRUE(eventually([&] { return pool.busy_count() == 0; }));
  EXPECT_EQ(-2, pool.check_load());
  EXPECT_TRUE(eventually([&] { return pool.worker_count() == 3; }));
  pool.Stop(true);
}

TEST(WorkerPool, ItemsPostedBeforeStopStillRun) {
  CountingHandler handler;
  CWorkerPool pool;
  pool.Start(2, 4);
  for (int i = 0; i < 200; ++i) pool.Post(item(), &handler);
  pool.Stop(true);
  EXPECT_EQ(200, handler.ran);
  EXPECT_FALSE(pool.Post(item(), &handler));  // refused and freed
}

CountingHandler g_slow;  // outlives the pool: a straggler still uses it
Gate g_slow_gate;

TEST(WorkerPool, LongCallbackDoesNotHoldStopPastItsGrace) {
  {
    CWorkerPool pool;
    pool.stop_grace_ms = 100;
    pool.Start(1, 2);
    pool.Post(item(&g_slow_gate), &g_slow);  // held up to 20 s
    pool.Post(item(), &g_slow);              // still queued at Stop: freed, never run
    ASSERT_TRUE(eventually([&] { return pool.busy_count() == 1; }));
    auto begun = std::chrono::steady_clock::now();
    pool.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  }  // the pool is gone while its worker is still in the callback
  g_slow_gate.open();
  EXPECT_TRUE(eventually([] { return g_slow.ran == 1; }));
  std::this_thread::sleep_for(50ms);  // the straggler leaves on its own
  EXPECT_EQ(1, g_slow.ran);
}

TEST(WorkerPool, StartAfterStopCountsOnlyNewWorkers) {
  CWorkerPool pool;
  pool.Start(4, 12);
  pool.Stop(true);
  EXPECT_EQ(0u, pool.worker_count());
  pool.Start(4, 12);
  EXPECT_EQ(4u, pool.worker_count());
  pool.Stop(true);
}

TEST(WorkerPool, PostBeforeStartIsRefused) {
  CWorkerPool pool;
  CountingHandler handler;
  EXPECT_FALSE(pool.Post(item(), &handler));
  EXPECT_EQ(0, handler.ran);
}

// A full queue holds the posting thread until a worker makes room; every
// item runs in the end.
TEST(WorkerPool, FullQueueHoldsThePosterAndDropsNothing) {
  CountingHandler handler;
  Gate gate;
  CWorkerPool pool;
  pool.queue_limit = 4;
  ASSERT_TRUE(start_one_held(pool, gate, handler));
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(pool.Post(item(), &handler));
      posted.fetch_add(1);
    }
  });
  ASSERT_TRUE(eventually([&] { return posted == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(4, posted);  // the fifth waits for room
  gate.open();
  poster.join();
  EXPECT_TRUE(eventually([&] { return handler.ran == 21; }));
  pool.Stop(true);
  EXPECT_EQ(21, handler.ran);
}

// Stop ends the wait of a thread that posts into a full queue: the item is
// refused, not left hanging.
TEST(WorkerPool, StopReleasesAPosterWaitingForRoom) {
  CountingHandler handler;
  Gate gate;
  CWorkerPool pool;
  pool.queue_limit = 1;
  pool.stop_grace_ms = 50;
  ASSERT_TRUE(start_one_held(pool, gate, handler));
  pool.Post(item(), &handler);  // fills the queue
  std::atomic<int> refused{-1};
  std::thread poster([&] { refused = pool.Post(item(), &handler) ? 0 : 1; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(-1, refused);
  pool.Stop(true);
  poster.join();
  EXPECT_EQ(1, refused);
  gate.open();
  EXPECT_TRUE(eventually([&] { return handler.ran == 1; }));
}

// Threads the system refuses: Start reports it and leaves nothing running;
// growth stops quietly at the threads it got.
TEST(WorkerPool, RefusedThreadsAreReportedNotThrown) {
  struct Case {
    int budget;
    bool started;
  };
  for (Case c : {Case{0, false}, Case{3, false}, Case{5, true}}) {
    SCOPED_TRACE(c.budget);
    CountingHandler handler;
    Gate gate;
    CWorkerPool pool;
    pool.manager_period_ms = kNoPeriodicCheck;
    pool.thread_budget = c.budget;
    EXPECT_EQ(c.started, pool.Start(4, 8));
    if (!c.started) {
      EXPECT_EQ(0u, pool.worker_count());
      EXPECT_FALSE(pool.Post(item(), &handler));
      continue;
    }
    for (int i = 0; i < 8; ++i) pool.Post(item(&gate), &handler);
    ASSERT_TRUE(eventually([&] { return pool.busy_count() == 4; }));
    for (int check = 0; check < 3; ++check)
      EXPECT_EQ(0, pool.check_load());  // each refused a thread
    EXPECT_EQ(4u, pool.worker_count());
    gate.open();
    EXPECT_TRUE(eventually([&] { return handler.ran == 8; }));
    pool.Stop(true);
  }
}

}  // namespace
