// The kestrix tool run as a user runs it: as a subprocess.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/msg_id.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/raw_sp.h"
#include "tool_process.h"

namespace {

using namespace tool_test;

TEST_F(ToolTest, SubmitWithReportInEachMode) {
  for (const char* mode : {"single", "double", "double-port"}) {
    SCOPED_TRACE(mode);
    auto args = sp("submit", mode);
    for (const char* a : {"--to", "13900000001,13900000002", "--text", "测试 %d 100%", "--report"})
      args.push_back(a);
    Outcome o = run(args);
    EXPECT_EQ(0, o.code) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.out.find("SUBMIT_RESP result 0, msg_id ")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("report DELIVRD for 13900000001")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("report DELIVRD for 13900000002")) << o.out;
    EXPECT_TRUE(gateway->wait_line("submit 901234 -> 13900000001,13900000002"));
    // The first echo goes out while the client still waits for the second
    // report; the second may meet a client that has already logged out.
    EXPECT_TRUE(gateway->wait_line("echo 10658888 <- 13900000001: queued"));
    // The gateway's close after the logout is expected: no receive error.
    EXPECT_EQ(std::string::npos, o.err.find("接收出错")) << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("接收消息失败")) << o.err;
  }
}

// A 2.0-only gateway: --cmpp 3.0 is refused with Status 4 in words; 2.0
// and auto submit and get their reports.
TEST(Tool, CmppVersionsAgainstA20Gateway) {
  const std::string accounts = write_accounts("901234 s3cret 10658888\n");
  Process gateway({"gateway", "--listen", "127.0.0.1:0", "--accounts", accounts, "--report",
                   "--max-version", "2.0", "--timeout", "5"});
  std::smatch m;
  ASSERT_TRUE(gateway.wait_line(std::regex(R"(listening on (127\.0\.0\.1:\d+))"), m));
  const std::string at = m[1];
  struct Case {
    const char* cmpp;
    int code;
    const char* says;
  } cases[] = {
      {"3.0", 1,
       "login failed: 14, the gateway refused the login with Status 4 (version too high)"},
      {"2.0", 0, "report DELIVRD for 13900000001"},
      {"auto", 0, "report DELIVRD for 13900000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmpp);
    Outcome o = run({"submit", "--gateway", at, "--sp-id", "901234", "--password", "s3cret",
                     "--cmpp", c.cmpp, "--to", "13900000001", "--text", "v2", "--report", "--wait",
                     "5", "--timeout", "5"});
    EXPECT_EQ(c.code, o.code) << o.out << o.err;
    EXPECT_NE(std::string::npos, (o.out + o.err).find(c.says)) << o.out << o.err;
  }
  EXPECT_TRUE(gateway.wait_line("refused 901234 from 127.0.0.1: unsupported version"));
  EXPECT_EQ(2, run({"submit", "--cmpp", "1.0", "--sp-id", "1", "--password", "x"}).code);
  gateway.finish(SIGTERM);
  unlink(accounts.c_str());
}

TEST_F(ToolTest, ShortSpCodeAndOtherRequests) {
  Outcome q = run(sp("query", "double", "90123", "other"));
  EXPECT_EQ(0, q.code) << q.out << q.err;
  // The day asked for comes back with the counts (none yet for this SP).
  EXPECT_TRUE(std::regex_search(q.out, std::regex(R"(QUERY_RESP time \d{8}, type 0: MT_TLMsg 0,)")))
      << q.out;
  // A Msg_Id the gateway never gave out cannot be withdrawn.
  auto cancel = sp("cancel", "single", "90123", "other");
  cancel.push_back("--msg-id");
  cancel.push_back("14495036611319824384");
  Outcome c = run(cancel);
  EXPECT_EQ(1, c.code) << c.out << c.err;
  EXPECT_NE(std::string::npos, c.out.find("CANCEL_RESP success_id 1 (failed)")) << c.out;
}

TEST_F(ToolTest, PasswordFromAFile) {
  // write_accounts serves as a plain temporary file writer here. The newline after the password
  // must not become part of it: the authenticator is a hash over the password, and one more byte
  // would have the login refused.
  std::string file = write_accounts("s3cret\n");
  auto args = sp("query");
  args.erase(args.begin() + 5, args.begin() + 7);  // --password s3cret
  args.push_back("--password-file");
  args.push_back(file);
  Outcome o = run(args);
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("QUERY_RESP")) << o.out;
  args.push_back("--password");
  args.push_back("s3cret");
  // The password file still exists and is valid at this point, so the 2 can only come from giving
  // both options together.
  EXPECT_EQ(2, run(args).code);  // one or the other
  unlink(file.c_str());
  auto missing = sp("query");
  missing.push_back("--password-file");
  missing.push_back("/nonexistent/kestrix-password");
  // The new options were appended at the end, so --password and its value are still at positions 5
  // and 6. With them left in, the run would fail for having two passwords and say nothing about
  // the missing file.
  missing.erase(missing.begin() + 5, missing.begin() + 7);
  EXPECT_EQ(2, run(missing).code);
}

TEST_F(ToolTest, WrongPasswordIsRefused) {
  auto args = sp("submit", "single", "901234", "wrong");
  for (const char* a : {"--to", "13900000001", "--text", "x"}) args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(1, o.code);
  EXPECT_NE(std::string::npos,
            o.err.find("kestrix: login failed: 13, the gateway refused the login with Status 3"))
      << o.err;
  EXPECT_EQ("", o.out);
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: wrong authenticator"));
}

TEST_F(ToolTest, MoLineOnStandardInput) {
  // 1065999 belongs to the account 90123, which has not logged in. The line is therefore reported
  // with that remark, and the gateway goes on reading its input.
  gateway->write_line("mo 1065999 13900000009 你好");
  EXPECT_TRUE(gateway->wait_line("deliver 1065999 <- 13900000009: 你好 (no such SP logged in)"));
  gateway->write_line("nonsense");
  // The usage text is expected on standard output, the only stream wait_line reads.
  EXPECT_TRUE(gateway->wait_line("usage: mo SERVICE_CODE FROM TEXT"));
}

