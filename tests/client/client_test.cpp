// CCmppClient against a scripted gateway that speaks raw bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "client/cmpp_client.h"
#include "server/cmpp_server.h"
#include "support/fake_gateway.h"
#include "support/quick_client.h"
#include "support/quick_gateway.h"

namespace {

using namespace std::chrono_literals;
using kt::Bytes;
using kt::FakeGateway;
using kt::PacketBuilder;

// A quick client that starts against a fake gateway's first port.
class TestClient : public kt::QuickClient {
 public:
  using CCmppClient::single_connection;

  int start(const FakeGateway& gw, int mode, int timeout = 5,
            CmppClientMessageFunc on_message = kt::record_message) {
    return Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, timeout, on_message, mode,
                 nullptr);
  }
  // Both of `gw`'s ports, the MO link on the first and MT on the second.
  int start_double_port(const FakeGateway& gw) {
    SetDoublePort(gw.port(0), gw.port(1));
    return start(gw, 2);
  }
};

uint8_t version_of(const Bytes& connect) {
  return connect.at(34);
}
uint32_t sequence_of(const Bytes& packet) {
  return kt::be32(packet.data() + 8);
}

// Releases `c`, which must succeed, and returns the diagnostic lines kept
// since kt::capture_lines(), the default sink back in place.
std::string released_log(TestClient& c) {
  EXPECT_EQ(0, c.Release());
  return kt::captured_lines();
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override { kt::clear_messages(); }
};

// A gateway that stops reading: the submit whose write stops part-way
// fails, and nothing is written behind its torn packet; the link is shut
// down and logged in again.
TEST_F(Client, WriteStoppedPartWayEndsTheLink) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0, 1));
  auto first = gw.wait_peer(0);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->wait_packet(CMPP_CONNECT).empty());
  first->hold_reading = true;
  const std::string text(140, 'x');
  int r = 0;
  for (int i = 0; i < 200000 && r == 0; ++i)
    r = c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 1,
                 "13900000001", 0, 140, text.c_str(), nullptr);
  ASSERT_NE(0, r);  // the socket's buffers filled up and the write timed out
  // Submits after the failure go to the next link, never behind the torn one.
  for (int i = 0; i < 10; ++i)
    c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 1,
             "13900000001", 0, 2, "hi", nullptr);
  first->hold_reading = false;
  EXPECT_TRUE(first->wait_closed(30));
  EXPECT_FALSE(first->garbled());
  // Whole packets only (the client's active tests of the silent link too).
  for (const Bytes& p : first->packets()) {
    const uint32_t command = kt::be32(p.data() + 4);
    EXPECT_TRUE(command == CMPP_CONNECT || command == CMPP_SUBMIT || command == CMPP_ACTIVE_TEST)
        << command;
  }
  auto second = gw.wait_peer(1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->wait_packet(CMPP_CONNECT).empty());
  EXPECT_EQ(0, c.Release());
}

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
    ASSERT_EQ(0, c.start_double_port(gw));
    auto mo = gw.wait_peer(0, 5, 0);
    auto mt = gw.wait_peer(0, 5, 1);
    ASSERT_TRUE(mo && mt);
    EXPECT_EQ(0x30, version_of(mt->wait_packet(CMPP_CONNECT)));
    EXPECT_TRUE(mo->packets().empty());
    EXPECT_EQ(0, c.Release());
    EXPECT_FALSE(mo->wait_packet(CMPP_TERMINATE).empty());  // logged out all the same
  }
  {  // double port with the MO login asked for: both links log in with Version
    FakeGateway gw(2);
    TestClient c;
    c.double_port_mo_login = true;
    ASSERT_EQ(0, c.start_double_port(gw));
    auto mo = gw.wait_peer(0, 5, 0);
    auto mt = gw.wait_peer(0, 5, 1);
    ASSERT_TRUE(mo && mt);
    EXPECT_EQ(0x30, version_of(mo->wait_packet(CMPP_CONNECT)));
    EXPECT_EQ(0x30, version_of(mt->wait_packet(CMPP_CONNECT)));
    EXPECT_TRUE(c.mo_linked && c.mt_logined);
    EXPECT_EQ(0, c.Release());
  }
}

