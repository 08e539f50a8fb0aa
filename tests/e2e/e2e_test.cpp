// CCmppClient and CCmppServer of this library talking over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "client/cmpp_client.h"
#include "server/cmpp_server.h"
#include "support/fake_gateway.h"
#include "support/quick_client.h"
#include "support/quick_gateway.h"

namespace {

using namespace std::chrono_literals;

// Admits every SP (all use the secret "secret"); its service code is its SP code.
using Gateway = kt::QuickGateway;

class Sp : public kt::QuickClient {
 public:
  Sp() : QuickClient(1, 2) {}
  int start(const Gateway& gw, int mode, const char* sp_id = "901234", int timeout = 5) {
    return Start("127.0.0.1", gw.bound_port(), sp_id, "secret", 0x30, timeout, kt::record_message,
                 mode, nullptr);
  }
};

using kt::eventually;

// Runs each test once per connection mode. The mailboxes are shared by all tests in the process,
// so SetUp empties them; otherwise a take could return a message left by an earlier test.
class EndToEnd : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    kt::clear_messages();
    kt::capture_lines();  // the diagnostic lines
  }
  void TearDown() override { kt::captured_lines(); }
};

TEST_P(EndToEnd, ConversationInBothDirections) {
  const int mode = GetParam();
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  Sp sp;
  ASSERT_EQ(0, sp.start(gw, mode));
  ASSERT_TRUE(eventually([&] { return gw.has_receiver("901234"); }));

  // Submit: the Msg_Id of the SUBMIT_RESP is the one the gateway's owner saw.
  const char number[] = "13900000001";
  ASSERT_EQ(0, sp.Submit(0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 15, "901234", "01", "0", "", "",
                         "10658888", 1, number, 0, 4, "\xC4\xE3\xBA\xC3", nullptr));
  cmpp_sptosmg at_gateway{};
  ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_SUBMIT, at_gateway));
  cmpp_smgtosp at_sp{};
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_SUBMIT_RESP, at_sp));
  EXPECT_EQ(0u, +at_sp.body.submit_resp.Result);
  EXPECT_EQ(+at_gateway.body.submit.Msg_Id, +at_sp.body.submit_resp.Msg_Id);
  EXPECT_EQ(0, std::memcmp(at_gateway.body.submit.Msg_Content, "\xC4\xE3\xBA\xC3", 4));

  // An MO message, then a status report built from the library's helpers.
  ASSERT_EQ(0, gw.Deliver(gw.GetMsgid(), "901234", "SVC", 0, 0, 15, "13900000001", 0, 0, 2, "mo",
                          nullptr));
  cmpp_report report{};
  report.Msg_Id = at_gateway.body.submit.Msg_Id;
  std::memcpy(report.Stat, "DELIVRD", 7);
  std::string done = gw.GetDoneTime();
  std::memcpy(report.Submit_time, done.data(), 10);
  std::memcpy(report.Done_time, done.data(), 10);
  std::memcpy(report.Dest_terminal_Id, number, sizeof number - 1);
  uint32_t smsc = gw.IncreaseSmscSeqId();
  unsigned char be[4] = {static_cast<unsigned char>(smsc >> 24),
                         static_cast<unsigned char>(smsc >> 16),
                         static_cast<unsigned char>(smsc >> 8), static_cast<unsigned char>(smsc)};
  std::memcpy(&report.SMSC_sequence, be, 4);
  cmpp_linkid linkid{};
  gw.GetLinkId(&linkid);
  ASSERT_EQ(0, gw.Deliver(gw.GetMsgid(), "901234", "SVC", 0, 0, 0, number, 0, 1, sizeof report,
                          reinterpret_cast<const char*>(&report), &linkid));
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_DELIVER, at_sp));
  EXPECT_EQ(0, std::memcmp(at_sp.body.deliver.Msg_Content, "mo", 2));
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_DELIVER, at_sp));
  EXPECT_EQ(1, +at_sp.body.deliver.Registered_Delivery);
  EXPECT_EQ("DELIVRD", GetSubStr(at_sp.body.deliver.Report.Stat, 7));
  EXPECT_EQ(+at_gateway.body.submit.Msg_Id, +at_sp.body.deliver.Report.Msg_Id);
  EXPECT_EQ(smsc, +at_sp.body.deliver.Report.SMSC_sequence);
  EXPECT_EQ(0, std::memcmp(at_sp.body.deliver.LinkID.prefix, "LK01", 4));
  EXPECT_EQ(+linkid.seq, +at_sp.body.deliver.LinkID.seq);
  // Both answered with DELIVER_RESP.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_DELIVER_RESP, at_gateway));
    EXPECT_EQ(0u, +at_gateway.body.deliver_resp.Result);
  }

  // Query, cancel and an active test, each answered.
  ASSERT_EQ(0, sp.Query("20261218", 1, "SVC"));
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_QUERY_RESP, at_sp));
  EXPECT_EQ("SVC", GetSubStr(at_sp.body.query_resp.Query_Code, 10));
  ASSERT_EQ(0, sp.Cancel(at_gateway.body.submit.Msg_Id));
  ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_CANCEL, at_gateway));
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_CANCEL_RESP, at_sp));
  EXPECT_EQ(0u, +at_sp.body.cancel_resp.Success_Id);
  ASSERT_EQ(0, sp.ActiveTest());
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_ACTIVE_TEST_RESP, at_sp));
  ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_ACTIVE_TEST, at_gateway));

  EXPECT_EQ(0, sp.Release());
  EXPECT_TRUE(eventually([&] { return gw.connection_count() == 0; }));
  gw.Release();
}

