// `kestrix send` against `kestrix gateway` misbehaving on purpose: what the
// sender reports (its summary and --out file) must match what the gateway
// counted on exit, message for message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

using namespace tool_test;

// The gateway's counters from its exit line.
struct GatewayCounters {
  uint64_t logins = 0, submits = 0, rate_limited = 0, failed = 0, unanswered = 0, dropped_links = 0,
           reports = 0;
  std::map<uint32_t, uint64_t> failed_by_result;
  std::map<std::string, uint64_t> reports_by_state;
  // Every submit it took: the rest were refused or left unanswered.
  uint64_t accepted() const { return submits - rate_limited - failed - unanswered; }
};

uint64_t number_after(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\\b" + name + " (\\d+)"))) {
    ADD_FAILURE() << name << " not in: " << line;
    return 0;
  }
  return std::stoull(m[1]);
}

GatewayCounters parse_counters(const std::string& out) {
  GatewayCounters c;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(gateway stopped \(SIG[A-Z]+\): ([^\n]*))"))) {
    ADD_FAILURE() << "no counters line in: " << out;
    return c;
  }
  const std::string line = m[1];
  c.logins = number_after(line, "logins");
  c.submits = number_after(line, "submits");
  c.rate_limited = number_after(line, "rate-limited");
  c.failed = number_after(line, "failed");
  c.unanswered = number_after(line, "unanswered");
  c.dropped_links = number_after(line, "dropped links");
  c.reports = number_after(line, "reports");
  std::smatch part;
  if (std::regex_search(line, part, std::regex(R"(failed \d+ \(([^)]*)\))"))) {
    const std::string list = part[1];
    const std::regex item(R"(Result (\d+): (\d+))");
    for (std::sregex_iterator i(list.begin(), list.end(), item), end; i != end; ++i)
      c.failed_by_result[static_cast<uint32_t>(std::stoul((*i)[1]))] = std::stoull((*i)[2]);
  }
  if (std::regex_search(line, part, std::regex(R"(reports \d+ \(([^)]*)\)$)"))) {
    const std::string list = part[1];
    const std::regex item(R"(([^ ,]+) (\d+))");
    for (std::sregex_iterator i(list.begin(), list.end(), item), end; i != end; ++i)
      c.reports_by_state[(*i)[1]] = std::stoull((*i)[2]);
  }
  return c;
}

// One line of the --out file.
struct Row {
  std::string number, msg_ids, outcome, report;
  int tries = 0;
};

std::vector<Row> read_rows(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  std::vector<Row> rows;
  const std::regex row(R"re(([^,]*),\d+,([0-9a-f ]*),("[^"]*"|[^,]*),([^,]*),(\d+))re");
  const auto lines = lines_of(content.str());
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, row)) {
      ADD_FAILURE() << "--out line: " << lines[i];
      continue;
    }
    std::string outcome = m[3];
    if (outcome.size() >= 2 && outcome.front() == '"')
      outcome = outcome.substr(1, outcome.size() - 2);
    rows.push_back({m[1], m[2], outcome, m[4], std::stoi(m[5])});
  }
  return rows;
}

struct SendRun {
  Outcome outcome;
  nlohmann::json summary;
  std::vector<Row> rows;
  GatewayCounters gateway;
  size_t distinct_msg_ids = 0;  // over the accepted rows
  size_t accepted_rows = 0, failed_rows = 0;
  std::map<uint32_t, size_t> refused_rows;  // by Result
};

