// The HTTP API over real HTTP against a real SQLite store: every input
// check refuses with the field named and stores nothing; keys see only
// their accounts; idempotency, batches, cursors and withdrawal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/http_client.h"

#include "service/http_api.h"
#include "support/fixtures.h"

using namespace kestrix::service;
using nlohmann::json;

namespace {

const std::string kKeyCm = "key-of-cm";
const std::string kKeyOther = "key-of-other";

class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kt::make_temp_dir("api");
    ASSERT_FALSE(m_dir.empty());
    for (const char* name : {"cm", "other"}) {
      AccountConfig account;
      account.name = name;
      account.sp_id = "901234";
      account.src_id = "10658888";
      if (std::string(name) == "other")
        account.signature = "\xe3\x80\x90\xe7\xa4\xba\xe4\xbe\x8b\xe3\x80\x91";  // 【示例】
      m_config.accounts.push_back(account);
    }
    m_config.api_keys.push_back(ApiKeyConfig{sha256_hex(kKeyCm), {"cm"}});
    m_config.api_keys.push_back(ApiKeyConfig{sha256_hex(kKeyOther), {"other"}});
    m_config.max_body_bytes = 4 * 1024 * 1024;
    std::string error;
    m_store = open_store("sqlite:" + m_dir + "/k.db", error);
    ASSERT_TRUE(m_store) << error;
    m_api = std::make_unique<HttpApi>(m_config, *m_store, nullptr, m_metrics);
    ASSERT_TRUE(m_api->start("127.0.0.1", 0, error)) << error;
    m_client = std::make_unique<kestrix::http::HttpClient>("127.0.0.1", m_api->port());
    m_client->set_timeout(std::chrono::seconds(30));
  }
  void TearDown() override {
    m_client.reset();
    m_api.reset();
    m_store.reset();
    std::filesystem::remove_all(m_dir);
  }

  kestrix::http::ClientResult post(const std::string& path, const std::string& body,
                                   const std::string& key = kKeyCm,
                                   kestrix::http::Headers headers = {}) {
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
    return m_client->Post(path.c_str(), headers, body, "application/json");
  }
  kestrix::http::ClientResult get(const std::string& path, const std::string& key = kKeyCm) {
    return m_client->Get(path.c_str(), {{"Authorization", "Bearer " + key}});
  }
  int64_t stored() {
    std::vector<StoredMessage> out;
    int64_t next = 0;
    MessageFilter filter;
    filter.limit = 100000;
    EXPECT_TRUE(m_store->list_messages({}, filter, out, next).ok);
    return static_cast<int64_t>(out.size());
  }

  std::string m_dir;
  ServiceConfig m_config;
  Metrics m_metrics{"a"};
  std::unique_ptr<Store> m_store;
  std::unique_ptr<HttpApi> m_api;
  std::unique_ptr<kestrix::http::HttpClient> m_client;
};

// Distinct 11-digit numbers: numbers(2) gives 13900001000 and 13900001001. From the 9001st on they
// would grow to 12 digits.
json numbers(int n) {
  json to = json::array();
  for (int i = 0; i < n; ++i) to.push_back("1390000" + std::to_string(1000 + i));
  return to;
}

}  // namespace