// Nothing here calls ActiveTest. With a timeout of 1 the client must send one by itself on the
// idle link, and the answer in its mailbox proves both the sending and the reply.
TEST_P(EndToEnd, IdleLinkIsTestedAndAnswered) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  Sp sp;
  ASSERT_EQ(0, sp.start(gw, GetParam(), "901234", 1));
  cmpp_smgtosp at_sp{};
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_ACTIVE_TEST_RESP, at_sp, 10));
  EXPECT_EQ(0, sp.Release());
  gw.Release();
}

// Whichever side goes first, the client's Release must return 0 and the gateway must end with no
// connections, even when the peer has already gone.
TEST_P(EndToEnd, ReleaseInEitherOrder) {
  for (bool gateway_first : {false, true}) {
    SCOPED_TRACE(gateway_first);
    Gateway gw;
    ASSERT_EQ(0, gw.start());
    Sp sp;
    ASSERT_EQ(0, sp.start(gw, GetParam()));
    if (gateway_first) {
      gw.Release();
      EXPECT_EQ(0, sp.Release());
    } else {
      EXPECT_EQ(0, sp.Release());
      gw.Release();
    }
    EXPECT_TRUE(eventually([&] { return gw.connection_count() == 0; }));
  }
}

TEST_P(EndToEnd, ClientLogsInAgainAfterTheGatewayRestarts) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  const uint16_t port = gw.bound_port();
  Sp sp;
  ASSERT_EQ(0, sp.start(gw, GetParam(), "901234", 1));
  ASSERT_TRUE(eventually([&] { return gw.has_receiver("901234"); }));
  gw.Release();
  ASSERT_TRUE(eventually([&] { return gw.connection_count() == 0; }));
  ASSERT_EQ(0, gw.start(port));
  EXPECT_TRUE(
      eventually([&] { return gw.has_receiver("901234") && (sp.logined || sp.mt_logined); }, 20s));
  EXPECT_EQ(0, gw.Deliver(0, "901234", "SVC", 0, 0, 0, "139", 0, 0, 5, "again", nullptr));
  cmpp_smgtosp at_sp{};
  ASSERT_TRUE(kt::sp_mailbox().take(CMPP_DELIVER, at_sp));
  EXPECT_EQ(0, sp.Release());
  gw.Release();
}

// The suffix makes a failure name its mode, as in
// Modes/EndToEnd.ReleaseInEitherOrder/DoubleConnection.
INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? std::string("SingleConnection") : std::string("DoubleConnection");
});

// Two hundred clients at once on one gateway: every submit answered, every
// delivery received, and every connection gone after Release.
TEST(Load, TwoHundredClients) {
  kt::clear_messages();
  kt::capture_lines();
  constexpr int kClients = 200;
  // No time-out may end a step that a loaded machine merely makes slow: a
  // login answer, a Deliver's queue, a write. Every wait below is for an
  // event, with a deadline far beyond it.
  constexpr int kTimeout = 60;
  Gateway gw(4);
  gw.timeout_s = kTimeout;
  ASSERT_EQ(0, gw.start());
  std::vector<std::unique_ptr<Sp>> sps;
  for (int i = 0; i < kClients; ++i) {
    sps.push_back(std::make_unique<Sp>());
    ASSERT_EQ(0, sps.back()->start(gw, 0, std::to_string(100000 + i).c_str(), kTimeout)) << i;
  }
  ASSERT_TRUE(eventually([&] { return gw.connection_count() == kClients; }, 60s));
  // Each SP can take a Deliver once the gateway has registered its link.
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(
        eventually([&] { return gw.has_receiver(std::to_string(100000 + i).c_str()); }, 60s))
        << i;
  std::vector<std::thread> submitters;
  for (int part = 0; part < 4; ++part) {
    submitters.emplace_back([&, part] {
      for (int i = part; i < kClients; i += 4) {
        const char number[] = "13900000001";
        EXPECT_EQ(0, sps[static_cast<size_t>(i)]->Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0,
                                                         "", "01", "0", "", "", "1065", 1, number,
                                                         0, 4, "load", nullptr));
        std::string code = std::to_string(100000 + i);
        EXPECT_EQ(
            0, gw.Deliver(0, code.c_str(), "SVC", 0, 0, 0, "139", 0, 0, 6, code.c_str(), nullptr));
      }
    });
  }
  for (auto& t : submitters) t.join();
  // Counted by kind: the gateway's active tests of idle links arrive too.
  const auto count = [](uint32_t command) {
    int n = 0;
    for (const cmpp_smgtosp& m : kt::sp_mailbox().all()) n += m.Command_Id == command;
    return n;
  };
  EXPECT_TRUE(eventually(
      [&] { return count(CMPP_SUBMIT_RESP) >= kClients && count(CMPP_DELIVER) >= kClients; },
      120s));
  std::set<std::string> delivered;
  int responses = 0;
  for (const cmpp_smgtosp& m : kt::sp_mailbox().all()) {
    if (m.Command_Id == CMPP_SUBMIT_RESP) ++responses;
    if (m.Command_Id == CMPP_DELIVER) {
      EXPECT_EQ(GetSubStr(m.body.deliver.Dest_Id, 21), GetSubStr(m.body.deliver.Msg_Content, 6));
      delivered.insert(GetSubStr(m.body.deliver.Dest_Id, 21));
    }
  }
  EXPECT_EQ(kClients, responses);
  EXPECT_EQ(static_cast<size_t>(kClients), delivered.size());
  for (auto& sp : sps) EXPECT_EQ(0, sp->Release());
  EXPECT_TRUE(eventually([&] { return gw.connection_count() == 0; }, 120s));
  gw.Release();
  kt::captured_lines();
}

}  // namespace
