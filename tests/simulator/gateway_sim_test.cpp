// The gateway simulator in process, against SPs that speak raw bytes: its
// MO port, where reports and echoes go, and its refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/msg_id.h"
#include "support/raw_sp.h"
#include "simulator/gateway_options.h"
#include "simulator/gateway_sim.h"

namespace {

using namespace kestrix::simulator;
using kt::Bytes;
using kt::gateway_options;
using kt::RawSp;

std::string src_of(const Bytes& deliver) {
  return std::string(reinterpret_cast<const char*>(deliver.data() + kt::kDeliverSrc)).substr(0, 32);
}

TEST(GatewaySim, MoPortCarriesTrafficOnlyAfterItsOwnLogin) {
  GatewayOptions o = gateway_options();
  o.mo_port = 0;
  o.login_timeout = 1;
  o.report = true;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  RawSp mt(sim.port());
  ASSERT_EQ(0u, kt::be32(mt.login_with("901234", "s3cret").data() + 12));
  {  // no login on the MO link, from the SP's own address: nothing for it
    RawSp bare(sim.mo_port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, sim.deliver_mo("10658888", "13900000001", 15, "one"));
    EXPECT_EQ("13900000001", src_of(mt.packet_of(CMPP_DELIVER)));
    EXPECT_TRUE(kt::read_available(bare.fd, 200).empty());
    EXPECT_TRUE(bare.closed_by_peer());  // at the login deadline
  }
  RawSp wrong(sim.mo_port());
  EXPECT_EQ(3u, kt::be32(wrong.login_with("901234", "guess").data() + 12));
  EXPECT_TRUE(wrong.closed_by_peer());
  RawSp stranger(sim.mo_port());
  ASSERT_EQ(0u, kt::be32(stranger.login_with("902222", "other").data() + 12));
  RawSp mo(sim.mo_port());
  ASSERT_EQ(0u, kt::be32(mo.login_with("901234", "s3cret").data() + 12));
  EXPECT_EQ(0, sim.deliver_mo("10658888", "13900000002", 15, "two"));
  EXPECT_EQ("13900000002", src_of(mo.packet_of(CMPP_DELIVER)));
  // A report for what the MT link submitted goes to the SP's MO link.
  mt.send(RawSp::submit_to("13900000003", 5, true));
  EXPECT_EQ(kt::kMsgRespSize, mt.packet_of(CMPP_SUBMIT_RESP).size());
  EXPECT_EQ("13900000003", src_of(mo.packet_of(CMPP_DELIVER)));
  EXPECT_TRUE(kt::read_available(stranger.fd, 200).empty());
  sim.stop();
}

// Two simulators in one process: each judges the logins on its own port by
// its own accounts, and numbers its Msg_Ids with its own gateway code.
TEST(GatewaySim, SimulatorsInOneProcessKeepTheirAccountsAndGatewayCodes) {
  GatewayOptions first = gateway_options();
  first.gateway_code = "1";
  GatewayOptions second = gateway_options();
  second.gateway_code = "2";
  second.accounts = {{"901234", "second-secret", "10658888"}};
  GatewaySim a(first), b(second);
  ASSERT_EQ(0, a.start());
  ASSERT_EQ(0, b.start());
  EXPECT_EQ(3u, kt::be32(RawSp(b.port()).login_with("901234", "s3cret").data() + 12));
  RawSp on_a(a.port()), on_b(b.port());
  ASSERT_EQ(0u, kt::be32(on_a.login_with("901234", "s3cret").data() + 12));
  ASSERT_EQ(0u, kt::be32(on_b.login_with("901234", "second-secret").data() + 12));
  const std::pair<RawSp*, uint32_t> links[] = {{&on_a, 1}, {&on_b, 2}};
  for (auto [sp, code] : links) {
    sp->send(RawSp::submit_to("13900000003", 5, false));
    Bytes answer = sp->packet_of(CMPP_SUBMIT_RESP);
    ASSERT_EQ(kt::kMsgRespSize, answer.size());
    EXPECT_EQ(code, MsgId::from_wire(answer.data() + 12).gateway());
  }
  b.stop();
  a.stop();
}

// Several links of one SP each submit with a report: each report comes back
// on the link that submitted; a link that only submits (Version 0) gets its
// reports on the receiving link it logged in beside, never on another SP's.
TEST(GatewaySim, ReportsGoBackToTheSubmittingConnection) {
  GatewayOptions o = gateway_options();
  o.report = true;
  o.echo = true;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  std::vector<std::unique_ptr<RawSp>> links;
  for (int i = 0; i < 4; ++i) {
    links.push_back(std::make_unique<RawSp>(sim.port()));
    ASSERT_EQ(0u, kt::be32(links.back()->login_with("901234", "s3cret").data() + 12));
  }
  RawSp other_sp(sim.port());
  ASSERT_EQ(0u, kt::be32(other_sp.login_with("902222", "other").data() + 12));
  for (int i = 3; i >= 0; --i)
    links[i]->send(RawSp::submit_to("1380000000" + std::to_string(i), 10, true));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kt::kMsgRespSize, links[i]->packet_of(CMPP_SUBMIT_RESP).size());
    bool report = false, echo = false;
    for (int n = 0; n < 2; ++n) {
      Bytes d = links[i]->packet_of(CMPP_DELIVER);
      ASSERT_FALSE(d.empty());
      EXPECT_EQ("1380000000" + std::to_string(i), src_of(d));
      (d[kt::kDeliverRegistered] ? report : echo) = true;
    }
    EXPECT_TRUE(report && echo);
  }
  // Two double-connection pairs of the SP: receiving link (Version 1)
  // first, then the one that submits (Version 0).
  RawSp mo1(sim.port()), mt1(sim.port()), mo2(sim.port()), mt2(sim.port());
  ASSERT_EQ(0u, kt::be32(mo1.login_with("901234", "s3cret", 1).data() + 12));
  ASSERT_EQ(0u, kt::be32(mt1.login_with("901234", "s3cret", 0).data() + 12));
  ASSERT_EQ(0u, kt::be32(mo2.login_with("901234", "s3cret", 1).data() + 12));
  ASSERT_EQ(0u, kt::be32(mt2.login_with("901234", "s3cret", 0).data() + 12));
  mt1.send(RawSp::submit_to("13811111111", 11, true));
  mt2.send(RawSp::submit_to("13822222222", 12, true));
  EXPECT_EQ(kt::kMsgRespSize, mt1.packet_of(CMPP_SUBMIT_RESP).size());
  EXPECT_EQ(kt::kMsgRespSize, mt2.packet_of(CMPP_SUBMIT_RESP).size());
  EXPECT_EQ("13811111111", src_of(mo1.packet_of(CMPP_DELIVER)));
  EXPECT_EQ("13822222222", src_of(mo2.packet_of(CMPP_DELIVER)));
  EXPECT_TRUE(kt::read_available(other_sp.fd, 200).empty());
  sim.stop();
}

