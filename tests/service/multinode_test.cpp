// Several `kestrix serve` processes on one PostgreSQL database (a database
// of its own on the cluster named by KESTRIX_TEST_POSTGRES, or a cluster of
// its own where the test restarts it), in front of one `kestrix gateway
// --report --max-links-per-sp 4`: the account's four link slots are held
// once across the nodes and move when a node is killed, messages posted to
// any node are sent once and end in one final state, reports coming back
// on another node's link are matched, and a database restart loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "service/config.h"
#include "service/metrics.h"
#include "support/fixtures.h"
#include "support/service_process.h"

using namespace kestrix::service;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey = "multinode-key";
constexpr int kLinks = 4;
constexpr int kTakeoverMs = 3000;
constexpr const char* kNoPostgres =
    "KESTRIX_TEST_POSTGRES is not set: run the tests through scripts/test, which starts a "
    "PostgreSQL cluster";

using Process = kt::ChildProcess;

// One query of the test's own on a connection of its own; the first column
// of each row. Empty with `ok` false when the database is away.
std::vector<std::string> query(const std::string& url, const char* sql, bool* ok = nullptr) {
  std::vector<std::string> out;
  PGconn* conn = PQconnectdb(url.c_str());
  bool fine = PQstatus(conn) == CONNECTION_OK;
  if (fine) {
    PGresult* res = PQexec(conn, sql);
    fine = PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK;
    if (fine)
      for (int r = 0; r < PQntuples(res); ++r) out.emplace_back(PQgetvalue(res, r, 0));
    PQclear(res);
  }
  PQfinish(conn);
  if (ok) *ok = fine;
  return out;
}

