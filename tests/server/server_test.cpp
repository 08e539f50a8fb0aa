// CCmppServer against SPs that speak raw bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/cmpp_server.h"
#include "support/fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using kt::Bytes;
using kt::PacketBuilder;

// What the login callback saw, and what it answers.
struct LoginRecord {
  std::string sp_id;
  Bytes authenticator;
  unsigned int timestamp = 0;
  std::string address;
};
std::mutex g_login_lock;
std::vector<LoginRecord> g_logins;
std::atomic<bool> g_admit{true};
std::atomic<bool> g_write_service_code{true};

bool login_callback(char* sp_id, char* authenticator, unsigned int timestamp, char* address, char* ismg,
                    char* service_code) {
  {
    std::lock_guard<std::mutex> guard(g_login_lock);
    g_logins.push_back({sp_id, Bytes(authenticator, authenticator + 17), timestamp, address});
  }
  if (g_write_service_code) {
    std::memset(ismg, 0xA1, 16);
    std::strcpy(service_code, sp_id);
  }
  return g_admit;
}

class TestServer : public CCmppServer {
 public:
  TestServer() {
    pool_min_threads = 2;
    pool_max_threads = 4;
  }
  int start(int timeout = 5, CmppLoginFunc login = login_callback) {
    return Start("127.0.0.1", 0, kt::record_sp_message, kt::capture_log, login, "12", "LK01", timeout);
  }
  using CCmppServer::GetFromList;
  using CCmppServer::IsLogined;
  using CCmppServer::RemoveFromList;
};

// A raw SP connection.
class RawSp {
 public:
  explicit RawSp(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
  }
  ~RawSp() { close(fd); }
  void send(const Bytes& b) { kt::write_all(fd, b); }
  // One whole packet, or empty when none came within `seconds`.
  Bytes packet(int seconds = 5) {
    Bytes header = kt::read_exact(fd, 12, seconds);
    if (header.size() < 12) return {};
    Bytes body = kt::read_exact(fd, kt::be32(header.data()) - 12, seconds);
    header.insert(header.end(), body.begin(), body.end());
    return header;
  }
  bool closed_by_peer(int seconds = 5) {
    Bytes rest = kt::read_exact(fd, 1, seconds);
    return rest.empty();
  }
  Bytes login(const std::string& sp_id, uint8_t version = 0x30, uint32_t sequence = 1) {
    send(connect_packet(sp_id, version, sequence));
    return packet();
  }
  static Bytes connect_packet(const std::string& sp_id, uint8_t version, uint32_t sequence,
                              const Bytes& auth = Bytes(16, 0x11)) {
    return PacketBuilder(CMPP_CONNECT, sequence).text(sp_id, 6).raw(auth.data(), 16).u8(version).u32(1210130509).finish();
  }
  int fd;
};

bool log_contains(const std::string& text) { return kt::captured_text().find(text) != std::string::npos; }

using kt::eventually;

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::clear_captured_log();
    kt::clear_messages();
    std::lock_guard<std::mutex> guard(g_login_lock);
    g_logins.clear();
    g_admit = true;
    g_write_service_code = true;
  }
  Bytes submit(uint8_t count, uint32_t sequence = 7) {
    PacketBuilder b(CMPP_SUBMIT, sequence);
    b.zeros(8).u8(1).u8(1).u8(0).u8(0).text("SVC", 10).u8(0).zeros(32).u8(0).u8(0).u8(0).u8(15);
    b.text("901234", 6).text("01", 2).text("0", 6).zeros(34).text("1065", 21).u8(count);
    for (int i = 0; i < count; ++i) b.text("13900000001", 32);
    return b.u8(0).u8(2).raw("hi", 2).zeros(20).finish();
  }
};