TEST_F(ToolTest, CountersOnExit) {
  Outcome o = gateway->finish(SIGINT);
  gateway.reset();
  // An exit code of 0 means the gateway handled SIGINT and ended normally; death by the signal
  // would show as 128 + 2 = 130.
  EXPECT_EQ(0, o.code);
  EXPECT_NE(std::string::npos, o.out.find("gateway stopped (SIGINT): logins 0")) << o.out;
}

// A misbehaving gateway as a user starts it: what it refused is logged,
// counted on its stats lines and on exit; a long mo line goes out in parts;
// a bad behaviour option is a usage error naming it.
TEST(Tool, MisbehavingGateway) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--fail", "13:1", "--seed",
              "5", "--stats-every", "0.2"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  EXPECT_NE(std::string::npos, gw.matched_line.find("(1 account)")) << gw.matched_line;
  run({"submit", "--gateway", "127.0.0.1:" + std::string(m[1]), "--sp-id", "901234", "--password",
       "s3cret", "--to", "13900000001", "--text", "x", "--wait", "5", "--timeout", "5"});
  EXPECT_TRUE(gw.wait_line(
      std::regex(R"(submit 901234 -> 13900000001, msg_id [0-9a-f]{16}.*: Result 13$)"), m));
  EXPECT_TRUE(gw.wait_line(
      std::regex(R"(^stats: .*submits 1, .*failed 1 \(Result 13: 1\).*submit rate [0-9.]+/s$)"),
      m));
  gw.write_line("mo 10658888 13900000009 " + std::string(200, 'y'));
  EXPECT_TRUE(gw.wait_line("deliver 10658888 <- 13900000009, parts 2: yyy"));
  Outcome o = gw.finish(SIGINT);
  unlink(file.c_str());
  EXPECT_NE(std::string::npos,
            o.out.find("gateway stopped (SIGINT): logins 1, refusals 0, logouts 1, submits 1, "))
      << o.out;
  EXPECT_NE(
      std::string::npos,
      o.out.find(
          "; rate-limited 0, failed 1 (Result 13: 1), unanswered 0, dropped links 0, reports 0\n"))
      << o.out;
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{"--fail", "13:2"},
                                             {"--report-stat", "UNDELIV"},
                                             {"--no-answer", "0.7", "--fail", "8:0.5"}}) {
    std::vector<std::string> args = {"gateway", "--accept-any"};
    args.insert(args.end(), bad.begin(), bad.end());
    Outcome u = run(args);
    EXPECT_EQ(2, u.code) << bad[0];
    EXPECT_NE(std::string::npos, u.err.find(bad[0])) << u.err;
  }
}

// The local time as a CONNECT Timestamp, `offset` seconds away.
uint32_t timestamp_now(int offset = 0) {
  std::time_t t = std::time(nullptr) + offset;
  std::tm l{};
  localtime_r(&t, &l);
  return static_cast<uint32_t>(l.tm_mon + 1) * 100000000u +
         static_cast<uint32_t>(l.tm_mday) * 1000000u + static_cast<uint32_t>(l.tm_hour) * 10000u +
         static_cast<uint32_t>(l.tm_min) * 100u + static_cast<uint32_t>(l.tm_sec);
}

// Sends one CONNECT with a valid authenticator for `secret` to 127.0.0.1:port
// and gives the CONNECT_RESP Status, or -1 when no answer came.
int connect_status(const std::string& port, const std::string& sp_id, const std::string& secret,
                   uint8_t version, uint32_t timestamp) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  const kt::Bytes auth = kt::authenticator_source(sp_id, secret, digits);
  const int fd = kt::connect_to(std::stoi(port));
  int status = -1;
  if (fd >= 0) {
    kt::write_all(fd, kt::PacketBuilder(0x00000001, 1)
                          .text(sp_id, 6)
                          .raw(auth.data(), 16)
                          .u8(version)
                          .u32(timestamp)
                          .finish());
    // 33 bytes in 3.0's layout, 30 in 2.0's (Status in one byte).
    kt::Bytes resp = kt::read_exact(fd, 30, 10);
    if (resp.size() == 30 && kt::be32(resp.data()) == 33) {
      kt::Bytes rest = kt::read_exact(fd, 3, 10);
      resp.insert(resp.end(), rest.begin(), rest.end());
    }
    if (resp.size() == 33) status = static_cast<int>(kt::be32(resp.data() + 12));
    if (resp.size() == 30 && kt::be32(resp.data()) == 30) status = resp[12];
  }
  close(fd);
  return status;
}

TEST_F(ToolTest, ConnectChecks) {
  struct Case {
    const char* name;
    const char* sp_id;
    const char* secret;
    uint8_t version;
    uint32_t timestamp;
    int status;
  } cases[] = {
      {"CMPP 3.0", "901234", "s3cret", 0x30, timestamp_now(), 0},
      {"MO link of the double connection", "901234", "s3cret", 1, timestamp_now(), 0},
      {"MT link of the double connection", "901234", "s3cret", 0, timestamp_now(), 0},
      {"unknown SP code", "777777", "s3cret", 0x30, timestamp_now(), 2},
      {"version 0x31", "901234", "s3cret", 0x31, timestamp_now(), 4},
      {"CMPP 2.0", "901234", "s3cret", 0x20, timestamp_now(), 0},
      {"CMPP 2.1", "901234", "s3cret", 0x21, timestamp_now(), 0},
      {"version 0x10", "901234", "s3cret", 0x10, timestamp_now(), 4},
      {"recorded an hour ago", "901234", "s3cret", 0x30, timestamp_now(-3600), 3},
      {"20 minutes ahead", "901234", "s3cret", 0x30, timestamp_now(1200), 3},
      {"all zeros", "901234", "s3cret", 0x30, 0, 3},
      {"month 13", "901234", "s3cret", 0x30, 1310130509, 3},
      {"wrong secret", "901234", "guess", 0x30, timestamp_now(), 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.status, connect_status(port, c.sp_id, c.secret, c.version, c.timestamp)) << c.name;
  EXPECT_TRUE(gateway->wait_line("refused 777777 from 127.0.0.1: unknown SP code"));
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: unsupported version"));
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: timestamp"));
}

TEST(Tool, ClockSkewZeroTakesAnyValidTimestamp) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  // A skew of 0 switches the comparison with the clock off; it does not demand an exact match. The
  // value must still be a possible date and time.
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--clock-skew", "0"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  const std::string port = m[1];
  // 86400 * 40 seconds are 40 days, far beyond the hour that ConnectChecks sees refused under the
  // default setting.
  EXPECT_EQ(0, connect_status(port, "901234", "s3cret", 0x30, timestamp_now(-86400 * 40)));
  EXPECT_EQ(3, connect_status(port, "901234", "s3cret", 0x30, 1310130509));  // still a time
  gw.finish(SIGTERM);
  unlink(file.c_str());
}

