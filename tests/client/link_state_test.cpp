// What a client's owner hears: its diagnostic lines through the log sinks
// and its links' state through on_link_state.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/cmpp_client.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/quick_client.h"
#include "support/quick_gateway.h"

namespace {

using namespace std::chrono_literals;

// Keeps every LinkState and every line of one client, and lets the test
// wait for a state.
struct Owner {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<LinkState> states;
  std::vector<std::pair<LogLevel, std::string>> lines;

  void attach(CCmppClient& client) {
    client.on_link_state = [this](const LinkState& s) {
      std::lock_guard<std::mutex> guard(lock);
      states.push_back(s);
      changed.notify_all();
    };
    client.log_sink = [this](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> guard(lock);
      lines.emplace_back(level, line);
    };
  }
  // Waits until a state with `event` arrived after the first `from`; its index or -1.
  int wait_for(LinkEvent event, size_t from = 0) {
    std::unique_lock<std::mutex> guard(lock);
    int found = -1;
    changed.wait_for(guard, 20s, [&] {
      for (size_t i = from; i < states.size(); ++i)
        if (states[i].event == event) return (found = static_cast<int>(i)) >= 0;
      return false;
    });
    return found;
  }
  bool has_line(const std::string& part) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(LinkState, StoppedGatewayIsLostThenFailsThenLogsInAgain) {
  auto gw = std::make_unique<kt::QuickGateway>();
  ASSERT_EQ(0, gw->start(0));
  const int port = gw->bound_port();
  kt::QuickClient c;
  c.reconnect_pause = 20;
  Owner owner;
  owner.attach(c);
  kt::capture_lines();  // what would reach the process-wide sink
  ASSERT_EQ(0, c.Start("127.0.0.1", port, "901234", "secret", 0x30, 5, nullptr, 0, nullptr));
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    EXPECT_TRUE(owner.states.empty());  // Start's own login is its result
  }

  gw.reset();  // the gateway stops: the link is lost, new logins are refused
  const int lost = owner.wait_for(LinkEvent::lost);
  ASSERT_EQ(0, lost);
  const int failed = owner.wait_for(LinkEvent::login_failed);
  ASSERT_GT(failed, lost);
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    const LinkState& s = owner.states[static_cast<size_t>(failed)];
    EXPECT_EQ(0, s.link);
    EXPECT_EQ(CMPP_SOCK_ECONNREFUSED, s.result);
    EXPECT_EQ(cmpp_result_text(CMPP_SOCK_ECONNREFUSED), s.meaning);
    EXPECT_FALSE(s.meaning.empty());
  }

  kt::QuickGateway again;
  ASSERT_EQ(0, again.start(port));
  const int up = owner.wait_for(LinkEvent::logged_in);
  ASSERT_GT(up, failed);
  EXPECT_TRUE(c.logined);
  EXPECT_EQ(0, c.Release());
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    EXPECT_EQ(static_cast<size_t>(up) + 1, owner.states.size());  // Release reports nothing
    for (const LinkState& s : owner.states) EXPECT_EQ(0, s.link);
  }
  // The client's own sink took its lines, each without a line end.
  EXPECT_TRUE(owner.has_line("接收出错与对方断开连接"));
  EXPECT_TRUE(owner.has_line("连接网关失败(SOCKET连接),错误码:10061"));
  EXPECT_TRUE(owner.has_line("系统正常终止."));
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    for (const auto& l : owner.lines) EXPECT_EQ(std::string::npos, l.second.find('\n')) << l.second;
  }
  EXPECT_EQ("", kt::captured_lines());
}

TEST(LinkState, RefusedLoginOfTheMoLinkCarriesItsStatusAndMeaning) {
  kt::FakeGateway gw;
  kt::QuickClient c;
  c.reconnect_pause = 20;
  Owner owner;
  owner.attach(c);
  ASSERT_EQ(0, c.Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, 5, nullptr, 1, nullptr));
  auto mo = gw.wait_peer(0);
  ASSERT_TRUE(mo && gw.wait_peer(1));
  gw.login_status[0] = 3;
  mo->close();
  ASSERT_EQ(0, owner.wait_for(LinkEvent::lost));
  const int failed = owner.wait_for(LinkEvent::login_failed);
  ASSERT_GT(failed, 0);
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    const LinkState& s = owner.states[static_cast<size_t>(failed)];
    EXPECT_EQ(1, s.link);
    EXPECT_EQ(13, s.result);
    EXPECT_NE(std::string::npos, s.meaning.find("Status 3 (authentication failed)")) << s.meaning;
  }
  gw.login_status[0] = 0;
  EXPECT_GT(owner.wait_for(LinkEvent::logged_in), failed);
  EXPECT_TRUE(c.mo_linked && c.mt_logined);
  EXPECT_EQ(0, c.Release());
  EXPECT_TRUE(owner.has_line("Login failed,connect_resp cmdid = 0x80000001, result = 3."));
}