TEST_F(HttpApiTest, BadInputIsRefusedWithTheFieldAndNothingStored) {
  struct Case {
    const char* name;
    std::string path, body, key;
    int status;
    std::string field;
  };
  json batch_too_big = {{"text", "hi"}, {"messages", json::array()}};
  for (int i = 0; i < 10001; ++i) batch_too_big["messages"].push_back({{"to", "13900001111"}});
  const std::vector<Case> cases = {
      {"letters in a number", "/v1/messages", R"({"to":["1390a001111"],"text":"hi"})", kKeyCm, 400,
       "to[0]"},
      {"a number too short", "/v1/messages", R"({"to":["13900001111","1234"],"text":"hi"})", kKeyCm,
       400, "to[1]"},
      {"a number too long", "/v1/messages", R"({"to":["1234567890123456789012"],"text":"hi"})",
       kKeyCm, 400, "to[0]"},
      {"a plus inside a number", "/v1/messages",
       R"({"to":["+8613900001111","139+0001111"],"text":"hi"})", kKeyCm, 400, "to[1]"},
      {"101 destinations", "/v1/messages", json{{"to", numbers(101)}, {"text", "hi"}}.dump(),
       kKeyCm, 400, "to"},
      {"256 parts", "/v1/messages",
       json{{"to", numbers(1)}, {"text", std::string(134 * 255 + 1, 'a')}}.dump(), kKeyCm, 400,
       "text"},
      {"not in the format", "/v1/messages",
       R"({"to":["13900001111"],"text":"caf\u00e9","fmt":"ascii"})", kKeyCm, 400, "text"},
      {"unknown format", "/v1/messages", R"({"to":["13900001111"],"text":"hi","fmt":"utf7"})",
       kKeyCm, 400, "fmt"},
      {"empty text", "/v1/messages", R"({"to":["13900001111"],"text":""})", kKeyCm, 400, "text"},
      {"src_id outside the account", "/v1/messages",
       R"({"to":["13900001111"],"text":"hi","src_id":"999"})", kKeyCm, 400, "src_id"},
      {"unknown account", "/v1/messages", R"({"to":["13900001111"],"text":"hi","account":"nope"})",
       kKeyCm, 400, "account"},
      {"another key's account", "/v1/messages",
       R"({"to":["13900001111"],"text":"hi","account":"other"})", kKeyCm, 403, "account"},
      {"malformed JSON", "/v1/messages", R"({"to":["13900001111"],"text":)", kKeyCm, 400, "body"},
      {"not an object", "/v1/messages", R"([1,2])", kKeyCm, 400, "body"},
      {"20 MB body", "/v1/messages", std::string(20 * 1024 * 1024, ' '), kKeyCm, 413, "body"},
      {"no key", "/v1/messages", R"({"to":["13900001111"],"text":"hi"})", "", 401, ""},
      {"unknown key", "/v1/messages", R"({"to":["13900001111"],"text":"hi"})", "guess", 401, ""},
      {"batch over 10000", "/v1/batches", batch_too_big.dump(), kKeyCm, 400, "messages"},
      {"bad number in a batch", "/v1/batches",
       R"({"text":"hi","messages":[{"to":"13900001111"},{"to":["139"]}]})", kKeyCm, 400,
       "messages[1].to[0]"},
      {"batch item without text", "/v1/batches", R"({"messages":[{"to":"13900001111"}]})", kKeyCm,
       400, "text"},
      {"NUL in client_ref", "/v1/messages",
       R"({"to":["13900001111"],"text":"hi","client_ref":"a\u0000b"})", kKeyCm, 400, "client_ref"},
      {"a control byte in service_id", "/v1/messages",
       R"({"to":["13900001111"],"text":"hi","service_id":"S\u0001"})", kKeyCm, 400, "service_id"},
      {"a control byte in a batch's client_ref", "/v1/batches",
       R"({"text":"hi","messages":[{"to":"13900001111","client_ref":"x\u001f"}]})", kKeyCm, 400,
       "messages[0].client_ref"},
  };
  for (const Case& c : cases) {
    auto res = post(c.path, c.body, c.key);
    ASSERT_TRUE(res) << c.name << ": " << res.error;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (c.status == 401) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/problem+json") << c.name;
    json problem = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(problem.is_object()) << c.name;
    EXPECT_EQ(problem.value("field", ""), c.field) << c.name << ": " << res->body;
    EXPECT_EQ(problem.value("status", 0), c.status) << c.name;
  }
  // A control byte in the key (a tab passes HTTP's own checks).
  auto res = post("/v1/messages", R"({"to":["13900001111"],"text":"hi"})", kKeyCm,
                  {{"Idempotency-Key", "k\t1"}});
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(json::parse(res->body).value("field", ""), "Idempotency-Key");
  EXPECT_EQ(stored(), 0);
}