TEST_F(ToolTest, PeerTextCannotForgeLogLines) {
  auto args = sp("submit");
  for (const char* a :
       {"--to", "13900000001", "--text", "hi\nlogin 999999 from 6.6.6.6, service code x\rrefused"})
    args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_TRUE(gateway->wait_line("hi\\nlogin 999999 from 6.6.6.6, service code x\\rrefused"));
  Outcome g = gateway->finish(SIGTERM);
  gateway.reset();
  EXPECT_EQ(std::string::npos, g.out.find("\nlogin 999999")) << g.out;
}

TEST_F(ToolTest, MsgIdsAsWireBytesInNetworkOrderAndCancelTakesThem) {
  auto args = sp("submit");
  for (const char* a : {"--to", "13900000001", "--text", "x"}) args.push_back(a);
  Outcome o = run(args);
  ASSERT_EQ(0, o.code) << o.out << o.err;
  std::smatch m;
  // The line feed in the pattern makes sure that the id ends after 16 digits.
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex(R"(msg_id ([0-9a-f]{16})\n)"))) << o.out;
  const std::string hex = m[1];
  MsgId id;
  ASSERT_TRUE(MsgId::parse(hex, id));
  // The time fields stand in the first bytes: most significant first.
  const uint32_t now = timestamp_now();
  // Dividing the MMDDHHMMSS number cuts off digits from the right. 1013050907 / 100000000 is 10,
  // the month; 1013050907 / 1000000 is 1013, and % 100 leaves 13, the day. Read with its bytes
  // reversed, the id would not give today's date.
  EXPECT_EQ(now / 100000000, static_cast<uint32_t>(id.month()));
  EXPECT_EQ(now / 1000000 % 100, static_cast<uint32_t>(id.day()));
  EXPECT_EQ(0u, id.gateway());
  EXPECT_TRUE(gateway->wait_line("msg_id " + hex + ","));

  // Both forms name the same Msg_Id: reported at once, so no longer
  // cancellable; the gateway names the Msg_Id it gave out.
  for (const std::string& form : {hex, std::to_string(id.value())}) {
    auto cancel = sp("cancel");
    cancel.push_back("--msg-id");
    cancel.push_back(form);
    Outcome c = run(cancel);
    EXPECT_EQ(1, c.code) << c.out << c.err;
    EXPECT_NE(std::string::npos, c.out.find("msg_id " + hex)) << c.out;
    EXPECT_TRUE(gateway->wait_line("cancel 901234 msg_id " + hex + ":"));
  }
  auto bad = sp("cancel");
  bad.push_back("--msg-id");
  bad.push_back("xyz");
  // An id in neither form is a usage error, unlike the refused cancels above, which give 1.
  EXPECT_EQ(2, run(bad).code);
}

TEST(Tool, QuietGatewayPrintsCountersOnly) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--quiet", "--report"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  Outcome o = run({"submit", "--gateway", "127.0.0.1:" + std::string(m[1]), "--sp-id", "901234",
                   "--password", "s3cret", "--to", "13900000001", "--text", "x", "--report",
                   "--wait", "5", "--timeout", "5"});
  EXPECT_EQ(0, o.code) << o.out << o.err;
  Outcome g = gw.finish(SIGTERM);
  unlink(file.c_str());
  EXPECT_EQ(std::string::npos, g.out.find("login 901234")) << g.out;
  EXPECT_EQ(std::string::npos, g.out.find("submit 901234")) << g.out;
  EXPECT_NE(std::string::npos, g.out.find("logins 1, refusals 0, logouts 1, submits 1, delivers 1"))
      << g.out;
}

// Msg_Ids stay unique when the gateway is killed and started again at
// once: bursts of group submits (100 Msg_Ids each) well over the 65 536 a
// second holds, answered with Result 8 past it, never with an identifier
// the first run gave out.
TEST(Tool, GatewayRestartedAfterABurstReissuesNoMsgId) {
  const std::string file = write_accounts("901234 s3cret 10658888\n");
  std::set<uint64_t> seen;
  int flow_controlled = 0;
  auto burst = [&](Process& gw) {
    std::smatch m;
    ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
    kt::RawSp sp(static_cast<uint16_t>(std::stoi(m[1])));
    const kt::Bytes answer = sp.login_with("901234", "s3cret");
    ASSERT_GE(answer.size(), 13u);
    ASSERT_EQ(0, answer[12]);
    constexpr int kSubmits = 1500;
    kt::Bytes all;
    for (int i = 0; i < kSubmits; ++i) {
      const kt::Bytes one = kt::RawSp::submit_packet(100, static_cast<uint32_t>(i + 2));
      all.insert(all.end(), one.begin(), one.end());
    }
    std::thread writer([&] { sp.send(all); });
    [&] {
      for (int i = 0; i < kSubmits; ++i) {
        const kt::Bytes resp = sp.packet_of(CMPP_SUBMIT_RESP, 30);
        ASSERT_EQ(24u, resp.size()) << "answer " << i;
        const uint32_t result = kt::be32(resp.data() + 20);
        if (result == 8) {
          ++flow_controlled;
          continue;
        }
        ASSERT_EQ(0u, result);
        const MsgId first = MsgId::from_wire(static_cast<const void*>(resp.data() + 12));
        for (uint32_t d = 0; d < 100; ++d)
          ASSERT_TRUE(seen.insert(first.plus(d).value()).second)
              << first.plus(d).text() << " given out twice";
      }
    }();
    shutdown(sp.fd, SHUT_RDWR);  // a failed check above leaves the writer no peer
    writer.join();
  };
  {
    Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--quiet"});
    burst(gw);
    kill(gw.pid, SIGKILL);
    gw.finish();
  }
  EXPECT_GT(flow_controlled, 0);  // the first burst went past a second's room
  const size_t first_run = seen.size();
  {
    Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--quiet"});
    burst(gw);
  }
  EXPECT_GT(seen.size(), first_run);
  unlink(file.c_str());
}

