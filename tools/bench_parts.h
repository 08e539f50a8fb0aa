// The parts the benchmarks of `kestrix bench` share: the clock, the
// simulator in a child process, a run's result and its texts, loopback
// sockets and the bare CMPP_SUBMIT. Each benchmark is a file of its own
// (bench_library.cpp, bench_raw.cpp, bench_limit.cpp, bench_light.cpp);
// bench.cpp runs them and reports.
//
// Threads: a benchmark runs on the thread that calls it and starts its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/commands.h"

namespace kestrix::tool::bench {

using Clock = std::chrono::steady_clock;

inline constexpr int kContentBytes = 70;
inline constexpr int kSampleEvery = 16;
// Client i numbers its packets from i << g_sequence_shift: 24 up to 256
// clients, fewer bits for the count as the clients need more.
extern int g_sequence_shift;
void choose_sequence_shift(int connections);

int64_t now_ns();
// The resident memory of process `pid`.
long rss_kib(pid_t pid);

struct Child {
  pid_t pid = -1;
  uint16_t port = 0;
  uint16_t mo_port = 0;
  int stop_fd = -1;
};

inline constexpr const char* kBenchSecret = "bench";
inline constexpr int kFirstSpId = 100000;  // client i logs in as kFirstSpId + i

// The one message every benchmark sends, whether as the bare CMPP_SUBMIT,
// through the library's Submit or through the sender.
inline constexpr const char* kMessageServiceId = "BENCH";
inline constexpr const char* kMessageSrc = "100000";
inline constexpr const char* kMessageFeeType = "01";
inline constexpr const char* kMessageFeeCode = "000000";
inline constexpr const char* kMessageSrcId = "10658888";
inline constexpr const char* kMessageNumber = "13800138000";

// The simulator in a child process, knowing the accounts of `connections`
// clients; it stops when `stop_fd` closes.
bool start_child(Child& child, int connections, int event_loops);
void stop_child(Child& child);
bool child_ended(const Child& child);

struct Result {
  double seconds = 0;
  double throughput = 0;
  double p50_us = 0;
  double p99_us = 0;
  long rss_per_connection_kib = 0;
  long lost = 0;
  const char* failure = nullptr;  // why the run ended early, if it did
  int login_result = 0;           // the failed login's result, if one failed
};

inline constexpr const char* kCannotStartSimulator = "the benchmark could not start its simulator";
inline constexpr const char* kBadGateway = "--gateway wants IP:PORT";
inline constexpr const char* kCannotLogIn = "the benchmark could not log in to its gateway";
inline constexpr const char* kNoThread =
    "the benchmark could not start a thread for every connection (fewer connections, or a higher "
    "limit of threads)";
inline constexpr const char* kCannotLogInBecause = "kestrix: %s: login failed: %d, %s\n";
inline constexpr const char* kSimulatorDied = "the simulator ended during the run";
inline constexpr const char* kNoProgress = "no answer came for 10 s: the gateway stopped answering";
inline constexpr const char* kSubmitFailed =
    "a submit could not be written: the link to the gateway failed";
inline constexpr const char* kDeadline = "not every submit was answered in time";
inline constexpr int kStallSeconds = 10;
inline constexpr int kMostLoopLinks = 1000;

// The done/total line on a terminal.
void progress(long done, long total);
// The `p` quantile of `v` (nanoseconds) in microseconds; reorders `v`.
double percentile(std::vector<int64_t>& v, double p);

bool read_n(int fd, unsigned char* p, size_t n);
bool write_n(int fd, const unsigned char* p, size_t n);
void no_delay(int fd);
// A listening socket on 127.0.0.1, any free port (written to `sa`); -1 when
// it cannot be set up.
int loopback_listener(sockaddr_in& sa);
// The same CMPP_SUBMIT as the library sends: 163 + 32 + 70 bytes.
std::vector<unsigned char> raw_submit_packet();

// Splits `buffer[0, filled)` into whole packets by Total_Length, calling
// `packet(start)` for each; moves the partial rest to the front.
template <typename F>
void frame(std::vector<unsigned char>& buffer, size_t& filled, F packet) {
  size_t at = 0;
  while (filled - at >= 12) {
    uint32_t n;
    std::memcpy(&n, &buffer[at], 4);
    n = ntohl(n);
    if (n < 12 || filled - at < n) break;
    packet(&buffer[at]);
    at += n;
  }
  std::memmove(buffer.data(), buffer.data() + at, filled - at);
  filled -= at;
}

struct Limit {
  double throughput = 0;
  double p50_us = 0;  // one submit's round trip
};

// Where the limit loop's threads may run. A loopback round trip between two
// threads costs about five times as much when they sit on different cores
// (each wake-up crosses cores) as when they share one, and left to itself
// the scheduler picks either from run to run. The library run has its
// client and its simulator in two processes on different cores, so the
// limit is measured the same way: SP ends on one half of the usable CPUs,
// gateway ends on the other. `shared` instead puts both ends of link i on
// one CPU, the best the wire can do, shown beside it for reference.
struct Placement {
  bool shared = false;
};

// The benchmarks. run_library and run_light: false when they could not get
// going (no simulator, no login), `result.failure` says why.
bool run_library(const BenchOptions& o, Result& result, bool through_sender);
double run_raw(const BenchOptions& o);
Limit run_limit(const BenchOptions& o, const Placement& placement);
bool run_light(const BenchOptions& o, Result& result);

}  // namespace kestrix::tool::bench
