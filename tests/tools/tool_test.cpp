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
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/md5.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"

namespace {

const char* kTool = KESTRIX_TOOL_PATH;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A running subprocess with its standard streams on pipes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kTool));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_fd = in[1];
    stdout_fd = out[0];
    stderr_fd = err[0];
  }
  ~Process() {
    if (pid > 0 && !waited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(stdin_fd);
    close(stdout_fd);
    close(stderr_fd);
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(stdin_fd, l.data(), l.size()) < 0) ADD_FAILURE() << "write to stdin";
  }
  // Reads standard output until `pattern` matches a line or `seconds` pass.
  bool wait_line(const std::regex& pattern, std::smatch& match, int seconds = 15) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        matched_line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        seen += matched_line + "\n";
        // The match refers to matched_line, which outlives this call.
        if (std::regex_search(matched_line, match, pattern)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{stdout_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  bool wait_line(const std::string& text, int seconds = 15) {
    std::smatch m;
    return wait_line(std::regex(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")), m, seconds);
  }
  Outcome finish(int signal_number = 0) {
    if (signal_number) kill(pid, signal_number);
    Outcome o;
    o.out = seen + pending + drain(stdout_fd);
    o.err = drain(stderr_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    waited = true;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  pid_t pid = -1;
  std::string matched_line;

 private:
  static std::string drain(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  bool waited = false;
  std::string pending, seen;
};

Outcome run(const std::vector<std::string>& args) {
  Process p(args);
  return p.finish();
}

std::string write_accounts(const std::string& text) {
  char name[] = "/tmp/kestrix-accounts-XXXXXX";
  int fd = mkstemp(name);
  if (::write(fd, text.data(), text.size()) < 0) ADD_FAILURE() << "accounts";
  close(fd);
  return name;
}

// A gateway on free ports with two accounts, reports and echoes.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts = write_accounts("# test accounts\n901234 s3cret 10658888\n\n90123  other  1065999  # short code\n");
    gateway = std::make_unique<Process>(std::vector<std::string>{
        "gateway", "--listen", "127.0.0.1:0", "--mo-listen", "127.0.0.1:0", "--accounts", accounts, "--report",
        "--echo", "--timeout", "5"});
    std::smatch m;
    ASSERT_TRUE(gateway->wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+), MO port 127\.0\.0\.1:(\d+))"), m));
    port = m[1];
    mo_port = m[2];
  }
  void TearDown() override {
    if (gateway) gateway->finish(SIGTERM);
    unlink(accounts.c_str());
  }
  std::vector<std::string> sp(const std::string& command, const std::string& mode = "single",
                              const std::string& sp_id = "901234", const std::string& password = "s3cret") {
    return {command, "--gateway", "127.0.0.1:" + port, "--sp-id", sp_id, "--password", password, "--mode", mode,
            "--mt-port", port, "--mo-port", mo_port, "--wait", "5", "--timeout", "5"};
  }
  std::unique_ptr<Process> gateway;
  std::string accounts, port, mo_port;
};

TEST_F(ToolTest, SubmitWithReportInEachMode) {
  for (const char* mode : {"single", "double", "double-port"}) {
    SCOPED_TRACE(mode);
    auto args = sp("submit", mode);
    for (const char* a : {"--to", "13900000001,13900000002", "--text", "测试 %d 100%", "--report"}) args.push_back(a);
    Outcome o = run(args);
    EXPECT_EQ(0, o.code) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.out.find("SUBMIT_RESP result 0, msg_id ")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("report DELIVRD for 13900000001")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("report DELIVRD for 13900000002")) << o.out;
    EXPECT_TRUE(gateway->wait_line("submit 901234 -> 13900000001,13900000002"));
    // The first echo goes out while the client still waits for the second
    // report; the second may meet a client that has already logged out.
    EXPECT_TRUE(gateway->wait_line("echo 10658888 <- 13900000001: sent"));
    // The gateway's close after the logout is expected: no receive error.
    EXPECT_EQ(std::string::npos, o.err.find("接收出错")) << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("接收消息失败")) << o.err;
  }
}

TEST_F(ToolTest, ShortSpCodeAndOtherRequests) {
  Outcome q = run(sp("query", "double", "90123", "other"));
  EXPECT_EQ(0, q.code) << q.out << q.err;
  // The day asked for comes back with the counts (none yet for this SP).
  EXPECT_TRUE(std::regex_search(q.out, std::regex(R"(QUERY_RESP time \d{8}, type 0, code : MT_TLMsg 0,)"))) << q.out;
  // A Msg_Id the gateway never gave out cannot be withdrawn.
  auto cancel = sp("cancel", "single", "90123", "other");
  cancel.push_back("--msg-id");
  cancel.push_back("14495036611319824384");
  Outcome c = run(cancel);
  EXPECT_EQ(1, c.code) << c.out << c.err;
  EXPECT_NE(std::string::npos, c.out.find("CANCEL_RESP success_id 1 (failed)")) << c.out;
}

TEST_F(ToolTest, PasswordFromAFile) {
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
  EXPECT_EQ(2, run(args).code);  // one or the other
  unlink(file.c_str());
  auto missing = sp("query");
  missing.push_back("--password-file");
  missing.push_back("/nonexistent/kestrix-password");
  missing.erase(missing.begin() + 5, missing.begin() + 7);
  EXPECT_EQ(2, run(missing).code);
}

TEST_F(ToolTest, WrongPasswordIsRefused) {
  auto args = sp("submit", "single", "901234", "wrong");
  for (const char* a : {"--to", "1", "--text", "x"}) args.push_back(a);
  Outcome o = run(args);
  EXPECT_EQ(1, o.code);
  EXPECT_NE(std::string::npos, o.out.find("login failed: 13, the gateway refused the login with Status 3")) << o.out;
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: wrong authenticator"));
}

TEST_F(ToolTest, MoLineOnStandardInput) {
  gateway->write_line("mo 1065999 13900000009 你好");
  EXPECT_TRUE(gateway->wait_line("deliver 1065999 <- 13900000009: 你好 (no such SP logged in)"));
  gateway->write_line("nonsense");
  EXPECT_TRUE(gateway->wait_line("usage: mo SERVICE_CODE FROM TEXT"));
}

TEST_F(ToolTest, CountersOnExit) {
  Outcome o = gateway->finish(SIGINT);
  gateway.reset();
  EXPECT_EQ(0, o.code);
  EXPECT_NE(std::string::npos, o.out.find("gateway stopped (SIGINT): logins 0")) << o.out;
}

// A misbehaving gateway as a user starts it: what it refused is logged,
// counted on its stats lines and on exit; a long mo line goes out in parts;
// a bad behaviour option is a usage error naming it.
TEST(Tool, MisbehavingGateway) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--fail", "13:1", "--seed", "5",
              "--stats-every", "0.2"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  run({"submit", "--gateway", "127.0.0.1:" + std::string(m[1]), "--sp-id", "901234", "--password", "s3cret", "--to",
       "13900000001", "--text", "x", "--wait", "5", "--timeout", "5"});
  EXPECT_TRUE(gw.wait_line(std::regex(R"(submit 901234 -> 13900000001, msg_id [0-9a-f]{16}.*: Result 13$)"), m));
  EXPECT_TRUE(gw.wait_line(std::regex(R"(^stats: .*submits 1, .*failed 1 \(Result 13: 1\).*submit rate [0-9.]+/s$)"), m));
  gw.write_line("mo 10658888 13900000009 " + std::string(200, 'y'));
  EXPECT_TRUE(gw.wait_line("deliver 10658888 <- 13900000009, parts 2: yyy"));
  Outcome o = gw.finish(SIGINT);
  unlink(file.c_str());
  EXPECT_NE(std::string::npos, o.out.find("gateway stopped (SIGINT): logins 1, refusals 0, logouts 1, submits 1, "))
      << o.out;
  EXPECT_NE(std::string::npos,
            o.out.find("; rate-limited 0, failed 1 (Result 13: 1), unanswered 0, dropped links 0, reports 0\n"))
      << o.out;
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--fail", "13:2"}, {"--report-stat", "UNDELIV"}, {"--no-answer", "0.7", "--fail", "8:0.5"}}) {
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
  return static_cast<uint32_t>(l.tm_mon + 1) * 100000000u + static_cast<uint32_t>(l.tm_mday) * 1000000u +
         static_cast<uint32_t>(l.tm_hour) * 10000u + static_cast<uint32_t>(l.tm_min) * 100u +
         static_cast<uint32_t>(l.tm_sec);
}

