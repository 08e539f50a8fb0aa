// The embedded store: one SQLite file in WAL mode, synchronous=FULL, so a
// commit is on disk when an operation returns. One writer connection (the
// group-commit thread of SqlStore) and reader connections beside it; WAL
// lets them read while the writer writes.
#pragma once

#include <memory>
#include <string>

#include "service/store/store.h"

namespace kestrix::service {

// Opens (creating when missing) the database file at `path`.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, std::string& error);

}  // namespace kestrix::service