TEST_F(Server, StartTwiceReleaseWithoutStartAndMissingCallbacks) {
  TestServer idle;
  idle.Release();  // no log callback yet: nothing to say, nothing to crash
  EXPECT_EQ(10022, idle.Start("127.0.0.1", 0, nullptr, nullptr, login_callback, "", "", 5));
  EXPECT_EQ(10022, idle.Start("127.0.0.1", 0, nullptr, kt::capture_log, nullptr, "", "", 5));

  TestServer s;
  ASSERT_EQ(0, s.start());
  EXPECT_TRUE(log_contains("开始监听连接.\n"));
  EXPECT_NE(0, s.bound_port());
  EXPECT_EQ(1, s.start());
  EXPECT_TRUE(log_contains("系统已经运行."));
  s.Release();
  EXPECT_TRUE(log_contains("系统正常终止."));
  kt::clear_captured_log();
  s.Release();
  EXPECT_EQ("系统没有启动.", kt::captured_text());
}

TEST_F(Server, PortInUseThenFree) {
  TCPSocket holder;
  ASSERT_EQ(0, holder.Create(1));
  ASSERT_EQ(0, holder.Bind(0, "127.0.0.1"));
  ASSERT_EQ(0, holder.Listen(1));
  TestServer s;
  EXPECT_EQ(10048, s.Start("127.0.0.1", holder.local_port(), nullptr, kt::capture_log, login_callback, "", "", 5));
  EXPECT_TRUE(log_contains("绑定失败,错误代码:10048.\n"));
  uint16_t port = holder.local_port();
  holder.Close();
  EXPECT_EQ(0, s.Start("127.0.0.1", port, nullptr, kt::capture_log, login_callback, "", "", 5));
  s.Release();
}

TEST_F(Server, LoginAdmittedAndRegistered) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  RawSp sp(s.bound_port());
  Bytes auth = {0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};  // zero bytes inside
  sp.send(RawSp::connect_packet("9012", 0x30, 5, auth));
  Bytes resp = sp.packet();
  Bytes expected = PacketBuilder(CMPP_CONNECT_RESP, 5).u32(0).raw(Bytes(16, 0xA1).data(), 16).u8(0x30).finish();
  EXPECT_EQ(expected, resp);
  {
    std::lock_guard<std::mutex> guard(g_login_lock);
    ASSERT_EQ(1u, g_logins.size());
    EXPECT_EQ("9012", g_logins[0].sp_id);
    Bytes whole(auth);
    whole.push_back(0);
    EXPECT_EQ(whole, g_logins[0].authenticator);
    EXPECT_EQ(1210130509u, g_logins[0].timestamp);
    EXPECT_EQ("127.0.0.1", g_logins[0].address);
  }
  unsigned int sock = 0;
  ASSERT_TRUE(eventually([&] { return s.IsLogined("9012", sock); }));
  EXPECT_EQ(sock, s.GetFromList("9012"));
  EXPECT_TRUE(log_contains("登录成功,企业代码:9012.\n\n"));
  s.Release();
}

TEST_F(Server, RefusedLogin) {
  g_admit = false;
  g_write_service_code = false;
  TestServer s;
  ASSERT_EQ(0, s.start());
  RawSp sp(s.bound_port());
  EXPECT_EQ(PacketBuilder(CMPP_CONNECT_RESP, 1).u32(3).zeros(16).u8(0x30).finish(), sp.login("901234"));
  EXPECT_TRUE(sp.closed_by_peer());
  EXPECT_FALSE(log_contains("登录"));
  s.Release();
}

// A server whose CONNECT check refuses every Version but 0x30 with Status 4.
class VersionCheckingServer : public TestServer {
 protected:
  uint32_t CheckConnect(const cmpp_connect& connect, const char*) override { return connect.Version == 0x30 ? 0 : 4; }
};

