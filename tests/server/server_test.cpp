// CCmppServer against SPs that speak raw bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/cmpp_server.h"
#include "support/fake_gateway.h"
#include "support/raw_sp.h"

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

bool login_callback(char* sp_id, char* authenticator, unsigned int timestamp, char* address,
                    char* ismg, char* service_code) {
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
    event_loops = static_cast<unsigned int>(kt::test_event_loops(0));
  }
  int start(int timeout = 5, CmppLoginFunc login = login_callback) {
    return Start("127.0.0.1", 0, kt::record_sp_message, kt::capture_log, login, "12", "LK01",
                 timeout);
  }
  using CCmppServer::GetFromList;
  using CCmppServer::IsLogined;
  using CCmppServer::RemoveFromList;
};

using kt::RawSp;

bool log_contains(const std::string& text) {
  return kt::captured_text().find(text) != std::string::npos;
}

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
  // A raw SP connected to `server` and logged in with `login`'s arguments
  // (SP id, Version); null, the test failed, when the answer is not a 3.0
  // CONNECT_RESP.
  template <typename... Args>
  static std::unique_ptr<RawSp> logged_in(TestServer& server, const Args&... login) {
    auto sp = std::make_unique<RawSp>(server.bound_port());
    const size_t answer = sp->login(login...).size();
    EXPECT_EQ(kt::kConnectRespSize, answer);
    if (answer != kt::kConnectRespSize) return nullptr;
    return sp;
  }
  // `server` started with its defaults and a raw SP logged in as by
  // logged_in; null, the test failed, when either did not happen.
  template <typename... Args>
  static std::unique_ptr<RawSp> started_logged_in(TestServer& server, const Args&... login) {
    const int started = server.start();
    EXPECT_EQ(0, started);
    if (started != 0) return nullptr;
    return logged_in(server, login...);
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

// Out of address space for thread stacks: Start closes what it opened and
// returns a code instead of ending the process. Not under the sanitizers,
// whose shadow memory a limit on the address space breaks.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(Server, StartWithoutThreadsClosesWhatItOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestServer s;
        s.pool_min_threads = 8;
        s.pool_max_threads = 8;
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit tight{};
        tight.rlim_cur = tight.rlim_max = static_cast<rlim_t>(pages) * 4096 + (4 << 20);
        setrlimit(RLIMIT_AS, &tight);
        int r = s.start();
        if (r == 0) {
          s.Release();  // the pool made do with fewer workers, the accept thread started
          std::_Exit(0);
        }
        TCPSocket probe;
        bool refused = probe.Create(1) == 0 && probe.Connect("127.0.0.1", s.bound_port(), 1) != 0;
        std::_Exit(r == 10055 && refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(Server, PortInUseThenFree) {
  TCPSocket holder;
  ASSERT_EQ(0, holder.Create(1));
  ASSERT_EQ(0, holder.Bind(0, "127.0.0.1"));
  ASSERT_EQ(0, holder.Listen(1));
  TestServer s;
  EXPECT_EQ(10048, s.Start("127.0.0.1", holder.local_port(), nullptr, kt::capture_log,
                           login_callback, "", "", 5));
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
  Bytes auth = {0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0,
                0,    0,    0,    0,    0, 0, 0, 0xFF};  // zero bytes inside
  sp.send(RawSp::connect_packet("9012", 0x30, 5, auth));
  Bytes resp = sp.packet();
  Bytes expected =
      PacketBuilder(CMPP_CONNECT_RESP, 5).u32(0).raw(Bytes(16, 0xA1).data(), 16).u8(0x30).finish();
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
  EXPECT_EQ(PacketBuilder(CMPP_CONNECT_RESP, 1).u32(3).zeros(16).u8(0x30).finish(),
            sp.login("901234"));
  EXPECT_TRUE(sp.closed_by_peer());
  EXPECT_FALSE(log_contains("登录"));
  s.Release();
}

// A server whose CONNECT check refuses every Version but 0x30 with Status 4.
class VersionCheckingServer : public TestServer {
 protected:
  uint32_t CheckConnect(const cmpp_connect& connect, const char*) override {
    return connect.Version == 0x30 ? 0 : 4;
  }
};

TEST_F(Server, CheckConnectRefusesWithItsStatusBeforeTheCallback) {
  VersionCheckingServer s;
  ASSERT_EQ(0, s.start());
  {
    RawSp sp(s.bound_port());
    EXPECT_EQ(PacketBuilder(CMPP_CONNECT_RESP, 1).u32(4).zeros(16).u8(0x30).finish(),
              sp.login("901234", 0x31));
    EXPECT_TRUE(sp.closed_by_peer());
  }
  {
    std::lock_guard<std::mutex> guard(g_login_lock);
    EXPECT_TRUE(g_logins.empty());  // the callback was not asked
  }
  RawSp admitted(s.bound_port());
  Bytes resp = admitted.login("901234", 0x30);
  ASSERT_EQ(kt::kConnectRespSize, resp.size());
  EXPECT_EQ(0u, kt::be32(resp.data() + 12));
  s.Release();
}

TEST_F(Server, NothingButConnectIsAnsweredBeforeALogin) {
  TestServer s;
  ASSERT_EQ(0, s.start());
  struct Case {
    const char* name;
    Bytes first;
    const char* logged;
  };
  const Case cases[] = {
      {"submit", submit(1), ",RetCode:0,CmdID:4,Result:0.\n\n"},
      {"query", PacketBuilder(CMPP_QUERY, 2).text("20091210", 8).u8(0).zeros(10).zeros(8).finish(),
       ",CmdID:6,"},
      {"cancel", PacketBuilder(CMPP_CANCEL, 3).zeros(8).finish(), ",CmdID:7,"},
      {"active test", PacketBuilder(CMPP_ACTIVE_TEST, 4).finish(), ",CmdID:8,"},
      {"terminate", PacketBuilder(CMPP_TERMINATE, 5).finish(), ",CmdID:2,"},
      {"connect of 40 bytes", PacketBuilder(CMPP_CONNECT, 1).zeros(28).finish(),
       ",RetCode:0,CmdID:1,Result:4.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSp sp(s.bound_port());
    sp.send(c.first);
    Bytes answer = kt::read_available(sp.fd, 300);
    EXPECT_TRUE(answer.empty()) << answer.size() << " bytes answered";
    EXPECT_TRUE(sp.closed_by_peer());
    EXPECT_TRUE(log_contains(c.logged));
  }
  cmpp_sptosmg got{};
  EXPECT_FALSE(kt::gateway_mailbox().take(got, 0));
  s.Release();
}

TEST_F(Server, SilentConnectionTimesOutWithoutHoldingUpTheNext) {
  TestServer s;
  ASSERT_EQ(0, s.start(1));
  RawSp silent(s.bound_port());
  std::this_thread::sleep_for(20ms);  // the silent one is accepted first
  RawSp next(s.bound_port());
  next.send(RawSp::connect_packet("901234", 0x30, 1));
  EXPECT_EQ(kt::kConnectRespSize, next.packet().size());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(log_contains(",RetCode:5,CmdID:0,Result:0.\n\n"));
  s.Release();
}

// Peers that never complete a CONNECT, more of them than a small listen
// backlog holds: with a login deadline far away, other logins go through at
// once and Release does not wait for the deadline either.
TEST_F(Server, SilentAndDrippingPeersHoldUpNoLoginNorRelease) {
  TestServer s;
  ASSERT_EQ(0, s.start(30));
  std::vector<std::unique_ptr<RawSp>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawSp>(s.bound_port()));
  RawSp header_only(s.bound_port());
  const Bytes connect = RawSp::connect_packet("901234", 0x30, 1);
  header_only.send(Bytes(connect.begin(), connect.begin() + 12));
  kt::Dripper dripper(s.bound_port(), RawSp::connect_packet("902222", 0x30, 1), 50);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    RawSp good(s.bound_port());
    EXPECT_EQ(kt::kConnectRespSize, good.login("90300" + std::to_string(i)).size()) << i;
  }
  s.Release();
  // Far from the 30 s deadline, whatever the build's speed.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_EQ(0, s.connection_count());
  EXPECT_TRUE(header_only.closed_by_peer());
}

// The deadline is for the whole CONNECT: a byte now and then does not
// extend it.
TEST_F(Server, DrippedConnectFailsAtTheLoginDeadline) {
  TestServer s;
  s.login_timeout = 1;
  ASSERT_EQ(0, s.start(30));
  kt::Dripper dripper(s.bound_port(), RawSp::connect_packet("902222", 0x30, 1), 300);
  EXPECT_TRUE(eventually([&] { return log_contains(",RetCode:5,CmdID:0,Result:0.\n\n"); }, 20s));
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));
  s.Release();
}

