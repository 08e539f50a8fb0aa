#include "service/store/link_slots.h"

#include <mutex>
#include <set>

#include "service/store/postgres_store.h"

namespace kestrix::service {

namespace {

// One node: every slot is free for it; the set only remembers which ones it
// took, so that held_slots() answers the same way as with several nodes.
class LocalLinkSlots : public LinkSlots {
 public:
  bool try_hold_slot(const std::string& account, int slot) override {
    std::lock_guard lock(m_mutex);
    m_held.emplace(account, slot);
    return true;
  }
  void release_slot(const std::string& account, int slot) override {
    std::lock_guard lock(m_mutex);
    m_held.erase({account, slot});
  }
  std::vector<std::pair<std::string, int>> held_slots() override {
    std::lock_guard lock(m_mutex);
    return {m_held.begin(), m_held.end()};
  }

 private:
  std::mutex m_mutex;
  std::set<std::pair<std::string, int>> m_held;
};

}  // namespace

std::unique_ptr<LinkSlots> open_link_slots(const std::string& url, std::string& error) {
  if (url.rfind("postgresql:", 0) == 0 || url.rfind("postgres:", 0) == 0)
    return open_postgres_link_slots(url, error);
  return std::make_unique<LocalLinkSlots>();
}

}  // namespace kestrix::service