TEST(Tool, AccountsSharingAServiceCodeAreRefused) {
  std::string file = write_accounts("901234 s3cret 10658888\n901235 other 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file});
  // The wait ends early when the child closes its output, so the 5 s are spent in full only if the
  // gateway stays up.
  EXPECT_FALSE(gw.wait_line("listening on", 5));  // it must not start at all
  // The child has not been reaped yet, so its pid is still its own and the signal cannot reach
  // another process. A child that has already ended keeps its exit code 2.
  Outcome o = gw.finish(SIGTERM);
  unlink(file.c_str());
  EXPECT_EQ(2, o.code);
  EXPECT_NE(std::string::npos, o.err.find(file + ":2:")) << o.err;
  EXPECT_NE(std::string::npos, o.err.find(file + ":1")) << o.err;
}

TEST(Tool, MalformedAccountsLine) {
  std::string file = write_accounts("901234 s3cret 10658888\n# fine\n901235 only-two\n");
  Outcome o = run({"gateway", "--listen", "127.0.0.1:0", "--accounts", file});
  unlink(file.c_str());
  EXPECT_EQ(2, o.code);
  EXPECT_NE(std::string::npos, o.err.find(file + ":3: expected SP_ID")) << o.err;
}

// Bad usage: exit 2, nothing on standard output, the reason on standard
// error; nothing is sent anywhere.
TEST(Tool, UsageErrors) {
  const std::string empty_password = write_file("\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"gateway", "--listen", "localhost:7890", "--accept-any"}, "--listen: expected IP:PORT"},
      {{"gateway"}, "--accounts FILE is required"},
      {{"submit", "--sp-id", "1", "--password", "x", "--to", "13900000001", "--text", "x", "--fmt",
        "9"},
       "--fmt"},
      {{"submit", "--sp-id", "1", "--password", "x", "--to", "13900000001,139x", "--text", "x"},
       "--to: 139x is not a terminal number"},
      {{"nonsense"},
       "unknown subcommand nonsense; the subcommands: gateway, submit, send, query, cancel, "
       "listen"},
      {{"query", "--gateway", "127.0.0.1", "--sp-id", "1", "--password", "x"},
       "--gateway: expected IP:PORT"},
      {{"query", "--gateway", "127.0.0.1:7", "--sp-id", "1"}, "no password: give --password"},
      {{"listen", "--gateway", "127.0.0.1:7", "--sp-id", "1", "--password-file", empty_password},
       "--password-file: the first line of"},
      {{"query", "--gateway", "127.0.0.1:7", "--sp-id", "1", "--password", "x", "--date", "2026"},
       "--date takes YYYYMMDD, got 2026"},
      {{"bench", "--gateway", "127.0.0.1:7", "--password", "x"}, "bench: --gateway needs --sp-id"},
      {{"bench", "--gateway", "127.0.0.1", "--sp-id", "1", "--password", "x"},
       "--gateway: expected IP:PORT"},
      {{"bench", "--gateway", "127.0.0.1:7", "--sp-id", "1"}, "no password"},
      {{"bench", "--sp-id", "1"}, "name an external --gateway's account"},
      {{"bench", "--light", "--sender"}, "--light runs single mode"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(2, o.code) << c.args[0] << " " << o.err;
    EXPECT_EQ("", o.out) << c.args[0];
    EXPECT_NE(std::string::npos, o.err.find(c.says)) << c.says << "\n" << o.err;
  }
  unlink(empty_password.c_str());

  Outcome version = run({"--version"});
  EXPECT_EQ(0, version.code);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(kestrix \d+\.\d+\.\d+\n)")))
      << version.out;
  for (const char* sub :
       {"gateway", "submit", "send", "query", "cancel", "listen", "demo", "bench"}) {
    Outcome help = run({sub, "--help"});
    EXPECT_EQ(0, help.code) << sub;
    EXPECT_NE(std::string::npos, help.out.find("Usage")) << sub << help.out;
  }
  EXPECT_EQ(0, run({"--help"}).code);
  Outcome help = run({"submit", "--help"});
  EXPECT_NE(std::string::npos, help.out.find("Usage: kestrix submit [OPTIONS]\n")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("Visible to other users of this machine in `ps`"))
      << help.out;
  // --rate of submit and send limits the SP's own submits; the gateway's
  // --rate is another option.
  for (const char* sub : {"submit", "send"}) {
    Outcome rate_help = run({sub, "--help"});
    EXPECT_NE(std::string::npos, rate_help.out.find("Submits per second at most"))
        << sub << rate_help.out;
    EXPECT_EQ(std::string::npos, rate_help.out.find("flow control")) << sub << rate_help.out;
  }
}

// A failed operation: exit 1, the reason in words beside its code on
// standard error.
TEST(Tool, FailuresSayWhatTheCodeMeans) {
  kt::FakeGateway taken;  // holds a port
  const std::string port = std::to_string(taken.port());
  Outcome gw = run({"gateway", "--listen", "127.0.0.1:" + port, "--accept-any"});
  EXPECT_EQ(1, gw.code);
  EXPECT_NE(std::string::npos, gw.err.find("could not start on 127.0.0.1:" + port +
                                           ": error 10048, the address is "
                                           "already in use"))
      << gw.err;
  uint16_t closed;
  {
    kt::FakeGateway gone;
    closed = gone.port();
  }
  const std::string nowhere = "127.0.0.1:" + std::to_string(closed);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "--gateway", nowhere, "--sp-id", "1", "--password", "x"},
        std::vector<std::string>{"bench", "--gateway", nowhere, "--sp-id", "1", "--password", "x",
                                 "--messages", "10"}}) {
    Outcome o = run(args);
    EXPECT_EQ(1, o.code) << args[0];
    EXPECT_NE(std::string::npos, o.err.find("login failed: 10061, the connection was refused"))
        << args[0] << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("连接网关失败"))
        << "the library's line only with -v: " << o.err;
  }
  Outcome verbose = run({"query", "-v", "--gateway", nowhere, "--sp-id", "1", "--password", "x"});
  EXPECT_NE(std::string::npos,
            verbose.err.find("连接网关失败(SOCKET连接),错误码:10061,网关地址:127.0.0.1,端口号:" +
                             std::to_string(closed) + "\n"))
      << verbose.err;
}

