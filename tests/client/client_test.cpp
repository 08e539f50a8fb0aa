// CCmppClient against a scripted gateway that speaks raw bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "client/cmpp_client.h"
#include "support/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using kt::Bytes;
using kt::FakeGateway;
using kt::PacketBuilder;

// A client with short intervals and a small pool, and its flags in view.
class TestClient : public CCmppClient {
 public:
  TestClient() {
    reconnect_pause = 50;
    release_pause_ms = 10;
    pool_min_threads = 2;
    pool_max_threads = 4;
  }
  using CCmppClient::logined;
  using CCmppClient::mo_linked;
  using CCmppClient::mt_logined;

  int start(const FakeGateway& gw, int mode, int timeout = 5, CmppClientMessageFunc on_message = kt::record_message) {
    return Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, timeout, on_message, mode, nullptr);
  }
};

uint8_t version_of(const Bytes& connect) { return connect.at(34); }
uint32_t sequence_of(const Bytes& packet) { return kt::be32(packet.data() + 8); }

class Client : public ::testing::Test {
 protected:
  void SetUp() override { kt::clear_messages(); }
};

TEST_F(Client, LoginInEachMode) {
  {  // single connection: one link, the configured Version
    FakeGateway gw;
    TestClient c;
    ASSERT_EQ(0, c.start(gw, 0));
    Bytes connect = gw.wait_peer(0)->wait_packet(CMPP_CONNECT);
    ASSERT_EQ(39u, connect.size());
    EXPECT_EQ(0x30, version_of(connect));
    EXPECT_EQ(0, std::memcmp(connect.data() + 12, "901234", 6));
    EXPECT_EQ(0u, sequence_of(connect));
    EXPECT_TRUE(c.logined);
    EXPECT_EQ(0, c.Release());
  }
  {  // double connection: MO link first with Version 1, then MT with 0
    FakeGateway gw;
    TestClient c;
    ASSERT_EQ(0, c.start(gw, 1));
    EXPECT_EQ(1, version_of(gw.wait_peer(0)->wait_packet(CMPP_CONNECT)));
    EXPECT_EQ(0, version_of(gw.wait_peer(1)->wait_packet(CMPP_CONNECT)));
    EXPECT_TRUE(c.mo_linked && c.mt_logined);
    EXPECT_EQ(0, c.Release());
  }
  {  // double port: the MO link carries no login; MT logs in with Version
    FakeGateway gw(2);
    TestClient c;
    c.SetDoublePort(gw.port(0), gw.port(1));
    ASSERT_EQ(0, c.start(gw, 2));
    auto mo = gw.wait_peer(0, 5, 0);
    auto mt = gw.wait_peer(0, 5, 1);
    ASSERT_TRUE(mo && mt);
    EXPECT_EQ(0x30, version_of(mt->wait_packet(CMPP_CONNECT)));
    EXPECT_TRUE(mo->packets().empty());
    EXPECT_EQ(0, c.Release());
    EXPECT_FALSE(mo->wait_packet(CMPP_TERMINATE).empty());  // logged out all the same
  }
}

TEST_F(Client, RefusedLogin) {
  FakeGateway gw;
  gw.login_status[0] = 3;
  TestClient c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(13, c.start(gw, 0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "Login failed,connect_resp cmdid = 0x80000001, result = 3.\n"));
  EXPECT_TRUE(gw.wait_peer(0)->wait_closed());
  EXPECT_EQ(1, c.Release());  // never started
}

TEST_F(Client, LoginReplyFailingTheChecksIsAFailure) {
  FakeGateway gw;
  gw.answer_login = false;
  TestClient c;
  std::thread gateway([&] {
    auto peer = gw.wait_peer(0);
    Bytes connect = peer->wait_packet(CMPP_CONNECT);
    peer->send(PacketBuilder(CMPP_CONNECT_RESP, sequence_of(connect)).zeros(22).finish());  // 34 bytes
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(4, c.start(gw, 0));
  gateway.join();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("接收登录应答失败.ErrorCode:0,Result:4.\n"));
}

TEST_F(Client, RefusedMtLoginInDoublePortClosesTheMoLink) {
  FakeGateway gw(2);
  gw.login_status[1] = 3;
  TestClient c;
  c.SetDoublePort(gw.port(0), gw.port(1));
  testing::internal::CaptureStdout();
  EXPECT_EQ(13, c.start(gw, 2));
  testing::internal::GetCapturedStdout();
  auto mo = gw.wait_peer(0, 5, 0);
  ASSERT_TRUE(mo);
  EXPECT_FALSE(mo->wait_packet(CMPP_TERMINATE).empty());
  EXPECT_TRUE(mo->wait_closed());
  EXPECT_FALSE(c.mo_linked);
}

TEST_F(Client, NothingListening) {
  uint16_t port;
  {
    FakeGateway gw;
    port = gw.port(0);
  }
  TestClient c;
  testing::internal::CaptureStdout();
  EXPECT_EQ(10061, c.Start("127.0.0.1", port, "901234", "secret", 0x30, 5, nullptr, 0, nullptr));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            out.find("连接网关失败(SOCKET连接),错误码:10061,网关地址:127.0.0.1,端口号:" + std::to_string(port) + "\n"));
  EXPECT_EQ(1, c.Release());
}

