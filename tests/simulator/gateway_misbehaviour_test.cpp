// The gateway simulator's behaviours in process, against SPs that speak raw
// bytes: rate limit, failing Results, silence, late reports and CANCEL,
// QUERY counts, dropped links, long messages both ways, the stats line.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "client/long_message.h"
#include "protocol/msg_id.h"
#include "support/raw_sp.h"
#include "simulator/gateway_options.h"
#include "simulator/gateway_sim.h"
#include "simulator/text.h"

namespace {

using namespace kestrix::simulator;
using kt::Bytes;
using kt::gateway_options;
using kt::PacketBuilder;
using kt::RawSp;

constexpr size_t kRespMsgId = 12;                        // SUBMIT_RESP: Msg_Id, 8 bytes
constexpr size_t kRespResult = 20;                       // SUBMIT_RESP: Result
constexpr size_t kReportStat = kt::kDeliverContent + 8;  // behind the report's Msg_Id

std::unique_ptr<RawSp> logged_in(const GatewaySim& sim, const std::string& sp = "901234",
                                 const std::string& secret = "s3cret") {
  auto link = std::make_unique<RawSp>(sim.port());
  EXPECT_EQ(0u, kt::be32(link->login_with(sp, secret).data() + 12));
  return link;
}

// Sends `submit` as Sequence_Id `sequence` on `link` and returns the
// SUBMIT_RESP that follows (empty when none comes).
Bytes answer_to(RawSp& link, const RawSp::Submit& submit, uint32_t sequence) {
  link.send(RawSp::submit(submit, sequence));
  return link.packet_of(CMPP_SUBMIT_RESP);
}

// The eight counts of a QUERY_RESP, in the order of the packet.
std::vector<uint32_t> counts_of(const Bytes& query_resp) {
  std::vector<uint32_t> counts;
  for (size_t at = 31; at + 4 <= query_resp.size() && counts.size() < 8; at += 4)
    counts.push_back(kt::be32(query_resp.data() + at));
  return counts;
}

std::vector<uint32_t> query(RawSp& link, uint8_t type, const std::string& code,
                            const std::string& day = today()) {
  link.send(RawSp::query_packet(day, type, code, 77));
  const Bytes resp = link.packet_of(CMPP_QUERY_RESP);
  EXPECT_EQ(63u, resp.size());
  if (resp.size() == 63) {
    EXPECT_EQ(day, std::string(reinterpret_cast<const char*>(resp.data() + 12), 8));
  }
  return counts_of(resp);
}

uint32_t cancel(RawSp& link, const unsigned char* msg_id) {
  link.send(RawSp::cancel_packet(msg_id, 88));
  const Bytes resp = link.packet_of(CMPP_CANCEL_RESP);
  return resp.size() == 16 ? kt::be32(resp.data() + 12) : 99;
}

std::string read_all(FILE* f) {
  std::rewind(f);
  std::string all;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) all.append(chunk, n);
  return all;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A burst beyond the rate: the first N of the second are admitted, the next
// is answered with Result 8; every refusal is counted, and only the admitted
// count as submitted.
TEST(GatewayMisbehaviour, RateLimitAnswersTheBurstBeyondWithResult8) {
  GatewayOptions o = gateway_options();
  o.behaviour.rate = 5;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  Bytes burst;
  for (uint32_t seq = 1; seq <= 20; ++seq) {
    Bytes p = RawSp::submit_to("13900000001", seq, false);
    burst.insert(burst.end(), p.begin(), p.end());
  }
  link->send(burst);
  std::map<uint32_t, uint32_t> results;
  for (int i = 0; i < 20; ++i) {
    Bytes resp = link->packet_of(CMPP_SUBMIT_RESP);
    ASSERT_EQ(kt::kMsgRespSize, resp.size());
    results[kt::be32(resp.data() + 8)] = kt::be32(resp.data() + kRespResult);
  }
  for (uint32_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(0u, results[seq]) << seq;
  EXPECT_EQ(8u, results[6]);  // within a second of the first
  uint32_t accepted = 0, limited = 0;
  for (const auto& [seq, result] : results) (result == 0 ? accepted : limited) += 1;
  EXPECT_EQ(20u, accepted + limited);
  EXPECT_EQ(limited, sim.behaviour().counters().rate_limited);
  EXPECT_EQ(accepted, query(*link, 0, "")[0]);  // MT_TLMsg
  // The other SP has a rate of its own.
  auto other = logged_in(sim, "902222", "other");
  other->send(RawSp::submit_to("13900000002", 1, false));
  EXPECT_EQ(0u, kt::be32(other->packet_of(CMPP_SUBMIT_RESP).data() + kRespResult));
  sim.stop();
}

// --fail and --no-answer with a seed: which submits fail, which stay
// unanswered and which are reported is exactly what the decisions of that
// seed say, the same in a second run; failed submits get no report.
TEST(GatewayMisbehaviour, FailuresAndSilenceFollowTheSeed) {
  BehaviourOptions b;
  b.failures = {{13, 0.2}, {9, 0.1}};
  b.no_answer = 0.15;
  b.seed = 7;
  constexpr uint32_t kSubmits = 60;
  // What the decisions of this seed are for the SP's submits in order.
  GatewayBehaviour model(b);
  std::map<uint32_t, uint32_t> expected;  // sequence -> Result; absent: no answer
  for (uint32_t seq = 1; seq <= kSubmits; ++seq) {
    auto d = model.decide("901234", GatewayBehaviour::Clock::now(), 1);
    if (d.answer != GatewayBehaviour::Answer::none) expected[seq] = d.result;
  }
  ASSERT_LT(expected.size(), kSubmits);  // the seed leaves some unanswered
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    GatewayOptions o = gateway_options();
    o.behaviour = b;
    o.report = true;
    GatewaySim sim(o);
    ASSERT_EQ(0, sim.start());
    auto link = logged_in(sim);
    for (uint32_t seq = 1; seq <= kSubmits; ++seq)
      link->send(RawSp::submit_to("13900000001", seq, true));
    // The link's packets go out in order: everything for the submits
    // arrives before the answer to a query sent after them.
    link->send(RawSp::query_packet(today(), 0, "", 99));
    std::map<uint32_t, uint32_t> got;
    size_t reports = 0;
    for (Bytes p = link->packet(); !p.empty() && kt::be32(p.data() + 4) != CMPP_QUERY_RESP;
         p = link->packet()) {
      if (kt::be32(p.data() + 4) == CMPP_SUBMIT_RESP)
        got[kt::be32(p.data() + 8)] = kt::be32(p.data() + kRespResult);
      if (kt::be32(p.data() + 4) == CMPP_DELIVER) ++reports;
    }
    size_t normal = 0;
    for (const auto& [seq, result] : expected) normal += result == 0;
    EXPECT_EQ(expected, got);
    EXPECT_EQ(normal, reports);
    const auto c = sim.behaviour().counters();
    const auto m = model.counters();
    EXPECT_EQ(m.failed, c.failed);
    EXPECT_EQ(m.unanswered, c.unanswered);
    EXPECT_EQ(normal, c.reports.at("DELIVRD"));
    EXPECT_NE(std::string::npos,
              sim.counters_line().find("unanswered " + std::to_string(m.unanswered)));
    sim.stop();
  }
}

// With a report delay, a message can be withdrawn until its report is due:
// then it gets no report and counts as failed. A cancel of a Msg_Id never
// given, of another SP's message, of one withdrawn or reported fails.
TEST(GatewayMisbehaviour, CancelWithdrawsOnlyTheSpsOwnPendingMessage) {
  GatewayOptions o = gateway_options();
  o.report = true;
  o.behaviour.report_delay = std::chrono::milliseconds(1500);
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  auto other = logged_in(sim, "902222", "other");
  link->send(RawSp::submit_to("13900000001", 1, true));
  const Bytes first = link->packet_of(CMPP_SUBMIT_RESP);
  link->send(RawSp::submit_to("13900000002", 2, true));
  const Bytes second = link->packet_of(CMPP_SUBMIT_RESP);
  ASSERT_EQ(kt::kMsgRespSize, first.size());
  ASSERT_EQ(kt::kMsgRespSize, second.size());
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 0, 2, 0, 0, 0, 0}), query(*link, 0, ""));
  const unsigned char unknown[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(1u, cancel(*link, unknown));
  EXPECT_EQ(1u, cancel(*other, first.data() + kRespMsgId));  // not its message
  EXPECT_EQ(0u, cancel(*link, first.data() + kRespMsgId));
  EXPECT_EQ(1u, cancel(*link, first.data() + kRespMsgId));  // already withdrawn
  // Only the second is reported, when due.
  const Bytes report = link->packet_of(CMPP_DELIVER, 10);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(0, std::memcmp(report.data() + kt::kDeliverContent, second.data() + kRespMsgId, 8));
  EXPECT_EQ("DELIVRD", std::string(reinterpret_cast<const char*>(report.data() + kReportStat), 7));
  EXPECT_EQ(1u, cancel(*link, second.data() + kRespMsgId));  // reported
  EXPECT_TRUE(link->packet_of(CMPP_DELIVER, 1).empty());
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 1, 0, 1, 0, 0, 0}), query(*link, 0, ""));
  sim.stop();
}