// Sends one CONNECT with a valid authenticator for `secret` to 127.0.0.1:port
// and gives the CONNECT_RESP Status, or -1 when no answer came.
int connect_status(const std::string& port, const std::string& sp_id, const std::string& secret, uint8_t version,
                   uint32_t timestamp) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", timestamp);
  const std::string input = sp_id + std::string(9, '\0') + secret + digits;
  MD5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<uint32_t>(input.size()));
  md5.finalize();
  unsigned char auth[16];
  md5.raw_digest(auth);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    kt::write_all(fd, kt::PacketBuilder(0x00000001, 1).text(sp_id, 6).raw(auth, 16).u8(version).u32(timestamp).finish());
    kt::Bytes resp = kt::read_exact(fd, 33, 10);
    if (resp.size() == 33) status = static_cast<int>(kt::be32(resp.data() + 12));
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
      {"version 0x20", "901234", "s3cret", 0x20, timestamp_now(), 4},
      {"recorded an hour ago", "901234", "s3cret", 0x30, timestamp_now(-3600), 3},
      {"20 minutes ahead", "901234", "s3cret", 0x30, timestamp_now(1200), 3},
      {"all zeros", "901234", "s3cret", 0x30, 0, 3},
      {"month 13", "901234", "s3cret", 0x30, 1310130509, 3},
      {"wrong secret", "901234", "guess", 0x30, timestamp_now(), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, connect_status(port, c.sp_id, c.secret, c.version, c.timestamp)) << c.name;
  EXPECT_TRUE(gateway->wait_line("refused 777777 from 127.0.0.1: unknown SP code"));
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: unsupported version"));
  EXPECT_TRUE(gateway->wait_line("refused 901234 from 127.0.0.1: timestamp"));
}

