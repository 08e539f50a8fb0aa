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

// Copies the database at `path` into a new file `target` while the service
// may be writing to it: SQLite's online backup, `pages_per_step` pages at a
// time inside one read transaction (one consistent snapshot; in WAL mode
// writers never wait for it). Each step's pages are flushed to the disk
// before the next, with a pause of `pause_ms`, so the service's commits
// never queue behind one large flush. The copy is written beside `target` and renamed into
// place once complete, so `target` never names a partial copy; an existing
// `target` is refused. Any thread; blocks until done.
bool backup_sqlite_store(const std::string& path, const std::string& target, std::string& error,
                         int pages_per_step = 256, int pause_ms = 1);

}  // namespace kestrix::service
