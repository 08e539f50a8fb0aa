// Arbitrary bytes as one packet for the trace: decoded, rendered, hex-dumped.
#include <cstdarg>
#include <cstdio>
#include <cstdint>

#include "protocol/cmpp.h"

namespace {

void sink_log(const char* format, ...) {
  char text[16384];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

class Tracer : public CCmpp {
 public:
  Tracer() { on_log = sink_log; }
  void run(const uint8_t* data, size_t size) {
    cmpp_pkg record{};
    ComposeCmppPkg(&record, data, static_cast<int>(size));
    TracePkg(&record);
    ConvertToHex("P", data, static_cast<int>(size));
    LogHex("T", data, static_cast<int>(size));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tracer tracer;
  tracer.run(data, size);
  return 0;
}
