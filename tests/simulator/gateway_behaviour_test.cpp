// The simulator's misbehaviours as decisions: option texts, seeded
// fractions, the rate limit on a stepped clock, links dropped after N packets.
#include "simulator/gateway_behaviour.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrix::simulator {
namespace {

using namespace std::chrono_literals;
using Answer = GatewayBehaviour::Answer;
using Clock = GatewayBehaviour::Clock;

TEST(BehaviourOptions, ResultFractionTexts) {
  const struct {
    const char* text;
    bool ok;
    uint32_t result;
    double fraction;
  } cases[] = {
      {"13:0.1", true, 13, 0.1},
      {"8:1", true, 8, 1.0},
      {"9:0", true, 9, 0.0},
      {"4294967295:.5", true, 4294967295u, 0.5},
      {"0:0.1", false, 0, 0},
      {"x:0.1", false, 0, 0},
      {"13", false, 0, 0},
      {"13:1.5", false, 0, 0},
      {"13:-0.1", false, 0, 0},
      {"13:", false, 0, 0},
      {":0.1", false, 0, 0},
      {"13:abc", false, 0, 0},
      {"-1:0.1", false, 0, 0},
      {"+1:0.1", false, 0, 0},
      {"4294967296:0.1", false, 0, 0},
      {"13:nan", false, 0, 0},
      {"13:0.1x", false, 0, 0},
      {"13:1e-1", false, 0, 0},
      {" 13:0.1", false, 0, 0},
      {"13:0.1:0.2", false, 0, 0},
  };
  for (const auto& c : cases) {
    ResultFraction out;
    std::string error;
    ASSERT_EQ(c.ok, parse_result_fraction(c.text, out, error)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.result, out.result) << c.text;
      EXPECT_DOUBLE_EQ(c.fraction, out.fraction) << c.text;
    } else {
      EXPECT_NE(std::string::npos, error.find(std::string("\"") + c.text + "\"")) << error;
    }
  }
}

