// CWorkerPool: the threads that run the owners' message callbacks.
//
// A reading thread allocates a cmpp_workitem (a copy of the record it read),
// posts it with a CJobHandler, and goes back to reading; a worker runs the
// handler, which calls the owner's on_message, and frees the item. From the
// moment Post is called the pool owns the item (also when it refuses it).
//
// A manager thread checks the load every `manager_period_ms` (60000): above
// 0.8 busy it adds two workers (up to the ceiling), below 0.2 it retires two
// (down to the minimum). Stop lets queued items run, waits `stop_grace_ms`
// (10000) for the workers, then leaves any worker still inside a callback to
// finish on its own: every worker shares the pool's state, so nothing it
// touches is ever freed under it.
//
// The queue holds at most `queue_limit` items: Post waits for room when it
// is full, so a reading thread stops reading (and TCP holds the peer back)
// instead of memory growing without bound; nothing is dropped. A worker is
// woken only when none is already running to take the item.
//
// A thread the system refuses to create is no failure of the process: the
// manager stops growing, and Start returns false (stopping what it began).
//
// Threads: Start, Stop and check_load from the owner's thread; Post from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/export.h"
#include "protocol/records.h"

class CCmppClient;
class CCmppServer;

// One message for an owner's callback: kind 0 for a client, 1 for a server.
// The owner's layer defines each constructor (client/, server/), which sets
// `deliver` to the call of that owner's callbacks; this layer never looks
// inside the owner.
struct KESTRIX_API cmpp_workitem {
  cmpp_workitem(cmpp_smgtosp record, CCmppClient* owner);
  cmpp_workitem(cmpp_sptosmg record, CCmppServer* owner);

  int kind;
  CCmppClient* client;
  CCmppServer* server;
  cmpp_smgtosp smgtosp;
  cmpp_sptosmg sptosmg;
  // Hands the record to the owner's callbacks (nothing for a null owner).
  void (*deliver)(const cmpp_workitem& item);
};

// Calls the owner's on_message with a copy of the item's record, through
// the item's `deliver`.
class KESTRIX_API CJobHandler {
 public:
  virtual ~CJobHandler();
  virtual void Execute(cmpp_workitem* item);
};

class KESTRIX_API CWorkerPool {
 public:
  CWorkerPool();
  CWorkerPool(const CWorkerPool&) = delete;
  CWorkerPool& operator=(const CWorkerPool&) = delete;
  // Stops a pool that is still running (without waiting for stragglers).
  virtual ~CWorkerPool();

  // Starts `min` workers (ceiling `max`; both cut to 16 bits, min at least
  // 1 and not above max) and the manager. False, with nothing left
  // running, when a thread could not be created.
  bool Start(unsigned int min, unsigned int max);
  // Ends the manager and every worker; items posted before still run.
  void Stop(bool force);
  // Queues a work item, waiting while the queue is full; false (and the
  // item freed) when the pool does not run or stops during the wait.
  bool Post(cmpp_workitem* item, CJobHandler* handler);

  // Runs one load check now, as the manager does every period: the workers
  // it started (positive) or told to retire (negative), 0 for no change or
  // a pool that does not run. Workers told to retire leave a moment later.
  // Lets tests step the pool without waiting for the period.
  int check_load();

  // Workers registered now, and how many of them are inside a callback.
  unsigned int worker_count() const;
  unsigned int busy_count() const;

  std::atomic<uint32_t> manager_period_ms{60000};
  std::atomic<uint32_t> stop_grace_ms{10000};
  // Items queued at most (0: no bound); read by Start.
  std::atomic<uint32_t> queue_limit{4096};
  // Threads (manager and workers) one run may create before creation
  // fails as if the system refused it; negative: no limit. Read by Start;
  // lets tests meet a refused thread.
  std::atomic<int> thread_budget{-1};

 private:
  struct State;
  static bool start_worker(const std::shared_ptr<State>& s);  // under the pool lock
  void manage(std::shared_ptr<State> s);
  int run_load_check(const std::shared_ptr<State>& s);

  std::thread manager_thread;
  uint16_t min_threads = 0;
  uint16_t max_threads = 0;
  // Registry, pool lock and worker queue of the current run; read by the
  // posting threads while the owner's thread starts or stops the pool.
  std::atomic<std::shared_ptr<State>> state;
};