TEST_F(Client, RefusedLogin) {
  FakeGateway gw;
  gw.login_status[0] = 3;
  TestClient c;
  kt::capture_lines();
  EXPECT_EQ(13, c.start(gw, 0));
  EXPECT_NE(std::string::npos, kt::captured_lines().find(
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
    peer->send(
        PacketBuilder(CMPP_CONNECT_RESP, sequence_of(connect)).zeros(22).finish());  // 34 bytes
  });
  kt::capture_lines();
  EXPECT_EQ(4, c.start(gw, 0));
  gateway.join();
  EXPECT_NE(std::string::npos,
            kt::captured_lines().find("接收登录应答失败.ErrorCode:0,Result:4.\n"));
}

TEST_F(Client, RefusedMtLoginInDoublePortClosesTheMoLink) {
  FakeGateway gw(2);
  gw.login_status[1] = 3;
  TestClient c;
  c.SetDoublePort(gw.port(0), gw.port(1));
  kt::capture_lines();
  EXPECT_EQ(13, c.start(gw, 2));
  kt::captured_lines();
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
  kt::capture_lines();
  EXPECT_EQ(10061, c.Start("127.0.0.1", port, "901234", "secret", 0x30, 5, nullptr, 0, nullptr));
  std::string out = kt::captured_lines();
  EXPECT_NE(std::string::npos,
            out.find("连接网关失败(SOCKET连接),错误码:10061,网关地址:127.0.0.1,端口号:" +
                     std::to_string(port) + "\n"));
  EXPECT_EQ(1, c.Release());
}

// A Start waiting on a silent gateway is cut short from another thread:
// it returns kStartAborted long before its 60 s, tries no further link and
// closes the ones it had (double port: the MO link, up without a login).
// The next Start is not affected.
TEST_F(Client, AbortStartCutsALoginShort) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    FakeGateway gw(2);
    gw.answer_login = false;
    TestClient c;
    c.SetDoublePort(gw.port(0), gw.port(1));
    EXPECT_EQ(1, c.AbortStart());  // nothing to cut
    kt::capture_lines();
    int result = -100;
    std::thread starter([&] { result = c.start(gw, mode, 60); });
    const int login_listener = mode == 2 ? 1 : 0;
    auto login = gw.wait_peer(0, 10, login_listener);
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->wait_packet(CMPP_CONNECT, 10).empty());
    EXPECT_EQ(0, c.AbortStart());
    starter.join();
    kt::captured_lines();
    EXPECT_EQ(CCmppClient::kStartAborted, result);
    if (mode == 2) {
      ASSERT_TRUE(gw.wait_peer(0, 10, 0));  // the MO link, maybe not yet accepted by the fake
    }
    EXPECT_EQ(mode == 2 ? 2u : 1u, gw.peer_count());
    for (size_t i = 0; i < gw.peer_count(); ++i) EXPECT_TRUE(gw.wait_peer(i)->wait_closed());
    EXPECT_EQ(1, c.Release());  // never started

    gw.answer_login = true;
    ASSERT_EQ(0, c.start(gw, mode, 60));
    EXPECT_EQ(1, c.AbortStart());  // a running client is left alone
    EXPECT_TRUE(c.logined || c.mt_logined);
    EXPECT_EQ(0, c.Release());
  }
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
  kt::capture_lines();
  ASSERT_EQ(0, c.start(gw, 0, 1));
  auto peer = gw.wait_peer(0);
  // Never answered, yet the writes succeed: keep testing, never log in again.
  EXPECT_FALSE(peer->wait_packet(CMPP_ACTIVE_TEST, 5).empty());
  EXPECT_FALSE(peer->wait_packet(CMPP_ACTIVE_TEST, 5).empty());
  EXPECT_EQ(1u, gw.peer_count());
  EXPECT_NE(std::string::npos, released_log(c).find("超时无消息.\n"));
}