class SendMisbehaving : public ToolTest {
 protected:
  // Starts `gateway` with `behaviour` on `where` (a port of its own by
  // default) and sets `port`; false when it does not say where it listens.
  bool start_gateway(const std::vector<std::string>& behaviour = {},
                     const std::string& where = "127.0.0.1:0") {
    std::vector<std::string> args = {"gateway",    "--listen", where,
                                     "--accounts", accounts,   "--quiet"};
    args.insert(args.end(), behaviour.begin(), behaviour.end());
    gateway = std::make_unique<Process>(args);
    std::smatch listening;
    if (!gateway->wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), listening))
      return false;
    port = listening[1];
    return true;
  }

  // Sends `count` numbers through a gateway started with `behaviour`; the
  // gateway is stopped afterwards and its counters read.
  SendRun send_through(const std::vector<std::string>& behaviour, int count,
                       const std::vector<std::string>& send_args, const std::string& wait = "5") {
    if (gateway) gateway->finish(SIGTERM);
    SendRun r;
    if (!start_gateway(behaviour)) {
      ADD_FAILURE() << "gateway did not start";
      return r;
    }
    const std::string numbers = numbers_file(count);
    const std::string out_name = out_file();
    auto send = sp("send");
    for (size_t i = 0; i + 1 < send.size(); ++i)
      if (send[i] == "--wait") send[i + 1] = wait;
    for (const std::string a :
         {"--numbers", numbers.c_str(), "--text", "x", "--json", "--out", out_name.c_str()})
      send.push_back(a);
    send.insert(send.end(), send_args.begin(), send_args.end());
    r.outcome = run(send);
    r.summary = nlohmann::json::parse(r.outcome.out, nullptr, false);
    if (r.summary.is_discarded()) ADD_FAILURE() << "summary: " << r.outcome.out << r.outcome.err;
    r.rows = read_rows(out_name);
    std::set<std::string> ids;
    for (const Row& row : r.rows) {
      if (row.outcome == "accepted") {
        ++r.accepted_rows;
        ids.insert(row.msg_ids);
      } else if (row.outcome.rfind("refused ", 0) == 0) {
        ++r.refused_rows[static_cast<uint32_t>(std::stoul(row.outcome.substr(8)))];
      } else if (row.outcome.rfind("failed: ", 0) == 0) {
        ++r.failed_rows;
      }
    }
    r.distinct_msg_ids = ids.size();
    r.gateway = parse_counters(gateway->finish(SIGTERM).out);
    gateway.reset();
    unlink(numbers.c_str());
    unlink(out_name.c_str());
    return r;
  }
};

uint64_t json_count(const nlohmann::json& object, const std::string& key) {
  return object.contains(key) ? object[key].get<uint64_t>() : 0;
}

uint64_t json_total(const nlohmann::json& object) {
  uint64_t sum = 0;
  for (const auto& item : object.items()) sum += item.value().get<uint64_t>();
  return sum;
}

// A gateway that limits the rate or cuts the link: every message accepted in
// the end, each exactly once (one Msg_Id each, and the gateway took as many
// submits as there are messages).
TEST_F(SendMisbehaving, RateLimitAndDroppedLinksEndAllAcceptedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> behaviour;
    std::vector<std::string> send;
  } cases[] = {
      {"rate 50", {"--rate", "50"}, {"--rate", "0"}},
      {"drop after 40", {"--drop-after", "40"}, {}},
  };
  const int count = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRun r = send_through(c.behaviour, count, c.send);
    EXPECT_EQ(0, r.outcome.code) << r.outcome.out << r.outcome.err;
    EXPECT_EQ(count, r.summary["accepted"]) << r.outcome.out;
    EXPECT_EQ(static_cast<size_t>(count), r.accepted_rows);
    EXPECT_EQ(static_cast<size_t>(count), r.distinct_msg_ids);
    EXPECT_EQ(static_cast<uint64_t>(count), r.gateway.accepted());
    EXPECT_EQ(0u, r.gateway.failed + r.gateway.unanswered);
    if (c.behaviour[0] == "--rate") {
      EXPECT_GT(r.gateway.rate_limited, 0u);
      EXPECT_EQ(0u, r.gateway.dropped_links);
    } else {
      EXPECT_GE(r.gateway.dropped_links, 4u);  // 200 submits and the logins, 40 packets a link
      EXPECT_GE(r.gateway.logins,
                r.gateway.dropped_links);  // each dropped link was a login of its own
      EXPECT_EQ(0u, r.gateway.rate_limited);
    }
  }
}