size_t count_of(const std::vector<kt::Bytes>& packets, uint32_t command) {
  size_t n = 0;
  for (const kt::Bytes& p : packets) n += p.size() >= 8 && kt::be32(p.data() + 4) == command;
  return n;
}

// A gateway that answers the login and then nothing (frozen): three active
// tests go unanswered, the next silent second closes the link, and the
// client logs in again on a new connection.
TEST(LinkState, GatewaySilentThroughThreeActiveTestsIsClosedAndLoggedInAgain) {
  kt::FakeGateway gw;
  kt::QuickClient c;
  c.reconnect_pause = 20;
  c.dead_after_unanswered_tests = 3;
  Owner owner;
  owner.attach(c);
  ASSERT_EQ(0, c.Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, 1, nullptr, 0, nullptr));
  auto frozen = gw.wait_peer(0);
  ASSERT_TRUE(frozen);
  const int lost = owner.wait_for(LinkEvent::lost);
  ASSERT_EQ(0, lost);
  {
    std::lock_guard<std::mutex> guard(owner.lock);
    EXPECT_EQ("lost: 3 active tests unanswered", owner.states[0].meaning);
  }
  EXPECT_TRUE(frozen->wait_closed());
  EXPECT_EQ(3u, count_of(frozen->packets(), CMPP_ACTIVE_TEST));
  ASSERT_TRUE(gw.wait_peer(1));
  EXPECT_GT(owner.wait_for(LinkEvent::logged_in), lost);
  EXPECT_EQ(0, c.Release());
  EXPECT_TRUE(owner.has_line("closed: the gateway answered none of 3 active tests in a row"));
}

// Each test answered: the link stays, however low the limit.
TEST(LinkState, AnsweredActiveTestsKeepTheLink) {
  kt::FakeGateway gw;
  kt::QuickClient c;
  c.dead_after_unanswered_tests = 1;
  Owner owner;
  owner.attach(c);
  ASSERT_EQ(0, c.Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, 1, nullptr, 0, nullptr));
  auto peer = gw.wait_peer(0);
  ASSERT_TRUE(peer);
  for (int i = 0; i < 4; ++i) {
    const kt::Bytes test = peer->wait_packet(CMPP_ACTIVE_TEST);
    ASSERT_FALSE(test.empty());
    peer->send(kt::PacketBuilder(CMPP_ACTIVE_TEST_RESP, kt::be32(test.data() + 8)).u8(0).finish());
  }
  EXPECT_EQ(1u, gw.peer_count());
  EXPECT_TRUE(c.logined);
  EXPECT_EQ(0, c.Release());
  std::lock_guard<std::mutex> guard(owner.lock);
  EXPECT_TRUE(owner.states.empty());
}

// Below the level set, no sink sees a line, an object's own neither; the
// default lets debug lines through again.
TEST(LogSink, LinesBelowTheLevelReachNoSink) {
  kt::QuickClient c;
  std::vector<std::string> own;
  c.log_sink = [&](LogLevel, const std::string& line) { own.push_back(line); };
  SetLogLevel(LogLevel::error);
  EXPECT_EQ(1, c.Release());  // a warning
  SetLogLevel(LogLevel::warning);
  EXPECT_EQ(1, c.Release());
  SetLogLevel(LogLevel::debug);
  EXPECT_EQ(std::vector<std::string>{"系统没有启动."}, own);
}

TEST(LogSink, ProcessWideSinkTakesLinesOfObjectsWithoutTheirOwn) {
  kt::capture_lines();
  kt::QuickClient c;
  EXPECT_EQ(1, c.Release());
  std::vector<std::string> own;
  c.log_sink = [&](LogLevel level, const std::string& line) {
    EXPECT_EQ(LogLevel::warning, level);
    own.push_back(line);
  };
  EXPECT_EQ(1, c.Release());
  EXPECT_EQ("系统没有启动.\n", kt::captured_lines());  // the first only, and one line end added
  EXPECT_EQ(std::vector<std::string>{"系统没有启动."}, own);
}

}  // namespace