TEST_F(Client, ClosedLinkIsLoggedInAgainOtherLinkUntouched) {
  FakeGateway gw;
  TestClient c;
  kt::capture_lines();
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
  EXPECT_TRUE(kt::eventually([&] { return c.mt_logined.load(); }, 5s));
  EXPECT_TRUE(mo->packets().size() == 1);  // its CONNECT, nothing else
  EXPECT_NE(std::string::npos, released_log(c).find("接收消息失败,RetCode:-1.\n"));
}

TEST_F(Client, DeliverAnsweredAndHandedToAPoolThread) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  Bytes deliver = kt::deliver_packet(77, "\1\2\3\4\5\6\7\x8", "13900000001", 0, {'h', 'i'});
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

// With answer_deliver_by_owner the DELIVERs are handed on unanswered; each
// answer goes out when the owner gives it, on the link its DELIVER came on,
// once, and not on a link logged in after that one was lost.
TEST_F(Client, OwnerAnswersEachDeliverOnItsOwnLink) {
  FakeGateway gw;
  TestClient c;
  c.answer_deliver_by_owner = true;
  ASSERT_EQ(0, c.start(gw, 1));
  auto mo = gw.wait_peer(0);
  auto mt = gw.wait_peer(1);
  ASSERT_TRUE(mo && mt);
  auto deliver = [](uint32_t sequence, const char* msg_id) {
    return kt::deliver_packet(sequence, msg_id, "13900000001", 0, {'h', 'i'});
  };
  auto resp = [](uint32_t sequence, const char* msg_id, uint32_t result) {
    return PacketBuilder(CMPP_DELIVER_RESP, sequence).raw(msg_id, 8).u32(result).finish();
  };
  auto count = [](kt::Peer& peer, uint32_t command) {
    int n = 0;
    for (const Bytes& p : peer.packets()) n += kt::be32(p.data() + 4) == command;
    return n;
  };
  // Each link reads in order: the answer to the ACTIVE_TEST behind a DELIVER
  // shows that the DELIVER was read and not answered.
  auto handed_on = [&](kt::Peer& peer, uint32_t sequence, const char* msg_id,
                       cmpp_smgtosp& record) {
    peer.send(deliver(sequence, msg_id));
    peer.send(PacketBuilder(CMPP_ACTIVE_TEST, sequence + 1).finish());
    EXPECT_FALSE(peer.wait_packet(CMPP_ACTIVE_TEST_RESP).empty());
    for (cmpp_smgtosp got{}; kt::wait_message(got);)
      if (got.Command_Id == CMPP_DELIVER && got.Sequence_Id == sequence) {
        record = got;
        return true;
      }
    return false;
  };
  cmpp_smgtosp on_mo{}, on_mt{}, lost{};
  ASSERT_TRUE(handed_on(*mo, 70, "\1\1\1\1\1\1\1\1", on_mo));
  ASSERT_TRUE(handed_on(*mt, 80, "\2\2\2\2\2\2\2\2", on_mt));
  EXPECT_EQ(0, count(*mo, CMPP_DELIVER_RESP) + count(*mt, CMPP_DELIVER_RESP));

  EXPECT_EQ(0, c.AnswerDeliver(on_mt));
  EXPECT_EQ(resp(80, "\2\2\2\2\2\2\2\2", 0), mt->wait_packet(CMPP_DELIVER_RESP));
  EXPECT_EQ(0, c.AnswerDeliver(on_mo, 9));
  EXPECT_EQ(resp(70, "\1\1\1\1\1\1\1\1", 9), mo->wait_packet(CMPP_DELIVER_RESP));
  EXPECT_EQ(CCmppClient::kDeliverUnknown, c.AnswerDeliver(on_mo));
  EXPECT_EQ(1, count(*mo, CMPP_DELIVER_RESP));
  EXPECT_EQ(1, count(*mt, CMPP_DELIVER_RESP));

  // Read on the MO link, which is lost and logged in again before the answer.
  ASSERT_TRUE(handed_on(*mo, 90, "\3\3\3\3\3\3\3\3", lost));
  mo->close();
  auto again = gw.wait_peer(2);
  ASSERT_TRUE(again);
  // Its CONNECT comes after the loss cleared the link's flag.
  EXPECT_FALSE(again->wait_packet(CMPP_CONNECT).empty());
  EXPECT_TRUE(kt::eventually([&] { return c.mo_linked.load(); }));
  EXPECT_EQ(CCmppClient::kDeliverLinkGone, c.AnswerDeliver(lost));
  again->send(PacketBuilder(CMPP_ACTIVE_TEST, 91).finish());
  EXPECT_FALSE(again->wait_packet(CMPP_ACTIVE_TEST_RESP).empty());
  EXPECT_EQ(0, count(*again, CMPP_DELIVER_RESP));
  EXPECT_EQ(0, c.Release());
}