// A raw gateway that sends no AuthenticatorISMG, and then drops the link
// after the request.
TEST(Tool, UnverifiedGatewayAndALinkLostDuringTheWait) {
  kt::FakeGateway gw;
  gw.prove_secret = false;
  const std::vector<std::string> query = {
      "query",     "--gateway", "127.0.0.1:" + std::to_string(gw.port()),
      "--sp-id",   "901234",    "--password",
      "secret",    "--wait",    "20",
      "--timeout", "5"};
  Outcome refused = run(query);
  EXPECT_EQ(1, refused.code);
  EXPECT_NE(std::string::npos,
            refused.err.find("login failed: 6, the gateway's CMPP_CONNECT_RESP did not prove"))
      << refused.err;

  std::thread dropper([&] {
    auto peer = gw.wait_peer(1, 15);
    if (peer && !peer->wait_packet(CMPP_QUERY, 15).empty()) peer->close();
  });
  auto accepted = query;
  accepted.push_back("--no-verify-gateway");
  Outcome lost = run(accepted);
  dropper.join();
  EXPECT_EQ(1, lost.code);
  EXPECT_NE(
      std::string::npos,
      lost.err.find(
          "no CMPP_QUERY_RESP: the link to the gateway was lost after the request was written"))
      << lost.out << lost.err;
}

// submit --report waits for each destination's first report: a copy of
// A's report does not stand in for B's, and a report naming a number the
// message did not go to stands in for none.
TEST(Tool, SubmitReportCountsEachDestinationOnce) {
  const MsgId id =
      MsgId::from_fields(12, 10, 13, 5, 9, 0, 65535);  // B's Msg_Id wraps to sequence 0
  struct Case {
    const char* to;
    std::vector<std::pair<MsgId, const char*>> reports;
    int code;
    const char* missing;  // the line saying what went unreported, or empty
  } cases[] = {
      {"13900000001,13900000002",
       {{id, "13900000001"}, {id, "13900000001"}},
       1,
       "no status report within 2 s for 1 of 2"},
      {"13900000001,13900000002", {{id, "13900000001"}, {id.plus(1), "13900000002"}}, 0, ""},
      {"13900000001", {{id, "13800000000"}}, 1, "no status report within 2 s for 1 of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + std::string(" ") + c.reports.back().second);
    kt::FakeGateway gw;
    std::thread gateway([&] {
      auto peer = gw.wait_peer(0, 15);
      if (!peer) return;
      const kt::Bytes submit = peer->wait_packet(CMPP_SUBMIT, 15);
      if (submit.size() < 12) return;
      peer->send(kt::submit_resp_packet(kt::be32(submit.data() + 8), id.wire()));
      uint32_t sequence = 100;
      for (const auto& [msg_id, number] : c.reports)
        peer->send(kt::report_packet(sequence++, msg_id.wire(), number, "DELIVRD"));
    });
    Outcome o = run({"submit", "--gateway", "127.0.0.1:" + std::to_string(gw.port()), "--sp-id",
                     "901234", "--password", "secret", "--wait", "2", "--timeout", "5", "--to",
                     c.to, "--text", "x", "--report"});
    gateway.join();
    EXPECT_EQ(c.code, o.code) << o.out << o.err;
    EXPECT_EQ(*c.missing != '\0',
              o.out.find(*c.missing ? c.missing : "no status report") != std::string::npos)
        << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("for 13800000000")) << o.out;
  }
}

// send --report through a gateway that answers every submit with one
// Msg_Id: each message's row shows the report that names its number, and a
// report naming a number nobody sent to shows on no row.
TEST(Tool, SendRecordsEachReportOnTheNumberItNames) {
  const MsgId id = MsgId::from_fields(1, 3, 17, 30, 0, 7, 42);
  const std::string numbers = numbers_file(3);  // 13900000000 to 13900000002
  kt::FakeGateway gw;
  std::thread gateway([&] {
    auto peer = gw.wait_peer(0, 15);
    if (!peer) return;
    for (int i = 0; i < 3; ++i) {
      const kt::Bytes submit = peer->wait_packet(CMPP_SUBMIT, 15);
      if (submit.size() < 12) return;
      peer->send(kt::submit_resp_packet(kt::be32(submit.data() + 8), id.wire()));
    }
    peer->send(kt::report_packet(100, id.wire(), "13900000000", "UNDELIV"));
    peer->send(kt::report_packet(101, id.wire(), "13900000001", "DELIVRD"));
    peer->send(kt::report_packet(102, id.wire(), "13800000000", "DELIVRD"));
  });
  const std::string out_name = out_file();
  Outcome o = run({"send", "--gateway", "127.0.0.1:" + std::to_string(gw.port()), "--sp-id",
                   "901234", "--password", "secret", "--wait", "2", "--timeout", "5", "--numbers",
                   numbers, "--text", "x", "--report", "--out", out_name});
  gateway.join();
  EXPECT_EQ(1, o.code) << o.out << o.err;  // not every message delivered
  std::ifstream file(out_name);
  std::stringstream content;
  content << file.rdbuf();
  std::map<std::string, std::string> report_of;
  for (const std::string& line : lines_of(content.str())) {
    std::vector<std::string> fields;  // no field of these rows is quoted
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() >= 5) report_of[fields[0]] = fields[4];
  }
  const std::map<std::string, std::string> expected = {{"number", "report"},
                                                       {"13900000000", "UNDELIV"},
                                                       {"13900000001", "DELIVRD"},
                                                       {"13900000002", "waiting"}};
  EXPECT_EQ(expected, report_of) << content.str();
  unlink(out_name.c_str());
  unlink(numbers.c_str());
}

