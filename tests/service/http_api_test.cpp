// The HTTP API over real HTTP against a real SQLite store: every input
// check refuses with the field named and stores nothing; keys see only
// their accounts; idempotency, batches, cursors and withdrawal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service/http_api.h"

using namespace kestrix::service;
using nlohmann::json;

namespace {

const std::string kKeyCm = "key-of-cm";
const std::string kKeyOther = "key-of-other";

class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrix-api-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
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
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_api->port());
    m_client->set_read_timeout(std::chrono::seconds(30));
  }
  void TearDown() override {
    m_client.reset();
    m_api.reset();
    m_store.reset();
    std::filesystem::remove_all(m_dir);
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& key = kKeyCm, httplib::Headers headers = {}) {
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    return m_client->Post(path.c_str(), headers, body, "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& key = kKeyCm) {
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
  std::unique_ptr<httplib::Client> m_client;
};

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
  };
  for (const Case& c : cases) {
    auto res = post(c.path, c.body, c.key);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (c.status == 401) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/problem+json") << c.name;
    json problem = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(problem.is_object()) << c.name;
    EXPECT_EQ(problem.value("field", ""), c.field) << c.name << ": " << res->body;
    EXPECT_EQ(problem.value("status", 0), c.status) << c.name;
  }
  EXPECT_EQ(stored(), 0);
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

  httplib::Headers key = {{"Idempotency-Key", "k-1"}};
  std::string body = R"({"to":["13900002222"],"text":"once"})";
  auto first = post("/v1/messages", body, kKeyCm, key);
  ASSERT_EQ(first->status, 202);
  auto again = post("/v1/messages", body, kKeyCm, key);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(again->body)["id"], json::parse(first->body)["id"]);
  auto other = post("/v1/messages", R"({"to":["13900002222"],"text":"twice"})", kKeyCm, key);
  EXPECT_EQ(other->status, 409);
  // A batch sent again with its key: the same batch and ids.
  httplib::Headers batch_key = {{"Idempotency-Key", "b-1"}};
  std::string batch = R"({"text":"all","messages":[{"to":"13900003333"},{"to":"13900004444"}]})";
  auto stored_batch = post("/v1/batches", batch, kKeyCm, batch_key);
  ASSERT_EQ(stored_batch->status, 202) << stored_batch->body;
  auto batch_again = post("/v1/batches", batch, kKeyCm, batch_key);
  ASSERT_EQ(batch_again->status, 200) << batch_again->body;
  EXPECT_EQ(json::parse(batch_again->body), json::parse(stored_batch->body));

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
  httplib::Headers auth = {{"Authorization", "Bearer " + kKeyCm}};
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
  EXPECT_TRUE(m_api->drain(1));
  EXPECT_EQ(stored(), 5);
}
