// The operator's side of `kestrix serve` besides running it: making an API
// key, checking a configuration before it is put in place, and copying a
// running SQLite store.
//
// Threads: each runs on the tool's main thread and returns its exit code.
#pragma once

#include <cstdio>
#include <string>

namespace kestrix::tool {

// The sample configuration the README and --help point to: where an
// installed copy lives, and where it lives in the source tree.
constexpr const char* kInstalledSampleConfig = "share/kestrix/kestrix-serve.example.toml";
constexpr const char* kSourceSampleConfig = "service/kestrix-serve.example.toml";

// `--new-key [--config FILE]`: a fresh random key (32 bytes from the
// system's CSPRNG, base64url) on the first line of `out`, then the
// [[api_key]] table with its SHA-256 to paste into the configuration (its
// accounts those of FILE when given). 0, or 1 when no random bytes came.
int run_new_key(const std::string& config_path, FILE* out);

// `--check --config FILE`: loads FILE and checks what the service would meet
// at start (secret files readable, the store openable, the gateways'
// addresses ones to connect to). Prints warnings and errors as
// "FILE:LINE: reason" on standard error and "FILE: ok" on `out`; 0 when it
// would start, 1 when not.
int run_check(const std::string& config_path, FILE* out);

// `--backup FILE --config CONF`: an online copy of CONF's SQLite store into
// the new file FILE while the service runs. 0 once FILE is complete, 1 with
// the reason on standard error (a PostgreSQL store is copied with pg_dump).
int run_backup(const std::string& config_path, const std::string& target, FILE* out);

}  // namespace kestrix::tool