TEST_F(HttpApiTest, RequestsAreReadAsClientsSendThem) {
  const std::string body = R"({"to":["13900001111"],"text":")" + std::string(20000, 'x') + "\"}";
  // A JSON body whatever its Content-Type says (curl -d sends a form's), any
  // size up to the limit; the scheme's name in any case.
  auto form = m_client->Post("/v1/messages", {{"Authorization", "bearer " + kKeyCm}}, body,
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 202) << form->body;
  // A known path with another method: 405 naming what it allows.
  auto put = m_client->request("PUT", "/v1/messages", {{"Authorization", "Bearer " + kKeyCm}});
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->get_header_value("Allow"), "POST, GET");
  EXPECT_EQ(put->get_header_value("Content-Type"), "application/problem+json");
  // A compressed body is never inflated.
  auto gzip = m_client->Post("/v1/messages",
                             {{"Authorization", "Bearer " + kKeyCm}, {"Content-Encoding", "gzip"}},
                             std::string("\x1f\x8b\x08\x00", 4), "application/json");
  EXPECT_EQ(gzip->status, 415);
  EXPECT_NE(gzip->body.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(stored(), 1);
}

TEST_F(HttpApiTest, AcceptedMessagesIdempotencyAndKeysSeeTheirOwn) {
  auto res = post("/v1/messages", R"({"to":["13900001111"],"text":"hello","client_ref":"r1"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  json answer = json::parse(res->body);
  EXPECT_EQ(answer["state"], "queued");
  EXPECT_EQ(answer["parts"], 1);
  int64_t id = answer["id"];

  // A long UCS-2 text (not ASCII, so UCS-2 by default): 71 characters take two parts.
  std::string long_text;
  for (int i = 0; i < 71; ++i) long_text += "\xe4\xbd\xa0";  // 你
  res = post("/v1/messages", json{{"to", numbers(2)}, {"text", long_text}}.dump());
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["parts"], 2);

  auto got = get("/v1/messages/" + std::to_string(id));
  ASSERT_EQ(got->status, 200);
  json message = json::parse(got->body);
  EXPECT_EQ(message["text"], "hello");
  EXPECT_EQ(message["fmt"], "ascii");
  EXPECT_EQ(message["client_ref"], "r1");
  EXPECT_EQ(get("/v1/messages/" + std::to_string(id), kKeyOther)->status, 404);

  kestrix::http::Headers key = {{"Idempotency-Key", "k-1"}};
  std::string body = R"({"to":["13900002222"],"text":"once"})";
  auto first = post("/v1/messages", body, kKeyCm, key);
  ASSERT_EQ(first->status, 202);
  auto again = post("/v1/messages", body, kKeyCm, key);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(again->body)["id"], json::parse(first->body)["id"]);
  auto other = post("/v1/messages", R"({"to":["13900002222"],"text":"twice"})", kKeyCm, key);
  EXPECT_EQ(other->status, 409);
  // A batch sent again with its key: the same batch and ids.
  kestrix::http::Headers batch_key = {{"Idempotency-Key", "b-1"}};
  std::string batch = R"({"text":"all","messages":[{"to":"13900003333"},{"to":"13900004444"}]})";
  auto stored_batch = post("/v1/batches", batch, kKeyCm, batch_key);
  ASSERT_EQ(stored_batch->status, 202) << stored_batch->body;
  auto batch_again = post("/v1/batches", batch, kKeyCm, batch_key);
  ASSERT_EQ(batch_again->status, 200) << batch_again->body;
  EXPECT_EQ(json::parse(batch_again->body), json::parse(stored_batch->body));
  // No key a client sends names one of the batch's messages.
  auto lookalike = post("/v1/messages", body, kKeyCm, {{"Idempotency-Key", "b-1#1"}});
  EXPECT_EQ(lookalike->status, 202) << lookalike->body;

  // The operator appends the account's signature: room is left for it,
  // and an ASCII text with a Chinese signature goes as UCS-2.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "\xe4\xbd\xa0";
  res = post("/v1/messages", json{{"to", numbers(1)}, {"text", seventy}}.dump(), kKeyOther);
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["parts"], 2);
  res = post("/v1/messages", R"({"to":["13900001111"],"text":"hi"})", kKeyOther);
  EXPECT_EQ(
      json::parse(get("/v1/messages/" + std::to_string(json::parse(res->body)["id"].get<int64_t>()),
                      kKeyOther)
                      ->body)["fmt"],
      "ucs2");
  res = post("/v1/messages", R"({"to":["13900001111"],"text":"hi","fmt":"ascii"})", kKeyOther);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["field"], "fmt");

  // No CORS: a browser's preflight gets nothing that would let it through.
  auto cors = m_client->Get(
      "/v1/messages", {{"Authorization", "Bearer " + kKeyCm}, {"Origin", "http://evil.test"}});
  EXPECT_FALSE(cors->has_header("Access-Control-Allow-Origin"));
}