TEST(Tool, ClockSkewZeroTakesAnyValidTimestamp) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--clock-skew", "0"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  const std::string port = m[1];
  EXPECT_EQ(0, connect_status(port, "901234", "s3cret", 0x30, timestamp_now(-86400 * 40)));
  EXPECT_EQ(3, connect_status(port, "901234", "s3cret", 0x30, 1310130509));  // still a time
  gw.finish(SIGTERM);
  unlink(file.c_str());
}

TEST_F(ToolTest, PeerTextCannotForgeLogLines) {
  auto args = sp("submit");
  for (const char* a : {"--to", "13900000001", "--text", "hi\nlogin 999999 from 6.6.6.6, service code x\rrefused"})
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
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex(R"(msg_id ([0-9a-f]{16}) \(time (\d{10}), gateway 000000, sequence (\d+)\))")))
      << o.out;
  const std::string hex = m[1], time = m[2];
  // The time fields stand in the first bytes: most significant first.
  const uint32_t now = timestamp_now();
  EXPECT_EQ(std::to_string(now / 100000000), std::to_string(std::stoi(hex.substr(0, 1), nullptr, 16)));
  EXPECT_EQ(now / 1000000, static_cast<uint32_t>(std::stoul(time) / 1000000)) << time;  // month and day
  EXPECT_TRUE(gateway->wait_line("msg_id " + hex + " (time " + time));

  auto cancel = sp("cancel");
  cancel.push_back("--msg-id");
  cancel.push_back(hex);
  Outcome c = run(cancel);
  // Reported at once, so no longer cancellable; the gateway names the same
  // Msg_Id it gave out.
  EXPECT_EQ(1, c.code) << c.out << c.err;
  EXPECT_NE(std::string::npos, c.out.find("msg_id " + hex)) << c.out;
  EXPECT_TRUE(gateway->wait_line("cancel 901234 msg_id " + hex + " (time " + time));
  auto bad = sp("cancel");
  bad.push_back("--msg-id");
  bad.push_back("xyz");
  EXPECT_EQ(2, run(bad).code);
}