TEST_F(Client, WithoutOnMessagePacketsAreStillAnswered) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0, 5, nullptr));
  auto peer = gw.wait_peer(0);
  peer->send(PacketBuilder(CMPP_ACTIVE_TEST, 5).finish());
  EXPECT_EQ(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 5).u8(0).finish(),
            peer->wait_packet(CMPP_ACTIVE_TEST_RESP));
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
    EXPECT_EQ(0, c.Submit(0, 1, 1, 1, 0, "SVC", 0, "", 0, 0, 0, 15, "901234", "01", "0", "", "",
                          "1065", 1, number, 0, 2, "hi", nullptr));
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
      c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 100,
               numbers.data(), 0, 140, content.data(), nullptr);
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

// Submits from several threads are gathered into shared writes: each still
// learns the Sequence_Id its own packet carried, and the packets reach the
// wire whole, once each, in the order of their numbers.
// Also with the kernel gathering the link's writes: the same packets, whole
// and in order, on a socket that left Nagle's algorithm on.
class GatheredSubmits : public Client, public ::testing::WithParamInterface<bool> {};

TEST_P(GatheredSubmits, ReportTheirOwnSequence) {
  FakeGateway gw;
  TestClient c;
  c.coalesce_writes = GetParam();
  ASSERT_EQ(0, c.start(gw, 0));
  int no_delay = -1;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(0, getsockopt(static_cast<int>(c.single_connection.socket), IPPROTO_TCP, TCP_NODELAY,
                          &no_delay, &size));
  EXPECT_EQ(GetParam() ? 0 : 1, no_delay != 0 ? 1 : 0);
  auto peer = gw.wait_peer(0);
  constexpr int kThreads = 4, kEach = 100;
  std::mutex lock;
  std::set<uint32_t> reported;
  std::atomic<int> failed{0};
  auto submit_many = [&] {
    for (int i = 0; i < kEach; ++i) {
      uint32_t sequence = 0;
      if (c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 0, "901234", "01", "0", "", "", "1065", 1,
                   "13900000000", 0, 2, "hi", nullptr, &sequence) != 0) {
        ++failed;
        continue;
      }
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_TRUE(reported.insert(sequence).second) << sequence;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(submit_many);
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  std::set<uint32_t> on_wire;
  uint32_t last = 0;
  for (int i = 0; i < kThreads * kEach; ++i) {
    Bytes p = peer->wait_packet(CMPP_SUBMIT);
    ASSERT_EQ(163u + 32u + 2u, p.size()) << i;
    if (i > 0) {
      EXPECT_GT(sequence_of(p), last);
    }
    last = sequence_of(p);
    on_wire.insert(last);
  }
  EXPECT_EQ(reported, on_wire);
  EXPECT_EQ(0, c.Release());
}

INSTANTIATE_TEST_SUITE_P(Client, GatheredSubmits, ::testing::Bool());

TEST_F(Client, ActiveTestByMode) {
  {
    TestClient idle;
    EXPECT_EQ(1, idle.ActiveTest());  // nothing logged in
  }
  FakeGateway gw(2);
  TestClient c;
  ASSERT_EQ(0, c.start_double_port(gw));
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
  kt::capture_lines();
  ASSERT_EQ(0, c.start(gw, 2));
  // The MT link goes down and the gateway refuses to let it in again.
  gw.login_status[1] = 3;
  gw.wait_peer(0, 5, 1)->close();
  ASSERT_TRUE(kt::eventually([&] { return !c.mt_logined.load(); }, 5s));
  EXPECT_EQ(1, c.Query("20091210", 0, ""));
  EXPECT_NE(std::string::npos, released_log(c).find("result = 3."));
  TestClient never_started;
  kt::capture_lines();
  EXPECT_EQ(1, never_started.Cancel(1));
  kt::captured_lines();
}

TEST_F(Client, ReleaseLogsOutAndStartsAgain) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  kt::capture_lines();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(0, c.Release());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_NE(std::string::npos, kt::captured_lines().find("系统正常终止."));
  EXPECT_FALSE(peer->wait_packet(CMPP_TERMINATE).empty());
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_EQ(0u, c.GetSeqId());

  ASSERT_EQ(0, c.start(gw, 0));
  EXPECT_EQ(0u, sequence_of(gw.wait_peer(1)->wait_packet(CMPP_CONNECT)));
  EXPECT_EQ(0, c.Release());
  kt::capture_lines();
  EXPECT_EQ(1, c.Release());
  EXPECT_EQ("系统没有启动.\n", kt::captured_lines());
}