// Submits the gateway never answers: each message ends once, and it failed
// exactly when none of its writes was answered. The sender writes a message
// at most kMaxTries times.
TEST_F(SendMisbehaving, UnansweredSubmitsFailAfterTheirTries) {
  constexpr uint64_t kMaxTries = 3;
  {
    SCOPED_TRACE("never answered");
    SendRun r = send_through({"--no-answer", "1.0"}, 5, {}, "1");
    EXPECT_EQ(1, r.outcome.code) << r.outcome.out << r.outcome.err;
    EXPECT_EQ(0, r.summary["accepted"]) << r.outcome.out;
    EXPECT_EQ(5u, json_total(r.summary["failed"])) << r.outcome.out;
    EXPECT_EQ(5u, json_count(r.summary["failed"], "no answer")) << r.outcome.out;
    EXPECT_EQ(5u, r.failed_rows);
    EXPECT_EQ(5 * kMaxTries, r.gateway.unanswered);
    EXPECT_EQ(5 * kMaxTries, r.gateway.submits);
  }
  {
    SCOPED_TRACE("30% unanswered");
    const int count = 100;
    SendRun r = send_through({"--no-answer", "0.3", "--seed", "7"}, count, {}, "1");
    const uint64_t accepted = r.summary["accepted"].get<uint64_t>();
    const uint64_t failed = json_total(r.summary["failed"]);
    EXPECT_EQ(static_cast<uint64_t>(count), accepted + failed) << r.outcome.out;
    EXPECT_TRUE(r.summary["refused"].empty()) << r.outcome.out;
    EXPECT_EQ(failed, r.failed_rows);
    EXPECT_EQ(accepted, r.accepted_rows);
    EXPECT_EQ(accepted, r.distinct_msg_ids);
    EXPECT_EQ(failed == 0 ? 0 : 1, r.outcome.code) << r.outcome.out << r.outcome.err;
    // Each accepted message took one answered write; every other write went
    // unanswered. A failed message's writes all did, an accepted one's all
    // but its last.
    EXPECT_EQ(accepted, r.gateway.accepted());
    EXPECT_EQ(r.gateway.submits - accepted, r.gateway.unanswered);
    EXPECT_GE(r.gateway.unanswered, failed * kMaxTries);
    EXPECT_LE(r.gateway.unanswered, failed * kMaxTries + accepted * (kMaxTries - 1));
    EXPECT_GT(r.gateway.unanswered, 0u);  // the seed leaves some unanswered
  }
}

// Refusals and failed reports: the summary counts what the gateway counted.
TEST_F(SendMisbehaving, RefusalsAndReportStatesMatchTheGateway) {
  {
    SCOPED_TRACE("Result 13");
    const int count = 100;
    SendRun r = send_through({"--fail", "13:0.1", "--seed", "3"}, count, {});
    const uint64_t refused = json_count(r.summary["refused"], "13");
    EXPECT_GT(refused, 0u) << r.outcome.out;
    EXPECT_EQ(r.gateway.failed_by_result[13], refused);
    EXPECT_EQ(refused, r.refused_rows[13]);
    EXPECT_EQ(static_cast<uint64_t>(count) - refused, r.summary["accepted"].get<uint64_t>());
    EXPECT_EQ(r.gateway.accepted(), r.summary["accepted"].get<uint64_t>());
    EXPECT_EQ(1, r.outcome.code);
  }
  {
    SCOPED_TRACE("UNDELIV reports");
    const int count = 100;
    SendRun r = send_through({"--report", "--report-stat", "UNDELIV:0.2", "--seed", "4"}, count,
                             {"--report"});
    EXPECT_EQ(count, r.summary["accepted"]) << r.outcome.out;
    EXPECT_GT(json_count(r.summary["reports"], "UNDELIV"), 0u) << r.outcome.out;
    EXPECT_EQ(static_cast<uint64_t>(count), json_total(r.summary["reports"])) << r.outcome.out;
    for (const auto& item : r.summary["reports"].items())
      EXPECT_EQ(r.gateway.reports_by_state[item.key()], item.value().get<uint64_t>()) << item.key();
    EXPECT_EQ(r.gateway.reports, json_total(r.summary["reports"]));
    size_t undelivered_rows = 0;
    for (const Row& row : r.rows) undelivered_rows += row.report == "UNDELIV";
    EXPECT_EQ(json_count(r.summary["reports"], "UNDELIV"), undelivered_rows);
    EXPECT_EQ(1, r.outcome.code);  // not every report DELIVRD
    EXPECT_EQ(count, r.summary["destinations"]["reported"]) << r.outcome.out;
  }
  {
    SCOPED_TRACE("a gateway that sends no reports");
    const int count = 5;
    SendRun r = send_through({}, count, {"--report"}, "1");
    EXPECT_EQ(count, r.summary["accepted"]) << r.outcome.out;
    EXPECT_EQ(0, r.summary["destinations"]["reported"]) << r.outcome.out;
    EXPECT_EQ(count, r.summary["destinations"]["waiting"]) << r.outcome.out;
    ASSERT_EQ(static_cast<size_t>(count), r.rows.size());
    for (const Row& row : r.rows) EXPECT_EQ("waiting", row.report) << row.number;
    EXPECT_EQ(1, r.outcome.code);
  }
}

// Sets the value after `option` in `args`, or appends both.
void set_arg(std::vector<std::string>& args, const std::string& option, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) {
      args[i + 1] = value;
      return;
    }
  args.push_back(option);
  args.push_back(value);
}

