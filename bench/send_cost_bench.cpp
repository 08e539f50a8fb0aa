// What one write of one SUBMIT costs on a loopback TCP link, with the
// packet sent at once (TCP_NODELAY, the library's default) and with the
// kernel left to gather small writes (coalesce_writes). A reader thread
// drains the other end. This is the floor under a thread that writes each
// submit itself before it may send the next.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSubmitBytes = 265;  // the bench's SUBMIT: one number, 100 bytes of text

void BM_SendOneSubmit(benchmark::State& state) {
  const int no_delay = static_cast<int>(state.range(0));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  const int sp = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(sp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const int gateway = accept(listener, nullptr, nullptr);
  setsockopt(sp, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  std::thread reader([gateway] {
    std::vector<char> buffer(1 << 16);
    while (recv(gateway, buffer.data(), buffer.size(), 0) > 0) {}
  });
  const std::vector<char> packet(kSubmitBytes, 'k');
  for (auto _ : state) {
    if (send(sp, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  shutdown(sp, SHUT_WR);
  reader.join();
  close(sp);
  close(gateway);
  close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendOneSubmit)->ArgName("no_delay")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