// A DELIVER the SP read but never answered (it died) is sent again with its
// Msg_Id on the SP's next link; one answered is not sent again.
TEST(GatewaySim, UnansweredDeliverIsSentAgainOnTheNextLink) {
  GatewayOptions o = gateway_options();
  o.report = true;
  o.deliver_resend_ms = 50;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto msg_id_of = [](const Bytes& deliver) {
    return Bytes(deliver.begin() + 12, deliver.begin() + 20);
  };
  auto answer = [](RawSp& sp, const Bytes& deliver) {
    Bytes id(deliver.begin() + 12, deliver.begin() + 20);
    sp.send(kt::PacketBuilder(CMPP_DELIVER_RESP, kt::be32(deliver.data() + 8))
                .raw(id.data(), 8)
                .u32(0)
                .finish());
  };
  Bytes report;
  {
    RawSp dying(sim.port());
    ASSERT_EQ(0u, kt::be32(dying.login_with("901234", "s3cret").data() + 12));
    dying.send(RawSp::submit_to("13900000001", 5, true));
    report = dying.packet_of(CMPP_DELIVER);
    ASSERT_FALSE(report.empty());
  }
  RawSp next(sim.port());
  ASSERT_EQ(0u, kt::be32(next.login_with("901234", "s3cret").data() + 12));
  Bytes again = next.packet_of(CMPP_DELIVER);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(msg_id_of(report), msg_id_of(again));
  ASSERT_EQ(report.size(), again.size());
  // The same report; only the LinkID at the end is new.
  EXPECT_EQ(Bytes(report.begin() + 20, report.end() - 20),
            Bytes(again.begin() + 20, again.end() - 20));
  answer(next, again);
  // An MO sent after that answer, left unanswered: its resend comes no
  // sooner than the report's would have, and the report does not come.
  ASSERT_EQ(0, sim.deliver_mo("10658888", "13900000002", 15, "mo"));
  Bytes mo = next.packet_of(CMPP_DELIVER);
  ASSERT_FALSE(mo.empty());
  Bytes mo_again = next.packet_of(CMPP_DELIVER);
  ASSERT_FALSE(mo_again.empty());
  EXPECT_EQ(msg_id_of(mo), msg_id_of(mo_again));
  answer(next, mo_again);
  sim.stop();
}