TEST(BehaviourOptions, StatFractionTexts) {
  const struct {
    const char* text;
    bool ok;
    const char* stat;
    double fraction;
  } cases[] = {
      {"UNDELIV:0.1", true, "UNDELIV", 0.1},
      {"EXPIRED:0.05", true, "EXPIRED", 0.05},
      {"MA:0001:0.2", true, "MA:0001", 0.2},
      {"X:1", true, "X", 1.0},
      {"TOOLONGX:0.1", false, "", 0},
      {":0.1", false, "", 0},
      {"UNDELIV", false, "", 0},
      {"UN DEL:0.1", false, "", 0},
      {"EXPIRED:2", false, "", 0},
      {"EXPIRED:", false, "", 0},
      {"EXP\x01:0.1", false, "", 0},
  };
  for (const auto& c : cases) {
    StatFraction out;
    std::string error;
    ASSERT_EQ(c.ok, parse_stat_fraction(c.text, out, error)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.stat, out.stat) << c.text;
      EXPECT_DOUBLE_EQ(c.fraction, out.fraction) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  double f = 0;
  std::string error;
  EXPECT_TRUE(parse_fraction("0.25", f, error));
  EXPECT_DOUBLE_EQ(0.25, f);
  EXPECT_FALSE(parse_fraction("1.01", f, error));
  EXPECT_FALSE(parse_fraction("", f, error));
}

TEST(BehaviourOptions, FractionsTogetherAtMostOneAndNoDuplicates) {
  const struct {
    std::vector<ResultFraction> failures;
    double no_answer;
    std::vector<StatFraction> stats;
    bool ok;
  } cases[] = {
      {{{13, 0.5}, {9, 0.5}}, 0, {}, true},
      {{{13, 0.3}, {9, 0.3}}, 0.4, {}, true},
      {{{13, 0.6}}, 0.5, {}, false},
      {{{13, 0.1}, {13, 0.1}}, 0, {}, false},
      {{}, 0, {{"UNDELIV", 0.7}, {"EXPIRED", 0.3}}, true},
      {{}, 0, {{"UNDELIV", 0.7}, {"EXPIRED", 0.4}}, false},
      {{}, 0, {{"UNDELIV", 0.1}, {"UNDELIV", 0.1}}, false},
      {{}, 0.1 + 0.2 + 0.3 + 0.4, {}, true},  // decimal sums of 1 that are not exact in binary
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    BehaviourOptions o;
    o.failures = cases[i].failures;
    o.no_answer = cases[i].no_answer;
    o.report_stats = cases[i].stats;
    std::string error;
    EXPECT_EQ(cases[i].ok, check_behaviour(o, error)) << "case " << i;
    EXPECT_EQ(cases[i].ok, error.empty()) << "case " << i << ": " << error;
  }
}

TEST(BehaviourOptions, OptionTextsTogether) {
  const struct {
    std::vector<std::string> fails, stats;
    std::string no_answer;
    const char* error_start;  // nullptr: accepted
  } cases[] = {
      {{"13:0.1", "9:0.2"}, {"UNDELIV:0.1"}, "0.05", nullptr},
      {{}, {}, "", nullptr},
      {{"13:0.1", "13:x"}, {}, "", "--fail \"13:x\""},
      {{}, {"UNDELIV:0.1", "TOOLONGX:0.1"}, "", "--report-stat \"TOOLONGX:0.1\""},
      {{}, {}, "half", "--no-answer \"half\""},
      {{"13:0.6"}, {}, "0.5", "--fail and --no-answer"},
      {{}, {"UNDELIV:0.6", "EXPIRED:0.6"}, "", "--report-stat: "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    BehaviourOptions o;
    o.rate = 7;
    o.seed = 11;
    std::string error;
    const bool ok = parse_behaviour(cases[i].fails, cases[i].stats, cases[i].no_answer, o, error);
    ASSERT_EQ(cases[i].error_start == nullptr, ok) << "case " << i << ": " << error;
    EXPECT_EQ(7u, o.rate);  // options the texts do not touch stay
    if (ok) {
      EXPECT_EQ(cases[i].fails.size(), o.failures.size());
      EXPECT_EQ(cases[i].stats.size(), o.report_stats.size());
    } else {
      EXPECT_EQ(0u, error.rfind(cases[i].error_start, 0)) << error;
      EXPECT_TRUE(o.failures.empty() && o.report_stats.empty());  // nothing taken from a bad set
    }
  }
  BehaviourOptions o;
  std::string error;
  ASSERT_TRUE(parse_behaviour({"13:0.1", "9:0.2"}, {"UNDELIV:0.1"}, "0.05", o, error)) << error;
  EXPECT_EQ(9u, o.failures[1].result);
  EXPECT_DOUBLE_EQ(0.2, o.failures[1].fraction);
  EXPECT_EQ("UNDELIV", o.report_stats[0].stat);
  EXPECT_DOUBLE_EQ(0.05, o.no_answer);
}

BehaviourOptions mixed_options(uint64_t seed) {
  BehaviourOptions o;
  o.failures = {{13, 0.1}, {9, 0.02}};
  o.no_answer = 0.05;
  o.report_stats = {{"UNDELIV", 0.1}, {"EXPIRED", 0.05}};
  o.report_delay = 250ms;
  o.seed = seed;
  return o;
}

TEST(GatewayBehaviour, SeededFractionsComeOutRoughlyAsAsked) {
  GatewayBehaviour b(mixed_options(42));
  const Clock::time_point now{};
  constexpr int kDraws = 10000;
  std::map<uint32_t, int> failed;
  int unanswered = 0, normal = 0;
  std::map<std::string, int> stats;
  for (int i = 0; i < kDraws; ++i) {
    const auto d = b.decide("901234", now, 1);
    switch (d.answer) {
      case Answer::result:
        ++failed[d.result];
        EXPECT_TRUE(d.stats.empty());
        break;
      case Answer::none:
        ++unanswered;
        break;
      case Answer::normal:
        ++normal;
        ASSERT_EQ(1u, d.stats.size());
        ++stats[d.stats[0]];
        EXPECT_EQ(now + 250ms, d.report_due);
        break;
    }
  }
  // Four standard deviations and more around each expectation.
  EXPECT_NEAR(1000, failed[13], 120);
  EXPECT_NEAR(200, failed[9], 60);
  EXPECT_NEAR(500, unanswered, 90);
  EXPECT_NEAR(8300, normal, 160);
  EXPECT_NEAR(0.10 * normal, stats["UNDELIV"], 120);
  EXPECT_NEAR(0.05 * normal, stats["EXPIRED"], 90);
  EXPECT_EQ(normal, stats["UNDELIV"] + stats["EXPIRED"] + stats[kStatDelivered]);
  const auto c = b.counters();
  EXPECT_EQ(static_cast<uint64_t>(failed[13]), c.failed.at(13));
  EXPECT_EQ(static_cast<uint64_t>(failed[9]), c.failed.at(9));
  EXPECT_EQ(static_cast<uint64_t>(unanswered), c.unanswered);
  EXPECT_EQ(0u, c.rate_limited);
}

std::vector<std::pair<Answer, std::string>> run_of(GatewayBehaviour& b, const std::string& sp,
                                                   int n) {
  std::vector<std::pair<Answer, std::string>> out;
  for (int i = 0; i < n; ++i) {
    auto d = b.decide(sp, Clock::time_point{}, 1);
    out.emplace_back(d.answer,
                     d.answer == Answer::normal ? d.stats.at(0) : std::to_string(d.result));
  }
  return out;
}

TEST(GatewayBehaviour, SameSeedSameDecisionsWhateverOtherSpsDo) {
  GatewayBehaviour first(mixed_options(7)), second(mixed_options(7)), other_seed(mixed_options(8));
  const auto alone = run_of(first, "901234", 500);
  // The same SP's submits interleaved with another SP's give the same run.
  std::vector<std::pair<Answer, std::string>> interleaved;
  for (int i = 0; i < 500; ++i) {
    run_of(second, "905555", 3);
    const auto one = run_of(second, "901234", 1);
    interleaved.push_back(one[0]);
  }
  EXPECT_EQ(alone, interleaved);
  EXPECT_NE(alone, run_of(other_seed, "901234", 500));
}

TEST(GatewayBehaviour, SameRunFromManyThreads) {
  GatewayBehaviour reference(mixed_options(3)), shared(mixed_options(3));
  const std::vector<std::string> sps = {"900001", "900002", "900003", "900004"};
  std::vector<std::vector<std::pair<Answer, std::string>>> got(sps.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sps.size(); ++i)
    threads.emplace_back([&, i] { got[i] = run_of(shared, sps[i], 1000); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < sps.size(); ++i)
    EXPECT_EQ(run_of(reference, sps[i], 1000), got[i]) << sps[i];
}

TEST(GatewayBehaviour, RateLimitPerSpOverTheLastSecond) {
  BehaviourOptions o;
  o.rate = 5;
  GatewayBehaviour b(o);
  const Clock::time_point t0{};
  const struct {
    const char* sp;
    std::chrono::milliseconds at;
    bool limited;
  } steps[] = {
      {"A", 0ms, false},    {"A", 500ms, false},  {"A", 500ms, false},  {"A", 500ms, false},
      {"A", 500ms, false},  {"A", 500ms, true},    // six within one second
      {"B", 500ms, false},                         // another SP has its own limit
      {"A", 999ms, true},   {"A", 1000ms, false},  // the first one has left the second
      {"A", 1000ms, true},  {"A", 1499ms, true},  {"A", 1500ms, false}, {"A", 1500ms, false},
      {"A", 1500ms, false}, {"A", 1500ms, false}, {"A", 1500ms, true},
  };
  uint64_t limited = 0;
  for (const auto& s : steps) {
    const auto d = b.decide(s.sp, t0 + s.at);
    EXPECT_EQ(s.limited, d.rate_limited) << s.sp << " at " << s.at.count() << " ms";
    if (s.limited) {
      ++limited;
      EXPECT_EQ(Answer::result, d.answer);
      EXPECT_EQ(kResultFlowControl, d.result);
    } else {
      EXPECT_EQ(Answer::normal, d.answer);
    }
  }
  EXPECT_EQ(limited, b.counters().rate_limited);
  EXPECT_TRUE(b.counters().failed.empty());
}

TEST(GatewayBehaviour, WithoutOptionsEverySubmitIsNormalAndDelivered) {
  GatewayBehaviour b(BehaviourOptions{});
  const Clock::time_point now = Clock::time_point{} + 5s;
  for (int i = 0; i < 1000; ++i) {
    const auto d = b.decide("A", now, 2);
    ASSERT_EQ(Answer::normal, d.answer);
    EXPECT_EQ(std::vector<std::string>(2, kStatDelivered), d.stats);
    EXPECT_EQ(now, d.report_due);
    ASSERT_FALSE(b.packet_received(1));
  }
}

TEST(GatewayBehaviour, DropAfterNPacketsPerLink) {
  BehaviourOptions o;
  o.drop_after = 3;
  GatewayBehaviour b(o);
  const struct {
    uint64_t link;
    bool drop;
  } steps[] = {
      {1, false}, {1, false}, {2, false}, {1, true},  // link 1's third packet
      {1, false}, {1, false}, {1, true},  // a new connection with the same key starts again
      {2, false}, {2, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(steps[i].drop, b.packet_received(steps[i].link)) << "step " << i;
  EXPECT_FALSE(b.packet_received(3));
  EXPECT_FALSE(b.packet_received(3));
  b.forget_link(3);  // the link ended by itself: its count goes
  EXPECT_FALSE(b.packet_received(3));
  EXPECT_FALSE(b.packet_received(3));
  EXPECT_TRUE(b.packet_received(3));
  EXPECT_EQ(4u, b.counters().dropped_links);
}

TEST(GatewayBehaviour, CountersText) {
  BehaviourOptions o;
  o.rate = 1;
  o.failures = {{13, 1.0}};
  GatewayBehaviour b(o);
  const Clock::time_point t0{};
  b.decide("A", t0);        // failed with 13
  b.decide("A", t0 + 1ms);  // rate-limited
  b.report_sent(kStatDelivered);
  b.report_sent(kStatDelivered);
  b.report_sent("UNDELIV");
  EXPECT_EQ(
      "rate-limited 1, failed 1 (Result 13: 1), unanswered 0, dropped links 0, reports 3 (DELIVRD "
      "2, UNDELIV 1)",
      b.counters_text());
  EXPECT_EQ("rate-limited 0, failed 0, unanswered 0, dropped links 0, reports 0",
            GatewayBehaviour(BehaviourOptions{}).counters_text());
}

TEST(GatewayBehaviour, OptionsReplacedWhileRunningRuleTheNextDecision) {
  BehaviourOptions o;
  o.seed = 7;
  GatewayBehaviour b(o);
  const Clock::time_point now = Clock::time_point{} + 5s;
  EXPECT_EQ(Answer::normal, b.decide("A", now).answer);
  const auto before = b.options();

  BehaviourOptions next;
  next.rate = 1;
  next.drop_after = 2;
  next.report_delay = 1500ms;
  next.seed = 99;  // the seed stays what it was
  b.set_options(next);
  EXPECT_EQ(0u, before->rate);  // a snapshot taken before stays as it was
  EXPECT_EQ(7u, b.options()->seed);
  EXPECT_EQ(2u, b.drop_after());
  const auto first = b.decide("A", now + 1ms);
  EXPECT_EQ(Answer::normal, first.answer);
  EXPECT_TRUE(first.delayed);
  EXPECT_EQ(now + 1ms + 1500ms, first.report_due);
  const auto second = b.decide("A", now + 2ms);
  EXPECT_EQ(Answer::result, second.answer);
  EXPECT_EQ(kResultFlowControl, second.result);
  EXPECT_FALSE(b.packet_received(1));
  EXPECT_TRUE(b.packet_received(1));

  b.set_options(BehaviourOptions{});  // all off again; the counters carry on
  EXPECT_EQ(Answer::normal, b.decide("A", now + 3ms).answer);
  EXPECT_FALSE(b.packet_received(1));
  EXPECT_FALSE(b.packet_received(1));
  EXPECT_EQ(1u, b.counters().rate_limited);
  EXPECT_EQ(1u, b.counters().dropped_links);
}

}  // namespace
}  // namespace kestrix::simulator