// Accept failing for want of descriptors: the loop pauses and goes on.
TEST_F(Server, AcceptGoesOnAfterRunningOutOfDescriptors) {
  // A server run through a login and released first, while descriptors are
  // plenty: the undefined-behaviour sanitizer checks the type of an object
  // it meets for the first time by writing its vtable to a pipe, and with no
  // descriptor left took a sound object (the first Connection, the end of
  // the first login thread) for a broken one. Once seen, a type is checked
  // without one. Its pool's threads end after Release returns: they are
  // waited for too.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  std::thread([] {}).join();  // a sanitizer's own threads start with the first one
  const size_t alone = threads();
  {
    TestServer warm;
    ASSERT_EQ(0, warm.start());
    RawSp first(warm.bound_port());
    ASSERT_EQ(kt::kConnectRespSize, first.login("901234").size());
    warm.Release();
  }
  ASSERT_TRUE(eventually([&] { return threads() == alone; }));
  TestServer s;
  s.accept_pause_ms = 20;
  ASSERT_EQ(0, s.start());
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // The SP's socket is made first and connects once the descriptors are
  // out, so the server cannot have taken the connection before.
  RawSp sp(RawSp::Later{});
  std::vector<int> hogs;
  int top = dup(0);
  ASSERT_GE(top, 0);
  hogs.push_back(top);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(top + 1);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  for (int fd; (fd = dup(0)) >= 0;) hogs.push_back(fd);
  sp.connect(s.bound_port());  // waits in the backlog while descriptors are out
  // A descriptor another thread frees meanwhile is taken too, so the
  // server's accept finds none.
  bool failed = eventually(
      [&] {
        for (int fd; (fd = dup(0)) >= 0;) hogs.push_back(fd);
        return log_contains("接收连接失败.\n");
      },
      5s);
  std::this_thread::sleep_for(100ms);  // a few more failed rounds
  // The limit comes back before the descriptors do, so that the accept
  // then does not take the one descriptor freed first.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  for (int fd : hogs) close(fd);
  EXPECT_TRUE(failed);
  EXPECT_EQ(kt::kConnectRespSize, sp.login("901234").size());
  s.Release();
}

