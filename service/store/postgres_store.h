// The shared store: one PostgreSQL database for several `kestrix serve`
// nodes, through libpq. The schema and the statements are SqlStore's; this
// backend adds row locks where nodes compete (claims skip rows another node
// has locked; leases say which node holds a message until when) and
// advisory locks that keep the cursor feeds (events, MO) in commit order.
//
// A connection that breaks (the database restarted, the network went) makes
// the operations on it report `unavailable`; each later operation tries to
// connect again, so the store recovers by itself once the database is back.
// Each connection attempt waits at most 5 s unless the URL sets
// connect_timeout.
#pragma once

#include <memory>
#include <string>

#include "service/store/link_slots.h"
#include "service/store/store.h"

namespace kestrix::service {

// `url`: a libpq connection URI, postgresql://user@host:port/db?...
std::unique_ptr<Store> open_postgres_store(const std::string& url, std::string& error);

// Link slots held as session advisory locks on a connection of their own.
std::unique_ptr<LinkSlots> open_postgres_link_slots(const std::string& url, std::string& error);

namespace detail {
class SqlConnection;
// One connection as the store's writers and readers use it.
std::unique_ptr<SqlConnection> open_postgres_connection(const std::string& url, std::string& error);
}  // namespace detail

}  // namespace kestrix::service
