#include "service/slot_holder.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/internal/strings.h"

namespace kestrix::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSlotHeld = "slot %s/%d: held by this node";
constexpr const char* kSlotLost = "slot %s/%d: lost (its database session ended)";

std::string slot_line(const char* pattern, const std::string& account, int slot) {
  return kestrix::detail::format(pattern, account.c_str(), slot);
}

}  // namespace

SlotHolder::SlotHolder(const ServiceConfig& config, LogFunc log)
    : m_config(config), m_log(std::move(log)) {
  for (const AccountConfig& account : m_config.accounts) {
    m_held.push_back(std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(account.links)));
    for (int k = 0; k < account.links; ++k) m_held.back()[static_cast<size_t>(k)] = false;
  }
}

SlotHolder::~SlotHolder() {
  stop();
}

bool SlotHolder::start(SlotFunc on_gained, SlotFunc on_lost, std::string& error) {
  m_slots = open_link_slots(m_config.store, error);
  if (!m_slots) return false;
  m_shared = m_config.store.rfind("sqlite:", 0) != 0;
  m_on_gained = std::move(on_gained);
  m_on_lost = std::move(on_lost);
  m_stop = false;
  m_thread = std::thread([this] { run(); });
  return true;
}

void SlotHolder::stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  if (!m_slots) return;
  for (size_t a = 0; a < m_held.size(); ++a)
    for (int k = 0; k < m_config.accounts[a].links; ++k)
      if (m_held[a][static_cast<size_t>(k)].exchange(false))
        m_slots->release_slot(m_config.accounts[a].name, k);
  m_slots.reset();
}

bool SlotHolder::held(size_t account, int slot) const {
  if (account >= m_held.size() || slot < 0 || slot >= m_config.accounts[account].links)
    return false;
  return m_held[account][static_cast<size_t>(slot)].load();
}

void SlotHolder::run() {
  const int takeover_ms = m_config.slot_takeover_ms;
  const auto check_every = std::chrono::milliseconds(std::clamp(takeover_ms / 5, 100, 1000));
  const auto try_every = std::chrono::milliseconds(std::max(takeover_ms / 3, 100));
  auto next_try = Clock::now();
  auto not_before = Clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_lock);
      if (m_stop) return;
    }
    size_t before = 0, after = 0;
    for (size_t a = 0; a < m_held.size(); ++a)
      for (int k = 0; k < m_config.accounts[a].links; ++k)
        before += m_held[a][static_cast<size_t>(k)].load();
    check();
    for (size_t a = 0; a < m_held.size(); ++a)
      for (int k = 0; k < m_config.accounts[a].links; ++k)
        after += m_held[a][static_cast<size_t>(k)].load();
    auto now = Clock::now();
    if (after < before) not_before = now + 2 * check_every;
    if (now >= next_try && now >= not_before) {
      take();
      next_try = now + try_every;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, check_every, [this] { return m_stop; });
  }
}

// Slots whose hold ended (the session was lost) are given up here.
void SlotHolder::check() {
  std::set<std::pair<std::string, int>> still;
  for (auto& held : m_slots->held_slots()) still.insert(held);
  for (size_t a = 0; a < m_held.size(); ++a) {
    const AccountConfig& account = m_config.accounts[a];
    for (int k = 0; k < account.links; ++k) {
      if (!m_held[a][static_cast<size_t>(k)].load() || still.count({account.name, k})) continue;
      m_held[a][static_cast<size_t>(k)] = false;
      m_log(slot_line(kSlotLost, account.name, k));
      m_on_lost(a, k);
    }
  }
}

void SlotHolder::take() {
  for (size_t a = 0; a < m_held.size(); ++a) {
    const AccountConfig& account = m_config.accounts[a];
    for (int k = 0; k < account.links; ++k) {
      if (m_held[a][static_cast<size_t>(k)].load()) continue;
      if (!m_slots->try_hold_slot(account.name, k)) continue;
      m_held[a][static_cast<size_t>(k)] = true;
      m_log(slot_line(kSlotHeld, account.name, k));
      m_on_gained(a, k);
      // Ends this account's round only; the next account still gets its try. With 4 links and two
      // nodes starting together, each takes one slot per round instead of the first taking all
      // four.
      if (m_shared) break;
    }
  }
}

}  // namespace kestrix::service