TEST_F(Server, TerminateEndsTheConnectionAfterItsAnswer) {
  TestServer s;
  auto sp = started_logged_in(s, "901234");
  ASSERT_TRUE(sp);
  sp->send(PacketBuilder(CMPP_TERMINATE, 8).finish());
  sp->send(submit(1, 9));
  EXPECT_EQ(PacketBuilder(CMPP_TERMINATE_RESP, 8).finish(), sp->packet());
  Bytes rest = kt::read_available(sp->fd, 300);
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes after the TERMINATE_RESP";
  EXPECT_TRUE(sp->closed_by_peer());
  cmpp_sptosmg got{};
  EXPECT_TRUE(kt::gateway_mailbox().take(CMPP_TERMINATE, got));
  EXPECT_FALSE(kt::gateway_mailbox().take(CMPP_SUBMIT, got, 0));
  s.Release();
}

// An SP that stops reading: its sends time out half-way, the link is
// closed and nothing is written behind the broken packet; what was still
// queued for it goes to the SP's other receiving link, whose requests are
// answered all along.
TEST_F(Server, LinkThatStopsReadingIsClosedAndItsQueueMovesOn) {
  TestServer s;
  s.queue_limit = 8;
  s.idle_ms = 60000;  // no active tests while the test is busy delivering
  ASSERT_EQ(0, s.start(1));
  RawSp slow(s.bound_port(), 4096);
  ASSERT_EQ(kt::kConnectRespSize, slow.login("901234").size());
  auto other = logged_in(s, "901234");
  ASSERT_TRUE(other);
  const unsigned int slow_sock =
      s.GetFromList("901234");  // the older link receives by service code
  std::string content(150, 'c');
  int r = 0;
  unsigned int receiver = slow_sock;
  for (int i = 0; i < 200000 && r == 0 && receiver == slow_sock; ++i) {
    r = s.Deliver(1, "901234", "SVC", 0, 0, 15, "139", 0, 0, 150, content.data(), nullptr);
    if (!s.IsLogined("901234", receiver)) receiver = 0;
  }
  other->send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
  // What was still queued for the slow link has moved over (more than the
  // one Deliver that may have met the slow link's end).
  int moved = 0;
  bool answered = false;
  for (Bytes p; !(p = other->packet(2)).empty();) {
    moved += kt::be32(p.data() + 4) == CMPP_DELIVER;
    answered = answered || kt::be32(p.data() + 4) == CMPP_ACTIVE_TEST_RESP;
  }
  EXPECT_GT(moved, 1);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(eventually([] { return log_contains("不再读取,断开连接"); }));  // said, not silent
  // Whole DELIVERs on the slow link, at most one cut short, then the end.
  Bytes stream;
  for (Bytes chunk; !(chunk = kt::read_available(slow.fd, 500)).empty();)
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  size_t at = 0;
  int whole = 0;
  while (at + 12 <= stream.size() && at + kt::be32(&stream[at]) <= stream.size()) {
    ASSERT_EQ(CMPP_DELIVER, kt::be32(&stream[at + 4])) << "at byte " << at;
    ASSERT_EQ(259u, kt::be32(&stream[at])) << "at byte " << at;
    at += kt::be32(&stream[at]);
    ++whole;
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(stream.size() - at, 259u);
  EXPECT_TRUE(slow.closed_by_peer());
  s.Release();
}

// A link whose SP stops reading while much is queued for it holds up no
// other link, also one served by the same event loop: the other's request is
// answered long before the stalled link is closed.
TEST_F(Server, LinkThatStopsReadingHoldsUpNoOtherLink) {
  TestServer s;
  if (s.event_loops) s.event_loops = 1;  // both links on one loop
  s.queue_limit = 100000;
  s.idle_ms = 60000;
  ASSERT_EQ(0, s.start(30));
  RawSp slow(s.bound_port(), 4096);
  ASSERT_EQ(kt::kConnectRespSize, slow.login("901234").size());
  auto other = logged_in(s, "902222");
  ASSERT_TRUE(other);
  const unsigned int slow_sock = s.GetFromList("901234");
  std::string content(150, 'c');
  for (int i = 0; i < 40000; ++i)  // some 10 MB, far beyond what the sockets buffer
    ASSERT_EQ(0, s.Deliver(1, "901234", "SVC", 0, 0, 15, "139", 0, 0, 150, content.data(), nullptr))
        << i;
  other->send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
  EXPECT_EQ(13u, other->packet_of(CMPP_ACTIVE_TEST_RESP).size());
  EXPECT_EQ(slow_sock, s.GetFromList("901234"));  // still waiting for its reader
  s.Release();
}

// A peer that writes each SUBMIT with a send of its own: every one is
// answered, in the order sent, whether it waits for the answers after each
// one, after a few, or after many (some read at once, some in one read with
// the next), or never.
TEST_F(Server, SubmitsWrittenOnePerSendAreAllAnsweredInOrder) {
  TestServer s;
  s.idle_ms = 60000;  // no ACTIVE_TEST's write takes held answers along
  auto sp = started_logged_in(s, "901234");
  ASSERT_TRUE(sp);
  uint32_t sequence = 100;
  for (const uint32_t window : {1u, 7u, 64u}) {
    for (int batch = 0; batch < 20; ++batch) {
      for (uint32_t i = 0; i < window; ++i) sp->send(submit(1, sequence + i));
      for (uint32_t i = 0; i < window; ++i, ++sequence) {
        const Bytes answer = sp->packet_of(CMPP_SUBMIT_RESP);
        ASSERT_FALSE(answer.empty()) << "window " << window << ", sequence " << sequence;
        ASSERT_EQ(sequence, kt::be32(answer.data() + 8)) << "window " << window;
      }
    }
  }
  constexpr uint32_t kUnwaited = 3000;  // written while the answers are read
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < kUnwaited; ++i) packets.push_back(submit(1, sequence + i));
  std::thread writer([&] {
    for (const Bytes& p : packets) sp->send(p);
  });
  uint32_t answered = 0;
  for (Bytes p; answered < kUnwaited && !(p = sp->packet_of(CMPP_SUBMIT_RESP)).empty(); ++answered)
    if (kt::be32(p.data() + 8) != sequence + answered) break;
  writer.join();
  EXPECT_EQ(kUnwaited, answered);
  s.Release();
}

