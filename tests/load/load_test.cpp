// The simulator under load with hostile peers attached: 200 links of 20 SPs
// submit with reports while 20 connections stay silent and 5 SPs never
// read. Every report must reach the link that submitted its message, and
// no login may wait for a silent peer's login deadline.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/fixtures.h"
#include "support/raw_sp.h"
#include "simulator/gateway_sim.h"

namespace {

using namespace kestrix::simulator;
using kt::Bytes;
using kt::RawSp;
using namespace std::chrono_literals;

constexpr int kSps = 20;
constexpr int kLinksPerSp = 10;
constexpr int kSubmitsPerLink = 5;
constexpr int kSilent = 20;
constexpr int kNonReading = 5;
constexpr int kLoginDeadline = 30;  // seconds; every login must finish far sooner

std::string sp_code(int sp) {
  return std::to_string(910000 + sp);
}
// A number of its own for each link: its reports carry it back.
std::string number_of(int sp, int link) {
  return "1390" + std::to_string(100000 + sp * 100 + link);
}

TEST(GatewayLoad, ReportsReachTheirSubmittersBesideSilentAndNonReadingPeers) {
  GatewayOptions o;
  o.listen_port = 0;
  o.timeout = kLoginDeadline;
  o.quiet = true;
  o.report = true;
  o.event_loops = kt::test_event_loops(o.event_loops);
  // Every peer here comes from 127.0.0.1: the silent ones are to stay held.
  o.max_pending_logins_per_address = kSilent + kSps + kNonReading;
  for (int sp = 0; sp < kSps + kNonReading; ++sp)
    o.accounts.push_back({sp_code(sp), "pw" + sp_code(sp), "106" + sp_code(sp)});
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());

  std::vector<std::unique_ptr<RawSp>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawSp>(sim.port()));
  // SPs that log in, submit with reports and never read a byte.
  std::vector<std::unique_ptr<RawSp>> deaf;
  for (int i = 0; i < kNonReading; ++i) {
    const int sp = kSps + i;
    deaf.push_back(std::make_unique<RawSp>(sim.port(), 4096));
    ASSERT_EQ(0u, kt::be32(deaf.back()->login_with(sp_code(sp), "pw" + sp_code(sp)).data() + 12));
    for (uint32_t n = 0; n < 2000; ++n) {
      Bytes b = RawSp::submit_to(number_of(sp, 0), n + 2, true);
      if (::send(deaf.back()->fd, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
          static_cast<ssize_t>(b.size()))
        break;
    }
  }

  std::atomic<int> reports{0}, misrouted{0}, answers{0};
  std::atomic<long long> slowest_login_ms{0};
  std::vector<std::thread> drivers;
  for (int sp = 0; sp < kSps; ++sp) {
    drivers.emplace_back([&, sp] {
      std::vector<std::unique_ptr<RawSp>> links;
      for (int l = 0; l < kLinksPerSp; ++l) {
        auto began = std::chrono::steady_clock::now();
        links.push_back(std::make_unique<RawSp>(sim.port()));
        Bytes resp = links.back()->login_with(sp_code(sp), "pw" + sp_code(sp));
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - began)
                           .count();
        for (long long seen = slowest_login_ms;
             ms > seen && !slowest_login_ms.compare_exchange_weak(seen, ms);) {}
        if (resp.size() != 33 || kt::be32(resp.data() + 12) != 0)
          ADD_FAILURE() << "login of " << sp << "/" << l;
      }
      for (int n = 0; n < kSubmitsPerLink; ++n)
        for (int l = 0; l < kLinksPerSp; ++l)
          links[l]->send(RawSp::submit_to(number_of(sp, l), 100 + n, true));
      for (int l = 0; l < kLinksPerSp; ++l) {
        int got_reports = 0, got_answers = 0;
        while (got_reports < kSubmitsPerLink || got_answers < kSubmitsPerLink) {
          Bytes p = links[l]->packet(10);
          if (p.empty()) break;
          uint32_t command = kt::be32(p.data() + 4);
          if (command == CMPP_SUBMIT_RESP) {
            ++got_answers;
          } else if (command == CMPP_DELIVER) {
            ++got_reports;
            std::string src(reinterpret_cast<const char*>(p.data() + kt::kDeliverSrc));
            if (src.substr(0, 32) != number_of(sp, l)) ++misrouted;
          }
        }
        reports += got_reports;
        answers += got_answers;
      }
    });
  }
  for (auto& t : drivers) t.join();
  EXPECT_EQ(kSps * kLinksPerSp * kSubmitsPerLink, answers.load());
  EXPECT_EQ(kSps * kLinksPerSp * kSubmitsPerLink, reports.load());
  EXPECT_EQ(0, misrouted.load());
  // No login waited for a silent peer: all of them long before its deadline.
  EXPECT_LT(slowest_login_ms.load(), kLoginDeadline * 1000 / 3) << "ms";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(slowest_login_ms.load(), 1000) << "ms";  // the bound the gateway promises its SPs
#endif
  auto began = std::chrono::steady_clock::now();
  sim.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(kLoginDeadline / 3));
  std::printf("slowest login %lld ms\n", slowest_login_ms.load());
}

}  // namespace
