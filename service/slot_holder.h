// SlotHolder: which link slots of each configured account this node holds.
// An account's `links` are slots 0 .. links-1 shared by every node on the
// same store; a node opens the link of a slot only while it holds the slot
// (see service/store/link_slots.h: with PostgreSQL an advisory lock on a
// session of its own, with SQLite every slot is this node's).
//
// A thread of its own checks every second (or a fifth of
// `slot_takeover_ms`, when shorter) that the slots it holds are still
// held, and tries the free ones every third of `slot_takeover_ms`, so a
// slot that a dead node lost is taken within that time. On a shared store it
// takes at most one new slot per account per try, so that nodes starting
// together share the slots out; after losing slots it waits two checks
// before trying again, so that every other node has seen its own loss (a
// database restart ends every session) before a slot can move.
//
// held() flips to false before on_lost runs: the owner stops the slot's link
// when it sees it. The callbacks run on the holder's thread and must not call
// stop().
//
// Threads: start and stop from the owner's thread; held from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/config.h"
#include "service/store/link_slots.h"

namespace kestrix::service {

class SlotHolder {
 public:
  using SlotFunc = std::function<void(size_t account, int slot)>;
  using LogFunc = std::function<void(const std::string& line)>;

  SlotHolder(const ServiceConfig& config, LogFunc log);
  ~SlotHolder();
  SlotHolder(const SlotHolder&) = delete;
  SlotHolder& operator=(const SlotHolder&) = delete;

  // Opens the slots' session and starts the thread (the first try runs at
  // once). False with `error` when the store's database cannot be reached.
  bool start(SlotFunc on_gained, SlotFunc on_lost, std::string& error);
  // Ends the thread and gives every slot back. The links must be closed
  // first.
  void stop();

  // `account` indexes the configuration's accounts.
  bool held(size_t account, int slot) const;

 private:
  void run();
  void check();
  void take();

  const ServiceConfig& m_config;
  LogFunc m_log;
  bool m_shared = false;
  std::unique_ptr<LinkSlots> m_slots;
  // Per account, per slot.
  std::vector<std::unique_ptr<std::atomic<bool>[]>> m_held;
  SlotFunc m_on_gained;
  SlotFunc m_on_lost;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace kestrix::service