TEST_F(Server, IdleLinkIsTestedAndClosedAfterThreeUnansweredTests) {
  TestServer s;
  s.idle_ms = 100;
  ASSERT_EQ(0, s.start(5));
  auto answering = logged_in(s, "901234");
  ASSERT_TRUE(answering);
  RawSp dead(s.bound_port());
  ASSERT_EQ(kt::kConnectRespSize, dead.login("902222").size());
  for (int i = 0; i < 5; ++i) {
    Bytes test = answering->packet_of(CMPP_ACTIVE_TEST);
    ASSERT_EQ(12u, test.size()) << i;
    answering->send(PacketBuilder(CMPP_ACTIVE_TEST_RESP, kt::be32(test.data() + 8)).u8(0).finish());
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(12u, dead.packet_of(CMPP_ACTIVE_TEST).size()) << i;
  EXPECT_TRUE(dead.closed_by_peer());
  answering->send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
  EXPECT_FALSE(answering->packet_of(CMPP_ACTIVE_TEST_RESP).empty());
  s.Release();
}

TEST_F(Server, LinksPerSpAreLimitedAndKeptAlive) {
  TestServer s;
  s.max_links_per_sp = 2;
  ASSERT_EQ(0, s.start());
  RawSp first(s.bound_port()), second(s.bound_port()), third(s.bound_port()),
      stranger(s.bound_port());
  ASSERT_EQ(kt::kConnectRespSize, first.login("901234").size());
  ASSERT_EQ(kt::kConnectRespSize, second.login("901234").size());
  Bytes refused = third.login("901234");
  ASSERT_EQ(kt::kConnectRespSize, refused.size());
  EXPECT_EQ(5u, kt::be32(refused.data() + 12));
  EXPECT_TRUE(third.closed_by_peer());
  EXPECT_TRUE(log_contains("该企业的连接已达上限2个,企业代码:901234"));
  EXPECT_EQ(0u, kt::be32(stranger.login("902222").data() + 12));
  unsigned int sock = s.GetFromList("901234");
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(0, getsockopt(static_cast<int>(sock), SOL_SOCKET, SO_KEEPALIVE, &on, &len));
  EXPECT_NE(0, on);
  s.Release();
}

TEST_F(Server, RegistryLookups) {
  TestServer s;
  auto first = started_logged_in(s, "901234", 1);
  ASSERT_TRUE(first);
  RawSp second(s.bound_port());
  ASSERT_EQ(kt::kConnectRespSize, second.login("901234", 1).size());
  RawSp mt_only(s.bound_port());
  ASSERT_EQ(kt::kConnectRespSize, mt_only.login("777777", 0).size());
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
  EXPECT_EQ(111u, first->packet().size());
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
  ASSERT_EQ(kt::kConnectRespSize, sp->login("901234").size());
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
  auto sp = started_logged_in(s, "901234");
  ASSERT_TRUE(sp);
  sp->send(PacketBuilder(CMPP_ACTIVE_TEST, 9).finish());
  EXPECT_EQ(PacketBuilder(CMPP_ACTIVE_TEST_RESP, 9).u8(0).finish(), sp->packet());
  sp->send(submit(1, 10));
  Bytes resp = sp->packet();
  ASSERT_EQ(kt::kMsgRespSize, resp.size());
  cmpp_sptosmg got{};
  ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_SUBMIT, got));
  EXPECT_EQ(0,
            std::memcmp(resp.data() + 12, &got.body.submit.Msg_Id, 8));  // the id the SP was given
  // DestUsr_tl 0: answered with Result 1, then the connection ends.
  sp->send(submit(0, 11));
  resp = sp->packet();
  ASSERT_EQ(kt::kMsgRespSize, resp.size());
  EXPECT_EQ(1u, kt::be32(resp.data() + 20));
  EXPECT_TRUE(sp->closed_by_peer());
  EXPECT_TRUE(log_contains("接收消息失败,Result:1.\n"));
  s.Release();
}

