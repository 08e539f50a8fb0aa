// LinkSlots: which of an account's link slots (0 .. links-1) this node may
// use. Each slot is held by at most one node at a time; a node opens a link
// only for a slot it holds.
//
// With PostgreSQL a slot is a session advisory lock on (account, slot) on a
// connection of its own that stays open: a node that dies, or loses that
// connection, loses its slots with it, and another node can take them. With
// SQLite there is one node and it holds every slot.
//
// Threads: every member is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::service {

class LinkSlots {
 public:
  virtual ~LinkSlots() = default;
  // True when this node holds the slot now (it held it already, or got it).
  virtual bool try_hold_slot(const std::string& account, int slot) = 0;
  virtual void release_slot(const std::string& account, int slot) = 0;
  // The slots held now. Checks the connection first: after it was lost the
  // list is empty, and the links of the slots that went must be closed.
  virtual std::vector<std::pair<std::string, int>> held_slots() = 0;
};

// For the store at `url` (as open_store takes it). Null with `error` when
// its database cannot be reached.
std::unique_ptr<LinkSlots> open_link_slots(const std::string& url, std::string& error);

}  // namespace kestrix::service