TEST(Tool, DemoShowsItsStepsAndATraceOnRequest) {
  Outcome o = run({"demo"});
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("demo passed: every step got its answer")) << o.out;
  for (const char* step : {"single       long message   ok", "double       bulk send      ok",
                           "double-port  logout         ok", "cmpp2.0      long message   ok"})
    EXPECT_NE(std::string::npos, o.out.find(step)) << step << "\n" << o.out;
  EXPECT_TRUE(std::regex_search(
      o.out, std::regex(R"(long message   ok +[0-9.]+ ms  (\d+)/\1 parts accepted)")))
      << o.out;
  // Each step says what it got: the cancel withdrew its message.
  for (const char* mode : {"single", "double", "double-port", "cmpp2.0"}) {
    EXPECT_TRUE(std::regex_search(
        o.out,
        std::regex(std::string("\n") + mode + R"( +cancel +ok .*: success_id 0 \(withdrawn\))")))
        << mode << o.out;
    EXPECT_TRUE(std::regex_search(
        o.out, std::regex(std::string("\n") + mode + R"( +query +ok .*  MT_TLMsg \d+, MT_Tlusr)")))
        << mode << o.out;
  }
  EXPECT_NE(std::string::npos, o.out.find("active test    ok")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("CMPP_ACTIVE_TEST_RESP, Reserved 0")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("gateway: logins 6, refusals 0, logouts 6,")) << o.out;
  // The step lines, the summary and a few lines around them; no trace.
  EXPECT_LT(std::count(o.out.begin(), o.out.end(), '\n'), 50) << o.out;
  EXPECT_EQ(std::string::npos, o.out.find("Command_Id")) << o.out;
  EXPECT_EQ(std::string::npos, o.err.find("收到一条消息")) << o.err;

  Outcome traced = run({"demo", "--trace"});
  EXPECT_EQ(0, traced.code) << traced.err;
  EXPECT_NE(std::string::npos,
            traced.out.find("Total_Length: <39>, Command_Id: <CMPP_CONNECT(0x00000001)>"));
  EXPECT_NE(std::string::npos, traced.out.find("demo passed: every step got its answer"));
  // Every trace, event and library line says whose it is and in which mode.
  std::set<std::string> sides;
  for (const std::string& line : lines_of(traced.out)) {
    std::smatch m;
    if (std::regex_search(line, m,
                          std::regex(R"(^\[(sp|gw) (single|double|double-port|cmpp2\.0)\] )"))) {
      sides.insert(m[1].str() + " " + m[2].str());
    } else {
      EXPECT_TRUE(
          line.empty() ||
          std::regex_search(
              line,
              std::regex(
                  R"(^(simulator on|single |double |double-port |cmpp2\.0 |summary:|gateway:|demo passed))")))
          << line;
    }
  }
  EXPECT_EQ(8u, sides.size());
  // The 2.0 client's packets in 2.0's layout: a 30-byte CONNECT_RESP.
  EXPECT_NE(std::string::npos,
            traced.out.find("Total_Length: <30>, Command_Id: <CMPP_CONNECT_RESP"));
  EXPECT_NE(std::string::npos, traced.out.find("] 系统正常终止.\n"))
      << "the library's lines, marked too";
}

TEST_F(ToolTest, SendANumbersFileWithOutFileAndJsonSummary) {
  // A quiet gateway: nobody reads the event lines while the messages go.
  gateway->finish(SIGTERM);
  gateway = std::make_unique<Process>(std::vector<std::string>{
      "gateway", "--listen", "127.0.0.1:0", "--accounts", accounts, "--report", "--quiet"});
  std::smatch listening;
  ASSERT_TRUE(gateway->wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), listening));
  port = listening[1];
  const int count = 300;
  const std::string numbers = numbers_file(count);
  const std::string out_name = out_file();
  auto args = sp("send");
  // With the link gathering its writes in the kernel: the reports' answers
  // interleave with the submits on the one link, and nothing may be lost.
  for (const std::string a : {"--numbers", numbers.c_str(), "--text", "群发测试 %s", "--report",
                              "--json", "--out", out_name.c_str(), "--coalesce"})
    args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(0, o.code) << o.out << o.err;
  // Standard output holds the summary alone.
  const auto summary = nlohmann::json::parse(o.out);
  EXPECT_EQ(count, summary["messages"]);
  EXPECT_EQ(count, summary["accepted"]);
  EXPECT_TRUE(summary["refused"].empty()) << o.out;
  EXPECT_TRUE(summary["failed"].empty()) << o.out;
  EXPECT_EQ(count, summary["reports"]["DELIVRD"]) << o.out;
  EXPECT_EQ(count, summary["destinations"]["reported"]) << o.out;
  EXPECT_EQ(0, summary["destinations"]["waiting"]) << o.out;

  std::ifstream file(out_name);
  std::stringstream content;
  content << file.rdbuf();
  const auto lines = lines_of(content.str());
  ASSERT_EQ(static_cast<size_t>(count) + 1, lines.size()) << content.str();
  EXPECT_EQ("number,parts,msg_ids,outcome,report,tries", lines[0]);
  std::set<std::string> ids, numbers_seen, numbers_sent;
  const std::regex row(R"((\d+),1,([0-9a-f]{16}),accepted,DELIVRD,1)");
  for (int i = 0; i < count; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[static_cast<size_t>(i) + 1], m, row))
        << lines[static_cast<size_t>(i) + 1];
    numbers_seen.insert(m[1].str());  // rows come in the order the messages settled
    numbers_sent.insert(std::to_string(13900000000LL + i));
    ids.insert(m[2]);
  }
  EXPECT_EQ(numbers_sent, numbers_seen);
  EXPECT_EQ(static_cast<size_t>(count), ids.size());  // one Msg_Id each
  Outcome g = gateway->finish(SIGTERM);
  gateway.reset();
  EXPECT_NE(std::string::npos, g.out.find("submits " + std::to_string(count) + ",")) << g.out;
  unlink(numbers.c_str());
  unlink(out_name.c_str());
}