TEST_F(Server, GarbageOnOneConnectionLeavesTheOthersServed) {
  TestServer s;
  auto good = started_logged_in(s, "901234");
  ASSERT_TRUE(good);
  RawSp huge(s.bound_port());
  ASSERT_EQ(kt::kConnectRespSize, huge.login("902222").size());
  huge.send({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0, 0, 0, 1});
  EXPECT_TRUE(huge.closed_by_peer());
  {
    RawSp truncated(s.bound_port());
    ASSERT_EQ(kt::kConnectRespSize, truncated.login("903333").size());
    Bytes half = submit(1);
    half.resize(100);
    truncated.send(half);
  }  // closes mid-packet
  good->send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
  EXPECT_EQ(13u, good->packet().size());
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 1; }));
  s.Release();
}

TEST_F(Server, RegistryFullRefusesFurtherLogins) {
  TestServer s;
  s.max_links = 255;
  ASSERT_EQ(0, s.start());
  std::vector<std::unique_ptr<RawSp>> sps;
  for (int i = 0; i < s.max_links; ++i) {
    sps.push_back(std::make_unique<RawSp>(s.bound_port()));
    ASSERT_EQ(kt::kConnectRespSize, sps.back()->login(std::to_string(100000 + i)).size()) << i;
  }
  RawSp extra(s.bound_port());
  Bytes resp = extra.login("999999");
  ASSERT_EQ(kt::kConnectRespSize, resp.size());
  EXPECT_NE(0u, kt::be32(resp.data() + 12));
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(log_contains("已达上限255个"));
  sps.clear();
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 0; }));
  s.Release();
}

