// Our client against the gateway simulator in each pairing of versions:
// 3.0 with 3.0, 2.0 with a gateway of both, auto against a 2.0-only
// gateway, and 3.0 refused by it. Long messages, reports and MO on 2.0.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "client/cmpp_sender.h"
#include "simulator/gateway_options.h"
#include "simulator/gateway_sim.h"
#include "support/fake_gateway.h"
#include "support/quick_client.h"

namespace {

using kestrix::simulator::GatewayOptions;
using kestrix::simulator::GatewaySim;
using kt::eventually;

// What a sender tells: outcomes and reports, with the states the client saw.
struct Seen {
  std::mutex lock;
  std::vector<SendOutcome> outcomes;
  std::vector<SenderReport> reports;
  std::vector<LinkState> states;
  template <typename F>
  auto locked(F f) {
    std::lock_guard<std::mutex> guard(lock);
    return f();
  }
};

struct Pairing {
  const char* name;
  uint8_t gateway_max;   // the simulator's max_version
  unsigned char client;  // the client's version
  int mode;
  uint8_t link_version;  // what the link then speaks
};

class Versions : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    kt::clear_messages();
    kt::capture_lines();
  }
  void TearDown() override { kt::captured_lines(); }
};

// A long message with a report per part, then an MO message, in the
// layout of the pairing; the link says which version it logged in with.
TEST_P(Versions, LongMessageReportsAndMo) {
  const Pairing& p = GetParam();
  GatewayOptions o = kt::gateway_options();
  o.report = true;
  o.max_version = p.gateway_max;
  if (p.mode == 2) o.mo_port = 0;  // the double-port mode's MO port
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());

  kt::QuickClient client;
  Seen seen;
  client.on_link_state = [&](const LinkState& s) {
    seen.locked([&] { seen.states.push_back(s); });
  };
  CCmppSender sender(
      client, [&](const SendOutcome& out) { seen.locked([&] { seen.outcomes.push_back(out); }); },
      [&](const SenderReport& r) { seen.locked([&] { seen.reports.push_back(r); }); });
  client.set_observer(&sender);
  if (p.mode == 2) {
    client.SetDoublePort(sim.mo_port(), sim.port());
    client.double_port_mo_login = true;  // the MO link logs in with the same version
  }
  sender.Start();
  ASSERT_EQ(0, client.Start("127.0.0.1", sim.port(), "901234", "s3cret", p.client, 5,
                            kt::record_message, p.mode, nullptr));

  SubmitFields fields;
  fields.registered_delivery = 1;
  fields.service_id = "SVC";
  fields.src_id = "10658888";
  fields.msg_src = "901234";
  fields.destinations = {"13900000001"};
  std::string text;
  for (int i = 0; i < 8; ++i) text += "长短信的第二版测试";  // 72 characters: two UCS-2 parts
  uint64_t ticket = 0;
  ASSERT_EQ(0, sender.Send(fields, text, 8, &ticket));
  ASSERT_TRUE(eventually([&] {
    return seen.locked([&] { return seen.outcomes.size() == 1 && seen.reports.size() == 2; });
  }));
  seen.locked([&] {
    EXPECT_EQ(SendState::accepted, seen.outcomes[0].state);
    EXPECT_EQ(2u, seen.outcomes[0].parts.size());
    for (const SenderReport& r : seen.reports) {
      EXPECT_EQ(ticket, r.ticket);
      EXPECT_EQ("13900000001", r.destination);
      const uint32_t length = r.record.Total_Length;
      EXPECT_EQ(cmpp_layout_20(p.link_version) ? 145u : 180u, length);
      EXPECT_EQ("DELIVRD", GetSubStr(r.record.body.deliver.Report.Stat, 7));
    }
  });
  std::set<int> parts;
  for (const SenderReport& r : seen.reports) parts.insert(r.pk_number);
  EXPECT_EQ((std::set<int>{1, 2}), parts);

  ASSERT_EQ(0, sim.deliver_mo("10658888", "13900000002", 15, "MO"));
  cmpp_smgtosp mo{};
  do {
    ASSERT_TRUE(kt::sp_mailbox().take(CMPP_DELIVER, mo));
  } while (mo.body.deliver.Registered_Delivery != 0);
  EXPECT_EQ("13900000002", GetSubStr(mo.body.deliver.Src_terminal_Id, 32));
  EXPECT_EQ("MO", GetSubStr(mo.body.deliver.Msg_Content, mo.body.deliver.Msg_Length));
  EXPECT_EQ(cmpp_layout_20(p.link_version) ? 87u : 111u, +mo.Total_Length);

  // The simulator's view of the link: the version its CONNECT carried.
  const auto links = sim.links();
  ASSERT_FALSE(links.empty());
  if (p.mode == 0) {
    EXPECT_EQ(p.link_version, links[0].version);
  }
  client.Release();
  sender.Stop();
  sim.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Pairings, Versions,
    ::testing::Values(Pairing{"v30_v30", 0x30, 0x30, 0, 0x30},
                      Pairing{"v20_v30gateway", 0x30, 0x20, 0, 0x20},
                      Pairing{"v20_v20gateway", 0x20, 0x20, 0, 0x20},
                      Pairing{"v21_v20gateway", 0x20, 0x21, 0, 0x21},
                      Pairing{"auto_v20gateway", 0x20, CCmppClient::kVersionAuto, 0, 0x20},
                      Pairing{"auto_v30gateway", 0x30, CCmppClient::kVersionAuto, 0, 0x30},
                      Pairing{"double_v20gateway", 0x20, 0x20, 1, 0x20},
                      Pairing{"double_port_v20gateway", 0x20, 0x20, 2, 0x20},
                      Pairing{"double_port_auto_v20gateway", 0x20, CCmppClient::kVersionAuto, 2,
                              0x20}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3.0 login at a 2.0-only gateway: refused with Status 4, in words; auto
// says it logs in again as 0x20, and does.
TEST(VersionsLogin, TooHighIsRefusedAndAutoFallsBack) {
  kt::clear_messages();
  GatewayOptions o = kt::gateway_options();
  o.max_version = 0x20;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  {
    kt::QuickClient client;
    const int r = client.Start("127.0.0.1", sim.port(), "901234", "s3cret", 0x30, 5,
                               kt::record_message, 0, nullptr);
    EXPECT_EQ(CMPP_CONNECT_STATUS_BAD_VERSION + 10, r);
    EXPECT_EQ("the gateway refused the login with Status 4 (version too high)",
              cmpp_result_text(r));
  }
  kt::capture_lines();
  kt::QuickClient client;
  std::mutex lock;
  std::vector<LinkState> states;
  client.on_link_state = [&](const LinkState& s) {
    std::lock_guard<std::mutex> guard(lock);
    states.push_back(s);
  };
  ASSERT_EQ(0, client.Start("127.0.0.1", sim.port(), "901234", "s3cret", CCmppClient::kVersionAuto,
                            5, kt::record_message, 0, nullptr));
  const std::string lines = kt::captured_lines();
  EXPECT_NE(std::string::npos, lines.find("Version 0x20")) << lines;
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(LinkEvent::login_failed, states[0].event);
    EXPECT_EQ(CMPP_CONNECT_STATUS_BAD_VERSION + 10, states[0].result);
    EXPECT_EQ(0x30, states[0].version);
    EXPECT_EQ(LinkEvent::logged_in, states[1].event);
    EXPECT_EQ(0x20, states[1].version);
  }
  client.Release();
  sim.stop();
}

}  // namespace