TEST(Tool, QuietGatewayPrintsCountersOnly) {
  std::string file = write_accounts("901234 s3cret 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file, "--quiet", "--report"});
  std::smatch m;
  ASSERT_TRUE(gw.wait_line(std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), m));
  Outcome o = run({"submit", "--gateway", "127.0.0.1:" + std::string(m[1]), "--sp-id", "901234", "--password",
                   "s3cret", "--to", "13900000001", "--text", "x", "--report", "--wait", "5", "--timeout", "5"});
  EXPECT_EQ(0, o.code) << o.out << o.err;
  Outcome g = gw.finish(SIGTERM);
  unlink(file.c_str());
  EXPECT_EQ(std::string::npos, g.out.find("login 901234")) << g.out;
  EXPECT_EQ(std::string::npos, g.out.find("submit 901234")) << g.out;
  EXPECT_NE(std::string::npos, g.out.find("logins 1, refusals 0, logouts 1, submits 1, delivers 1")) << g.out;
}

TEST(Tool, AccountsSharingAServiceCodeAreRefused) {
  std::string file = write_accounts("901234 s3cret 10658888\n901235 other 10658888\n");
  Process gw({"gateway", "--listen", "127.0.0.1:0", "--accounts", file});
  EXPECT_FALSE(gw.wait_line("listening on", 5));  // it must not start at all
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

TEST(Tool, UsageErrors) {
  EXPECT_EQ(2, run({"gateway", "--listen", "localhost:7890", "--accept-any"}).code);
  EXPECT_EQ(2, run({"gateway"}).code);  // no accounts
  EXPECT_EQ(2, run({"submit", "--sp-id", "1", "--to", "1", "--text", "x", "--fmt", "9"}).code);
  EXPECT_EQ(2, run({"nonsense"}).code);
  for (const char* sub : {"gateway", "submit", "query", "cancel", "demo", "bench"}) {
    Outcome help = run({sub, "--help"});
    EXPECT_EQ(0, help.code) << sub;
    EXPECT_NE(std::string::npos, help.out.find("Usage")) << sub << help.out;
  }
  EXPECT_EQ(0, run({"--help"}).code);
  Outcome help = run({"submit", "--help"});
  EXPECT_NE(std::string::npos, help.out.find("Usage: kestrix submit [OPTIONS]\n")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("Visible to other users of this machine in `ps`")) << help.out;
}

// A raw gateway that sends no AuthenticatorISMG, and then drops the link
// after the request.
TEST(Tool, UnverifiedGatewayAndALinkLostDuringTheWait) {
  kt::FakeGateway gw;
  gw.prove_secret = false;
  const std::vector<std::string> query = {"query", "--gateway", "127.0.0.1:" + std::to_string(gw.port()), "--sp-id",
                                          "901234", "--password", "secret", "--wait", "20", "--timeout", "5"};
  Outcome refused = run(query);
  EXPECT_EQ(1, refused.code);
  EXPECT_NE(std::string::npos, refused.out.find("login failed: 6, the gateway's CMPP_CONNECT_RESP did not prove"))
      << refused.out;

  std::thread dropper([&] {
    auto peer = gw.wait_peer(1, 15);
    if (peer && !peer->wait_packet(CMPP_QUERY, 15).empty()) peer->close();
  });
  auto accepted = query;
  accepted.push_back("--no-verify-gateway");
  Outcome lost = run(accepted);
  dropper.join();
  EXPECT_EQ(1, lost.code);
  EXPECT_NE(std::string::npos,
            lost.out.find("no CMPP_QUERY_RESP: the link to the gateway was lost after the request was written"))
      << lost.out << lost.err;
}

TEST(Tool, DemoPasses) {
  Outcome o = run({"demo"});
  EXPECT_EQ(0, o.code) << o.out << o.err;
  EXPECT_NE(std::string::npos, o.out.find("demo passed: every step got its answer")) << o.out;
  EXPECT_NE(std::string::npos, o.out.find("Total_Length: <39>, Command_Id: <CMPP_CONNECT(0x00000001)>")) << o.out;
}

}  // namespace