// The limit on DELIVERs kept for sending again counts those still waiting
// for an answer: many answered ones after it do not push out the one a
// dying SP read and never answered.
TEST(GatewaySim, AnsweredDeliversDoNotPushOutAnUnansweredOne) {
  GatewayOptions o = gateway_options();
  o.report = true;
  o.deliver_resend_ms = 500;
  o.max_unanswered_delivers = 2;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto msg_id_of = [](const Bytes& deliver) {
    return Bytes(deliver.begin() + 12, deliver.begin() + 20);
  };
  Bytes lost;
  {
    RawSp dying(sim.port());
    ASSERT_EQ(0u, kt::be32(dying.login_with("901234", "s3cret").data() + 12));
    dying.send(RawSp::submit_to("13900000001", 5, true));
    lost = dying.packet_of(CMPP_DELIVER);
    ASSERT_FALSE(lost.empty());
  }
  RawSp live(sim.port());
  ASSERT_EQ(0u, kt::be32(live.login_with("901234", "s3cret").data() + 12));
  bool again = false;
  for (int i = 0; i < 8 && !again; ++i) {
    if (i < 4) live.send(RawSp::submit_to("1390000001" + std::to_string(i), 6 + i, true));
    Bytes d = live.packet_of(CMPP_DELIVER);
    ASSERT_FALSE(d.empty());
    again = msg_id_of(d) == msg_id_of(lost);
    Bytes id = msg_id_of(d);
    live.send(kt::PacketBuilder(CMPP_DELIVER_RESP, kt::be32(d.data() + 8))
                  .raw(id.data(), 8)
                  .u32(0)
                  .finish());
  }
  EXPECT_TRUE(again);
  sim.stop();
}

TEST(GatewaySim, LinkLimitRefusalIsCounted) {
  GatewayOptions o = gateway_options();
  o.max_links_per_sp = 1;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  RawSp first(sim.port());
  ASSERT_EQ(0u, kt::be32(first.login_with("901234", "s3cret").data() + 12));
  RawSp second(sim.port());
  EXPECT_EQ(5u, kt::be32(second.login_with("901234", "s3cret").data() + 12));
  EXPECT_TRUE(second.closed_by_peer());
  EXPECT_EQ(1u, sim.counters.refusals.load());
  EXPECT_EQ(1u, sim.counters.logins.load());
  sim.stop();
}

}  // namespace