TEST_F(Client, StartTwiceAndBadMode) {
  FakeGateway gw;
  TestClient c;
  EXPECT_EQ(2, c.start(gw, 3));
  EXPECT_EQ(0u, gw.peer_count());
  ASSERT_EQ(0, c.start(gw, 0));
  EXPECT_EQ(3, c.start(gw, 0));
  EXPECT_EQ(1u, gw.peer_count());
  EXPECT_EQ(0, c.Release());
}

TEST_F(Client, SilentGatewayGetsOneActiveTestPerPeriod) {
  FakeGateway gw;
  TestClient c;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, c.start(gw, 0, 1));
  auto peer = gw.wait_peer(0);
  // Never answered, yet the writes succeed: keep testing, never log in again.
  EXPECT_FALSE(peer->wait_packet(CMPP_ACTIVE_TEST, 5).empty());
  EXPECT_FALSE(peer->wait_packet(CMPP_ACTIVE_TEST, 5).empty());
  EXPECT_EQ(1u, gw.peer_count());
  EXPECT_EQ(0, c.Release());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("超时无消息.\n"));
}

TEST_F(Client, ClosedLinkIsLoggedInAgainOtherLinkUntouched) {
  FakeGateway gw;
  TestClient c;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, c.start(gw, 1));
  auto mo = gw.wait_peer(0);
  auto mt = gw.wait_peer(1);
  ASSERT_TRUE(mo && mt);
  // The gateway closes the MT link and refuses the next logins.
  gw.login_status[0] = 3;
  mt->close();
  // An immediate new login, then one every reconnect_pause.
  auto again = gw.wait_peer(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, version_of(again->wait_packet(CMPP_CONNECT)));
  ASSERT_TRUE(gw.wait_peer(4));
  // Let it in: the MT link is up again, the MO link never changed.
  gw.login_status[0] = 0;
  EXPECT_TRUE([&] {
    for (int i = 0; i < 500 && !c.mt_logined; ++i) std::this_thread::sleep_for(10ms);
    return c.mt_logined.load();
  }());
  EXPECT_TRUE(mo->packets().size() == 1);  // its CONNECT, nothing else
  EXPECT_EQ(0, c.Release());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("接收消息失败,RetCode:-1.\n"));
}

TEST_F(Client, DeliverAnsweredAndHandedToAPoolThread) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  Bytes deliver = PacketBuilder(CMPP_DELIVER, 77)
                      .raw("\1\2\3\4\5\6\7\x8", 8).text("10658888", 21).text("SVC", 10).u8(0).u8(0).u8(15)
                      .text("13900000001", 32).u8(0).u8(0).u8(2).raw("hi", 2).zeros(20).finish();
  peer->send(deliver);
  Bytes resp = peer->wait_packet(CMPP_DELIVER_RESP);
  EXPECT_EQ(PacketBuilder(CMPP_DELIVER_RESP, 77).raw("\1\2\3\4\5\6\7\x8", 8).u32(0).finish(), resp);
  cmpp_smgtosp got{};
  ASSERT_TRUE(kt::wait_message(got));
  EXPECT_EQ(CMPP_DELIVER, +got.Command_Id);
  EXPECT_EQ(0, std::memcmp(got.body.deliver.Msg_Content, "hi", 2));
  EXPECT_NE(std::this_thread::get_id(), kt::message_threads().at(0));

  // The gateway's CMPP_TERMINATE: answered, and handed on as well.
  peer->send(PacketBuilder(CMPP_TERMINATE, 78).finish());
  EXPECT_FALSE(peer->wait_packet(CMPP_TERMINATE_RESP).empty());
  ASSERT_TRUE(kt::wait_message(got));
  EXPECT_EQ(CMPP_TERMINATE, +got.Command_Id);
  EXPECT_EQ(0, c.Release());
}

TEST_F(Client, WithoutOnMessagePacketsAreStillAnswered) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0, 5, nullptr));
  auto peer = gw.wait_peer(0);
  peer->send(PacketBuilder(CMPP_ACTIVE_TEST, 5).finish());
  EXPECT_EQ(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 5).u8(0).finish(), peer->wait_packet(CMPP_ACTIVE_TEST_RESP));
  EXPECT_EQ(0, c.Release());
  cmpp_smgtosp got{};
  EXPECT_FALSE(kt::wait_message(got, 0));
}