namespace {

// Everything the API sends on a raw connection after `wire`, until it
// closes (or 30 s pass): the answers, each status with its body.
std::vector<std::pair<int, std::string>> exchange(int port, const std::string& wire) {
  const int fd = kt::connect_to(port);
  std::string in;
  if (fd >= 0) {
    for (size_t done = 0; done < wire.size();) {
      ssize_t n = send(fd, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= until || poll(&p, 1, 1000) < 0) break;
      if (p.revents == 0) continue;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  std::vector<std::pair<int, std::string>> out;
  static const std::regex length("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
  for (size_t at = 0; at + 12 < in.size();) {
    const size_t end = in.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::smatch m;
    const std::string head = in.substr(at, end + 2 - at);
    const size_t size = std::regex_search(head, m, length) ? std::stoul(m[1]) : 0;
    out.emplace_back(std::stoi(in.substr(at + 9, 3)), in.substr(end + 4, size));
    at = end + 4 + size;
  }
  return out;
}

std::string post_wire(const std::string& path, const std::string& body, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKeyCm +
         "\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Pipelined writes are answered in the order sent, each with its own
// message, though each answer comes when its commit is done (from the
// store's thread, or from a worker for a large batch or a key sent again),
// and the answers that need no store are ready before them.
TEST_F(HttpApiTest, PipelinedWritesAreAnsweredInTheOrderSent) {
  json big = {{"text", "big"}, {"messages", json::array()}};
  for (int i = 0; i < 1000; ++i)  // past what is read on the I/O thread
    big["messages"].push_back({{"to", "1390000" + std::to_string(1000 + i)},
                               {"client_ref", "big-" + std::to_string(i) + std::string(50, '.')}});
  const std::string keyed = R"({"to":["13900002222"],"text":"keyed","client_ref":"keyed"})";
  const std::string wire =
      post_wire("/v1/messages", R"({"to":["13900001111"],"text":"first","client_ref":"first"})",
                "") +
      post_wire("/v1/messages", keyed, "Idempotency-Key: pk\r\n") +
      post_wire("/v1/batches", big.dump(), "") +
      post_wire("/v1/messages", keyed, "Idempotency-Key: pk\r\n") +
      post_wire("/v1/messages", R"({"to":["1"],"text":"bad"})", "") +
      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto answers = exchange(m_api->port(), wire);
  std::vector<int> statuses;
  for (const auto& a : answers) statuses.push_back(a.first);
  ASSERT_EQ(statuses, (std::vector<int>{202, 202, 202, 200, 400, 200}));

  const int64_t first = json::parse(answers[0].second)["id"];
  const int64_t second = json::parse(answers[1].second)["id"];
  const json batch = json::parse(answers[2].second)["ids"];
  ASSERT_EQ(batch.size(), 1000u);
  EXPECT_LT(first, second);
  EXPECT_LT(second, batch[0].get<int64_t>());
  const json again = json::parse(answers[3].second);
  EXPECT_EQ(again["id"], second);
  EXPECT_EQ(again["client_ref"], "keyed");
  EXPECT_EQ(json::parse(answers[4].second)["field"], "to[0]");
  for (const auto& [id, ref] : {std::pair<int64_t, std::string>{first, "first"},
                                {second, "keyed"},
                                {batch[999].get<int64_t>(), "big-999" + std::string(50, '.')}}) {
    std::optional<StoredMessage> m;
    ASSERT_TRUE(m_store->get_message(id, m).ok);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->client_ref, ref);
  }
  EXPECT_EQ(stored(), 1002);
}

// A key's figures are its own accounts': reports that matched nothing and
// events not yet delivered of another account stay out of them.
TEST_F(HttpApiTest, StatsShowAKeyItsOwnAccountsFigures) {
  ReportMatch match;
  uint64_t msg_id = 0x1234567890AB0001ull;
  for (const char* account : {"cm", "other", "other"})
    ASSERT_TRUE(
        m_store
            ->add_report({account, msg_id++, "13900001111", "DELIVRD", "2601011200", "2601011201"},
                         1000, match)
            .ok);
  int64_t mo = 0;
  ASSERT_TRUE(
      m_store->add_mo({"other", "13900000009", "10658888", "SVC", 0, "hi", 1}, 1000, mo).ok);
  // With no webhook, events wait for polling alone: the page and /readyz say
  // so, and none counts as a backlog.
  json stats = json::parse(get("/v1/stats", kKeyOther)->body);
  EXPECT_EQ(stats["webhook"]["state"], "no webhook");
  EXPECT_EQ(stats["webhook"]["backlog"], 0);
  EXPECT_EQ(json::parse(m_client->Get("/readyz")->body)["webhook"], "no webhook");
  m_client.reset();
  m_api.reset();
  m_config.webhook.url = "http://127.0.0.1:9/events";
  m_api = std::make_unique<HttpApi>(m_config, *m_store, nullptr, m_metrics);
  std::string error;
  ASSERT_TRUE(m_api->start("127.0.0.1", 0, error)) << error;
  m_client = std::make_unique<kestrix::http::HttpClient>("127.0.0.1", m_api->port());
  EXPECT_FALSE(json::parse(m_client->Get("/readyz")->body).contains("webhook"));
  struct Case {
    const std::string& key;
    int unmatched, backlog;
  };
  for (const Case& c : {Case{kKeyCm, 1, 0}, Case{kKeyOther, 2, 1}}) {
    auto res = get("/v1/stats", c.key);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    stats = json::parse(res->body);
    EXPECT_EQ(stats["webhook"]["state"], "on");
    EXPECT_EQ(stats["reports"]["unmatched"], c.unmatched) << c.key;
    EXPECT_EQ(stats["webhook"]["backlog"], c.backlog) << c.key;
  }
}

// The list is written without a JSON tree: its bytes are those of each
// message as GET /v1/messages/ID writes it, through text to escape, bytes
// that are not UTF-8, every optional field, parts and reports.
TEST_F(HttpApiTest, ListedMessagesAreTheBytesOfEachMessageRead) {
  auto message = [](std::string text, std::string ref, int parts) {
    NewMessage m;
    m.account = "cm";
    m.destinations = {"13900000001", "1390000\"2"};
    m.text = std::move(text);
    m.src_id = "10658888";
    m.service_id = "S\\VC";
    m.client_ref = std::move(ref);
    for (int i = 1; i <= parts; ++i)
      m.parts.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(parts > 1), "x"});
    return m;
  };
  std::vector<int64_t> ids, alone;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(m_store
                  ->insert_messages({message("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f end", "", 2),
                                     message("\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80", "r", 1)},
                                    true, ids, existing, batch)
                  .ok);
  ASSERT_TRUE(
      m_store
          ->insert_messages({message("bad \xff\xfe and cut \xe4\xbd", "\xc0\xaf\xed\xa0\x80", 1)},
                            false, alone, existing, batch)
          .ok);
  ids.push_back(alone[0]);
  // The first two sent: one part accepted (with a report) and one refused;
  // the second's cancel refused; the third withdrawn.
  std::vector<StoredMessage> claimed;
  ASSERT_TRUE(m_store->claim_for_writing("cm", "a", 2, 1 << 30, 1000, claimed).ok);
  std::vector<OutcomeApplied> applied;
  ASSERT_TRUE(
      m_store
          ->part_outcomes({{ids[0], 1, PartState::accepted, 0x1234567890AB0001, 0, 1, "", {}},
                           {ids[0], 2, PartState::refused, 0, 13, 2, "refused \"13\"", {}},
                           {ids[1], 1, PartState::accepted, 0x1234567890AB0005, 0, 1, "", {}}},
                          2000, applied)
          .ok);
  ReportMatch match;
  ASSERT_TRUE(m_store
                  ->add_report({"cm", 0x1234567890AB0001, "13900000001", "DELIVRD", "2601011200",
                                "2601011201"},
                               3000, match)
                  .ok);
  ASSERT_TRUE(m_store->cancel_answered(ids[1], 1, 9, 4000).ok);
  bool withdrawn = false, final = false;
  ASSERT_TRUE(m_store->withdraw_message(ids[2], {}, withdrawn, final).ok);
  ASSERT_TRUE(withdrawn);

  std::string each;
  for (int64_t id : ids) {
    auto one = get("/v1/messages/" + std::to_string(id));
    ASSERT_EQ(one->status, 200);
    each += (each.empty() ? "" : ",") + one->body;
  }
  auto all = get("/v1/messages?limit=10");
  ASSERT_EQ(all->status, 200);
  EXPECT_EQ(all->body, "{\"messages\":[" + each + "],\"next\":null}");
  auto page = get("/v1/messages?limit=1");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "{\"messages\":[" + get("/v1/messages/" + std::to_string(ids[0]))->body +
                            "],\"next\":" + std::to_string(ids[0]) + "}");
}

TEST_F(HttpApiTest, BatchesCursorsAndWithdrawal) {
  json batch = {{"text", "to all"}, {"messages", json::array()}};
  for (int i = 0; i < 5; ++i)
    batch["messages"].push_back({{"to", "1390000100" + std::to_string(i)}});
  batch["messages"][2]["text"] = "own text";
  auto res = post("/v1/batches", batch.dump());
  ASSERT_EQ(res->status, 202) << res->body;
  json answer = json::parse(res->body);
  ASSERT_EQ(answer["ids"].size(), 5u);
  int64_t batch_id = answer["batch"];

  std::vector<int64_t> seen;
  std::string path = "/v1/messages?limit=2&batch=" + std::to_string(batch_id);
  for (int page = 0; page < 10; ++page) {
    json list = json::parse(get(path)->body);
    for (const json& m : list["messages"]) seen.push_back(m["id"]);
    if (list["next"].is_null()) break;
    path = "/v1/messages?limit=2&batch=" + std::to_string(batch_id) +
           "&after=" + std::to_string(list["next"].get<int64_t>());
  }
  EXPECT_EQ(seen, answer["ids"].get<std::vector<int64_t>>());
  EXPECT_EQ(json::parse(get("/v1/messages?state=queued", kKeyOther)->body)["messages"].size(), 0u);
  EXPECT_EQ(get("/v1/messages?state=lost")->status, 400);

  std::string one = "/v1/messages/" + std::to_string(seen[0]);
  kestrix::http::Headers auth = {{"Authorization", "Bearer " + kKeyCm}};
  auto withdrawn = m_client->Delete(one.c_str(), auth);
  ASSERT_EQ(withdrawn->status, 200) << withdrawn->body;
  EXPECT_EQ(json::parse(get(one)->body)["state"], "failed");
  EXPECT_EQ(m_client->Delete(one.c_str(), auth)->status, 409);
  EXPECT_EQ(m_client->Delete(one.c_str(), {{"Authorization", "Bearer " + kKeyOther}})->status, 404);

  EXPECT_EQ(m_client->Get("/healthz")->status, 200);
  auto metrics = m_client->Get("/metrics");
  EXPECT_NE(metrics->body.find("kestrix_http_requests_total{code=\"202\",route=\"batches\"} 1"),
            std::string::npos)
      << metrics->body;

  // Draining: every new request is turned away, nothing is stored.
  m_api->begin_drain();
  EXPECT_EQ(post("/v1/messages", R"({"to":["13900001111"],"text":"late"})")->status, 503);
  EXPECT_TRUE(m_api->drain(1000));
  EXPECT_EQ(stored(), 5);
}

namespace {

// A tmpfs of `size` on `dir`, seen by this process alone (its own mount
// namespace; a user namespace too when not run as root).
bool small_disk(const std::string& dir, const char* size, std::string& error) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return error = "unshare", false;
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return error = "unshare (user)", false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return error = "mount --make-rprivate /", false;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
    return error = "mount tmpfs", false;
  return true;
}

// Fills the file system under `path` with a file until no byte more fits.
void fill(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(64 * 1024, 'f');
  for (size_t chunk = block.size(); chunk > 0; chunk /= 2)
    while (write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {}
  close(fd);
}

}  // namespace

TEST_F(HttpApiTest, AFullDiskIsAnswered503AndWritesResumeOnceThereIsRoom) {
  const std::string disk = m_dir + "/disk";
  std::filesystem::create_directory(disk);
  std::string error;
  ASSERT_TRUE(small_disk(disk, "2m", error)) << error << ": " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  std::mutex lock;
  std::vector<std::string> lines;
  auto store = open_store("sqlite:" + disk + "/k.db", error);
  ASSERT_TRUE(store) << error;
  HttpApi api(m_config, *store, nullptr, m_metrics, nullptr, [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(line);
  });
  ASSERT_TRUE(api.start("127.0.0.1", 0, error)) << error;
  kestrix::http::HttpClient client("127.0.0.1", api.port());
  client.set_default_headers({{"Authorization", "Bearer " + kKeyCm}});
  const std::string body = json{{"to", numbers(1)}, {"text", std::string(30000, 'x')}}.dump();
  auto post = [&] { return client.Post("/v1/messages", body, "application/json"); };
  int accepted = 0;
  ASSERT_EQ(post()->status, 202);
  ++accepted;

  fill(disk + "/filler");
  int refused = 0;
  for (int i = 0; i < 100 && refused < 3; ++i) {
    auto res = post();
    ASSERT_TRUE(res) << res.error;
    if (res->status == 202) {
      ++accepted;
      continue;
    }
    ASSERT_EQ(res->status, 503) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/problem+json");
    EXPECT_EQ(json::parse(res->body)["detail"], "the store is full");
    EXPECT_FALSE(res->get_header_value("Retry-After").empty());
    ++refused;
  }
  ASSERT_EQ(refused, 3);
  auto ready = client.Get("/readyz");
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(json::parse(ready->body)["reason"], "the store is full");

  std::filesystem::remove(disk + "/filler");
  ASSERT_EQ(post()->status, 202);
  ++accepted;
  EXPECT_EQ(client.Get("/readyz")->status, 200);
  {
    // Said once when it became full, once when it took writes again.
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("the store is full: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "the store takes writes again");
  }
  // What got 202 is stored, what got 503 is not.
  std::vector<StoredMessage> out;
  int64_t next = 0;
  MessageFilter filter;
  filter.limit = 1000;
  ASSERT_TRUE(store->list_messages({}, filter, out, next).ok);
  EXPECT_EQ(static_cast<int>(out.size()), accepted);
  api.stop();
}

TEST_F(HttpApiTest, MessagesArePostedOverTls) {
  // A self-signed certificate for 127.0.0.1, made for this run.
  const std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kestrix"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ServiceConfig config = m_config;
  config.tls_cert_file = cert;
  config.tls_key_file = key;
  HttpApi api(config, *m_store, nullptr, m_metrics);
  std::string error;
  ASSERT_TRUE(api.start("127.0.0.1", 0, error)) << error;

  kestrix::http::HttpClient tls("127.0.0.1", api.port(), true);
  tls.set_ca_file(cert);
  auto res = tls.Post("/v1/messages", {{"Authorization", "Bearer " + kKeyCm}},
                      R"({"to":["13900001111"],"text":"over TLS"})", "application/json");
  ASSERT_TRUE(res) << res.error;
  EXPECT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(tls.Get("/healthz")->status, 200);  // the same connection, kept alive

  // Plain HTTP gets no answer, and a client that does not trust the
  // certificate does not send its request.
  kestrix::http::HttpClient plain("127.0.0.1", api.port());
  plain.set_timeout(std::chrono::seconds(5));
  EXPECT_FALSE(plain.Get("/healthz"));
  kestrix::http::HttpClient untrusting("127.0.0.1", api.port(), true);  // the system's authorities
  auto refused = untrusting.Get("/healthz");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error.rfind("TLS handshake: ", 0), 0u) << refused.error;
  EXPECT_EQ(stored(), 1);
  api.stop();
}