// Without a delay, a message whose At_Time lies ahead can be withdrawn; one
// to be sent at once cannot.
TEST(GatewayMisbehaviour, CancelOfAMessageWhoseAtTimeLiesAhead) {
  GatewaySim sim(gateway_options());
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  RawSp::Submit later;
  later.at_time = "000000001000000R";  // in ten minutes
  const Bytes held = answer_to(*link, later, 1);
  const Bytes sent = answer_to(*link, RawSp::Submit{}, 2);
  ASSERT_EQ(kt::kMsgRespSize, held.size());
  ASSERT_EQ(kt::kMsgRespSize, sent.size());
  EXPECT_EQ(1u, cancel(*link, sent.data() + kRespMsgId));
  EXPECT_EQ(0u, cancel(*link, held.data() + kRespMsgId));
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 1, 0, 1, 0, 0, 0}), query(*link, 0, ""));
  sim.stop();
}

// QUERY counts per SP and day: type 0 over every service code, type 1 for
// the one given; destinations, delivered and MO counted; another SP's
// submits and another day stay apart.
TEST(GatewayMisbehaviour, QueryCountsWhatTheSpSubmitted) {
  GatewayOptions o = gateway_options();
  o.echo = true;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  auto other = logged_in(sim, "902222", "other");
  RawSp::Submit a;
  a.service_id = "SVCA";
  a.to = {"13900000001", "13900000002"};
  RawSp::Submit b;
  b.service_id = "SVCB";
  uint32_t seq = 1;
  for (int i = 0; i < 3; ++i) link->send(RawSp::submit(a, seq++));
  for (int i = 0; i < 2; ++i) link->send(RawSp::submit(b, seq++));
  other->send(RawSp::submit(a, 1));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kt::kMsgRespSize, link->packet_of(CMPP_SUBMIT_RESP).size());
  ASSERT_EQ(kt::kMsgRespSize, other->packet_of(CMPP_SUBMIT_RESP).size());
  struct Case {
    uint8_t type;
    std::string code;
    std::vector<uint32_t> counts;  // MT_TLMsg, MT_Tlusr, MT_Scs, MT_WT, MT_FL, MO_Scs, MO_WT, MO_FL
  };
  const Case cases[] = {
      // A group submit counts as one message per number; echoes are MO
      // messages delivered to the SP.
      {0, "", {8, 8, 8, 0, 0, 8, 0, 0}},
      {1, "SVCA", {6, 6, 6, 0, 0, 6, 0, 0}},
      {1, "SVCB", {2, 2, 2, 0, 0, 2, 0, 0}},
      {1, "NONE", {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.counts, query(*link, c.type, c.code)) << int(c.type) << " " << c.code;
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 2, 0, 0, 2, 0, 0}), query(*other, 0, ""));
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0}), query(*link, 0, "", "20000101"));
  sim.stop();
}

