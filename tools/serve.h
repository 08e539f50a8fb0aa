// `kestrix serve --config FILE`: runs the SMS service until SIGTERM or SIGINT.
#pragma once

#include <cstdio>
#include <string>

namespace kestrix::tool {

// 0 once stopped by a signal (after the drain); 1 when it could not start,
// the reason on standard error.
int run_serve(const std::string& config_path);

// `kestrix hooks --listen IP:PORT --secret-file FILE`: a webhook receiver
// for trying the service out: prints one line per event it is posted
// ("event ID TYPE message N: DATA", with "signature ok" or "BAD
// SIGNATURE"), answers 204, until SIGTERM or SIGINT. With `count` above 0
// it stops by itself after that many distinct events.
int run_hooks(const std::string& listen, const std::string& secret_file, int count, FILE* out);

}  // namespace kestrix::tool