TEST_F(ToolTest, SendACsvFileWithALongText) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "长短信测试";  // 150 characters: three UCS-2 parts
  const std::string csv =
      write_file("# number,text\n13900000001,\"hello, world\"\n13900000002," + long_text + "\n");
  const std::string out_name = out_file();
  auto args = sp("send");
  for (const std::string a :
       {"--csv", csv.c_str(), "--fmt", "8", "--report", "--out", out_name.c_str()})
    args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("messages  2 (4 parts)")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("reports   2 (DELIVRD 2)")) << o.out;
  std::ifstream file(out_name);
  std::stringstream content;
  content << file.rdbuf();
  auto lines = lines_of(content.str());
  ASSERT_EQ(3u, lines.size()) << content.str();
  std::sort(lines.begin() + 1, lines.end());  // rows come in the order the messages settle
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(R"(13900000001,1,[0-9a-f]{16},accepted,DELIVRD,1)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(R"(13900000002,3,[0-9a-f]{16} [0-9a-f]{16} [0-9a-f]{16},accepted,DELIVRD,1)")))
      << lines[2];
  EXPECT_TRUE(gateway->wait_line("submit 901234 -> 13900000001"));
  unlink(csv.c_str());
  unlink(out_name.c_str());
}

TEST_F(ToolTest, MalformedInputSendsNothing) {
  const std::string numbers = write_file("13900000001\n# a comment\n1390000000x\n13900000003\n");
  const std::string csv = write_file("13900000001,fine\n13900000002,\"中文 not ASCII\"\n");
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {{"--numbers", numbers, "--text", "x"}, numbers + ":3: "},
      {{"--csv", csv, "--fmt", "0"},
       csv + ":2: character 0 (U+4E2D) cannot be encoded in Msg_Fmt 0"},
      {{"--numbers", numbers, "--csv", csv}, "--numbers"},
      {{"--numbers", numbers}, "--numbers needs --text"},
      {{"--csv", csv, "--text", "x"}, "--csv takes each text from the file"},
  };
  for (const Case& c : cases) {
    auto args = sp("send");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome o = run(args);
    EXPECT_EQ(2, o.code) << c.error << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find(c.error)) << o.err;
  }
  Outcome g = gateway->finish(SIGTERM);
  gateway.reset();
  EXPECT_NE(std::string::npos, g.out.find("logins 0, refusals 0, logouts 0, submits 0,")) << g.out;
  unlink(numbers.c_str());
  unlink(csv.c_str());
}

TEST_F(ToolTest, ProgressLinesWhenOutputIsNotATerminal) {
  const std::string numbers = numbers_file(200);
  setenv("KESTRIX_PROGRESS_INTERVAL_MS", "1", 1);
  auto args = sp("send");
  for (const std::string a : {"--numbers", numbers.c_str(), "--text", "x", "--rate", "2000"})
    args.push_back(a);
  Outcome o = run(args);
  unsetenv("KESTRIX_PROGRESS_INTERVAL_MS");
  EXPECT_EQ(0, o.code) << o.out << o.err;
  const auto lines = lines_of(o.out);
  const std::regex progress(
      R"(progress: (\d+)/200 answered, (\d+) sent, (\d+) accepted, 0 refused, 0 failed, 0 reports, \d+ msg/s, [0-9.]+ s)");
  size_t drawn = 0;
  for (const std::string& line : lines) drawn += std::regex_match(line, progress);
  EXPECT_GE(drawn, 2u) << o.out;  // while sending, and the last one
  EXPECT_EQ(std::string::npos, o.out.find('\r')) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("progress: 200/200 answered, 200 sent, 200 accepted"))
      << o.out;
  for (const char* line : {"accepted  200", "refused   0", "failed    0"})
    EXPECT_NE(std::string::npos, o.out.find(line)) << line << "\n" << o.out;
  unlink(numbers.c_str());
}

// 70 characters fill one UCS-2 message: with room for the operator's
// signature they take two parts, and the signature is not sent.
TEST_F(ToolTest, SignatureLeavesRoomInEveryPart) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "中";
  for (const char* signature : {"", "【示例公司】"}) {
    SCOPED_TRACE(signature);
    auto args = sp("submit");
    for (const std::string a : {"--to", "13900000001", "--fmt", "8", "--text", text.c_str()})
      args.push_back(a);
    if (*signature) {
      args.push_back("--signature");
      args.push_back(signature);
    }
    Outcome o = run(args);
    EXPECT_EQ(0, o.code) << o.out << o.err;
    EXPECT_NE(std::string::npos,
              o.out.find(*signature ? "message accepted (2 parts)" : "message accepted (1 part)"))
        << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("示例")) << o.out;
  }
  auto ascii = sp("submit");
  for (const char* a :
       {"--to", "13900000001", "--fmt", "0", "--text", "hi", "--signature", "【示例公司】"})
    ascii.push_back(a);
  Outcome refused = run(ascii);
  EXPECT_EQ(2, refused.code);
  EXPECT_NE(std::string::npos,
            refused.err.find("--signature: character 0 (U+3010) cannot be encoded in Msg_Fmt 0"))
      << refused.err;
}

TEST_F(ToolTest, SubmitALongChineseTextInParts) {
  // 150 characters: three UCS-2 parts of at most 67.
  std::string text;
  for (int i = 0; i < 30; ++i) text += "长短信测试";
  auto args = sp("submit");
  for (const std::string a :
       {"--to", "13900000001", "--fmt", "8", "--text", text.c_str(), "--report"})
    args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(0, o.code) << o.out << o.err;
  std::vector<std::string> ids;
  for (const char* part : {"1/3", "2/3", "3/3"}) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(o.out, m,
                                  std::regex(std::string("part ") + part +
                                             R"( SUBMIT_RESP result 0, msg_id ([0-9a-f]{16})\n)")))
        << part << "\n"
        << o.out;
    ids.push_back(m[1]);
    EXPECT_NE(std::string::npos,
              o.out.find(std::string("report DELIVRD for 13900000001 (part ") + part))
        << o.out;
  }
  EXPECT_EQ(3u, std::set<std::string>(ids.begin(), ids.end()).size()) << o.out;
  const size_t outcome = o.out.find("message accepted (3 parts)\n");
  EXPECT_NE(std::string::npos, outcome) << o.out;
  EXPECT_EQ(std::string::npos, o.out.find("message ", outcome + 1)) << o.out;  // one outcome line
  EXPECT_LT(o.out.find("part 3/3"), outcome);  // the parts, then the outcome
}