TEST_F(Client, RequestsGoOverTheRequestLink) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    FakeGateway gw(2);
    TestClient c;
    c.SetDoublePort(gw.port(0), gw.port(1));
    ASSERT_EQ(0, c.start(gw, mode));
    // The MO link (port 0 in mode 2) is the first link; requests use the other.
    auto first = mode == 1 ? gw.wait_peer(0) : gw.wait_peer(0, 5, 0);
    auto request_link = mode == 0 ? first : mode == 1 ? gw.wait_peer(1) : gw.wait_peer(0, 5, 1);
    ASSERT_TRUE(request_link);
    const char number[] = "13900000001";
    EXPECT_EQ(0, c.Submit(0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 15, "901234", "01", "0", "", "", "1065", 1,
                          number, 0, 2, "hi", nullptr));
    EXPECT_EQ(0, c.Query("20091210", 0, ""));
    EXPECT_EQ(0, c.Cancel(0x0102030405060708ull));
    Bytes submit = request_link->wait_packet(CMPP_SUBMIT);
    EXPECT_EQ(163u + 32u + 2u, submit.size());
    EXPECT_EQ(39u, request_link->wait_packet(CMPP_QUERY).size());
    Bytes cancel = request_link->wait_packet(CMPP_CANCEL);
    ASSERT_EQ(20u, cancel.size());
    EXPECT_EQ(0, std::memcmp(cancel.data() + 12, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    if (mode != 0) {
      for (const Bytes& p : first->packets()) EXPECT_NE(CMPP_SUBMIT, kt::be32(p.data() + 4));
    }
    EXPECT_EQ(0, c.Release());
  }
}

TEST_F(Client, ConcurrentSubmitsAreWholeAndOrdered) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  std::string numbers(32 * 100, '\0');
  for (int i = 0; i < 100; ++i) std::memcpy(&numbers[32 * i], "13900000000", 11);
  std::string content(140, 'x');
  auto submit_many = [&] {
    for (int i = 0; i < 50; ++i)
      c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 100, numbers.data(), 0,
               140, content.data(), nullptr);
  };
  std::thread a(submit_many), b(submit_many);
  a.join();
  b.join();
  uint32_t last = 0;
  for (int i = 0; i < 100; ++i) {
    Bytes p = peer->wait_packet(CMPP_SUBMIT);
    ASSERT_EQ(163u + 3200u + 140u, p.size()) << i;  // a torn packet would break the framing
    if (i > 0) {
      EXPECT_GT(sequence_of(p), last);
    }
    last = sequence_of(p);
  }
  EXPECT_EQ(0, c.Release());
}

TEST_F(Client, ActiveTestByMode) {
  {
    TestClient idle;
    EXPECT_EQ(1, idle.ActiveTest());  // nothing logged in
  }
  FakeGateway gw(2);
  TestClient c;
  c.SetDoublePort(gw.port(0), gw.port(1));
  ASSERT_EQ(0, c.start(gw, 2));
  auto mo = gw.wait_peer(0, 5, 0);
  auto mt = gw.wait_peer(0, 5, 1);
  EXPECT_EQ(0, c.ActiveTest());
  Bytes on_mt = mt->wait_packet(CMPP_ACTIVE_TEST);
  Bytes on_mo = mo->wait_packet(CMPP_ACTIVE_TEST);
  ASSERT_FALSE(on_mt.empty() || on_mo.empty());
  EXPECT_EQ(sequence_of(on_mt) + 1, sequence_of(on_mo));
  EXPECT_EQ(0, c.Release());
}

TEST_F(Client, QueryWhenTheLoginIsRefused) {
  FakeGateway gw(2);
  TestClient c;
  c.SetDoublePort(gw.port(0), gw.port(1));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, c.start(gw, 2));
  // The MT link goes down and the gateway refuses to let it in again.
  gw.login_status[1] = 3;
  gw.wait_peer(0, 5, 1)->close();
  for (int i = 0; i < 500 && c.mt_logined; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(c.mt_logined);
  EXPECT_EQ(1, c.Query("20091210", 0, ""));
  EXPECT_EQ(0, c.Release());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("result = 3."));
  TestClient never_started;
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, never_started.Cancel(1));
  testing::internal::GetCapturedStdout();
}

TEST_F(Client, ReleaseLogsOutAndStartsAgain) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  testing::internal::CaptureStdout();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(0, c.Release());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("系统正常终止."));
  EXPECT_FALSE(peer->wait_packet(CMPP_TERMINATE).empty());
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(0u, c.GetSeqId());

  ASSERT_EQ(0, c.start(gw, 0));
  EXPECT_EQ(0u, sequence_of(gw.wait_peer(1)->wait_packet(CMPP_CONNECT)));
  EXPECT_EQ(0, c.Release());
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, c.Release());
  EXPECT_EQ("系统没有启动.", testing::internal::GetCapturedStdout());
}

TEST_F(Client, ReleaseCutsTheReconnectPauseShort) {
  FakeGateway gw;
  TestClient c;
  c.reconnect_pause = 60000;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, c.start(gw, 0));
  gw.login_status[0] = 3;
  gw.wait_peer(0)->close();
  ASSERT_TRUE(gw.wait_peer(1));  // the refused new login; now in its pause
  std::this_thread::sleep_for(50ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(0, c.Release());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  testing::internal::GetCapturedStdout();
}

TEST_F(Client, DestroyingARunningClientReleasesIt) {
  FakeGateway gw;
  std::shared_ptr<kt::Peer> peer;
  {
    TestClient c;
    ASSERT_EQ(0, c.start(gw, 1));
    peer = gw.wait_peer(1);
    testing::internal::CaptureStdout();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(peer->wait_packet(CMPP_TERMINATE).empty());
}

}  // namespace