int64_t count(const std::string& url, const char* sql) {
  auto rows = query(url, sql);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

std::string with_database(const std::string& url, const std::string& database) {
  size_t q = url.find('?');
  size_t slash = url.rfind('/', q == std::string::npos ? url.size() : q);
  return url.substr(0, slash + 1) + database + (q == std::string::npos ? "" : url.substr(q));
}

// Runs scripts/pg-cluster with the arguments (our own paths and numbers
// only); its output.
std::string pg_cluster(const std::string& args) {
  std::string command = std::string(KESTRIX_SOURCE_DIR) + "/scripts/pg-cluster " + args + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

class MultiNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kt::make_temp_dir(
        "multi", {{"secret.txt", "multi-pw\n"}, {"accounts.txt", "901234 multi-pw 10658888\n"}});
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    for (auto& node : m_nodes) node.process.kill_now();
    m_gateway.kill_now();
    if (!m_database.empty())
      query(m_admin, ("DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)").c_str());
    if (!m_cluster_dir.empty()) pg_cluster("remove " + m_cluster_dir);
    if (!HasFailure()) std::filesystem::remove_all(m_dir);
  }

  // A database of this test's own on the shared cluster.
  void use_shared_cluster() {
    const char* base = std::getenv("KESTRIX_TEST_POSTGRES");
    ASSERT_TRUE(base && *base) << kNoPostgres;
    m_admin = base;
    static int counter = 0;
    m_database = "kx_multi_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    bool ok = false;
    query(m_admin, ("CREATE DATABASE " + m_database).c_str(), &ok);
    ASSERT_TRUE(ok);
    m_url = with_database(m_admin, m_database);
  }
  // A cluster of its own, for a test that stops and starts the server.
  void use_own_cluster() {
    std::string out = pg_cluster("start");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, std::regex("KESTRIX_PG_DIR=(\\S+)"))) << out;
    m_cluster_dir = match[1];
    ASSERT_TRUE(std::regex_search(out, match, std::regex("KESTRIX_PG_PORT=(\\d+)"))) << out;
    m_cluster_port = match[1];
    ASSERT_TRUE(std::regex_search(out, match, std::regex("KESTRIX_TEST_POSTGRES=(\\S+)"))) << out;
    m_url = match[1];
  }

  void start_gateway(int report_delay_ms) {
    m_gateway.start(
        {KESTRIX_TOOL_PATH, "gateway", "--listen", "127.0.0.1:0", "--accounts",
         m_dir + "/accounts.txt", "--report", "--report-delay", std::to_string(report_delay_ms),
         "--max-links-per-sp", std::to_string(kLinks), "--quiet"},
        m_dir + "/gateway.log");
    m_gateway_port = m_gateway.port("gateway listening");
    ASSERT_GT(m_gateway_port, 0);
  }

  struct Node {
    std::string name;
    Process process;
    int port = 0;
  };

  Node& start_node(const std::string& name) {
    m_nodes.emplace_back();
    Node& node = m_nodes.back();
    node.name = name;
    std::string config = m_dir + "/" + name + ".toml";
    // Its sessions named after it, so that the test can tell when they are gone.
    const std::string store = m_url + (m_url.find('?') == std::string::npos ? "?" : "&") +
                              "application_name=" + session_name(name);
    std::ofstream(config)
        << "[service]\nlisten = \"127.0.0.1:0\"\nstore = \"" << store << "\"\nnode = \"" << name
        << "\"\nslot_takeover_ms = " << kTakeoverMs
        << "\nlease_ms = 10000\nreport_wait_ms = 300\n"
           "[[account]]\nname = \"cm\"\ngateway = \"127.0.0.1:"
        << m_gateway_port
        << "\"\nsp_id = \"901234\"\npassword_file = \"secret.txt\"\nsrc_id = \"10658888\"\n"
           "links = "
        << kLinks
        << "\nwindow = 16\nresponse_timeout_ms = 15000\nreconnect_ms = 200\n"
           "[[api_key]]\nsha256 = \""
        << sha256_hex(kKey) << "\"\naccounts = [\"cm\"]\n";
    node.process.start({KESTRIX_TOOL_PATH, "serve", "--config", config},
                       m_dir + "/" + name + ".log");
    node.port = node.process.port("listening");
    EXPECT_GT(node.port, 0) << node.process.text();
    return node;
  }

  static std::string session_name(const std::string& node) { return "kestrix-node-" + node; }

  // Waits until the database has no session of `node` left. A killed
  // node's statements may still be on their way: its socket closes with the
  // process, but a COMMIT it had sent is read and run by its server process
  // after that. Once its sessions are gone, what it wrote is all there.
  bool wait_sessions_gone(const Node& node, std::chrono::seconds limit) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "application_name = '" +
        session_name(node.name) + "'";
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (count(m_url, sql.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static std::unique_ptr<kestrix::http::HttpClient> client(const Node& node) {
    auto c = kt::api_client(node.port, kKey);
    return c;
  }

  // The slots whose link is logged in on `node`, from its metrics; empty
  // when the node does not answer.
  static std::set<int> slots_up(const Node& node) {
    std::set<int> out;
    if (node.process.pid <= 0) return out;
    auto res = client(node)->Get("/metrics");
    if (!res || res->status != 200) return out;
    std::regex pattern(R"re(kestrix_link_up\{[^}]*slot="(\d+)"[^}]*\} 1)re");
    for (auto it = std::sregex_iterator(res->body.begin(), res->body.end(), pattern);
         it != std::sregex_iterator(); ++it)
      out.insert(std::stoi((*it)[1]));
    return out;
  }
  static double metric(const Node& node, const std::string& name) {
    auto res = client(node)->Get("/metrics");
    return res ? metric_sum(res->body, name) : -1;
  }

  // Samples every live node's links until `stop`; a slot logged in on two
  // nodes at once, or more than kLinks links, is a failure.
  void watch_slots(std::atomic<bool>& stop) {
    while (!stop) {
      std::map<int, int> holders;
      int total = 0;
      for (const Node& node : m_nodes)
        for (int slot : slots_up(node)) {
          ++holders[slot];
          ++total;
        }
      for (const auto& [slot, n] : holders)
        if (n > 1) ++m_double_slots;
      if (total > kLinks) ++m_double_slots;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until the live nodes hold every slot between them.
  bool wait_all_slots(std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      std::set<int> all;
      for (const Node& node : m_nodes)
        for (int slot : slots_up(node)) all.insert(slot);
      if (static_cast<int>(all.size()) == kLinks) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Posts `total` messages in batches, each batch to the next live node and
  // retried (same Idempotency-Key) on another one until one answers.
  void post_all(int total, int batch_size, const std::string& text) {
    const std::vector<int> never = kt::post_all(
        total, batch_size, text,
        [&](int b, size_t attempt, const std::string& key, const std::string& body) {
          const Node& node = m_nodes[(static_cast<size_t>(b) + attempt) % m_nodes.size()];
          if (node.process.pid <= 0) return kestrix::http::ClientResult();
          auto res = client(node)->Post("/v1/batches", {{"Idempotency-Key", key}}, body,
                                        "application/json");
          if (res && res->status == 503) ++m_unavailable_answers;
          return res;
        },
        [](size_t attempt) { return attempt < 2000; },
        [&](const json& answer) {
          std::lock_guard<std::mutex> guard(m_ids_lock);
          for (int64_t id : answer["ids"]) m_ids.insert(id);
        });
    EXPECT_TRUE(never.empty()) << never.size() << " batches, the first " << never[0]
                               << ", were never stored";
  }

  // Waits until no message is queued or sending and, with `reports`, every
  // accepted one has its report or none came for two seconds (a dead node
  // may have taken a few with it).
  void wait_settled(int64_t expected, bool reports, std::chrono::seconds limit) {
    int64_t last = -1;
    auto still_since = Clock::now();
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      int64_t got = reports ? count(m_url, "SELECT count(*) FROM stored_reports") : 0;
      const bool settled =
          count(m_url, "SELECT count(*) FROM messages WHERE state IN (0, 1)") == 0 &&
          count(m_url, "SELECT count(*) FROM messages") == expected;
      // The quiet time counts from the last message settled: the reports of
      // parts written again when a lease ran out come after them.
      if (got != last || !settled) still_since = Clock::now();
      last = got;
      // Quiet for longer than the gateway waits before it sends an
      // unanswered report again (5 s).
      if (settled &&
          (!reports || got >= expected || Clock::now() - still_since > std::chrono::seconds(8)))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Every message the API answered for is stored accepted; the parts
  // written more than once are exactly `resendable`.
  // A report of a part's earlier write, whose answer died with its node,
  // carries a Msg_Id no one stored: unmatched, at most one per such part.
  void check_outcomes(const std::set<std::string>& resendable) {
    EXPECT_EQ(count(m_url, "SELECT count(*) FROM messages"), static_cast<int64_t>(m_ids.size()));
    EXPECT_EQ(count(m_url, "SELECT count(*) FROM messages WHERE state <> 2"), 0);
    auto twice = query(m_url, "SELECT message_id || '/' || pk_number FROM parts WHERE tries > 1");
    EXPECT_EQ(std::set<std::string>(twice.begin(), twice.end()), resendable);
    EXPECT_LE(count(m_url, "SELECT count(*) FROM unmatched_reports"),
              static_cast<int64_t>(resendable.size()));
  }

  std::string m_dir, m_admin, m_database, m_url, m_cluster_dir, m_cluster_port;
  Process m_gateway;
  int m_gateway_port = 0;
  std::deque<Node> m_nodes;
  std::mutex m_ids_lock;
  std::set<int64_t> m_ids;
  std::atomic<int> m_double_slots{0};
  std::atomic<int> m_unavailable_answers{0};
};

std::set<std::string> sending_parts_of(const std::string& url, const std::string& node) {
  std::string sql =
      "SELECT p.message_id || '/' || p.pk_number FROM parts p JOIN messages m ON m.id = "
      "p.message_id "
      "WHERE p.state = 1 AND m.state = 1 AND m.lease_node LIKE '" +
      node + "/%'";
  auto rows = query(url, sql.c_str());
  return {rows.begin(), rows.end()};
}

}  // namespace

// Three nodes share the four slots; one is killed mid-run: its slots move
// within the takeover time, its messages go back to the queue, and every
// message ends accepted with its report. The only parts written twice are
// those the killed node had written and not seen answered.
TEST_F(MultiNodeTest, ThreeNodesShareTheSlotsAndSurviveAKilledNode) {
  constexpr int kMessages = 20000;
  use_shared_cluster();
  start_gateway(1000);
  start_node("a");
  start_node("b");
  start_node("c");
  ASSERT_TRUE(wait_all_slots(std::chrono::seconds(30)));
  std::atomic<bool> stop{false};
  std::thread watcher([&] { watch_slots(stop); });
  std::thread poster([&] { post_all(kMessages, 500, "multi node"); });

  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until &&
       count(m_url, "SELECT count(*) FROM messages WHERE state = 2") < kMessages / 3;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The node holding the most slots dies.
  Node* victim = &m_nodes[0];
  for (Node& node : m_nodes)
    if (slots_up(node).size() > slots_up(*victim).size()) victim = &node;
  std::set<int> moved = slots_up(*victim);
  ASSERT_FALSE(moved.empty());
  // ... while it has parts on its links, when the nodes keep pace with the
  // posts and it has some only now and then.
  for (auto until = Clock::now() + std::chrono::seconds(10);
       Clock::now() < until && sending_parts_of(m_url, victim->name).empty();)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  victim->process.kill_now();
  auto killed = Clock::now();
  const std::set<std::string> sending_at_kill = sending_parts_of(m_url, victim->name);
  // Read once the node's last transaction has committed or been undone on
  // the server: a claim it committed as it died is written again too.
  EXPECT_TRUE(wait_sessions_gone(*victim, std::chrono::seconds(10)));
  std::set<std::string> resendable = sending_parts_of(m_url, victim->name);
  size_t claimed_late = 0;
  for (const std::string& part : resendable) claimed_late += !sending_at_kill.count(part);
  EXPECT_TRUE(wait_all_slots(std::chrono::seconds(30)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
  // The takeover itself, and a login on top of it.
  EXPECT_LE(took, kTakeoverMs + 3000) << "slots moved after " << took << " ms";

  poster.join();
  wait_settled(kMessages, true, std::chrono::seconds(120));
  stop = true;
  watcher.join();
  EXPECT_EQ(m_double_slots, 0) << "a slot was logged in on two nodes at once";
  check_outcomes(resendable);
  // A report the dead node had read but not stored was never answered: the
  // gateway sends it again, to a node that holds a link now.
  EXPECT_EQ(count(m_url, "SELECT count(*) FROM stored_reports"), kMessages);
  double resent = 0;
  for (Node& node : m_nodes)
    if (node.process.pid > 0) resent += metric(node, "kestrix_resent_after_restart_total");
  EXPECT_EQ(resent, static_cast<double>(resendable.size()));
  for (Node& node : m_nodes) {
    EXPECT_EQ(node.process.text().find("login failed"), std::string::npos)
        << node.name << ": " << node.process.text();
    if (node.process.pid > 0) {
      EXPECT_EQ(node.process.terminate(), 0);
    }
  }
  std::printf(
      "%d messages, slots %s moved in %lld ms, %zu part(s) written again (%zu claimed as the node "
      "died)\n",
      kMessages,
      [&] {
        std::string s;
        for (int k : moved) s += std::to_string(k) + " ";
        return s;
      }()
          .c_str(),
      static_cast<long long>(took), resendable.size(), claimed_late);
}

// Node a sends everything; it dies before the reports come back, and the
// gateway sends them on the links node b then holds: b matches them.
TEST_F(MultiNodeTest, ReportsOnAnotherNodesLinkAreMatched) {
  constexpr int kMessages = 200;
  use_shared_cluster();
  start_gateway(6000);
  Node& a = start_node("a");
  ASSERT_TRUE(wait_all_slots(std::chrono::seconds(30)));
  Node& b = start_node("b");
  EXPECT_TRUE(slots_up(b).empty());
  post_all(kMessages, 50, "report elsewhere");
  for (auto until = Clock::now() + std::chrono::seconds(30);
       Clock::now() < until &&
       count(m_url, "SELECT count(*) FROM messages WHERE state = 2") < kMessages;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count(m_url, "SELECT count(*) FROM stored_reports"), 0) << "reports came before the kill";
  a.process.kill_now();
  EXPECT_TRUE(wait_all_slots(std::chrono::seconds(30)));
  EXPECT_EQ(slots_up(b).size(), static_cast<size_t>(kLinks));
  wait_settled(kMessages, true, std::chrono::seconds(60));
  EXPECT_EQ(count(m_url, "SELECT count(*) FROM stored_reports"), kMessages);
  check_outcomes({});
  EXPECT_EQ(metric(b, "kestrix_reports_unmatched_total"), 0);
  EXPECT_EQ(b.process.terminate(), 0);
}

// The database stops and starts again while messages are posted: the API
// answers 503 while it is away, the nodes reconnect and take the slots
// again, and every message answered 202 ends accepted.
TEST_F(MultiNodeTest, DatabaseRestartLosesNothing) {
  constexpr int kMessages = 3000;
  use_own_cluster();
  start_gateway(0);
  start_node("a");
  start_node("b");
  ASSERT_TRUE(wait_all_slots(std::chrono::seconds(30)));
  std::thread poster([&] { post_all(kMessages, 100, "restart"); });
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until &&
       count(m_url, "SELECT count(*) FROM messages WHERE state = 2") < kMessages / 4;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out = pg_cluster("pause " + m_cluster_dir);
  const auto paused = Clock::now();
  // While it is away a request that would store something is refused.
  bool refused = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && !refused;) {
    auto res = client(m_nodes[0])
                   ->Post("/v1/messages", R"({"to": ["13900000001"], "text": "away"})",
                          "application/json");
    refused = res && res->status == 503;
    if (res && res->status == 202) ADD_FAILURE() << "accepted while the database was away";
  }
  EXPECT_TRUE(refused);
  // Away for longer than the nodes would once retry an outcome before giving
  // it up (5 s): no answer the links had meanwhile may be lost.
  std::this_thread::sleep_until(paused + std::chrono::seconds(7));
  out += pg_cluster("resume " + m_cluster_dir + " " + m_cluster_port);
  poster.join();
  wait_settled(kMessages, false, std::chrono::seconds(120));
  EXPECT_TRUE(wait_all_slots(std::chrono::seconds(30))) << out;
  EXPECT_EQ(count(m_url, "SELECT count(*) FROM messages"), static_cast<int64_t>(m_ids.size()));
  EXPECT_EQ(count(m_url, "SELECT count(*) FROM messages WHERE state <> 2"), 0);
  // The links closed with the database: a part they had written is written
  // again, and the report of its earlier write matches nothing.
  EXPECT_LE(count(m_url, "SELECT count(*) FROM unmatched_reports"),
            count(m_url, "SELECT count(*) FROM parts WHERE tries > 1"));
  for (Node& node : m_nodes) EXPECT_EQ(node.process.terminate(), 0) << node.process.text();
}