TEST(Tool, SubmitTextsThatCannotBeSent) {
  const std::string too_long(256 * 153, 'x');  // ASCII parts of 134: 256 of them
  struct Case {
    const char* fmt;
    std::string text;
    const char* error;
  } cases[] = {
      {"0", "中文", "--text: character 0 (U+4E2D) cannot be encoded in Msg_Fmt 0"},
      {"15", "\xff\xfe", "--text: the text is not valid UTF-8"},
      {"0", too_long, "--text: the text needs 293 parts; at most 255 are possible"},
  };
  for (const Case& c : cases) {
    Outcome o = run({"submit", "--sp-id", "901234", "--password", "x", "--to", "13900000001",
                     "--fmt", c.fmt, "--text", c.text});
    EXPECT_EQ(2, o.code) << c.error;
    EXPECT_NE(std::string::npos, o.err.find(c.error)) << o.err;
  }
}

// The bench against an external gateway and against its own simulator
// (which checks each client's password like any gateway): the same report,
// nothing lost. (Few messages: the external gateway's log of one line per
// submit goes to a pipe this test reads only at the end.) The light client
// logs in over raw packets and must get every answer too.
TEST_F(ToolTest, BenchLoadsAnExternalGatewayOrItsOwn) {
  const std::vector<std::vector<std::string>> runs = {
      {"bench", "--gateway", "127.0.0.1:" + port, "--sp-id", "901234", "--password", "s3cret",
       "--messages", "200", "--connections", "2", "--window", "16", "--json"},
      {"bench", "--messages", "2000", "--connections", "3", "--window", "16", "--json"},
      {"bench", "--messages", "2000", "--connections", "3", "--window", "16", "--light", "--json"},
  };
  for (const auto& args : runs) {
    Outcome o = run(args);
    EXPECT_EQ(0, o.code) << o.out << o.err;
    for (const char* field : {"\"lost\":0", "\"mode\":\"single\"", "\"window\":16",
                              "\"limit_throughput\"", "\"limit_ratio\"", "\"raw_throughput\""})
      EXPECT_NE(std::string::npos, o.out.find(field)) << field << "\n" << o.out;
  }
}

// A short bench in each mode against its own simulator, bare and through
// the sender: every submit answered, the JSON line says so.
TEST(Tool, BenchInEachModeLosesNothing) {
  for (const char* mode : {"single", "double", "double-port"}) {
    SCOPED_TRACE(mode);
    Outcome o = run({"bench", "--messages", "2000", "--connections", "2", "--window", "16",
                     "--mode", mode, "--sender", "--json"});
    ASSERT_EQ(0, o.code) << o.out << o.err;
    const auto json = nlohmann::json::parse(o.out.substr(o.out.rfind('{')));
    EXPECT_EQ(0, json["lost"]);
    EXPECT_EQ(0, json["sender_lost"]);
    EXPECT_GT(json["sender_throughput"].get<double>(), 0);
    EXPECT_EQ(2000, json["messages"]);
    EXPECT_EQ(mode, json["mode"].get<std::string>());
  }
}

// The bench's own simulator killed under load: the bench ends, non-zero,
// and says why.
TEST(Tool, BenchEndsWhenItsSimulatorDies) {
  Process bench({"bench", "--messages", "100000000", "--window", "1"});
  const std::string children =
      "/proc/" + std::to_string(bench.pid) + "/task/" + std::to_string(bench.pid) + "/children";
  pid_t simulator = 0;
  for (int i = 0; i < 200 && simulator == 0; ++i) {
    std::ifstream list(children);
    if (!(list >> simulator)) simulator = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(0, simulator);
  std::this_thread::sleep_for(
      std::chrono::seconds(2));  // submitting by now, unless the machine is slow
  kill(simulator, SIGKILL);
  ASSERT_TRUE(bench.exits_within(60));
  Outcome o = bench.finish();
  EXPECT_EQ(1, o.code);
  // A slow start (sanitizers) meets the kill still logging in: that too
  // ends with its reason.
  EXPECT_TRUE(o.err.find("the simulator ended during the run") != std::string::npos ||
              o.err.find("could not log in") != std::string::npos)
      << o.err;
}

// listen in double-port mode: a long MO message typed at the gateway
// arrives joined, a submit's echo and its status report come over the MO
// link; --count ends it with a clean logout.
TEST_F(ToolTest, ListenPrintsMoMessagesJoinedAndReports) {
  auto args = sp("listen", "double-port");
  for (const char* a : {"--count", "3", "--json"}) args.push_back(a);
  Process listen(args);
  ASSERT_TRUE(listen.wait_line(R"({"gateway":"127.0.0.1:)" + port +
                               R"(","mode":"double-port","sp_id":"901234","type":"listening"})"));
  ASSERT_TRUE(gateway->wait_line("login 901234"));
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "长消息第" + std::to_string(i) + "段。";
  gateway->write_line("mo 10658888 13900000009 " + long_text);

  auto submit = sp("submit");
  for (const char* a : {"--to", "13900000001", "--text", "hello", "--report"}) submit.push_back(a);
  *(std::find(submit.begin(), submit.end(), "--wait") + 1) = "1";
  run(submit);  // its report goes to the MO link of listen

  ASSERT_TRUE(listen.exits_within(30));
  Outcome o = listen.finish();
  EXPECT_EQ(0, o.code) << o.out << o.err;
  std::set<std::string> kinds;
  for (const std::string& line : lines_of(o.out)) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);  // nothing but JSON lines
    const std::string type = j["type"];
    if (type == "mo" && j["from"] == "13900000009") {
      EXPECT_EQ(long_text, j["text"]);
      EXPECT_GT(j["parts"].get<int>(), 1);
      kinds.insert("long mo");
    } else if (type == "mo") {
      EXPECT_EQ("hello", j["text"]);
      kinds.insert("echo");
    } else if (type == "report") {
      EXPECT_EQ("DELIVRD", j["stat"]);
      EXPECT_EQ("13900000001", j["dest"]);
      EXPECT_EQ(16u, j["msg_id"].get<std::string>().size());
      kinds.insert("report");
    }
  }
  EXPECT_EQ((std::set<std::string>{"long mo", "echo", "report"}), kinds) << o.out;
  EXPECT_TRUE(gateway->wait_line("logout 901234"));
}

}  // namespace