TEST_F(Server, MaxLinksRaisesTheRegistryBeyondItsDefault) {
  TestServer s;
  s.max_links = 2000;
  s.max_links_per_sp = 4;
  ASSERT_EQ(0, s.start());
  std::vector<std::unique_ptr<RawSp>> sps;
  for (int i = 0; i < 1000; ++i) {  // 250 SPs with 4 links each
    sps.push_back(std::make_unique<RawSp>(s.bound_port()));
    const Bytes resp = sps.back()->login(std::to_string(100000 + i / 4));
    ASSERT_EQ(kt::kConnectRespSize, resp.size()) << i;
    ASSERT_EQ(0u, kt::be32(resp.data() + 12)) << i;
  }
  RawSp fresh(s.bound_port());
  const Bytes resp = fresh.login("999999");
  ASSERT_EQ(kt::kConnectRespSize, resp.size());
  EXPECT_EQ(0u, kt::be32(resp.data() + 12));
  sps.clear();
  EXPECT_TRUE(eventually([&] { return s.connection_count() == 1; }));
  s.Release();
}

// Connections that never send their CONNECT, beyond the cap in all or per
// client address: the oldest waiting ones are closed to make room, so an
// SP that logs in at once is answered however many idle sockets are held.
TEST_F(Server, IdleConnectionsBeyondThePendingLoginCapsMakeRoomOldestFirst) {
  struct Case {
    int in_all, per_address;
    size_t kept;
    const char* line;
  };
  for (const Case& c : {Case{256, 1000, 256, "(max_pending_logins)"},
                        Case{256, 16, 16, "(max_pending_logins_per_address)"}}) {
    SCOPED_TRACE(c.line);
    kt::clear_captured_log();
    TestServer s;
    s.max_pending_logins = c.in_all;
    s.max_pending_logins_per_address = c.per_address;
    s.login_timeout = 60;  // the bare connections stay until they are closed
    ASSERT_EQ(0, s.start());
    constexpr size_t kHeld = 300;
    std::vector<std::unique_ptr<RawSp>> bare;
    for (size_t i = 0; i < kHeld; ++i) {
      bare.push_back(std::make_unique<RawSp>(s.bound_port()));
      // One at a time in the server's order of acceptance.
      ASSERT_TRUE(eventually(
          [&] { return static_cast<size_t>(s.connection_count()) + s.logins_shed() > i; }));
    }
    EXPECT_TRUE(eventually([&] {
      return s.logins_shed() == kHeld - c.kept &&
             static_cast<size_t>(s.connection_count()) == c.kept;
    })) << s.logins_shed()
        << " shed, " << s.connection_count() << " connections";
    auto is_closed = [](const RawSp& b) {
      unsigned char byte;
      return recv(b.fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    for (size_t i = 0; i < kHeld; ++i)
      EXPECT_EQ(i < kHeld - c.kept, is_closed(*bare[i])) << "connection " << i;
    EXPECT_TRUE(log_contains(c.line));
    // An SP that logs in while they are held: the oldest idle one gives way.
    RawSp sp(s.bound_port());
    Bytes resp = sp.login("901234");
    ASSERT_EQ(kt::kConnectRespSize, resp.size());
    EXPECT_EQ(0u, kt::be32(resp.data() + 12));
    EXPECT_TRUE(eventually([&] { return is_closed(*bare[kHeld - c.kept]); }));
    EXPECT_FALSE(is_closed(*bare[kHeld - c.kept + 1]));
    // Once they are gone, an SP logs in again.
    bare.clear();
    EXPECT_TRUE(eventually([&] { return s.connection_count() == 1; }));
    RawSp again(s.bound_port());
    resp = again.login("901235");
    ASSERT_EQ(kt::kConnectRespSize, resp.size());
    EXPECT_EQ(0u, kt::be32(resp.data() + 12));
    s.Release();
  }
}

TEST_F(Server, ReleaseEndsOpenConnections) {
  auto s = std::make_unique<TestServer>();
  ASSERT_EQ(0, s->start(1));
  RawSp sp(s->bound_port());
  ASSERT_EQ(kt::kConnectRespSize, sp.login("901234").size());
  s->Release();
  EXPECT_TRUE(sp.closed_by_peer(5));  // within one time-out
  EXPECT_TRUE(eventually([&] { return s->connection_count() == 0; }));
  s.reset();
}

// A derived server whose override uses its own members, released in its
// destructor: Release has joined every thread that could still call it.
class CountingServer : public TestServer {
 public:
  ~CountingServer() override { Release(); }
  std::atomic<int> packets{0};
  std::vector<int> seen;  // touched by on_packet, freed before ~CCmppServer

 protected:
  void on_packet(const cmpp_spentry&, const cmpp_sptosmg& record) override {
    ++packets;
    std::lock_guard<std::mutex> guard(m_lock);
    seen.push_back(static_cast<int>(record.Command_Id));
  }
  std::mutex m_lock;
};

TEST_F(Server, ReleaseJoinsEveryThreadSoARestartIsClean) {
  auto s = std::make_unique<CountingServer>();
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(0, s->start(5 + run));
    std::vector<std::unique_ptr<RawSp>> sps;
    for (int i = 0; i < 4; ++i) {
      sps.push_back(std::make_unique<RawSp>(s->bound_port()));
      ASSERT_EQ(kt::kConnectRespSize, sps.back()->login("90123" + std::to_string(i)).size());
    }
    RawSp silent(s->bound_port());
    for (auto& sp : sps) sp->send(PacketBuilder(CMPP_ACTIVE_TEST, 3).finish());
    s->Release();
    EXPECT_EQ(0, s->connection_count());  // no thread left behind, right away
    for (auto& sp : sps) EXPECT_TRUE(sp->closed_by_peer());
  }
  s.reset();  // Release again in the derived destructor, with nothing running
}

}  // namespace

