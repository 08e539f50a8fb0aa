// `kestrix serve --config FILE`: runs the SMS service until SIGTERM or SIGINT.
#pragma once

#include <cstdio>
#include <string>

namespace kestrix::tool {

// 0 once stopped by a signal (after the drain); 1 when it could not start,
// the reason on standard error.
int run_serve(const std::string& config_path);

}  // namespace kestrix::tool