TEST_F(Server, CheckConnectRefusesWithItsStatusBeforeTheCallback) {
  VersionCheckingServer s;
  ASSERT_EQ(0, s.start());
  {
    RawSp sp(s.bound_port());
    EXPECT_EQ(PacketBuilder(CMPP_CONNECT_RESP, 1).u32(4).zeros(16).u8(0x30).finish(), sp.login("901234", 0x31));
    EXPECT_TRUE(sp.closed_by_peer());
  }
  {
    std::lock_guard<std::mutex> guard(g_login_lock);
    EXPECT_TRUE(g_logins.empty());  // the callback was not asked
  }
  RawSp admitted(s.bound_port());
  Bytes resp = admitted.login("901234", 0x30);
  ASSERT_EQ(33u, resp.size());
  EXPECT_EQ(0u, kt::be32(resp.data() + 12));
  s.Release();
}

TEST_F(Server, FirstPacketUnusableAsLogin) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  {  // a SUBMIT first: answered, then the login fails with CmdID 4
    RawSp sp(s.bound_port());
    sp.send(submit(1));
    Bytes resp = sp.packet();
    ASSERT_EQ(24u, resp.size());
    EXPECT_EQ(CMPP_SUBMIT_RESP, kt::be32(resp.data() + 4));
    EXPECT_TRUE(sp.closed_by_peer());
    EXPECT_TRUE(log_contains(",RetCode:0,CmdID:4,Result:0.\n\n"));
  }
  {  // a CONNECT of 40 bytes
    RawSp sp(s.bound_port());
    sp.send(PacketBuilder(CMPP_CONNECT, 1).zeros(28).finish());
    EXPECT_TRUE(sp.closed_by_peer());
    EXPECT_TRUE(log_contains(",RetCode:0,CmdID:1,Result:4.\n\n"));
  }
  cmpp_sptosmg got{};
  EXPECT_FALSE(kt::gateway_mailbox().take(got, 0));
  s.Release();
}

TEST_F(Server, SilentConnectionTimesOutWhileTheNextWaits) {
  TestServer s;
  ASSERT_EQ(0, s.start(1));
  RawSp silent(s.bound_port());
  std::this_thread::sleep_for(20ms);  // the silent one is accepted first
  RawSp next(s.bound_port());
  next.send(RawSp::connect_packet("901234", 0x30, 1));
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(log_contains(",RetCode:5,CmdID:0,Result:0.\n\n"));
  EXPECT_EQ(33u, next.packet().size());  // admitted once the accept thread was free
  s.Release();
}

TEST_F(Server, RegistryLookups) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  RawSp first(s.bound_port());
  ASSERT_EQ(33u, first.login("901234", 1).size());
  RawSp second(s.bound_port());
  ASSERT_EQ(33u, second.login("901234", 1).size());
  RawSp mt_only(s.bound_port());
  ASSERT_EQ(33u, mt_only.login("777777", 0).size());
  unsigned int older = 0;
  ASSERT_TRUE(eventually([&] { return s.GetFromList("901234") != 0; }));
  older = s.GetFromList("901234");
  unsigned int found = 0;
  EXPECT_TRUE(s.IsLogined("901234", found));
  EXPECT_EQ(older, found);
  found = 12345;
  EXPECT_FALSE(s.IsLogined("777777", found));  // Version 0: never a receiver
  EXPECT_EQ(12345u, found);
  EXPECT_EQ(1, s.Deliver(0, "777777", "SVC", 0, 0, 0, "139", 0, 0, 1, "x", nullptr));
  EXPECT_EQ(0u, s.GetFromList("nobody"));
  // Deliver goes to the older connection.
  EXPECT_EQ(0, s.Deliver(0, "901234", "SVC", 0, 0, 0, "139", 0, 0, 2, "hi", nullptr));
  EXPECT_EQ(111u, first.packet().size());
  // An unregistered socket is closed, the registry untouched.
  TCPSocket stray;
  ASSERT_EQ(0, stray.Create(1));
  s.RemoveFromList(stray);
  EXPECT_EQ(older, s.GetFromList("901234"));
  s.Release();
}