namespace {

// A server whose hooks decide: submits to "13900000000" are not answered,
// others get Result 13; queries get counts; cancels fail; the third packet
// after the login drops the link.
class DecidingServer : public TestServer {
 public:
  ~DecidingServer() override { Release(); }
  std::atomic<int> closed{0};

 protected:
  bool accept_packet(const cmpp_spentry&, const cmpp_sptosmg&) override { return ++m_packets < 3; }
  void on_link_closed(const cmpp_spentry&) override {
    m_packets = 0;  // one link at a time in this test
    ++closed;
  }
  bool answer_submit(const cmpp_spentry&, const cmpp_submit& s, uint32_t& result) override {
    if (GetSubStr(s.Dest_terminal_Id[0], 32) == "13900000000") return false;
    result = 13;
    return true;
  }
  void answer_query(const cmpp_spentry&, const cmpp_query&, cmpp_query_resp& a) override {
    std::memcpy(a.Time, "20261218", 8);
    a.MT_TLMsg = 7;
    a.MO_FL = 9;
  }
  uint32_t answer_cancel(const cmpp_spentry&, const cmpp_cancel&) override { return 1; }

 private:
  std::atomic<int> m_packets{0};
};

// Keeps every SUBMIT record the hooks see.
class RecordingServer : public TestServer {
 public:
  ~RecordingServer() override { Release(); }
  std::mutex lock;
  std::vector<cmpp_submit> seen;

