// The `kestrix hooks` command (built with the service).
#pragma once

#include <cstdio>
#include <string>

namespace kestrix::tool {

// `kestrix hooks --listen IP:PORT --secret-file FILE`: a webhook receiver
// for trying the service out: prints one line per event it is posted
// ("event ID TYPE message N: DATA", with "signature ok" or "BAD
// SIGNATURE"), answers 204, until SIGTERM or SIGINT. With `count` above 0
// it stops by itself after that many distinct events.
int run_hooks(const std::string& listen, const std::string& secret_file, int count, FILE* out);

}  // namespace kestrix::tool