TEST_F(Server, DeliverLengthsAndTheSpLeaving) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  auto sp = std::make_unique<RawSp>(s.bound_port());
  ASSERT_EQ(33u, sp->login("901234").size());
  unsigned int sock = 0;
  ASSERT_TRUE(eventually([&] { return s.IsLogined("901234", sock); }));
  std::string content(161, 'c');
  EXPECT_EQ(0, s.Deliver(1, "901234", "SVC", 0, 0, 15, "139", 0, 0, 160, content.data(), nullptr));
  EXPECT_EQ(269u, sp->packet().size());
  EXPECT_EQ(-1, s.Deliver(1, "901234", "SVC", 0, 0, 15, "139", 0, 0, 161, content.data(), nullptr));
  sp.reset();  // the SP closes
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));
  EXPECT_FALSE(s.IsLogined("901234", sock));
  EXPECT_EQ(1, s.Deliver(1, "901234", "SVC", 0, 0, 15, "139", 0, 0, 2, "hi", nullptr));
  EXPECT_TRUE(log_contains("接收消息失败,RetCode:-1.\n"));
  s.Release();
}

TEST_F(Server, ConnectionRequestsAndChecks) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  RawSp sp(s.bound_port());
  ASSERT_EQ(33u, sp.login("901234").size());
  sp.send(PacketBuilder(CMPP_ACTIVE_TEST, 9).finish());
  EXPECT_EQ(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 9).u8(0).finish(), sp.packet());
  sp.send(submit(1, 10));
  Bytes resp = sp.packet();
  ASSERT_EQ(24u, resp.size());
  cmpp_sptosmg got{};
  ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_SUBMIT, got));
  EXPECT_EQ(0, std::memcmp(resp.data() + 12, &got.body.submit.Msg_Id, 8));  // the id the SP was given
  // DestUsr_tl 0: answered with Result 1, then the connection ends.
  sp.send(submit(0, 11));
  resp = sp.packet();
  ASSERT_EQ(24u, resp.size());
  EXPECT_EQ(1u, kt::be32(resp.data() + 20));
  EXPECT_TRUE(sp.closed_by_peer());
  EXPECT_TRUE(log_contains("接收消息失败,Result:1.\n"));
  s.Release();
}

TEST_F(Server, GarbageOnOneConnectionLeavesTheOthersServed) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  RawSp good(s.bound_port());
  ASSERT_EQ(33u, good.login("901234").size());
  RawSp huge(s.bound_port());
  ASSERT_EQ(33u, huge.login("902222").size());
  huge.send({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0, 0, 0, 1});
  EXPECT_TRUE(huge.closed_by_peer());
  {
    RawSp truncated(s.bound_port());
    ASSERT_EQ(33u, truncated.login("903333").size());
    Bytes half = submit(1);
    half.resize(100);
    truncated.send(half);
  }  // closes mid-packet
  good.send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
  EXPECT_EQ(13u, good.packet().size());
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 1; }));
  s.Release();
}

TEST_F(Server, RegistryFullRefusesFurtherLogins) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  std::vector<std::unique_ptr<RawSp>> sps;
  for (int i = 0; i < CCmppServer::kMaxEntries; ++i) {
    sps.push_back(std::make_unique<RawSp>(s.bound_port()));
    ASSERT_EQ(33u, sps.back()->login(std::to_string(100000 + i)).size()) << i;
  }
  RawSp extra(s.bound_port());
  Bytes resp = extra.login("999999");
  ASSERT_EQ(33u, resp.size());
  EXPECT_NE(0u, kt::be32(resp.data() + 12));
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(log_contains("已达上限255个"));
  sps.clear();
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));
  s.Release();
}

TEST_F(Server, ReleaseEndsOpenConnections) {
  auto s = std::make_unique<TestServer>();
  ASSERT_EQ(0, s->start(1));
  RawSp sp(s->bound_port());
  ASSERT_EQ(33u, sp.login("901234").size());
  s->Release();
  EXPECT_TRUE(sp.closed_by_peer(5));  // within one time-out
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  s.reset();
}

}  // namespace