// `args` (a send) for the numbers in `numbers` at 100 a second into `out`,
// waiting 2 s for the last outcomes and 1 s for each answer: a run long
// enough for the gateway to fail part way.
std::vector<std::string> paced_send(std::vector<std::string> args, const std::string& numbers,
                                    const std::string& out) {
  set_arg(args, "--wait", "2");
  set_arg(args, "--timeout", "1");
  for (const char* a :
       {"--numbers", numbers.c_str(), "--text", "x", "--rate", "100", "--out", out.c_str()})
    args.push_back(a);
  return args;
}

uint64_t summary_count(const std::string& out, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\\n" + label + " +(\\d+)"))) return ~uint64_t{0};
  return std::stoull(m[1]);
}

// A gateway killed part way through a send. Back after an outage, every
// message ends accepted and none failed (the writes that found no link
// waited for one); gone for good, the send ends within --give-up and the
// wait, the rest recorded as not sent for want of a link.
TEST_F(SendMisbehaving, AGatewayKilledMidRunIsWaitedForOrGivenUp) {
  const int count = 300;
  const std::string numbers = numbers_file(count);
  for (const bool comes_back : {true, false}) {
    SCOPED_TRACE(comes_back ? "back after an outage" : "gone for good");
    ASSERT_TRUE(start_gateway());
    const std::string out_name = out_file();
    auto args = paced_send(sp("send"), numbers, out_name);
    if (!comes_back) set_arg(args, "--give-up", "3");  // else the default, 60 s
    setenv("KESTRIX_PROGRESS_INTERVAL_MS", "500", 1);
    Process send(args);
    unsetenv("KESTRIX_PROGRESS_INTERVAL_MS");
    std::smatch m;
    ASSERT_TRUE(send.wait_line(std::regex(R"(progress: [1-9]\d+/300 answered)"), m));
    gateway->finish(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    if (comes_back) {
      // Ten progress lines, about five seconds, without a gateway.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(send.wait_line(std::regex("^progress: "), m));
      ASSERT_TRUE(start_gateway({}, "127.0.0.1:" + port));
    }
    ASSERT_TRUE(send.exits_within(60));
    const Outcome o = send.finish();
    const std::vector<Row> rows = read_rows(out_name);
    unlink(out_name.c_str());
    EXPECT_EQ(static_cast<size_t>(count), rows.size());
    if (comes_back) {
      EXPECT_EQ(0, o.code) << o.out << o.err;
      EXPECT_EQ(static_cast<uint64_t>(count), summary_count(o.out, "accepted")) << o.out;
      EXPECT_EQ(0u, summary_count(o.out, "failed")) << o.out;
      for (const Row& row : rows) EXPECT_LE(row.tries, 2) << row.number;
      gateway->finish(SIGTERM);
    } else {
      // --give-up 3 and --wait 2, with room for a slow machine.
      EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(15));
      EXPECT_EQ(1, o.code);
      const uint64_t accepted = summary_count(o.out, "accepted");
      EXPECT_NE(std::string::npos, o.out.find("not sent: no link for 3 s: ")) << o.out;
      EXPECT_EQ(static_cast<uint64_t>(count), accepted + summary_count(o.out, "failed")) << o.out;
      // Given up: never written, or written once on the link that died.
      size_t given_up = 0;
      for (const Row& row : rows) {
        if (row.outcome == "failed: not sent: no link for 3 s") {
          ++given_up;
          EXPECT_EQ(0, row.tries) << row.number;
        } else if (row.outcome == "failed: no answer, then no link for 3 s") {
          EXPECT_EQ(1, row.tries) << row.number;
        } else {
          EXPECT_EQ("accepted", row.outcome) << row.number;
        }
      }
      EXPECT_GT(given_up, 0u);
    }
    gateway.reset();
  }
  unlink(numbers.c_str());
}