// A group submit to five numbers, a report asked for.
RawSp::Submit group_of_five() {
  RawSp::Submit group;
  group.report = true;
  group.to = {"13900000000", "13900000001", "13900000002", "13900000003", "13900000004"};
  return group;
}

constexpr size_t kReportDest = kt::kDeliverContent + 35;  // the report's Dest_terminal_Id

// A group submit of 5, then a single one: the group takes 5 Msg_Ids, one
// report each, and the next answer lies after them; with the same-Msg_Id
// habit every report carries the answer's Msg_Id.
TEST(GatewayMisbehaviour, GroupSubmitTakesOneMsgIdPerNumber) {
  for (bool range : {true, false}) {
    SCOPED_TRACE(range ? "range" : "same");
    GatewayOptions o = gateway_options();
    o.report = true;
    o.group_msgid_range = range;
    GatewaySim sim(o);
    ASSERT_EQ(0, sim.start());
    auto link = logged_in(sim);
    RawSp::Submit group = group_of_five();
    const Bytes first = answer_to(*link, group, 1);
    ASSERT_EQ(kt::kMsgRespSize, first.size());
    const MsgId group_id = MsgId::from_wire(first.data() + kRespMsgId);
    std::map<std::string, MsgId> reported;
    for (int i = 0; i < 5; ++i) {
      const Bytes report = link->packet_of(CMPP_DELIVER);
      ASSERT_FALSE(report.empty());
      reported[reinterpret_cast<const char*>(report.data() + kReportDest)] =
          MsgId::from_wire(report.data() + kt::kDeliverContent);
    }
    ASSERT_EQ(5u, reported.size());
    for (uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(range ? group_id.plus(i) : group_id, reported[group.to[i]]) << i;

    link->send(RawSp::submit_to("13900000009", 2, false));
    const Bytes second = link->packet_of(CMPP_SUBMIT_RESP);
    ASSERT_EQ(kt::kMsgRespSize, second.size());
    // After the range (the reports' DELIVERs draw Msg_Ids of their own too).
    const MsgId next = MsgId::from_wire(second.data() + kRespMsgId);
    EXPECT_GE(static_cast<uint16_t>(next.sequence() - group_id.sequence()), range ? 5 : 1);
    EXPECT_EQ((std::vector<uint32_t>{range ? 6u : 2u, 6, 6, 0, 0, 0, 0, 0}), query(*link, 0, ""));
    sim.stop();
  }
}

// A group counts as its numbers for the rate limit; a CANCEL of its first
// Msg_Id withdraws the whole group, of another in its range nothing.
TEST(GatewayMisbehaviour, GroupSubmitCountsAsItsNumbersForRateAndCancel) {
  GatewayOptions o = gateway_options();
  o.report = true;
  o.behaviour.rate = 3;
  o.behaviour.report_delay = std::chrono::minutes(10);
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  RawSp::Submit group = group_of_five();
  const Bytes refused = answer_to(*link, group, 1);
  ASSERT_EQ(kt::kMsgRespSize, refused.size());
  EXPECT_EQ(kResultFlowControl, kt::be32(refused.data() + kRespResult));
  group.to.resize(3);
  const Bytes taken = answer_to(*link, group, 2);
  ASSERT_EQ(kt::kMsgRespSize, taken.size());
  ASSERT_EQ(0u, kt::be32(taken.data() + kRespResult));
  const MsgId group_id = MsgId::from_wire(taken.data() + kRespMsgId);
  const uint64_t inside = group_id.plus(1).wire();
  EXPECT_EQ(1u, cancel(*link, reinterpret_cast<const unsigned char*>(&inside)));
  EXPECT_EQ(0u, cancel(*link, taken.data() + kRespMsgId));
  EXPECT_EQ((std::vector<uint32_t>{3, 3, 0, 0, 3, 0, 0, 0}), query(*link, 0, ""));
  EXPECT_EQ(1u, sim.behaviour().counters().rate_limited);
  sim.stop();
}

// The Nth packet after the login closes the link unanswered and without
// CMPP_TERMINATE; a new login counts afresh.
TEST(GatewayMisbehaviour, DropAfterClosesTheLinkWithoutTerminate) {
  GatewayOptions o = gateway_options();
  o.behaviour.drop_after = 3;
  GatewaySim sim(o);
  ASSERT_EQ(0, sim.start());
  for (int login = 0; login < 2; ++login) {
    SCOPED_TRACE(login);
    auto link = logged_in(sim);
    link->send(PacketBuilder(CMPP_ACTIVE_TEST, 1).finish());
    EXPECT_EQ(13u, link->packet_of(CMPP_ACTIVE_TEST_RESP).size());
    link->send(RawSp::submit_to("13900000001", 2, false));
    EXPECT_EQ(kt::kMsgRespSize, link->packet_of(CMPP_SUBMIT_RESP).size());
    link->send(RawSp::submit_to("13900000001", 3, false));
    std::vector<uint32_t> after;
    for (Bytes p = link->packet(2); !p.empty(); p = link->packet(2))
      after.push_back(kt::be32(p.data() + 4));
    EXPECT_TRUE(after.empty()) << after.size() << " packets, the first 0x" << std::hex
                               << after.front();
    EXPECT_TRUE(link->closed_by_peer());
    EXPECT_EQ(static_cast<uint64_t>(login + 1), sim.behaviour().counters().dropped_links);
  }
  EXPECT_EQ(2u, sim.counters.submits.load());  // the dropped packets were not taken
  sim.stop();
}

// The parts of a long submit are logged as one message naming its parts.
TEST(GatewayMisbehaviour, LongSubmitIsLoggedAsOneLine) {
  GatewayOptions o = gateway_options();
  o.quiet = false;
  FILE* log = std::tmpfile();
  ASSERT_NE(nullptr, log);
  const std::string text(150, 'x');
  std::vector<MessagePart> parts;
  ASSERT_EQ(kSplitOk, split_message(text + "长消息", kMsgFmtUcs2, 42, parts));
  ASSERT_EQ(3u, parts.size());
  {
    GatewaySim sim(o, log);
    ASSERT_EQ(0, sim.start());
    auto link = logged_in(sim);
    uint32_t seq = 1;
    for (const MessagePart& part :
         {parts[2], parts[0], parts[1], parts[0]}) {  // out of order, one twice
      RawSp::Submit s;
      s.tp_udhi = part.tp_udhi;
      s.msg_fmt = kMsgFmtUcs2;
      s.content = part.content;
      ASSERT_EQ(kt::kMsgRespSize, answer_to(*link, s, seq++).size());
    }
    sim.stop();
  }
  const std::string all = read_all(log);
  std::fclose(log);
  EXPECT_EQ(1u, count_of(all, "submit 901234")) << all;
  EXPECT_NE(std::string::npos, all.find(", parts 3/3, fmt 8: " + text + "长消息\n")) << all;
}

// Two long submits with one reference to destination lists that differ
// only past their 31st character, their parts interleaved: each joins its own.
TEST(GatewayMisbehaviour, LongSubmitsJoinOnAllTheirDestinations) {
  GatewayOptions o = gateway_options();
  o.quiet = false;
  FILE* log = std::tmpfile();
  ASSERT_NE(nullptr, log);
  const std::vector<std::string> common = {"13900000001", "13900000002", "13900000003"};
  struct Message {
    std::vector<std::string> to;
    std::string text;
    std::vector<MessagePart> parts;
  } messages[] = {{common, std::string(100, 'a'), {}}, {common, std::string(100, 'b'), {}}};
  messages[0].to.push_back("13900000004");
  messages[1].to.push_back("13900000005");
  for (Message& m : messages) ASSERT_EQ(kSplitOk, split_message(m.text, kMsgFmtUcs2, 42, m.parts));
  {
    GatewaySim sim(o, log);
    ASSERT_EQ(0, sim.start());
    auto link = logged_in(sim);
    uint32_t seq = 1;
    for (size_t part = 0; part < 2; ++part)
      for (const Message& m : messages) {
        RawSp::Submit s;
        s.to = m.to;
        s.tp_udhi = 1;
        s.msg_fmt = kMsgFmtUcs2;
        s.content = m.parts[part].content;
        ASSERT_EQ(kt::kMsgRespSize, answer_to(*link, s, seq++).size());
      }
    sim.stop();
  }
  const std::string all = read_all(log);
  std::fclose(log);
  for (const Message& m : messages)
    EXPECT_NE(std::string::npos, all.find(", parts 2/2, fmt 8: " + m.text + "\n")) << all;
}

// A long MO text goes out in parts with a user-data header: UCS-2 when it
// is not ASCII, ASCII when it is; a short one in GBK as one message.
TEST(GatewayMisbehaviour, LongMoTextGoesOutInParts) {
  GatewaySim sim(gateway_options());
  ASSERT_EQ(0, sim.start());
  auto link = logged_in(sim);
  struct Case {
    std::string text;
    uint8_t fmt;
    size_t parts;
  };
  const Case cases[] = {
      {"你好", kMsgFmtGbk, 1},
      {std::string(169, 'a') + "你", kMsgFmtUcs2, 3},  // 170 characters, 67 a part
      {std::string(300, 'z'), kMsgFmtAscii, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::string error;
    EXPECT_EQ(0, sim.deliver_mo_text("10658888", "13900000001", c.text, error)) << error;
    std::string joined;
    for (size_t i = 0; i < c.parts; ++i) {
      const Bytes d = link->packet_of(CMPP_DELIVER);
      ASSERT_FALSE(d.empty());
      EXPECT_EQ(c.fmt, d[kt::kDeliverFmt]);
      EXPECT_EQ(c.parts > 1 ? 1 : 0, d[kt::kDeliverUdhi]);
      EXPECT_EQ(0, d[kt::kDeliverRegistered]);
      const size_t header = c.parts > 1 ? 6 : 0;
      if (c.parts > 1) {
        EXPECT_EQ(i + 1, d[kt::kDeliverContent + 5]);  // the part's number in its header
      }
      joined.append(reinterpret_cast<const char*>(d.data() + kt::kDeliverContent + header),
                    d[kt::kDeliverLength] - header);
    }
    std::string expected;
    EXPECT_TRUE(kestrix::simulator::encode_content(c.text, c.fmt, expected));
    EXPECT_EQ(expected, joined);
  }
  EXPECT_TRUE(link->packet_of(CMPP_DELIVER, 1).empty());
  std::string error;
  EXPECT_EQ(-1, sim.deliver_mo_text("10658888", "13900000001", "\xff", error));
  EXPECT_FALSE(error.empty());
  sim.stop();
}

// --stats-every: lines of counters with the submit rate, also when quiet.
TEST(GatewayMisbehaviour, StatsLinesAtTheInterval) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  FILE* out = fdopen(fds[1], "w");
  GatewayOptions o = gateway_options();
  o.stats_every_ms = 20;
  o.behaviour.rate = 1;
  std::string seen;
  {
    GatewaySim sim(o, out);
    ASSERT_EQ(0, sim.start());
    auto link = logged_in(sim);
    link->send(RawSp::submit_to("13900000001", 1, false));
    link->send(RawSp::submit_to("13900000001", 2, false));
    ASSERT_EQ(kt::kMsgRespSize, link->packet_of(CMPP_SUBMIT_RESP).size());
    ASSERT_EQ(kt::kMsgRespSize, link->packet_of(CMPP_SUBMIT_RESP).size());
    char chunk[4096];
    for (int i = 0; i < 100 && count_of(seen, "rate-limited 1") < 2; ++i) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n > 0) seen.append(chunk, static_cast<size_t>(n));
    }
    sim.stop();
  }
  std::fclose(out);
  close(fds[0]);
  EXPECT_GE(count_of(seen, "rate-limited 1"), 2u) << seen;
  EXPECT_NE(std::string::npos, seen.find("stats: logins 1, refusals 0, logouts 0, submits 2,"))
      << seen;
  EXPECT_NE(std::string::npos, seen.find("/s\n")) << seen;
}

}  // namespace
