// Arbitrary bytes as the stream a peer sends: read packet after packet by
// both readers (with the trace on) until the stream ends or leaves step.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "protocol/cmpp.h"

namespace {

using fuzz::sink_log;

class Reader : public CCmpp {
 public:
  Reader() {
    timeout = 0;
    on_log = sink_log;
    std::snprintf(gateway_code, sizeof gateway_code, "123456");
    std::snprintf(linkid_prefix, sizeof linkid_prefix, "LK01");
  }

  // Feeds `data` to one reader; returns the number of packets read.
  template <typename Record, typename Read>
  int drain(const uint8_t* data, size_t size, Read read) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t done = 0;
    while (done < size) {
      ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);  // the stream ends; answers still have room
    TCPSocket socket(static_cast<unsigned int>(fds[0]));
    int packets = 0;
    for (;;) {
      Record record{};
      uint32_t check = 0;
      if ((this->*read)(&socket, &record, check) != 0) break;
      ++packets;
    }
    close(fds[0]);
    close(fds[1]);
    return packets;
  }

  // Both readers on links of both layouts.
  void run(const uint8_t* data, size_t size) {
    for (uint8_t version : {CMPP_VERSION_30, CMPP_VERSION_20}) {
      wire_version = version;
      drain<cmpp_smgtosp>(data, size, &Reader::RecvSmgMsg);
      drain<cmpp_sptosmg>(data, size, &Reader::RecvSpMsg);
    }
  }
};

}  // namespace

// The SP side's reader reports failures on standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return fuzz::silence_stdout();
}
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_one<Reader>(data, size);
}