// A gateway frozen (SIGSTOP) part way, then resumed: the link is closed
// after three unanswered active tests and logged in again; no message is
// written more than twice (once on the frozen link, once on the new), all
// end accepted, and the summary names those the gateway may have twice.
TEST_F(SendMisbehaving, AFrozenGatewayIsLeftAndEveryMessageWrittenAtMostTwice) {
  const int count = 200;
  const std::string numbers = numbers_file(count);
  ASSERT_TRUE(start_gateway());
  const std::string out_name = out_file();
  auto args = paced_send(sp("send"), numbers, out_name);
  setenv("KESTRIX_PROGRESS_INTERVAL_MS", "500", 1);
  Process send(args);
  unsetenv("KESTRIX_PROGRESS_INTERVAL_MS");
  std::smatch m;
  ASSERT_TRUE(send.wait_line(std::regex(R"(progress: [1-9]\d+/200 answered)"), m));
  kill(gateway->pid, SIGSTOP);
  // Fourteen progress lines, about seven seconds: past the three tests and
  // the one silent second more that close the link.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(send.wait_line(std::regex("^progress: "), m));
  kill(gateway->pid, SIGCONT);
  ASSERT_TRUE(send.exits_within(60));
  const Outcome o = send.finish();
  const GatewayCounters counters = parse_counters(gateway->finish(SIGTERM).out);
  gateway.reset();
  const std::vector<Row> rows = read_rows(out_name);
  unlink(out_name.c_str());
  unlink(numbers.c_str());
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_EQ(static_cast<size_t>(count), rows.size());
  size_t twice = 0;
  for (const Row& row : rows) {
    EXPECT_EQ("accepted", row.outcome) << row.number;
    EXPECT_LE(row.tries, 2) << row.number;
    twice += row.tries == 2;
  }
  EXPECT_GE(counters.logins, 2u);
  EXPECT_LE(counters.submits, static_cast<uint64_t>(count) + twice);
  EXPECT_NE(std::string::npos,
            o.out.find("accepted after more than one try: " + std::to_string(twice) +
                       " (the gateway may have received them twice)"))
      << o.out;
}

// A send stopped part way: SIGINT and SIGTERM end it cleanly (the answers in
// flight waited for, the summary written, the rest recorded as not sent,
// exit 128 + the signal); SIGKILL leaves FILE.partial with every row settled
// so far and the earlier FILE as it was. Every accepted row is a submit the
// gateway accepted.
TEST_F(SendMisbehaving, AStoppedSendKeepsItsRecord) {
  const int count = 3000;
  const std::string numbers = numbers_file(count);
  for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    ASSERT_TRUE(start_gateway());
    const std::string out_name = out_file();
    const std::string earlier = "an earlier run's record\n";
    ASSERT_TRUE(std::ofstream(out_name) << earlier);
    const std::string partial = out_name + ".partial";

    auto args = sp("send");
    for (const std::string a :
         {"--numbers", numbers.c_str(), "--text", "x", "--rate", "400", "--out", out_name.c_str()})
      args.push_back(a);
    setenv("KESTRIX_PROGRESS_INTERVAL_MS", "20", 1);
    Process send(args);
    unsetenv("KESTRIX_PROGRESS_INTERVAL_MS");
    std::smatch m;
    ASSERT_TRUE(send.wait_line(std::regex(R"(progress: [1-9]\d{2,}/3000 answered)"), m));
    const Outcome o = send.finish(signal_number);
    const GatewayCounters counters = parse_counters(gateway->finish(SIGTERM).out);
    gateway.reset();

    const bool killed = signal_number == SIGKILL;
    EXPECT_EQ(128 + signal_number, o.code) << o.out << o.err;
    const std::vector<Row> rows = read_rows(killed ? partial : out_name);
    std::set<std::string> accepted_ids;
    size_t not_sent = 0;
    for (const Row& row : rows) {
      if (row.outcome == "accepted") accepted_ids.insert(row.msg_ids);
      not_sent += row.outcome == "failed: not sent";
    }
    EXPECT_GE(accepted_ids.size(), 100u);
    EXPECT_EQ(0u, counters.failed + counters.unanswered + counters.rate_limited);
    if (killed) {
      // Only the answers in flight at the kill may be missing.
      EXPECT_LE(accepted_ids.size(), counters.accepted());
      EXPECT_GE(accepted_ids.size() + 64, counters.accepted());
      std::ifstream file(out_name);
      std::stringstream content;
      content << file.rdbuf();
      EXPECT_EQ(earlier, content.str());
      unlink(partial.c_str());
    } else {
      EXPECT_EQ(static_cast<size_t>(count), rows.size());
      EXPECT_EQ(counters.accepted(), accepted_ids.size());
      EXPECT_EQ(static_cast<size_t>(count) - accepted_ids.size(), not_sent);
      EXPECT_NE(std::string::npos, o.out.find("accepted  " + std::to_string(accepted_ids.size())))
          << o.out;
      EXPECT_NE(0, access(partial.c_str(), F_OK));
      EXPECT_GE(counters.logins, 1u);
    }
    unlink(out_name.c_str());
  }
  unlink(numbers.c_str());
}

}  // namespace