 protected:
  bool answer_submit(const cmpp_spentry&, const cmpp_submit& s, uint32_t& result) override {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(s);
    result = 0;
    return true;
  }
};

// Each record on a link starts clean: a SUBMIT after a longer one (more
// numbers, more text) or after another command shows nothing of them.
TEST_F(Server, EachRecordStartsCleanAfterALongerPacket) {
  RecordingServer s;
  ASSERT_EQ(0, s.start());
  RawSp sp(s.bound_port());
  ASSERT_EQ(0u, kt::be32(sp.login("9012").data() + 12));
  RawSp::Submit wide;
  wide.to = {"13900000001", "13900000002", "13900000003"};
  wide.content = std::string(140, 'w');
  wide.at_time = "261218120000032+";
  RawSp::Submit narrow;
  narrow.content = "n";
  sp.send(RawSp::submit(wide, 2));
  ASSERT_FALSE(sp.packet_of(CMPP_SUBMIT_RESP).empty());
  sp.send(RawSp::submit(narrow, 3));
  ASSERT_FALSE(sp.packet_of(CMPP_SUBMIT_RESP).empty());
  sp.send(RawSp::query_packet("20261218", 1, "SVC", 4));
  ASSERT_FALSE(sp.packet_of(CMPP_QUERY_RESP).empty());
  sp.send(RawSp::submit(narrow, 5));
  ASSERT_FALSE(sp.packet_of(CMPP_SUBMIT_RESP).empty());
  std::lock_guard<std::mutex> guard(s.lock);
  ASSERT_EQ(3u, s.seen.size());
  EXPECT_EQ(3u, s.seen[0].DestUsr_tl);
  EXPECT_EQ("13900000003", GetSubStr(s.seen[0].Dest_terminal_Id[2], 32));
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    cmpp_submit expected = s.seen[i];  // as a fresh record would hold it
    std::memset(expected.Dest_terminal_Id[1], 0,
                sizeof expected.Dest_terminal_Id - sizeof expected.Dest_terminal_Id[0]);
    std::memset(expected.Msg_Content + 1, 0, sizeof expected.Msg_Content - 1);
    std::memset(expected.At_Time, 0, sizeof expected.At_Time);
    EXPECT_EQ(0, std::memcmp(&expected, &s.seen[i], sizeof expected));
    EXPECT_EQ(1u, s.seen[i].DestUsr_tl);
    EXPECT_EQ(1u, s.seen[i].Msg_Length);
  }
}

TEST_F(Server, HooksDecideTheAnswersAndDropTheLink) {
  DecidingServer s;
  ASSERT_EQ(0, s.start());
  RawSp sp(s.bound_port());
  ASSERT_EQ(0u, kt::be32(sp.login("9012").data() + 12));
  sp.send(RawSp::submit_to("13900000000", 1, false));  // no answer
  sp.send(RawSp::submit_to("13900000001", 2, false));
  Bytes resp = sp.packet();
  ASSERT_EQ(kt::kMsgRespSize, resp.size());
  EXPECT_EQ(2u, kt::be32(resp.data() + 8));
  EXPECT_EQ(13u, kt::be32(resp.data() + 20));
  sp.send(RawSp::query_packet("20261218", 1, "SVC", 3));  // the third packet: dropped unanswered
  EXPECT_TRUE(sp.packet(1).empty());
  EXPECT_TRUE(sp.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return s.closed == 1; }));
  EXPECT_TRUE(log_contains("的连接被断开(未发送终止请求)"));
  // A new link: the query and cancel answers come from the hooks.
  RawSp again(s.bound_port());
  ASSERT_EQ(0u, kt::be32(again.login("9012").data() + 12));
  again.send(RawSp::query_packet("20261218", 1, "SVC", 4));
  EXPECT_EQ(PacketBuilder(CMPP_QUERY_RESP, 4)
                .text("20261218", 8)
                .u8(1)
                .text("SVC", 10)
                .u32(7)
                .zeros(24)
                .u32(9)
                .finish(),
            again.packet_of(CMPP_QUERY_RESP));
  const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  again.send(RawSp::cancel_packet(id, 5));
  EXPECT_EQ(PacketBuilder(CMPP_CANCEL_RESP, 5).u32(1).finish(), again.packet_of(CMPP_CANCEL_RESP));
  s.Release();
}

}  // namespace