TEST_F(Client, ReleaseCutsTheReconnectPauseShort) {
  FakeGateway gw;
  TestClient c;
  c.reconnect_pause = 60000;
  kt::capture_lines();
  ASSERT_EQ(0, c.start(gw, 0));
  gw.login_status[0] = 3;
  gw.wait_peer(0)->close();
  ASSERT_TRUE(gw.wait_peer(1));  // the refused new login; now in its pause
  std::this_thread::sleep_for(50ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(0, c.Release());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  kt::captured_lines();
}

TEST_F(Client, DestroyingARunningClientReleasesIt) {
  FakeGateway gw;
  std::shared_ptr<kt::Peer> peer;
  {
    TestClient c;
    ASSERT_EQ(0, c.start(gw, 1));
    peer = gw.wait_peer(1);
    kt::capture_lines();
  }
  kt::captured_lines();
  EXPECT_FALSE(peer->wait_packet(CMPP_TERMINATE).empty());
}

// --------------------------------------------------------------- the gateway's proof

// A scripted CONNECT_RESP to the first CONNECT, then the client's result.
struct LoginReply {
  const char* what;
  uint32_t status;
  bool prove;           // AuthenticatorISMG from the secret, else zeros
  int sequence_offset;  // added to the CONNECT's Sequence_Id
  bool verify;          // the client's verify_gateway
  int expected;
};

TEST_F(Client, LoginResultsOfTheGatewaysReply) {
  const LoginReply cases[] = {
      {"proof and sequence", 0, true, 0, true, 0},
      {"no proof", 0, false, 0, true, CCmppClient::kGatewayUnverified},
      {"another Sequence_Id", 0, true, 1, true, CCmppClient::kGatewayUnverified},
      {"unchecked gateway without proof", 0, false, 0, false, 0},
      {"refusal", 3, false, 0, true, 13},
      {"largest refusal that keeps its Status", CCmppClient::kMaxLoginStatus, false, 0, true, 9999},
      {"larger Status", CCmppClient::kMaxLoginStatus + 1, false, 0, true,
       CCmppClient::kStatusOutOfRange},
      {"Status that wrapped to success", 0xFFFFFFF6u, false, 0, true,
       CCmppClient::kStatusOutOfRange},
      {"Status that wrapped to time-out", 0xFFFFFFFBu, false, 0, true,
       CCmppClient::kStatusOutOfRange},
      {"Status that wrapped to closed", 0xFFFFFFF5u, false, 0, true,
       CCmppClient::kStatusOutOfRange},
      {"largest Status", 0xFFFFFFFFu, false, 0, true, CCmppClient::kStatusOutOfRange},
  };
  for (const LoginReply& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGateway gw;
    gw.answer_login = false;
    std::thread gateway([&] {
      auto peer = gw.wait_peer(0);
      if (!peer) return;
      Bytes connect = peer->wait_packet(CMPP_CONNECT);
      if (connect.empty()) return;
      Bytes ismg =
          c.prove ? kt::authenticator_ismg(c.status, connect.data() + 18, "secret") : Bytes(16, 0);
      peer->send(PacketBuilder(CMPP_CONNECT_RESP,
                               sequence_of(connect) + static_cast<uint32_t>(c.sequence_offset))
                     .u32(c.status)
                     .raw(ismg.data(), 16)
                     .u8(0x30)
                     .finish());
    });
    TestClient client;
    client.verify_gateway = c.verify;
    kt::capture_lines();
    const int r = client.start(gw, 0);
    const std::string out = kt::captured_lines();
    gateway.join();
    EXPECT_EQ(c.expected, r) << out;
    EXPECT_EQ(r == 0, client.logined.load());
    if (r == CCmppClient::kGatewayUnverified) {
      EXPECT_NE(std::string::npos, out.find("Login failed,connect_resp"))
          << out;  // the reason is logged
      EXPECT_TRUE(gw.wait_peer(0)->wait_closed());
    }
    if (r == 0) {
      EXPECT_EQ(0, client.Release());
    }
  }
}

// A gateway that drips its CONNECT_RESP: the whole reply has one deadline.
TEST_F(Client, DrippedLoginReplyRunsIntoOneDeadline) {
  FakeGateway gw;
  gw.answer_login = false;
  std::atomic<bool> done{false};
  std::thread gateway([&] {
    auto peer = gw.wait_peer(0);
    if (!peer) return;
    Bytes connect = peer->wait_packet(CMPP_CONNECT);
    if (connect.empty()) return;
    Bytes reply = PacketBuilder(CMPP_CONNECT_RESP, sequence_of(connect))
                      .u32(0)
                      .raw(kt::authenticator_ismg(0, connect.data() + 18, "secret").data(), 16)
                      .u8(0x30)
                      .finish();
    // One byte every 600 ms, each well within the 1 s limit of a single wait.
    for (unsigned char byte : reply) {
      if (done) return;
      peer->send(Bytes{byte});
      for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  TestClient c;
  kt::capture_lines();
  const int r = c.start(gw, 0, 1);
  done = true;
  const std::string out = kt::captured_lines();
  gateway.join();
  EXPECT_EQ(5, r);
  EXPECT_NE(std::string::npos, out.find("接收登录应答失败.ErrorCode:5,Result:0.\n")) << out;
}

// ------------------------------------------------------- requests and Release

TEST_F(Client, RequestsAfterReleaseLogInAndTheNextStartLogsInAfresh) {
  FakeGateway gw;
  TestClient c;
  ASSERT_EQ(0, c.start(gw, 0));
  kt::capture_lines();
  ASSERT_EQ(0, c.Release());
  // The request logs the link in itself and is written.
  EXPECT_EQ(0, c.Query("20091210", 0, ""));
  auto after_release = gw.wait_peer(1);
  ASSERT_TRUE(after_release);
  EXPECT_FALSE(after_release->wait_packet(CMPP_CONNECT).empty());
  EXPECT_FALSE(after_release->wait_packet(CMPP_QUERY).empty());
  EXPECT_TRUE(c.logined);
  // Start does not take that link for its own login: a new CONNECT, and the
  // request's link is closed.
  ASSERT_EQ(0, c.start(gw, 0));
  auto started = gw.wait_peer(2);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->wait_packet(CMPP_CONNECT).empty());
  EXPECT_TRUE(after_release->wait_closed());
  EXPECT_EQ(0, c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 15, "901234", "01", "0", "", "",
                        "1065", 1, "13900000001", 0, 2, "hi", nullptr));
  EXPECT_FALSE(started->wait_packet(CMPP_SUBMIT).empty());
  released_log(c);
}

// Release's log-out is answered by the gateway, which then closes: the
// close is expected and not reported as a receive error.
TEST_F(Client, GatewaysCloseAfterTheLogoutIsNoReceiveError) {
  FakeGateway gw;
  TestClient c;
  c.release_pause_ms = 5000;  // an upper bound; Release goes on once its threads ended
  ASSERT_EQ(0, c.start(gw, 0));
  auto peer = gw.wait_peer(0);
  ASSERT_TRUE(peer);
  std::thread gateway([&] {
    Bytes terminate = peer->wait_packet(CMPP_TERMINATE);
    if (terminate.empty()) return;
    peer->send(PacketBuilder(CMPP_TERMINATE_RESP, sequence_of(terminate)).finish());
    peer->close();
  });
  kt::capture_lines();
  const std::string out = released_log(c);
  gateway.join();
  EXPECT_EQ(std::string::npos, out.find("接收出错")) << out;
  EXPECT_EQ(std::string::npos, out.find("接收消息失败")) << out;
}

// A derived class whose override runs on the receive threads, destroyed
// while running: its destructor releases first (TSan watches the vtable).
class CountingClient : public TestClient {
 public:
  ~CountingClient() override {
    if (running) Release();
  }
  std::atomic<int> packets{0};

 protected:
  int SendPacket(TCPSocket* socket, const void* data, int length) override {
    ++packets;
    return TestClient::SendPacket(socket, data, length);
  }
};

TEST_F(Client, DerivedClientReleasingInItsDestructorIsSafe) {
  FakeGateway gw;
  kt::capture_lines();
  for (int round = 0; round < 3; ++round) {
    auto c = std::make_unique<CountingClient>();
    ASSERT_EQ(0, c->start(gw, 1));
    auto mt = gw.wait_peer(static_cast<size_t>(2 * round + 1));
    ASSERT_TRUE(mt);
    // Automatic answers keep the receive thread in the override.
    for (int i = 0; i < 20; ++i)
      mt->send(PacketBuilder(CMPP_ACTIVE_TEST, static_cast<uint32_t>(i)).finish());
    c.reset();
  }
  kt::captured_lines();
}

// The owner's active tests never reach a link before its CONNECT, while the
// gateway keeps dropping the MO link and the client logs it in again.
TEST_F(Client, NothingPrecedesTheConnectOnALinkLoggedInAgain) {
  FakeGateway gw;
  TestClient c;
  c.reconnect_pause = 10;
  kt::capture_lines();
  ASSERT_EQ(0, c.start(gw, 1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> testers;
  for (int i = 0; i < 3; ++i)
    testers.emplace_back([&] {
      while (!stop) c.ActiveTest();
    });
  for (size_t peer = 0; peer < 2 + 40; ++peer) {
    auto p = gw.wait_peer(peer);
    ASSERT_TRUE(p) << peer;
    Bytes connect = p->wait_packet(CMPP_CONNECT);
    ASSERT_FALSE(connect.empty()) << peer;
    if (version_of(connect) == 1) p->close();  // an MO link: drop it once logged in
  }
  stop = true;
  for (auto& t : testers) t.join();
  released_log(c);
  for (size_t peer = 0; peer < gw.peer_count(); ++peer) {
    std::vector<Bytes> packets = gw.wait_peer(peer)->packets();
    if (!packets.empty()) {
      EXPECT_EQ(CMPP_CONNECT, kt::be32(packets[0].data() + 4)) << peer;
    }
  }
}

// ------------------------------------------------ a gateway killed and restarted

// On ports of its own choosing; messages from the SP are not recorded.
class Gateway : public kt::QuickGateway {
 public:
  int start(int port) { return QuickGateway::start(port, kt::quiet_log, nullptr); }
};

class LossCounter : public CCmppClientObserver {
 public:
  void on_record(const cmpp_smgtosp&) override {}
  void on_request_link_lost() override { ++losses; }
  std::atomic<int> losses{0};
};

// Every submit that returned 0 gets its CMPP_SUBMIT_RESP, or the loss of the
// link it went out on is reported after it was written.
TEST(ClientRestart, EverySubmitAnsweredOrItsLinkReportedLost) {
  kt::clear_messages();
  kt::capture_lines();
  Gateway gw;
  ASSERT_EQ(0, gw.start(0));
  const uint16_t port = gw.bound_port();
  LossCounter observer;
  TestClient c;
  c.reconnect_pause = 300;  // long enough for submits to log in during it
  c.set_observer(&observer);
  ASSERT_EQ(
      0, c.Start("127.0.0.1", port, "901234", "secret", 0x30, 2, kt::record_message, 0, nullptr));

  struct Written {
    uint32_t sequence;
    int losses_before;
  };
  std::vector<Written> written;  // the submitter's own
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread submitter([&] {
    while (!stop) {
      const int before = observer.losses;
      uint32_t sequence = 0;
      if (c.Submit(0, 1, 1, 0, 0, "SVC", 0, "", 0, 0, 0, 15, "901234", "01", "0", "", "", "1065", 1,
                   "13900000001", 0, 2, "hi", nullptr, &sequence) == 0) {
        written.push_back({sequence, before});
        ++accepted;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  for (int restart = 0; restart < 3; ++restart) {
    const int so_far = accepted;
    ASSERT_TRUE(kt::eventually([&] { return accepted > so_far + 200; }, 20s)) << restart;
    gw.Release();
    ASSERT_TRUE(kt::eventually([&] { return gw.connection_count() == 0; }));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(0, gw.start(port)) << restart;
  }
  const int so_far = accepted;
  EXPECT_TRUE(kt::eventually([&] { return accepted > so_far + 200; }, 20s));
  stop = true;
  submitter.join();

  auto answered = [&] {
    std::set<uint32_t> seen;
    for (const cmpp_smgtosp& m : kt::sp_mailbox().all())
      if (m.Command_Id == CMPP_SUBMIT_RESP)
        seen.insert(+m.Sequence_Id);  // a copy: the field is packed
    return seen;
  };
  auto unaccounted = [&] {
    std::set<uint32_t> seen = answered();
    size_t missing = 0;
    for (const Written& w : written)
      if (!seen.count(w.sequence) && observer.losses <= w.losses_before) ++missing;
    return missing;
  };
  EXPECT_TRUE(kt::eventually([&] { return unaccounted() == 0; }, 10s));
  const size_t lost = written.size() - answered().size();
  EXPECT_EQ(0u, unaccounted()) << written.size() << " written, " << lost << " unanswered, "
                               << observer.losses << " losses reported";
  kt::captured_lines();
  std::cerr << "restart under load: " << written.size() << " submits written, " << lost
            << " without an answer, " << observer.losses << " link losses reported, "
            << unaccounted() << " unaccounted\n";
  EXPECT_EQ(0, c.Release());
  gw.Release();
}

}  // namespace
