// Arbitrary bytes as one packet for the trace, in both layouts: decoded,
// rendered, hex-dumped.
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "protocol/cmpp.h"

namespace {

using fuzz::sink_log;

class Tracer : public CCmpp {
 public:
  Tracer() { on_log = sink_log; }
  void run(const uint8_t* data, size_t size) {
    for (uint8_t version : {CMPP_VERSION_30, CMPP_VERSION_20}) {
      cmpp_pkg record{};
      ComposeCmppPkg(&record, data, static_cast<int>(size), version);
      TracePkg(&record, version);
    }
    ConvertToHex("P", data, static_cast<int>(size));
    LogHex("T", data, static_cast<int>(size));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::silence_stdout();
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_one<Tracer>(data, size);
}
