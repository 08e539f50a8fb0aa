// The store's behaviour, the same suite against each backend: SQLite on a
// real file, PostgreSQL on the throwaway cluster that scripts/test starts
// (its URL in KESTRIX_TEST_POSTGRES; each test gets a database of its own).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/msg_id.h"
#include "service/store/link_slots.h"
#include "service/store/migrations.h"
#include "service/store/postgres_store.h"
#include "service/store/sql_rows.h"
#include "service/store/sql_store.h"
#include "service/store/store.h"
#include "support/fixtures.h"
#include "support/store_steps.h"

namespace {

using namespace kestrix::service;
namespace fs = std::filesystem;

constexpr const char* kPostgresVariable = "KESTRIX_TEST_POSTGRES";
constexpr const char* kNoPostgres =
    "KESTRIX_TEST_POSTGRES is not set: run the tests through scripts/test, which starts a "
    "PostgreSQL "
    "cluster of its own (or source scripts/pg-cluster and call kestrix_pg_start)";

// A Msg_Id whose sequence field (the low 16 bits) is `sequence`.
constexpr uint64_t msg_id(uint16_t sequence) {
  return 0x1234567890AB0000ull | sequence;
}

// The URL with its database name replaced.
std::string with_database(const std::string& url, const std::string& database) {
  size_t query = url.find('?');
  size_t slash = url.rfind('/', query == std::string::npos ? url.size() : query);
  return url.substr(0, slash + 1) + database +
         (query == std::string::npos ? "" : url.substr(query));
}

// Runs one statement on its own connection, with at most one parameter.
bool admin(const std::string& url, const std::string& sql, std::string& error,
           const char* param = nullptr) {
  PGconn* conn = PQconnectdb(url.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* res =
        PQexecParams(conn, sql.c_str(), param ? 1 : 0, nullptr, &param, nullptr, nullptr, 0);
    ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
  }
  if (!ok) error = PQerrorMessage(conn);
  PQfinish(conn);
  return ok;
}

// One store of the backend under test; opens further stores on the same
// database (a second node, or the same node after a restart).
class Backend {
 public:
  explicit Backend(const std::string& kind) : kind_(kind) {
    static std::atomic<int> counter{0};
    std::string name = "kx_store_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    if (kind == "sqlite") {
      dir_ = fs::temp_directory_path() / name;
      fs::create_directories(dir_);
      url_ = "sqlite:" + (dir_ / "store.db").string();
      return;
    }
    const char* base = std::getenv(kPostgresVariable);
    if (!base || !*base) {
      error_ = kNoPostgres;
      return;
    }
    base_ = base;
    // The name is made of digits and letters of our own: no outside text.
    database_ = name;
    if (!admin(base_, "CREATE DATABASE " + database_, error_)) return;
    url_ = with_database(base_, database_);
  }
  ~Backend() {
    std::string ignored;
    if (!database_.empty())
      admin(base_, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", ignored);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  bool postgres() const { return kind_ == "postgres"; }

  // Each call opens a separate Store on the same data, owned by the caller. A failure is recorded
  // here and returns null, so callers still have to check the pointer before using it.
  std::unique_ptr<Store> open() {
    std::string error;
    std::unique_ptr<Store> store = open_store(url_, error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  // The schema version the database records.
  int stored_schema_version() {
    return static_cast<int>(scalar("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  }

  // The one value a query of our own gives (-1: none).
  int64_t scalar(const std::string& query) {
    const char* sql = query.c_str();
    int64_t value = -1;
    if (postgres()) {
      PGconn* conn = PQconnectdb(url_.c_str());
      PGresult* res = PQexec(conn, sql);
      if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1)
        value = std::atoll(PQgetvalue(res, 0, 0));
      PQclear(res);
      PQfinish(conn);
      return value;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(url_.substr(7).c_str(), &db) == SQLITE_OK)
      sqlite3_exec(
          db, sql,
          [](void* out, int, char** values, char**) {
            *static_cast<int64_t*>(out) = values[0] ? std::atoll(values[0]) : -1;
            return 0;
          },
          &value, nullptr);
    sqlite3_close(db);
    return value;
  }

  // Holds the database's write lock from a connection of its own until
  // release(): the store's writer waits for it at its next transaction
  // (SQLite: its BEGIN IMMEDIATE; PostgreSQL: its first insert of messages).
  class WriteHold {
   public:
    explicit WriteHold(Backend& backend) {
      if (backend.postgres()) {
        pg_ = PQconnectdb(backend.url_.c_str());
        ok_ = exec_pg("BEGIN") && exec_pg("LOCK TABLE messages IN EXCLUSIVE MODE");
      } else {
        ok_ = sqlite3_open(backend.url_.substr(7).c_str(), &db_) == SQLITE_OK &&
              sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      }
    }
    ~WriteHold() {
      release();
      if (pg_) PQfinish(pg_);
      if (db_) sqlite3_close(db_);
    }
    bool ok() const { return ok_; }
    void release() {
      if (!ok_) return;
      ok_ = false;
      if (pg_) exec_pg("COMMIT");
      if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }

   private:
    bool exec_pg(const char* sql) {
      PGresult* res = PQexec(pg_, sql);
      bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      return ok;
    }
    PGconn* pg_ = nullptr;
    sqlite3* db_ = nullptr;
    bool ok_ = false;
  };

 private:
  std::string kind_, url_, error_, base_, database_;
  fs::path dir_;
};

// Milliseconds since the Unix epoch, the unit of all leases and retry times here. The store takes
// the time as an argument, so a test can pass now() + 3600000 instead of waiting an hour.
int64_t now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Builds a valid message for one account. An empty destination list is passed on as it is, which
// the batch test uses to get a refusal.
NewMessage message(const std::string& account, std::vector<std::string> to, int parts = 1) {
  NewMessage m;
  m.account = account;
  m.destinations = std::move(to);
  m.text = "hello";
  m.src_id = "10658888";
  m.service_id = "SVC";
  // Part numbers start at 1, and the header flag is 1 only when there are several parts. The
  // prefix is built with an explicit length of 5 because it contains a zero byte, where a plain C
  // string would end. The part number follows as a digit, so the contents of the parts differ.
  for (int i = 1; i <= parts; ++i)
    m.parts.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(parts > 1),
                       std::string("\x05\x00\x03\x01\x02", 5) + std::to_string(i)});
  return m;
}

// The events due at `at`, in the order the deliverer takes them, through a
// claim whose lease is over at once (they stay due, behind the events that
// were never taken).
std::vector<StoredEvent> due_at(Store& store, int64_t at) {
  std::vector<StoredEvent> due;
  StoreStatus status = store.claim_events(at, now(), 10, due);
  EXPECT_TRUE(status.ok) << status.error;
  return due;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<Backend>(GetParam());
    ASSERT_TRUE(backend_->error().empty()) << backend_->error();
    store_ = backend_->open();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The store closes first; only then does the Backend drop the database or delete the directory
    // under it.
    store_.reset();
    backend_.reset();
  }

  // For a single message that is expected to go in. A failure is recorded and gives 0, an id that
  // no stored message has in these tests.
  int64_t insert(NewMessage m) {
    std::vector<int64_t> ids;
    std::vector<bool> existing;
    int64_t batch = 0;
    StoreStatus status = store_->insert_messages({std::move(m)}, false, ids, existing, batch);
    EXPECT_TRUE(status.ok) << status.error;
    return ids.empty() ? 0 : ids[0];
  }

  // An unknown id is not an error for the store, so it comes back here as a default StoredMessage;
  // expectations on its fields then fail in the caller.
  StoredMessage get(int64_t id) {
    std::optional<StoredMessage> m;
    StoreStatus status = store_->get_message(id, m);
    EXPECT_TRUE(status.ok) << status.error;
    return m.value_or(StoredMessage{});
  }

  // Claims, writes and accepts every part of message `id`; the parts get
  // Msg_Ids first, first + 1, ...
  void send_all(int64_t id, uint64_t first_msg_id) {
    std::vector<StoredMessage> claimed;
    ASSERT_TRUE(
        store_->claim_for_writing(get(id).account, "a", 100, now() + 60000, now(), claimed).ok);
    StoredMessage m = get(id);
    for (size_t i = 0; i < m.parts.size(); ++i) {
      std::optional<MessageState> settled;
      PartOutcomeUpdate update{
          id, m.parts[i].pk_number, PartState::accepted, first_msg_id + i, 0, 1, "", {}};
      ASSERT_TRUE(store_->part_outcome(update, now(), settled).ok);
    }
  }

  ReportMatch report(const std::string& account, uint64_t id, const std::string& to) {
    ReportMatch match;
    StoreStatus status =
        store_->add_report({account, id, to, "DELIVRD", "2601011200", "2601011201"}, now(), match);
    EXPECT_TRUE(status.ok) << status.error;
    return match;
  }

  // A report for each case, on "cm": matched to the message and
  // destination the case names, or unmatched where it names none.
  struct ReportCase {
    uint64_t id;
    std::string to;
    int64_t message;  // 0: unmatched
    int dest_index;
  };
  void expect_reports_go_to(const std::vector<ReportCase>& cases) {
    for (const ReportCase& c : cases) {
      SCOPED_TRACE(MsgId::from_value(c.id).text() + " " + c.to);
      ReportMatch match = report("cm", c.id, c.to);
      EXPECT_EQ(match.matched, c.message != 0);
      if (!c.message) continue;
      EXPECT_FALSE(match.duplicate);
      EXPECT_EQ(match.message_id, c.message);
      EXPECT_EQ(match.dest_index, c.dest_index);
    }
  }

  std::vector<StoredEvent> events(int64_t after = 0) {
    // An empty account list means every account, and the limit of 1000 is far above what any one
    // test stores.
    std::vector<StoredEvent> out;
    EXPECT_TRUE(store_->list_events({}, after, 1000, out).ok);
    return out;
  }

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, StoresAMessageWithItsPartsAndReadsItBack) {
  EXPECT_EQ(backend_->stored_schema_version(), kestrix::service::detail::latest_schema_version());
  NewMessage m = message("cm", {"13900000001", "13900000002"}, 2);
  m.msg_fmt = 8;
  m.report = false;
  m.client_ref = "ref-1";
  m.text = "长短信";
  int64_t id = insert(m);
  ASSERT_GT(id, 0);

  StoredMessage got = get(id);
  EXPECT_EQ(got.account, "cm");
  EXPECT_EQ(got.destinations, m.destinations);
  EXPECT_EQ(got.text, "长短信");
  EXPECT_EQ(got.msg_fmt, 8);
  EXPECT_FALSE(got.report);
  EXPECT_EQ(got.client_ref, "ref-1");
  EXPECT_EQ(got.state, MessageState::queued);
  ASSERT_EQ(got.parts.size(), 2u);
  EXPECT_EQ(got.parts[1].pk_number, 2);
  EXPECT_EQ(got.parts[1].tp_udhi, 1);
  EXPECT_EQ(got.parts[1].content, m.parts[1].content);  // bytes, zeros included

  std::optional<StoredMessage> none;
  EXPECT_TRUE(store_->get_message(id + 1000, none).ok);
  EXPECT_FALSE(none);

  // Opened again, the schema is not applied twice and the data is there.
  store_.reset();
  store_ = backend_->open();
  ASSERT_TRUE(store_);
  EXPECT_EQ(get(id).text, "长短信");
}

TEST_P(StoreTest, IdempotencyKeyReturnsTheStoredMessageAndRefusesAnotherBody) {
  NewMessage m = message("cm", {"13900000001"});
  m.idempotency_key = "k1";
  m.request_hash = "h1";
  int64_t first = insert(m);

  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(store_->insert_messages({m}, false, ids, existing, batch).ok);
  EXPECT_EQ(ids, std::vector<int64_t>{first});
  EXPECT_EQ(existing, std::vector<bool>{true});

  // A keyed batch sent again is the stored batch: no second batch number
  // is taken (the next batch gets the one right after).
  std::vector<NewMessage> keyed{message("cm", {"13900000002"}), message("cm", {"13900000003"})};
  keyed[0].idempotency_key = "b1#0";
  keyed[1].idempotency_key = "b1#1";
  keyed[0].request_hash = keyed[1].request_hash = "hb";
  std::vector<int64_t> batch_ids;
  ASSERT_TRUE(store_->insert_messages(keyed, true, batch_ids, existing, batch).ok);
  int64_t keyed_batch = batch;
  EXPECT_GT(keyed_batch, 0);
  EXPECT_EQ(existing, (std::vector<bool>{false, false}));
  ASSERT_TRUE(store_->insert_messages(keyed, true, ids, existing, batch).ok);
  EXPECT_EQ(ids, batch_ids);
  EXPECT_EQ(existing, (std::vector<bool>{true, true}));
  EXPECT_EQ(batch, keyed_batch);
  ASSERT_TRUE(
      store_
          ->insert_messages({message("cm", {"13900000004"}), message("cm", {"13900000005"})}, true,
                            ids, existing, batch)
          .ok);
  EXPECT_EQ(batch, keyed_batch + 1);
  EXPECT_EQ(get(batch_ids[1]).batch, keyed_batch);

  // The same key on another account is another message.
  NewMessage other_account = m;
  other_account.account = "other";
  EXPECT_NE(insert(other_account), first);

  // Same key, other body: a conflict, and nothing of the call is stored.
  NewMessage changed = m;
  changed.request_hash = "h2";
  StoreStatus status = store_->insert_messages({message("cm", {"13900000009"}), changed}, true, ids,
                                               existing, batch);
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.conflict);
  MessageFilter all;
  std::vector<StoredMessage> listed;
  int64_t next = 0;
  ASSERT_TRUE(store_->list_messages({}, all, listed, next).ok);
  EXPECT_EQ(listed.size(), 6u);
}

TEST_P(StoreTest, BatchIsStoredWholeOrNotAtAll) {
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  std::vector<NewMessage> messages{message("cm", {"13900000001"}), message("cm", {"13900000002"}),
                                   message("cm", {})};  // no destination: refused
  // The message without a destination comes last, after two good ones, so the empty list below
  // shows that those were taken back.
  StoreStatus status = store_->insert_messages(messages, true, ids, existing, batch);
  EXPECT_FALSE(status.ok);

  MessageFilter all;
  std::vector<StoredMessage> listed;
  int64_t next = 0;
  ASSERT_TRUE(store_->list_messages({}, all, listed, next).ok);
  EXPECT_TRUE(listed.empty());

  messages.pop_back();
  ASSERT_TRUE(store_->insert_messages(messages, true, ids, existing, batch).ok);
  ASSERT_EQ(ids.size(), 2u);
  // Ids rise in the order of the call, so ids[i] belongs to messages[i].
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_GT(batch, 0);
  // A message outside the batch, so that the filter below has something to leave out.
  insert(message("cm", {"13900000003"}));

  MessageFilter of_batch;
  of_batch.batch = batch;
  ASSERT_TRUE(store_->list_messages({}, of_batch, listed, next).ok);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].batch, batch);
  EXPECT_EQ(listed[1].id, ids[1]);
  EXPECT_EQ(listed[1].destinations, messages[1].destinations);
  ASSERT_EQ(listed[1].parts.size(), 1u);
  EXPECT_EQ(listed[1].parts[0].content, messages[1].parts[0].content);
}

TEST_P(StoreTest, ListsPagesWithCursorsByStateAndAccount) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(insert(message(i % 2 ? "b" : "a", {"13900000001"})));
  bool withdrawn = false, final = false;
  ASSERT_TRUE(store_->withdraw_message(ids[2], {}, withdrawn, final).ok);

  MessageFilter page;
  page.limit = 2;
  std::vector<StoredMessage> out;
  int64_t next = 0;
  std::vector<int64_t> seen;
  do {
    page.after = next;
    ASSERT_TRUE(store_->list_messages({}, page, out, next).ok);
    for (const StoredMessage& m : out) seen.push_back(m.id);
  } while (next != 0);
  EXPECT_EQ(seen, ids);

  MessageFilter queued;
  queued.state = MessageState::queued;
  ASSERT_TRUE(store_->list_messages({"a"}, queued, out, next).ok);
  ASSERT_EQ(out.size(), 2u);  // ids[2], a's too, was withdrawn
  EXPECT_EQ(out[0].id, ids[0]);
  EXPECT_EQ(out[1].id, ids[4]);
  ASSERT_TRUE(store_->list_messages({"a", "b"}, queued, out, next).ok);
  EXPECT_EQ(out.size(), 4u);

  // Every account's, in pages: each account's rows merged in id order.
  queued.limit = 3;
  seen.clear();
  next = 0;
  do {
    queued.after = next;
    ASSERT_TRUE(store_->list_messages({}, queued, out, next).ok);
    for (const StoredMessage& m : out) seen.push_back(m.id);
  } while (next != 0);
  EXPECT_EQ(seen, (std::vector<int64_t>{ids[0], ids[1], ids[3], ids[4]}));
}

TEST_P(StoreTest, ClaimsInQueueOrderAndGivesBackLeasesCountingResentParts) {
  int64_t a1 = insert(message("a", {"13900000001"}, 2));
  int64_t b1 = insert(message("b", {"13900000001"}));
  int64_t a2 = insert(message("a", {"13900000001"}));
  int64_t a3 = insert(message("a", {"13900000001"}));

  std::vector<StoredMessage> claimed;
  ASSERT_TRUE(store_->claim_for_writing("a", "node1", 2, now() + 60000, now(), claimed).ok);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, a1);
  EXPECT_EQ(claimed[1].id, a2);
  EXPECT_EQ(claimed[0].state, MessageState::sending);
  EXPECT_EQ(claimed[0].parts.size(), 2u);
  ASSERT_TRUE(store_->claim_for_writing("a", "node2", 10, now() - 1, now(), claimed)
                  .ok);  // lease already over
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].id, a3);

  std::vector<QueueDepth> depth;
  ASSERT_TRUE(store_->queue_depth(depth).ok);
  ASSERT_EQ(depth.size(), 2u);
  EXPECT_EQ(depth[0].account, "a");
  EXPECT_EQ(depth[0].state, MessageState::sending);
  EXPECT_EQ(depth[0].count, 3);
  EXPECT_EQ(depth[1].account, "b");
  EXPECT_EQ(depth[1].count, 1);

  // Part 1 of a1 accepted, part 2 written and unanswered when node1 stops.
  std::optional<MessageState> settled;
  ASSERT_TRUE(
      store_->part_outcome({a1, 1, PartState::accepted, msg_id(1), 0, 1, "", {}}, now(), settled)
          .ok);

  // Expired leases only: node2's message comes back (its part written once),
  // node1's stay.
  int64_t resent = -1;
  ASSERT_TRUE(store_->renew_leases("node1", now() + 120000).ok);
  ASSERT_TRUE(store_->release_leases("", now(), resent).ok);
  EXPECT_EQ(resent, 1);
  EXPECT_EQ(get(a3).state, MessageState::queued);
  EXPECT_EQ(get(a1).state, MessageState::sending);

  // node1 restarts: what it held returns to the queue, the written parts
  // counted (a1's unanswered part 2 and a2's part).
  ASSERT_TRUE(store_->release_leases("node1", now(), resent).ok);
  EXPECT_EQ(resent, 2);
  StoredMessage back = get(a1);
  EXPECT_EQ(back.state, MessageState::queued);
  EXPECT_EQ(back.parts[0].state, PartState::accepted);
  EXPECT_EQ(back.parts[1].state, PartState::queued);

  ASSERT_TRUE(store_->claim_for_writing("a", "node1", 10, now() + 60000, now(), claimed).ok);
  ASSERT_EQ(claimed.size(), 3u);
  EXPECT_EQ(claimed[0].id, a1);
  ASSERT_TRUE(
      store_->part_outcome({a1, 2, PartState::accepted, msg_id(2), 0, 2, "", {}}, now(), settled)
          .ok);
  EXPECT_EQ(settled, MessageState::accepted);
  EXPECT_EQ(get(a1).parts[1].tries, 3);  // the write before the restart, then two in this run
  EXPECT_EQ(get(b1).state, MessageState::queued);
}

// A sender's lease runs out: its message goes back to the queue and is sent
// again, by another node or by the same link slot under a new claim. The
// first send's answers, arriving late, must neither change the second's
// parts nor settle the message, before or after the second settles it.
TEST_P(StoreTest, LateOutcomesOfAnEarlierSendChangeNothing) {
  struct Claim {
    std::string lease;
    int64_t number;
  };
  struct Case {
    const char* name;
    Claim first, second;
  };
  const Case cases[] = {
      {"another node", {"node-a", 0}, {"node-b", 0}},
      {"the same lease, a new claim", {"node-a/cm/0", 7}, {"node-a/cm/0", 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = insert(message("a", {"13900000001"}, 2));
    std::vector<StoredMessage> claimed;
    ASSERT_TRUE(
        store_->claim_for_writing("a", c.first.lease, 10, now() - 1, now(), claimed,
                                  c.first.number)
            .ok);  // lease already over
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].parts[0].state, PartState::sending);
    EXPECT_EQ(claimed[0].parts[1].tries, 1);

    int64_t resent = 0;
    ASSERT_TRUE(store_->release_leases("", now(), resent).ok);
    EXPECT_EQ(resent, 2);  // both of the first writes will be repeated
    ASSERT_TRUE(store_
                    ->claim_for_writing("a", c.second.lease, 10, now() + 60000, now(), claimed,
                                        c.second.number)
                    .ok);
    ASSERT_EQ(claimed.size(), 1u);

    auto late = [&](PartState state) {
      std::vector<PartOutcomeUpdate> updates;
      for (uint8_t pk : {1, 2})
        updates.push_back({id, pk, state, state == PartState::accepted ? msg_id(pk) : 0,
                           state == PartState::refused ? 9u : 0u, 1, "", c.first.lease,
                           c.first.number});
      std::vector<OutcomeApplied> applied;
      ASSERT_TRUE(store_->part_outcomes(updates, now(), applied).ok);
      ASSERT_EQ(applied.size(), 2u);
      for (const OutcomeApplied& a : applied) {
        EXPECT_TRUE(a.stale);
        EXPECT_FALSE(a.settled);
      }
    };
    late(PartState::accepted);
    StoredMessage held = get(id);
    EXPECT_EQ(held.state, MessageState::sending);
    for (const StoredPart& p : held.parts) {
      EXPECT_EQ(p.state, PartState::sending);
      EXPECT_EQ(p.msg_id, 0u);
    }

    std::vector<PartOutcomeUpdate> own;
    for (uint8_t pk : {1, 2})
      own.push_back({id, pk, PartState::accepted, msg_id(10 + pk), 0, 1, "", c.second.lease,
                     c.second.number});
    std::vector<OutcomeApplied> applied;
    ASSERT_TRUE(store_->part_outcomes(own, now(), applied).ok);
    EXPECT_FALSE(applied[0].settled);
    EXPECT_EQ(applied[1].settled, MessageState::accepted);

    late(PartState::refused);
    StoredMessage done = get(id);
    EXPECT_EQ(done.state, MessageState::accepted);
    for (const StoredPart& p : done.parts) {
      EXPECT_EQ(p.msg_id, msg_id(10 + p.pk_number));
      EXPECT_EQ(p.tries, 2);  // the first write and the second
    }
    int outcomes = 0;
    for (const StoredEvent& e : events())
      outcomes += e.type == EventType::outcome && e.message_id == id;
    EXPECT_EQ(outcomes, 1);
  }
}

// What a claim holds is found by its number (a claim whose COMMIT went
// unanswered is looked up so): only its own messages, only while sending.
TEST_P(StoreTest, ClaimedByFindsWhatAClaimHolds) {
  int64_t first = insert(message("a", {"13900000001"}, 2));
  int64_t second = insert(message("a", {"13900000002"}));
  std::vector<StoredMessage> claimed, held;
  ASSERT_TRUE(store_->claim_for_writing("a", "n/a/0", 1, now() + 60000, now(), claimed, 41).ok);
  ASSERT_TRUE(store_->claim_for_writing("a", "n/a/0", 1, now() + 60000, now(), claimed, 42).ok);
  ASSERT_TRUE(store_->claimed_by("n/a/0", 41, held).ok);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, first);
  ASSERT_EQ(held[0].parts.size(), 2u);
  EXPECT_EQ(held[0].parts[1].state, PartState::sending);
  EXPECT_EQ(held[0].parts[1].tries, 1);
  ASSERT_TRUE(store_->claimed_by("n/a/0", 42, held).ok);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, second);
  for (const auto& [lease, number] :
       {std::pair<const char*, int64_t>{"n/a/1", 41}, {"n/a/0", 43}}) {
    ASSERT_TRUE(store_->claimed_by(lease, number, held).ok);
    EXPECT_TRUE(held.empty()) << lease << " " << number;
  }
  int64_t resent = 0;
  ASSERT_TRUE(store_->release_leases("n/a/0", now(), resent).ok);
  ASSERT_TRUE(store_->claimed_by("n/a/0", 41, held).ok);
  EXPECT_TRUE(held.empty());  // given back
}

// A claim larger than one IN list of ids records every part it takes as
// being written, so that a restart counts each of them.
TEST_P(StoreTest, LargeClaimRecordsEveryPartAsWritten) {
  constexpr size_t kMessages = 600;
  std::vector<NewMessage> batch(kMessages, message("a", {"13900000001"}));
  std::vector<int64_t> ids;
  std::vector<StoredMessage> claimed;
  ASSERT_NO_FATAL_FAILURE(
      kt::insert_and_claim(*store_, batch, true, "a", "node", now(), ids, claimed));
  ASSERT_EQ(claimed.size(), kMessages);
  EXPECT_EQ(get(ids.back()).parts.at(0).state, PartState::sending);
  int64_t resent = 0;
  ASSERT_TRUE(store_->release_leases("node", now(), resent).ok);
  EXPECT_EQ(resent, static_cast<int64_t>(kMessages));
}

TEST_P(StoreTest, PartOutcomesSettleTheMessageWithItsEvent) {
  struct Case {
    const char* name;
    std::vector<PartState> outcomes;  // per part, in order
    std::vector<bool> settles;        // after each outcome
    MessageState final_state;
  };
  const Case cases[] = {
      {"all accepted",
       {PartState::accepted, PartState::accepted},
       {false, true},
       MessageState::accepted},
      {"second refused",
       {PartState::accepted, PartState::refused},
       {false, true},
       MessageState::refused},
      {"first failed, second later",
       {PartState::failed, PartState::accepted},
       {true, false},
       MessageState::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = insert(message("cm", {"13900000001"}, 2));
    std::vector<StoredMessage> claimed;
    ASSERT_TRUE(store_->claim_for_writing("cm", "a", 10, now() + 60000, now(), claimed).ok);
    size_t before = events().size();
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      std::optional<MessageState> settled;
      uint32_t result = c.outcomes[i] == PartState::refused ? 8 : 0;
      PartOutcomeUpdate update{id,
                               static_cast<uint8_t>(i + 1),
                               c.outcomes[i],
                               msg_id(uint16_t(100 + i)),
                               result,
                               1,
                               c.outcomes[i] == PartState::accepted ? "" : "no",
                               {}};
      ASSERT_TRUE(store_->part_outcome(update, now(), settled).ok);
      EXPECT_EQ(settled.has_value(), c.settles[i]) << i;
      if (settled) {
        EXPECT_EQ(*settled, c.final_state);
      }
    }
    StoredMessage m = get(id);
    EXPECT_EQ(m.state, c.final_state);
    std::vector<StoredEvent> after = events();
    ASSERT_EQ(after.size(), before + 1);  // exactly one outcome event
    EXPECT_EQ(after.back().type, EventType::outcome);
    EXPECT_EQ(after.back().message_id, id);
    EXPECT_NE(after.back().payload.find(state_name(c.final_state)), std::string::npos);
  }
  std::optional<MessageState> settled;
  EXPECT_TRUE(store_->part_outcome({9999, 1, PartState::accepted, 1, 0, 1, "", {}}, now(), settled)
                  .not_found);
}

TEST_P(StoreTest, WithdrawsOnlyWhatNoLinkHasSeen) {
  int64_t queued = insert(message("cm", {"13900000001"}));
  int64_t sending = insert(message("cm", {"13900000001"}));
  bool withdrawn = false, final = false;
  std::vector<StoredMessage> claimed;
  ASSERT_TRUE(store_->withdraw_message(queued, {}, withdrawn, final).ok);
  EXPECT_TRUE(withdrawn);
  StoredMessage m = get(queued);
  EXPECT_EQ(m.state, MessageState::failed);
  EXPECT_EQ(m.reason, "withdrawn");
  ASSERT_EQ(events().size(), 1u);

  ASSERT_TRUE(store_->claim_for_writing("cm", "a", 10, now() + 60000, now(), claimed).ok);
  ASSERT_EQ(claimed.size(), 1u);
  ASSERT_TRUE(store_->withdraw_message(sending, {}, withdrawn, final).ok);
  EXPECT_FALSE(withdrawn);
  EXPECT_FALSE(final);
  ASSERT_TRUE(store_->withdraw_message(queued, {}, withdrawn, final).ok);
  EXPECT_FALSE(withdrawn);
  EXPECT_TRUE(final);
  EXPECT_TRUE(store_->withdraw_message(queued + 1000, {}, withdrawn, final).not_found);
  // Another account's message is not there for this caller, and stays as it is.
  int64_t theirs = insert(message("other", {"13900000001"}));
  EXPECT_TRUE(store_->withdraw_message(theirs, {"cm"}, withdrawn, final).not_found);
  EXPECT_EQ(get(theirs).state, MessageState::queued);
  ASSERT_TRUE(store_->withdraw_message(theirs, {"cm", "other"}, withdrawn, final).ok);
  EXPECT_TRUE(withdrawn);

  // Back in the queue with its first part accepted (its sender stopped
  // before the second was answered): the second, written to a link, has
  // failed, and the message does not read "withdrawn".
  int64_t half = insert(message("cm", {"13900000001"}, 2));
  ASSERT_TRUE(store_->claim_for_writing("cm", "b", 10, now() + 60000, now(), claimed).ok);
  std::optional<MessageState> settled;
  ASSERT_TRUE(
      store_->part_outcome({half, 1, PartState::accepted, msg_id(1), 0, 1, "", "b"}, now(), settled)
          .ok);
  int64_t resent = 0;
  ASSERT_TRUE(store_->release_leases("b", now(), resent).ok);
  ASSERT_TRUE(store_->withdraw_message(half, {}, withdrawn, final).ok);
  EXPECT_TRUE(withdrawn);
  m = get(half);
  EXPECT_EQ(m.state, MessageState::failed);
  EXPECT_EQ(m.parts.at(0).state, PartState::accepted);
  EXPECT_EQ(m.parts.at(0).msg_id, msg_id(1));
  EXPECT_EQ(m.parts.at(1).state, PartState::failed);
  EXPECT_EQ(m.parts.at(1).reason, "no answer before the withdrawal");
  EXPECT_EQ(m.reason, "partly sent before the withdrawal");
  EXPECT_NE(events().back().payload.find("partly sent"), std::string::npos);

  // Written and unanswered, none accepted: failed by its parts all the same.
  int64_t unanswered = insert(message("cm", {"13900000001"}));
  ASSERT_TRUE(store_->claim_for_writing("cm", "b", 10, now() + 60000, now(), claimed).ok);
  ASSERT_TRUE(store_->release_leases("b", now(), resent).ok);
  ASSERT_TRUE(store_->withdraw_message(unanswered, {}, withdrawn, final).ok);
  EXPECT_TRUE(withdrawn);
  m = get(unanswered);
  EXPECT_EQ(m.state, MessageState::failed);
  EXPECT_EQ(m.reason, "partly sent before the withdrawal");
  EXPECT_EQ(m.parts.at(0).reason, "no answer before the withdrawal");
}

// The gateway's answer to a cancel is kept on the message with an event:
// confirmed, an accepted message becomes cancelled with the time; refused,
// it keeps its state and says why; a message refused meanwhile stays so.
TEST_P(StoreTest, CancelAnswersAreKeptOnTheMessage) {
  struct Case {
    const char* name;
    PartState part;
    uint32_t success_id;
    MessageState after;
  };
  const Case cases[] = {
      {"confirmed", PartState::accepted, 0, MessageState::cancelled},
      {"refused", PartState::accepted, 1, MessageState::accepted},
      {"confirmed, the message refused", PartState::refused, 0, MessageState::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = insert(message("cm", {"13900000001"}));
    std::vector<StoredMessage> claimed;
    ASSERT_TRUE(store_->claim_for_writing("cm", "a", 10, now() + 60000, now(), claimed).ok);
    std::optional<MessageState> settled;
    ASSERT_TRUE(store_->part_outcome({id, 1, c.part, msg_id(7), 0, 1, "", "a"}, now(), settled).ok);
    const int64_t at = now();
    ASSERT_TRUE(store_->cancel_answered(id, 1, c.success_id, at).ok);
    StoredMessage m = get(id);
    EXPECT_EQ(m.state, c.after);
    EXPECT_EQ(m.cancelled_ms, c.after == MessageState::cancelled ? at : 0);
    EXPECT_EQ(m.cancel_refused,
              c.success_id ? "the gateway refused the cancel (Success_Id 1)" : "");
    const StoredEvent last = events().back();
    EXPECT_EQ(last.type, EventType::cancel);
    EXPECT_EQ(last.message_id, id);
    EXPECT_NE(last.payload.find(std::string("\"cancelled\":") + (c.success_id ? "false" : "true")),
              std::string::npos)
        << last.payload;
  }
  EXPECT_TRUE(store_->cancel_answered(99999, 1, 0, now()).not_found);
}

TEST_P(StoreTest, MatchesReportsByMsgIdRangeAndSameMsgIdForms) {
  std::vector<std::string> four{"13900000000", "13900000001", "13900000002", "13900000003"};
  // A group submit whose range wraps: 65534, 65535, 0, 1.
  int64_t wrapping = insert(message("cm", four));
  int64_t awaited = -1;
  ASSERT_TRUE(store_->reports_awaited(now(), awaited).ok);
  EXPECT_EQ(awaited, 0);  // not accepted yet: nothing to report
  send_all(wrapping, msg_id(65534));
  // A gateway that gives every destination's report the part's own Msg_Id.
  int64_t same = insert(message("cm", {"13700000000", "13700000001", "13700000002"}));
  send_all(same, msg_id(500));
  // A two-part message to one number: each part its own Msg_Id.
  int64_t two_parts = insert(message("cm", {"13600000000"}, 2));
  send_all(two_parts, msg_id(600));
  NewMessage no_reports = message("cm", {"13500000000"});
  no_reports.report = false;
  send_all(insert(no_reports), msg_id(700));
  ASSERT_TRUE(store_->reports_awaited(now(), awaited).ok);
  EXPECT_EQ(awaited, 4 + 3 + 2);

  struct Case {
    uint64_t id;
    std::string to;
    int64_t message;
    int pk_number;
    int dest_index;
  };
  const Case cases[] = {
      {msg_id(65534), "13900000000", wrapping, 1, 0},
      {msg_id(65535), "13900000001", wrapping, 1, 1},
      {msg_id(0), "13900000002", wrapping, 1, 2},
      {msg_id(1), "13900000003", wrapping, 1, 3},
      {msg_id(500), "13700000002", same, 1, 2},
      {msg_id(500), "13700000000", same, 1, 0},
      {msg_id(601), "13600000000", two_parts, 2, 0},
      // The range decides when the number is written another way.
      {msg_id(501), "8613700000001", same, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ReportMatch match = report("cm", c.id, c.to);
    EXPECT_TRUE(match.matched);
    EXPECT_FALSE(match.duplicate);
    EXPECT_EQ(match.message_id, c.message);
    EXPECT_EQ(match.pk_number, c.pk_number);
    EXPECT_EQ(match.dest_index, c.dest_index);
  }
  StoredMessage m = get(wrapping);
  ASSERT_EQ(m.reports.size(), 4u);
  EXPECT_EQ(m.reports[2].destination, "13900000002");
  EXPECT_EQ(m.reports[2].stat, "DELIVRD");
  EXPECT_EQ(m.reports[2].msg_id, msg_id(0));

  // A second report for the same destination is a duplicate: no second row, no event.
  size_t before = events().size();
  ReportMatch again = report("cm", msg_id(0), "13900000002");
  EXPECT_TRUE(again.matched);
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(events().size(), before);
  EXPECT_EQ(get(wrapping).reports.size(), 4u);
  // Only part 1 of the two-part message is still owed its report, until the wait ends.
  ASSERT_TRUE(store_->reports_awaited(now(), awaited).ok);
  EXPECT_EQ(awaited, 1);
  ASSERT_TRUE(store_->reports_awaited(now() + kReportsAwaitedForMs + 1000, awaited).ok);
  EXPECT_EQ(awaited, 0);

  // Past the range, another account, an identifier nobody has, or a number the
  // part with that Msg_Id (or range) did not go to: unmatched, kept, counted.
  EXPECT_FALSE(report("cm", msg_id(2), "13900000003").matched);
  EXPECT_FALSE(report("cm", msg_id(600), "13800000000").matched);
  EXPECT_FALSE(report("cm", msg_id(501), "13700000002").matched);
  EXPECT_FALSE(report("other", msg_id(500), "13700000000").matched);
  EXPECT_FALSE(report("cm", 0x0102030405060708ull, "13900000000").matched);
  // The gateway sending an unmatched report again adds no second row.
  ReportMatch resent = report("cm", 0x0102030405060708ull, "13900000000");
  EXPECT_FALSE(resent.matched);
  EXPECT_TRUE(resent.duplicate);
  int64_t unmatched = 0;
  ASSERT_TRUE(store_->unmatched_reports(unmatched).ok);
  EXPECT_EQ(unmatched, 5);
}

// A report's event tells of that report, alike listed and claimed, and
// whether the report came before or after its part's answer was stored.
TEST_P(StoreTest, ReportEventsCarryTheirReportListedAndClaimed) {
  NewMessage m = message("cm", {"13200000000", "13200000001"});
  m.client_ref = "ref-7";
  int64_t id = insert(m);
  // Destination 1's report first, kept until the answer comes.
  ASSERT_FALSE(report("cm", msg_id(901), "13200000001").matched);
  send_all(id, msg_id(900));
  ASSERT_TRUE(report("cm", msg_id(900), "13200000000").matched);
  auto expected = [&](int dest_index) {
    return nlohmann::json{{"type", "report"},
                          {"message", id},
                          {"account", "cm"},
                          {"client_ref", "ref-7"},
                          {"pk_number", 1},
                          {"dest_index", dest_index},
                          {"destination", m.destinations[static_cast<size_t>(dest_index)]},
                          {"msg_id", MsgId::from_value(msg_id(900 + dest_index)).text()},
                          {"stat", "DELIVRD"},
                          {"submit_time", "2601011200"},
                          {"done_time", "2601011201"}};
  };
  std::vector<StoredEvent> listed, claimed;
  for (const StoredEvent& e : events())
    if (e.type == EventType::report) listed.push_back(e);
  ASSERT_TRUE(store_->claim_events(now() + 1000, now() + 3600000, 10, claimed).ok);
  ASSERT_EQ(listed.size(), 2u);
  for (size_t i = 0; i < listed.size(); ++i) {
    nlohmann::json body = nlohmann::json::parse(listed[i].payload, nullptr, false);
    int dest_index = body.value("dest_index", -1);
    EXPECT_EQ(body, expected(dest_index)) << listed[i].payload;
    // The deliverer takes the outcome first; the report events follow it
    // once it is delivered, with the same body.
    for (const StoredEvent& e : claimed) {
      if (e.id == listed[i].id) {
        EXPECT_EQ(e.payload, listed[i].payload);
      }
    }
  }
  ASSERT_FALSE(claimed.empty());
  for (const StoredEvent& e : claimed) ASSERT_TRUE(store_->event_delivered(e.id).ok);
  claimed.clear();
  ASSERT_TRUE(store_->claim_events(now() + 1000, now() + 3600000, 10, claimed).ok);
  ASSERT_FALSE(claimed.empty());
  EXPECT_EQ(claimed[0].type, EventType::report);
  EXPECT_EQ(claimed[0].payload, listed[0].payload);
}

// An outcome event tells of the message as it was settled, with its parts,
// though the message is cancelled later.
TEST_P(StoreTest, OutcomeEventTellsOfTheSettledStateAfterACancel) {
  NewMessage m = message("cm", {"13100000000"}, 2);
  m.client_ref = "ref-8";
  int64_t id = insert(m);
  send_all(id, msg_id(950));
  ASSERT_TRUE(store_->cancel_answered(id, 1, 0, now()).ok);
  ASSERT_EQ(get(id).state, MessageState::cancelled);
  std::vector<nlohmann::json> outcomes;
  for (const StoredEvent& e : events())
    if (e.type == EventType::outcome) outcomes.push_back(nlohmann::json::parse(e.payload));
  std::vector<StoredEvent> claimed;
  ASSERT_TRUE(store_->claim_events(now() + 1000, now() + 3600000, 10, claimed).ok);
  ASSERT_FALSE(claimed.empty());
  ASSERT_EQ(claimed[0].type, EventType::outcome);
  outcomes.push_back(nlohmann::json::parse(claimed[0].payload));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const nlohmann::json& body : outcomes) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(body["type"], "outcome");
    EXPECT_EQ(body["message"], id);
    EXPECT_EQ(body["account"], "cm");
    EXPECT_EQ(body["client_ref"], "ref-8");
    EXPECT_EQ(body["state"], "accepted");
    EXPECT_EQ(body["reason"], "");
    ASSERT_EQ(body["parts"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const nlohmann::json& part = body["parts"][static_cast<size_t>(i)];
      EXPECT_EQ(part["pk_number"], i + 1);
      EXPECT_EQ(part["state"], "accepted");
      EXPECT_EQ(part["msg_id"], MsgId::from_value(msg_id(static_cast<uint16_t>(950 + i))).text());
      EXPECT_EQ(part["tries"], 1);
    }
  }
}

// A part of one destination reaches only its own Msg_Id, a group's part the
// Msg_Ids of its range, whatever lies between: a gateway that numbers a
// one-number submit inside a group's range has its reports told apart by
// the number.
TEST_P(StoreTest, ReportsInsideAGroupsRangeGoToThePartTheirNumberNames) {
  int64_t group = insert(message("cm", {"13300000000", "13300000001", "13300000002"}));
  send_all(group, msg_id(800));
  int64_t single = insert(message("cm", {"13300000009"}));
  send_all(single, msg_id(801));
  expect_reports_go_to({
      {msg_id(801), "13300000009", single, 0},
      {msg_id(801), "13300000001", group, 1},
      {msg_id(802), "13300000002", group, 2},
      {msg_id(800), "13300000000", group, 0},
      {msg_id(802), "13300000009", 0, 0},
      {msg_id(803), "13300000002", 0, 0},
  });
  EXPECT_EQ(get(group).reports.size(), 3u);
  EXPECT_EQ(get(single).reports.size(), 1u);
}

// Each gateway numbers its own Msg_Ids: identifiers of two gateway codes
// with the same time and sequence belong to different messages (one account
// on several gateways), and a group's range coming round the sequence field
// stays within its gateway's identifiers.
TEST_P(StoreTest, MsgIdsOfTwoGatewayCodesGoToTheirOwnGatewaysParts) {
  auto from = [](uint32_t gateway, uint16_t sequence) {
    return MsgId::from_fields(1, 4, 0, 14, 30, gateway, sequence).value();
  };
  const std::vector<std::string> three{"13100000000", "13100000001", "13100000002"};
  int64_t first_group = insert(message("cm", three));
  send_all(first_group, from(1, 65535));
  int64_t second_group = insert(message("cm", three));
  send_all(second_group, from(2, 65535));
  int64_t second_single = insert(message("cm", {"13100000009"}));
  send_all(second_single, from(2, 0));
  expect_reports_go_to({
      {from(2, 0), "13100000009", second_single, 0},
      {from(1, 0), "13100000001", first_group, 1},
      {from(2, 1), "13100000002", second_group, 2},
      {from(1, 65535), "13100000000", first_group, 0},
      {from(2, 65535), "13100000000", second_group, 0},
      {from(2, 0), "13100000001", second_group, 1},
      {from(3, 0), "13100000001", 0, 0},
      {from(1, 0), "13100000009", 0, 0},
  });
}

// A gateway that reuses a Msg_Id: each report goes to the oldest message to
// the number it names that has no report there yet, alone or in one list.
TEST_P(StoreTest, ReportsForAReusedMsgIdGoToTheOldestMessageStillWithoutOne) {
  int64_t older = insert(message("cm", {"13900000001"}));
  int64_t other = insert(message("cm", {"13900000002"}));
  int64_t newer = insert(message("cm", {"13900000001"}));
  for (int64_t id : {older, other, newer}) send_all(id, msg_id(800));
  struct Case {
    const char* to;
    int64_t message;
    bool duplicate;
  } cases[] = {{"13900000001", older, false},
               {"13900000002", other, false},
               {"8613900000001", newer, false},
               {"13900000001", older, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ReportMatch match = report("cm", msg_id(800), c.to);
    EXPECT_TRUE(match.matched);
    EXPECT_EQ(match.message_id, c.message);
    EXPECT_EQ(match.duplicate, c.duplicate);
  }
  EXPECT_FALSE(report("cm", msg_id(800), "13900000003").matched);

  int64_t first = insert(message("cm", {"13700000000"}));
  int64_t second = insert(message("cm", {"13700000000"}));
  for (int64_t id : {first, second}) send_all(id, msg_id(900));
  const IncomingReport r{"cm", msg_id(900), "13700000000", "DELIVRD", "2601011200", "2601011201"};
  std::vector<ReportMatch> matches;
  ASSERT_TRUE(store_->add_reports({r, r}, now(), matches).ok);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].message_id, first);
  EXPECT_EQ(matches[1].message_id, second);
  EXPECT_FALSE(matches[1].duplicate);
  EXPECT_EQ(get(second).reports.size(), 1u);
}

TEST_P(StoreTest, ReportThatArrivesBeforeItsAnswerIsStoredIsMatchedLater) {
  int64_t id = insert(message("cm", {"13900000000", "13900000001"}));
  // Identifier 71 cannot be matched yet, as no part has an accepted Msg_Id. The report is kept as
  // unmatched.
  EXPECT_FALSE(report("cm", msg_id(71), "13900000001").matched);
  // Storing the answer gives the part the range 70 to 71, and the waiting report is matched
  // against it: 71 - 70 is destination 1.
  send_all(id, msg_id(70));
  int64_t unmatched = -1;
  ASSERT_TRUE(store_->unmatched_reports(unmatched).ok);
  EXPECT_EQ(unmatched, 0);
  StoredMessage m = get(id);
  ASSERT_EQ(m.reports.size(), 1u);
  EXPECT_EQ(m.reports[0].dest_index, 1);
  std::vector<StoredEvent> all = events();
  // The report came in first, yet its event follows the outcome's: it is written when the match is
  // made, not on arrival.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, EventType::outcome);
  EXPECT_EQ(all[1].type, EventType::report);
}

TEST_P(StoreTest, StoresMoMessagesWithEventsAndCursors) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    int64_t id = 0;
    IncomingMo mo{
        i == 1 ? "b" : "a", "1390000000" + std::to_string(i), "10658888", "SVC", 8, "你好", 2};
    ASSERT_TRUE(store_->add_mo(mo, now(), id).ok);
    ids.push_back(id);
  }
  std::vector<StoredMo> out;
  int64_t next = 0;
  ASSERT_TRUE(store_->list_mo({}, 0, 2, out, next).ok);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mo.text, "你好");
  EXPECT_EQ(out[0].mo.parts, 2);
  EXPECT_EQ(next, ids[1]);
  ASSERT_TRUE(store_->list_mo({}, next, 2, out, next).ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(next, 0);
  ASSERT_TRUE(store_->list_mo({"b"}, 0, 10, out, next).ok);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mo.src_terminal_id, "13900000001");

  std::vector<StoredEvent> mo_events;
  ASSERT_TRUE(store_->list_events({"a"}, 0, 10, mo_events).ok);
  ASSERT_EQ(mo_events.size(), 2u);
  EXPECT_EQ(mo_events[0].type, EventType::mo);
  EXPECT_EQ(mo_events[0].message_id, 0);
}

TEST_P(StoreTest, DueEventsComeInOrderPerMessage) {
  int64_t first = insert(message("cm", {"13900000000"}));
  int64_t second = insert(message("cm", {"13900000001"}));
  send_all(first, msg_id(10));
  report("cm", msg_id(10), "13900000000");
  send_all(second, msg_id(20));
  int64_t mo_id = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1}, now(), mo_id).ok);

  std::vector<StoredEvent> all = events();
  ASSERT_EQ(all.size(), 4u);  // first's outcome and report, second's outcome, the MO
  std::vector<StoredEvent> due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 3u);  // first's report waits for its outcome
  EXPECT_EQ(due[0].id, all[0].id);
  EXPECT_EQ(due[1].id, all[2].id);
  EXPECT_EQ(due[2].id, all[3].id);

  // A failed delivery holds back the message's later events until it is due again.
  ASSERT_TRUE(store_->event_failed(all[0].id, now() + 3600000, "503").ok);
  due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, all[2].id);
  due = due_at(*store_, now() + 3600000);
  ASSERT_EQ(due.size(), 3u);  // by the time each is due: the retried one last
  EXPECT_EQ(due[2].id, all[0].id);
  EXPECT_EQ(due[2].attempts, 1);
  EXPECT_EQ(due[2].last_error, "503");

  ASSERT_TRUE(store_->event_delivered(all[0].id).ok);
  due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].id, all[1].id);  // now the report
  int64_t backlog = 0;
  ASSERT_TRUE(store_->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, 3);
  EXPECT_TRUE(store_->event_delivered(all.back().id + 100).not_found);

  // A claim holds what it returned until its lease ends.
  std::vector<StoredEvent> claimed;
  ASSERT_TRUE(store_->claim_events(now(), now() + 3600000, 2, claimed).ok);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, all[1].id);
  due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, all[3].id);
  ASSERT_TRUE(store_->claim_events(now() + 3600000, now() + 7200000, 10, claimed).ok);
  EXPECT_EQ(claimed.size(), 3u);  // the lease ran out: due again

  std::vector<StoredEvent> page;
  ASSERT_TRUE(store_->list_events({}, all[1].id, 10, page).ok);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, all[2].id);
  EXPECT_TRUE(events()[0].delivered);
}

// The plan of a query: SQLite's EXPLAIN QUERY PLAN details (its parameters
// left unbound, the tables unanalysed as the store leaves them) or PostgreSQL's EXPLAIN lines with
// the parameters bound and sorting made dear, so that a plan sorts only where no index gives the
// order.
std::string query_plan(const Backend& backend, const std::string& query,
                       const kestrix::service::detail::SqlParams& params) {
  std::string plan;
  if (backend.postgres()) {
    PGconn* conn = PQconnectdb(backend.url().c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    for (const char* sql : {"ANALYZE", "SET enable_sort = off"}) PQclear(PQexec(conn, sql));
    std::vector<std::string> texts;
    for (const auto& value : params)
      texts.push_back(value.kind == kestrix::service::detail::SqlValue::Kind::integer
                          ? std::to_string(value.integer)
                          : value.text);
    std::vector<const char*> values;
    for (const std::string& text : texts) values.push_back(text.c_str());
    PGresult* res =
        PQexecParams(conn, ("EXPLAIN " + query).c_str(), static_cast<int>(values.size()), nullptr,
                     values.data(), nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << query << ": " << PQerrorMessage(conn);
    for (int row = 0; row < PQntuples(res); ++row)
      plan += std::string(PQgetvalue(res, row, 0)) + "\n";
    PQclear(res);
    PQfinish(conn);
    return plan;
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(backend.url().substr(7).c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(
      db, ("EXPLAIN QUERY PLAN " + query).c_str(),
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[columns - 1])
          *static_cast<std::string*>(out) += std::string(values[columns - 1]) + "\n";
        return 0;
      },
      &plan, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
  return plan;
}

// A plan that reads rows in the order asked for, sorting none.
void expect_no_sort(const std::string& name, const std::string& plan) {
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << name << "\n" << plan;
  EXPECT_EQ(plan.find("Sort"), std::string::npos) << name << "\n" << plan;
}

// Every list a client pages through is read from an index in its own
// order, for one account and for all, so that a page costs the same
// however many rows the table holds.
TEST_P(StoreTest, ListsReadFromAnIndexInTheirOwnOrder) {
  using namespace kestrix::service::detail;
  std::vector<NewMessage> batch_messages = {message("cm", {"13900000000"}),
                                            message("cm", {"13900000001"})};
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(store_->insert_messages(batch_messages, true, ids, existing, batch).ok);
  for (const char* account : {"b", "cm"}) insert(message(account, {"13900000002"}));
  int64_t mo_id = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1}, now(), mo_id).ok);

  struct Case {
    const char* name;
    std::function<std::string(SqlParams&)> open;
    bool newest_first;
  };
  const auto in_state = [](MessageState state) {
    return [state](SqlParams& p) {
      MessageFilter f;
      f.state = state;
      return messages_list_sql(f, p);
    };
  };
  const Case cases[] = {
      {"messages", [](SqlParams& p) { return messages_list_sql({}, p); }, false},
      {"messages newest first", [](SqlParams& p) { return messages_list_sql({}, p); }, true},
      {"messages queued", in_state(MessageState::queued), false},
      {"messages sending", in_state(MessageState::sending), false},
      {"messages failed, newest first", in_state(MessageState::failed), true},
      {"messages of a batch",
       [batch](SqlParams& p) {
         MessageFilter f;
         f.batch = batch;
         return messages_list_sql(f, p);
       },
       false},
      {"inbound", [](SqlParams& p) { return mo_list_sql(0, p); }, false},
      {"events", [](SqlParams& p) { return events_list_sql(0, p); }, false},
  };
  const std::string account = "cm";
  for (const Case& c : cases)
    for (const std::string* key_account : {&account, static_cast<const std::string*>(nullptr)}) {
      SqlParams params;
      std::string sql = page_sql(c.open(params), params, key_account, c.newest_first, 101);
      expect_no_sort(std::string(c.name) + (key_account ? " of one account" : " of all"),
                     query_plan(*backend_, sql, params));
    }

  // The accounts a list of every account's messages in one state goes
  // through are found in the account index, not by reading the messages
  // (PostgreSQL reads a table this small whole, whatever the indexes).
  if (!backend_->postgres()) {
    const std::string accounts_plan = query_plan(*backend_, kStoredAccountsQuery, {});
    EXPECT_NE(accounts_plan.find("messages_account"), std::string::npos) << accounts_plan;
    EXPECT_EQ(accounts_plan.find("SCAN messages"), std::string::npos) << accounts_plan;
  }

  // A key of several accounts gets one page merged in id order.
  std::vector<StoredMessage> page;
  int64_t next = 0;
  MessageFilter filter;
  filter.limit = 3;
  ASSERT_TRUE(store_->list_messages({"cm", "b", "cm"}, filter, page, next).ok);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2].account, "b");
  EXPECT_EQ(next, page[2].id);
  filter.after = next;
  ASSERT_TRUE(store_->list_messages({"b", "cm"}, filter, page, next).ok);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].account, "cm");
  EXPECT_EQ(next, 0);
}

// The due events are read from an index in the order they are taken, so
// that a claim reads no more than it takes however many events wait; the
// heads stay right through inserts and settlements of every kind.
TEST_P(StoreTest, DueEventsComeFromAnIndexInTheirOwnOrder) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(insert(message("cm", {"13900000000"})));
    send_all(ids.back(), msg_id(static_cast<uint16_t>(100 + i)));
    report("cm", msg_id(static_cast<uint16_t>(100 + i)), "13900000000");
  }
  std::vector<StoredEvent> all = events();
  ASSERT_EQ(all.size(), 12u);  // outcome and report of each message

  using kestrix::service::detail::due_events_query;
  const auto& dialect = backend_->postgres() ? kestrix::service::detail::postgres_dialect()
                                             : kestrix::service::detail::sqlite_dialect();
  std::string plan = query_plan(*backend_, due_events_query(dialect, true), {now(), 32});
  EXPECT_NE(plan.find("events_due"), std::string::npos) << plan;
  expect_no_sort("due events", plan);

  // Each settlement brings its message's next event up, whichever way it went.
  int given_up = 0;
  ASSERT_TRUE(store_
                  ->settle_events({{all[0].id, EventOutcome::Kind::delivered, 0, {}},
                                   {all[2].id, EventOutcome::Kind::given_up, 0, "HTTP 400"},
                                   {all[4].id, EventOutcome::Kind::failed, now() + 3600000, "x"}},
                                  given_up)
                  .ok);
  ASSERT_TRUE(store_->event_delivered(all[6].id).ok);
  ASSERT_TRUE(store_->event_given_up(all[8].id, "HTTP 400").ok);
  std::vector<StoredEvent> due = due_at(*store_, now());
  std::vector<int64_t> due_ids;
  for (const StoredEvent& e : due) due_ids.push_back(e.id);
  EXPECT_EQ(due_ids,
            (std::vector<int64_t>{all[1].id, all[3].id, all[7].id, all[9].id, all[10].id}));
  // A message's event stored after its earlier ones were settled is due at once.
  int64_t late = insert(message("cm", {"13900000000"}));
  send_all(late, msg_id(200));
  std::vector<StoredEvent> outcome = events(all.back().id);
  ASSERT_EQ(outcome.size(), 1u);
  ASSERT_TRUE(store_->event_delivered(outcome[0].id).ok);
  report("cm", msg_id(200), "13900000000");
  due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 6u);
  EXPECT_GT(due.back().id, outcome[0].id);
}

// The figures per account: undelivered events and unmatched reports of
// each; with no webhook to take them, the events are no backlog and are
// not counted at all.
TEST_P(StoreTest, BacklogByAccountCountsEventsOnlyWhileAWebhookTakesThem) {
  send_all(insert(message("cm", {"13900000000"})), msg_id(1));
  report("other", msg_id(2), "13900000000");  // unmatched
  auto figures = [&] {
    std::vector<Store::AccountBacklog> out;
    EXPECT_TRUE(store_->backlog_by_account(out).ok);
    std::map<std::string, std::pair<int64_t, int64_t>> by_account;
    for (const Store::AccountBacklog& b : out) by_account[b.account] = {b.events, b.unmatched};
    return by_account;
  };
  using Figures = std::map<std::string, std::pair<int64_t, int64_t>>;
  EXPECT_EQ(figures(), (Figures{{"cm", {1, 0}}, {"other", {0, 1}}}));
  store_->set_event_backlog_counted(false);
  EXPECT_EQ(figures(), (Figures{{"cm", {0, 0}}, {"other", {0, 1}}}));  // cm still awaits a report
}

// The backlog figures are counters kept with the event rows: they equal a
// count of the pending rows after each kind of change, a restart included,
// and the figures read once a second read no event row.
TEST_P(StoreTest, BacklogCountersEqualThePendingRowsAndReadNoEvents) {
  const std::vector<std::string> accounts{"cm", "other"};
  auto expect_counted = [&](const std::string& step) {
    store_->set_event_backlog_counted(true);  // the shared figures are counted again
    std::vector<Store::AccountBacklog> out;
    ASSERT_TRUE(store_->backlog_by_account(out).ok);
    std::map<std::string, int64_t> counted, rows;
    for (const Store::AccountBacklog& b : out)
      if (b.events) counted[b.account] = b.events;
    int64_t all = 0;
    for (const std::string& account : accounts)
      if (int64_t n = backend_->scalar(
              "SELECT COUNT(*) FROM events WHERE delivered = 0 AND account = '" + account + "'"))
        all += rows[account] = n;
    EXPECT_EQ(counted, rows) << step;
    int64_t total = -1;
    ASSERT_TRUE(store_->event_backlog(total).ok);
    EXPECT_EQ(total, all) << step;
  };
  const int64_t t = now();
  for (int i = 0; i < 6; ++i) {
    int64_t id = insert(message(accounts[i % 2], {"13900000000"}));
    send_all(id, msg_id(static_cast<uint16_t>(10 + i)));
    if (i < 4) report(accounts[i % 2], msg_id(static_cast<uint16_t>(10 + i)), "13900000000");
  }
  int64_t mo = 0;
  ASSERT_TRUE(store_->add_mo({"other", "13900000009", "10658888", "SVC", 0, "hi", 1}, t, mo).ok);
  expect_counted("stored");
  ASSERT_GT(backend_->scalar("SELECT COUNT(*) FROM events WHERE delivered = 0"), 8);

  // Settled by each way there is, some twice (a post repeated after its
  // lease ran out leaves the backlog once).
  std::vector<StoredEvent> all = events();
  int given_up = 0;
  ASSERT_TRUE(store_
                  ->settle_events({{all[0].id, EventOutcome::Kind::delivered, 0, {}},
                                   {all[1].id, EventOutcome::Kind::given_up, 0, "HTTP 400"},
                                   {all[2].id, EventOutcome::Kind::failed, t + 3600000, "x"},
                                   {all[0].id, EventOutcome::Kind::delivered, 0, {}},
                                   {all[1].id, EventOutcome::Kind::given_up, 0, "HTTP 400"}},
                                  given_up)
                  .ok);
  EXPECT_EQ(given_up, 1);
  ASSERT_TRUE(store_->event_delivered(all[3].id).ok);
  ASSERT_TRUE(store_->event_delivered(all[3].id).ok);
  ASSERT_TRUE(store_->event_given_up(all[4].id, "HTTP 400").ok);
  expect_counted("settled");

  // Retention takes final messages with their events, pending or not, and
  // the MO with its event.
  Pruned pruned;
  ASSERT_TRUE(store_->prune({1, 0, 0}, t + 60000, 3, 1000, pruned).ok);
  EXPECT_EQ(pruned.messages, 3);
  expect_counted("pruned in part");
  ASSERT_TRUE(store_->prune({1, 1, 0}, t + 60000, 100, 1000, pruned).ok);
  expect_counted("pruned");

  send_all(insert(message("cm", {"13900000000"})), msg_id(50));
  store_.reset();
  store_ = backend_->open();
  ASSERT_TRUE(store_);
  expect_counted("restarted");

  using namespace kestrix::service::detail;
  const SqlDialect& dialect = backend_->postgres() ? postgres_dialect() : sqlite_dialect();
  for (const std::string& query : figure_queries(dialect)) {
    SqlParams params;
    if (query.find("$1") != std::string::npos) params.push_back(t);
    std::string plan = query_plan(*backend_, query, params);
    EXPECT_EQ(plan.find("events"), std::string::npos) << query << "\n" << plan;
  }
}

// Retention: each kind goes by its own age, a final message with every row
// of it (parts, reports, events delivered or not), while younger and
// unfinished ones stay; a prune takes no more than its limit and says when
// rows remain.
TEST_P(StoreTest, PruneDeletesRowsPastTheirAgeEachKindByItsOwn) {
  const int64_t t = now();
  constexpr int64_t kAge = 60000, kOld = 2 * kAge;
  // Settled at `at`, with a report: an outcome and a report event.
  auto settled = [&](int64_t at, uint16_t sequence) {
    int64_t id = insert(message("cm", {"13900000000"}, 2));
    std::vector<StoredMessage> claimed;
    EXPECT_TRUE(store_->claim_for_writing("cm", "a", 100, at + 60000, at, claimed).ok);
    for (uint8_t pk : {1, 2}) {
      std::optional<MessageState> state;
      PartOutcomeUpdate update{id, pk, PartState::accepted, msg_id(sequence + pk), 0, 1, "", {}};
      EXPECT_TRUE(store_->part_outcome(update, at, state).ok);
    }
    ReportMatch match;
    EXPECT_TRUE(store_
                    ->add_report({"cm", msg_id(sequence + 1), "13900000000", "DELIVRD",
                                  "2601011200", "2601011201"},
                                 at, match)
                    .ok);
    EXPECT_TRUE(match.matched);
    return id;
  };
  std::vector<int64_t> old_final;
  for (int i = 0; i < 5; ++i) old_final.push_back(settled(t - kOld, static_cast<uint16_t>(10 * i)));
  const int64_t young_final = settled(t, 100);
  const int64_t unsent = insert(message("cm", {"13900000000"}));  // queued: never pruned
  int64_t old_mo = 0, young_mo = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "old", 1}, t - kOld, old_mo).ok);
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "new", 1}, t, young_mo).ok);
  ReportMatch match;
  for (int64_t at : {t - kOld, t})
    ASSERT_TRUE(store_
                    ->add_report({"cm", msg_id(static_cast<uint16_t>(900 + (at == t))),
                                  "13900000000", "DELIVRD", "2601011200", "2601011201"},
                                 at, match)
                    .ok);
  // One old message's events delivered, the others' still pending.
  ASSERT_TRUE(store_->event_delivered(events().front().id).ok);

  auto rows = [&](const std::string& table, const std::string& where) {
    return backend_->scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  };
  const std::string olds = "message_id IN (" + [&] {
    std::string list;
    for (int64_t id : old_final) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return list;
  }() + ")";
  ASSERT_EQ(rows("parts", olds), 10);
  ASSERT_EQ(rows("stored_reports", olds), 5);
  ASSERT_EQ(rows("events", olds), 10);

  struct Case {
    PruneAges ages;
    int limit;
    Pruned expected;
  };
  const std::vector<Case> cases = {
      {{0, kAge, 0}, 100, {0, 1, 0, false}},        // MO alone, by its age
      {{0, 0, kAge}, 100, {0, 0, 1, false}},        // unmatched alone
      {{kAge, 0, 0}, 2, {2, 0, 0, true}},           // final messages, two at a time
      {{kAge, kAge, kAge}, 100, {3, 0, 0, false}},  // the rest of them
      {{kAge, kAge, kAge}, 100, {0, 0, 0, false}},  // nothing left
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Pruned pruned;
    StoreStatus status = store_->prune(c.ages, t, c.limit, 1000, pruned);
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(pruned.messages, c.expected.messages) << i;
    EXPECT_EQ(pruned.mo, c.expected.mo) << i;
    EXPECT_EQ(pruned.unmatched, c.expected.unmatched) << i;
    EXPECT_EQ(pruned.more, c.expected.more) << i;
  }
  for (int64_t id : old_final) EXPECT_EQ(get(id).id, 0) << id;
  EXPECT_EQ(rows("parts", olds), 0);
  EXPECT_EQ(rows("stored_reports", olds), 0);
  EXPECT_EQ(rows("events", olds), 0);
  EXPECT_EQ(get(young_final).state, MessageState::accepted);
  EXPECT_EQ(get(young_final).reports.size(), 1u);
  EXPECT_EQ(get(unsent).state, MessageState::queued);
  EXPECT_EQ(rows("events", "message_id = " + std::to_string(young_final)), 2);
  // The young MO with its event, the young unmatched report.
  std::vector<StoredMo> mo;
  int64_t next = 0;
  ASSERT_TRUE(store_->list_mo({}, 0, 10, mo, next).ok);
  ASSERT_EQ(mo.size(), 1u);
  EXPECT_EQ(mo[0].id, young_mo);
  EXPECT_EQ(rows("events", "message_id = 0"), 1);
  int64_t unmatched = 0;
  ASSERT_TRUE(store_->unmatched_reports(unmatched).ok);
  EXPECT_EQ(unmatched, 1);

  // The oldest ended messages come from an index in their own order.
  const auto& dialect = backend_->postgres() ? kestrix::service::detail::postgres_dialect()
                                             : kestrix::service::detail::sqlite_dialect();
  std::string plan =
      query_plan(*backend_, kestrix::service::detail::ended_messages_query(dialect), {t, 64});
  EXPECT_NE(plan.find("messages_ended"), std::string::npos) << plan;
  expect_no_sort("ended messages", plan);
}

// Many posts settled in one write: delivered, failed (due again later) and
// given up, the last counted only when it was still pending; a report's
// match carries when its part was accepted.
TEST_P(StoreTest, SettlesManyEventsInOneWrite) {
  int64_t first = insert(message("cm", {"13900000000"}));
  int64_t before = now();
  send_all(first, msg_id(10));
  ReportMatch match = report("cm", msg_id(10), "13900000000");
  EXPECT_GE(match.answered_ms, before);
  EXPECT_LE(match.answered_ms, now());
  int64_t mo_id = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1}, now(), mo_id).ok);
  std::vector<StoredEvent> all = events();
  ASSERT_EQ(all.size(), 3u);  // outcome, report, MO

  int given_up = -1;
  ASSERT_TRUE(
      store_
          ->settle_events({{all[0].id, EventOutcome::Kind::delivered, 0, {}},
                           {all[2].id, EventOutcome::Kind::failed, now() + 3600000, "HTTP 503"}},
                          given_up)
          .ok);
  EXPECT_EQ(given_up, 0);
  std::vector<StoredEvent> due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, all[1].id);  // the report, its outcome settled; the MO waits
  ASSERT_TRUE(store_
                  ->settle_events({{all[1].id, EventOutcome::Kind::given_up, 0, "HTTP 400"},
                                   {all[2].id, EventOutcome::Kind::given_up, 0, "HTTP 400"},
                                   {all[2].id, EventOutcome::Kind::given_up, 0, "again"}},
                                  given_up)
                  .ok);
  EXPECT_EQ(given_up, 2);
  int64_t backlog = -1;
  ASSERT_TRUE(store_->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, 0);
  all = events();
  EXPECT_EQ(all[1].last_error, "HTTP 400");
  EXPECT_EQ(all[2].attempts, 2);
}

// The gateway sends a DELIVER again when its answer was lost (the service
// died between storing it and answering): the same Msg_Id of the same
// account is the same MO message.
TEST_P(StoreTest, MoSentAgainWithItsMsgIdIsStoredOnce) {
  struct Case {
    const char* account;
    uint64_t msg_id;
    bool repeat;  // of the first row
  };
  const Case cases[] = {{"cm", 77, false}, {"cm", 77, true}, {"b", 77, false},
                        {"cm", 78, false}, {"cm", 0, false}, {"cm", 0, false}};
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    int64_t id = 0;
    IncomingMo mo{c.account, "13900000009", "10658888", "SVC", 0, "hi", 1, c.msg_id};
    StoreStatus status = store_->add_mo(mo, now(), id);
    ASSERT_TRUE(status.ok) << status.error;
    if (c.repeat)
      EXPECT_EQ(id, ids.front()) << c.account << " " << c.msg_id;
    else
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), id) == ids.end())
          << c.account << " " << c.msg_id;
    ids.push_back(id);
  }
  std::vector<StoredMo> out;
  int64_t next = 0;
  ASSERT_TRUE(store_->list_mo({}, 0, 100, out, next).ok);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].mo.msg_id, 77u);
  EXPECT_EQ(events().size(), 5u);

  // The key outlives the store's restart.
  store_ = backend_->open();
  ASSERT_TRUE(store_);
  int64_t id = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1, 78}, now(), id).ok);
  EXPECT_EQ(id, ids[3]);
  EXPECT_EQ(events().size(), 5u);

  // A Msg_Id has no year: the same one a year on is a new message.
  const int64_t year = 366LL * 24 * 3600 * 1000;
  int64_t later = 0;
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1, 78}, now() + year, later)
          .ok);
  EXPECT_NE(later, ids[3]);
  ASSERT_TRUE(
      store_->add_mo({"cm", "13900000009", "10658888", "SVC", 0, "hi", 1, 78}, now() + year, id)
          .ok);
  EXPECT_EQ(id, later);
  EXPECT_EQ(events().size(), 6u);
}

TEST_P(StoreTest, GivenUpEventIsFinalAndNoLongerHoldsBackItsMessage) {
  int64_t id = insert(message("cm", {"13900000000"}));
  send_all(id, msg_id(30));
  report("cm", msg_id(30), "13900000000");
  std::vector<StoredEvent> all = events();
  ASSERT_EQ(all.size(), 2u);  // the outcome, then the report

  ASSERT_TRUE(store_->event_failed(all[0].id, 0, "HTTP 503").ok);
  ASSERT_TRUE(store_->event_given_up(all[0].id, "HTTP 503").ok);
  std::vector<StoredEvent> due = due_at(*store_, now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, all[1].id);
  int64_t backlog = 0;
  ASSERT_TRUE(store_->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, 1);
  EXPECT_TRUE(store_->event_given_up(all[0].id, "again").not_found);  // final

  StoredEvent given_up = events()[0];
  EXPECT_TRUE(given_up.given_up);
  EXPECT_FALSE(given_up.delivered);
  EXPECT_EQ(given_up.attempts, 2);
  EXPECT_EQ(given_up.last_error, "HTTP 503");
  ASSERT_TRUE(store_->event_delivered(all[1].id).ok);
  EXPECT_FALSE(events()[1].given_up);
}

// Runs a script of several statements on the backend's database, outside
// any store (a database as an earlier version left it).
bool run_script(const Backend& backend, const std::string& script) {
  if (backend.postgres()) {
    PGconn* conn = PQconnectdb(backend.url().c_str());
    PGresult* res = PQexec(conn, script.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    EXPECT_TRUE(ok) << PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    return ok;
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(backend.url().substr(7).c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
  return rc == SQLITE_OK;
}

// A database of schema 1 is brought to the latest at open: an event given
// up under schema 1 (left pending with no next try) becomes final, and the
// later event of its message is due; a batch's messages stored under
// KEY#INDEX are found by the batch's key again, and KEY#INDEX is free for a
// message of its own.
TEST_P(StoreTest, OpensASchemaOneDatabaseWithAnEventGivenUpThen) {
  using namespace kestrix::service::detail;
  Backend old(GetParam());
  ASSERT_TRUE(old.error().empty()) << old.error();
  const SqlDialect& dialect = old.postgres() ? postgres_dialect() : sqlite_dialect();
  std::string script =
      migration_sql(migrations().front(), dialect) +
      ";CREATE TABLE schema_version (version INTEGER NOT NULL);"
      "INSERT INTO schema_version (version) VALUES (1);"
      "INSERT INTO events (kind, message_id, account, payload, created_ms, attempts, "
      "next_attempt_ms, "
      "last_error) VALUES (0, 7, 'cm', '{}', 1, 30, 9223372036854775807, 'given up: HTTP 503');"
      "INSERT INTO events (kind, message_id, account, payload, created_ms, next_attempt_ms) "
      "VALUES (1, 7, 'cm', '{}', 2, 0);"
      "INSERT INTO messages (account, batch, destinations, body, msg_fmt, report, src_id, "
      "service_id, client_ref, state, created_ms, updated_ms, idempotency_key, request_hash) "
      "VALUES ('cm', 5, '13900000000', 'a', 0, 0, '1', 'S', '', 0, 1, 1, 'b#0', 'h'),"
      "('cm', 5, '13900000000', 'a', 0, 0, '1', 'S', '', 0, 1, 1, 'b#1', 'h'),"
      "('cm', 0, '13900000000', 'a', 0, 0, '1', 'S', '', 0, 1, 1, 'x#1', 'h')";
  ASSERT_TRUE(run_script(old, script));
  std::unique_ptr<Store> store = old.open();
  ASSERT_TRUE(store);
  EXPECT_EQ(old.stored_schema_version(), latest_schema_version());
  std::vector<StoredEvent> all, due;
  ASSERT_TRUE(store->list_events({}, 0, 10, all).ok);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].given_up);
  EXPECT_FALSE(all[1].given_up);
  due = due_at(*store, now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, all[1].id);
  int64_t backlog = 0;
  ASSERT_TRUE(store->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, 1);  // counted from the rows when the counters came

  auto keyed = [&](const std::string& key, int index) {
    NewMessage m = message("cm", {"13900000000"});
    m.idempotency_key = key;
    m.key_index = index;
    m.request_hash = "h";
    return m;
  };
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(
      store->insert_messages({keyed("b", 0), keyed("b", 1)}, true, ids, existing, batch).ok);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(existing, (std::vector<bool>{true, true}));
  EXPECT_EQ(batch, 5);
  ASSERT_TRUE(store->insert_messages({keyed("x#1", -1)}, false, ids, existing, batch).ok);
  EXPECT_EQ(ids, std::vector<int64_t>{3});
  EXPECT_TRUE(existing[0]);
  ASSERT_TRUE(store->insert_messages({keyed("b#1", -1)}, false, ids, existing, batch).ok);
  EXPECT_GT(ids[0], 3);
  EXPECT_FALSE(existing[0]);
}

// The reports stored before a part of one destination kept its own stay
// its: read back with the message and in its event, and a copy of one is
// a duplicate; a group part's stay rows of their own. The database has
// every schema but 9 (10 came first): 9 is applied at open all the same.
TEST_P(StoreTest, ReportsStoredBeforeSchemaNineAreReadAndKeptOnce) {
  using namespace kestrix::service::detail;
  Backend old(GetParam());
  ASSERT_TRUE(old.error().empty()) << old.error();
  const SqlDialect& dialect = old.postgres() ? postgres_dialect() : sqlite_dialect();
  std::string script = "CREATE TABLE schema_version (version INTEGER NOT NULL);";
  for (const Migration& migration : migrations())
    if (migration.version != 9)
      script += migration_sql(migration, dialect) + ";INSERT INTO schema_version VALUES (" +
                std::to_string(migration.version) + ");";
  const std::string single = std::to_string(static_cast<int64_t>(msg_id(1)));
  const std::string group = std::to_string(static_cast<int64_t>(msg_id(2)));
  script +=
      "INSERT INTO messages (id, account, destinations, body, msg_fmt, report, src_id, "
      "service_id, client_ref, state, created_ms, updated_ms) VALUES "
      "(1, 'cm', '13900000000', 'a', 0, 1, '1', 'S', 'one', 2, 1, 1),"
      "(2, 'cm', '13900000001,13900000002', 'b', 0, 1, '1', 'S', 'two', 2, 1, 1);"
      "INSERT INTO parts (message_id, pk_number, tp_udhi, dest_count, content, state, msg_id, "
      "answered_ms, reports_due) VALUES (1, 1, 0, 1, 'a', 2, " +
      single + ", 1, 1), (2, 1, 0, 2, 'b', 2, " + group +
      ", 1, 2);"
      "INSERT INTO reports (message_id, pk_number, dest_index, destination, msg_id, stat, "
      "submit_time, done_time, received_ms) VALUES (1, 1, 0, '13900000000', " +
      single + ", 'DELIVRD', '2601011200', '2601011201', 5), (2, 1, 1, '13900000002', " + group +
      ", 'EXPIRED', '2601011200', '2601011202', 6);"
      "INSERT INTO events (kind, message_id, account, payload, created_ms, next_attempt_ms) "
      "VALUES (1, 1, 'cm', '" +
      report_event_ref(1, 0) + "', 5, 0);";
  ASSERT_TRUE(run_script(old, script));
  std::unique_ptr<Store> store = old.open();
  ASSERT_TRUE(store);

  std::optional<StoredMessage> one, two;
  ASSERT_TRUE(store->get_message(1, one).ok && one);
  ASSERT_EQ(one->reports.size(), 1u);
  EXPECT_EQ(one->reports[0].stat, "DELIVRD");
  EXPECT_EQ(one->reports[0].destination, "13900000000");
  EXPECT_EQ(one->reports[0].msg_id, msg_id(1));
  EXPECT_EQ(one->reports[0].received_ms, 5);
  ASSERT_TRUE(store->get_message(2, two).ok && two);
  ASSERT_EQ(two->reports.size(), 1u);
  EXPECT_EQ(two->reports[0].dest_index, 1);
  std::vector<StoredEvent> all;
  ASSERT_TRUE(store->list_events({}, 0, 10, all).ok);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(all[0].payload)["stat"], "DELIVRD") << all[0].payload;

  // The same report again, and the group's other destination's first.
  std::vector<ReportMatch> matches;
  ASSERT_TRUE(store
                  ->add_reports({{"cm", msg_id(1), "13900000000", "DELIVRD", "x", "y"},
                                 {"cm", msg_id(2), "13900000001", "DELIVRD", "x", "y"}},
                                now(), matches)
                  .ok);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_TRUE(matches[0].matched && matches[0].duplicate);
  EXPECT_TRUE(matches[1].matched && !matches[1].duplicate);
  EXPECT_EQ(old.scalar("SELECT COUNT(*) FROM reports"), 2);
  EXPECT_EQ(old.scalar("SELECT SUM(reports_due) FROM parts"), 0);
}

TEST_P(StoreTest, ConcurrentWritersShareCommits) {
  auto* sql = dynamic_cast<kestrix::service::detail::SqlStore*>(store_.get());
  ASSERT_NE(sql, nullptr);
  NewMessage keyed = message("cm", {"13900000000"});
  keyed.idempotency_key = "k";
  keyed.request_hash = "h";
  insert(keyed);

  // 64 writers queue up while the database is held, then go in together:
  // plain inserts (their rows stored in shared statements), a keyed one, a
  // batch, and — in the second round — a conflict that must fail alone.
  constexpr int kThreads = 64;
  for (bool with_conflict : {false, true}) {
    SCOPED_TRACE(with_conflict ? "with a conflict" : "all good");
    int64_t commits_before = sql->commits();
    // The first request takes the writer to the held database and waits
    // there; the others queue behind it and share the next transaction.
    Backend::WriteHold hold(*backend_);
    ASSERT_TRUE(hold.ok());
    std::atomic<int> calling{0};
    std::vector<std::thread> threads;
    std::vector<StoreStatus> statuses(kThreads);
    std::vector<std::vector<int64_t>> ids(kThreads);
    auto destination = [](int i) { return "139" + std::to_string(10000000 + i); };
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        std::vector<NewMessage> messages{message("cm", {destination(i)})};
        bool batch = i == 3;
        if (batch) messages.push_back(message("cm", {destination(i)}));
        if (i == 5) messages[0].idempotency_key = "own-" + std::to_string(with_conflict);
        if (i == 7 && with_conflict) {
          messages[0] = keyed;
          messages[0].request_hash = "other";
        }
        std::vector<bool> existing;
        int64_t batch_id = 0;
        ++calling;
        statuses[i] = store_->insert_messages(messages, batch, ids[i], existing, batch_id);
      });
    EXPECT_TRUE(kt::eventually([&] { return calling == kThreads; }, std::chrono::seconds(30)));
    hold.release();
    for (std::thread& t : threads) t.join();

    std::set<int64_t> distinct;
    for (int i = 0; i < kThreads; ++i) {
      if (i == 7 && with_conflict) {
        EXPECT_TRUE(statuses[i].conflict);
        continue;
      }
      EXPECT_TRUE(statuses[i].ok) << statuses[i].error;
      ASSERT_EQ(ids[i].size(), i == 3 ? 2u : 1u) << i;
      for (int64_t id : ids[i]) {
        distinct.insert(id);
        EXPECT_EQ(get(id).destinations, std::vector<std::string>{destination(i)})
            << i;  // each its own message
      }
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1 - with_conflict));
    EXPECT_LT(sql->commits() - commits_before, kThreads / 8);
  }
}

// Writes handed over without waiting: one thread hands them all, each
// caller is told only after the commit that holds its messages, many share
// a commit, and each is told its own result (a key sent again, a key used
// with another body failing alone).
TEST_P(StoreTest, WritesThatDoNotWaitAreToldAfterTheirSharedCommit) {
  auto* sql = dynamic_cast<kestrix::service::detail::SqlStore*>(store_.get());
  ASSERT_NE(sql, nullptr);
  NewMessage keyed = message("cm", {"13900000000"});
  keyed.idempotency_key = "k";
  keyed.request_hash = "h";
  const int64_t keyed_id = insert(keyed);
  constexpr int kCalls = 64;
  constexpr int kConflict = 7, kAgain = 9;
  auto destination = [](int i) { return "139" + std::to_string(10000000 + i); };
  std::mutex lock;
  std::vector<InsertResult> results(kCalls);
  std::atomic<int> told{0};
  const int64_t commits_before = sql->commits();
  {
    Backend::WriteHold hold(*backend_);
    ASSERT_TRUE(hold.ok());
    for (int i = 0; i < kCalls; ++i) {
      std::vector<NewMessage> messages{message("cm", {destination(i)})};
      if (i == kAgain) messages[0] = keyed;
      if (i == kConflict) {
        messages[0] = keyed;
        messages[0].request_hash = "other";
      }
      store_->insert_messages_async(std::move(messages), false, [&, i](InsertResult result) {
        std::lock_guard<std::mutex> hold_results(lock);
        results[i] = std::move(result);
        ++told;
      });
    }
    // Every call has returned while the database is held: none is told yet.
    EXPECT_EQ(told, 0);
  }
  ASSERT_TRUE(kt::eventually([&] { return told == kCalls; }, std::chrono::seconds(30)));
  std::lock_guard<std::mutex> hold_results(lock);
  std::set<int64_t> distinct;
  for (int i = 0; i < kCalls; ++i) {
    const InsertResult& r = results[i];
    if (i == kConflict) {
      EXPECT_TRUE(r.status.conflict) << r.status.error;
      continue;
    }
    ASSERT_TRUE(r.status.ok) << i << ": " << r.status.error;
    ASSERT_EQ(r.ids.size(), 1u) << i;
    if (i == kAgain) {
      EXPECT_EQ(r.ids[0], keyed_id);
      EXPECT_TRUE(r.existing.at(0));
      continue;
    }
    EXPECT_FALSE(r.existing.at(0)) << i;
    distinct.insert(r.ids[0]);
    EXPECT_EQ(get(r.ids[0]).destinations, std::vector<std::string>{destination(i)}) << i;
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kCalls - 2));
  EXPECT_LT(sql->commits() - commits_before, kCalls / 8);
}

// The generator makes the parameter itself the end of the test name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Several nodes on one PostgreSQL database.
class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the database is made here. Each test opens its own stores or slots as local variables,
    // which are gone before the Backend drops the database.
    backend_ = std::make_unique<Backend>("postgres");
    ASSERT_TRUE(backend_->error().empty()) << backend_->error();
  }
  std::unique_ptr<Backend> backend_;
};

TEST_F(SharedDatabaseTest, EachLinkSlotIsHeldByOneNodeAndFreedWithItsSession) {
  std::string error;
  // a and b stand for two nodes, each with its own session on the database.
  std::unique_ptr<LinkSlots> a = open_link_slots(backend_->url(), error);
  ASSERT_TRUE(a) << error;
  std::unique_ptr<LinkSlots> b = open_link_slots(backend_->url(), error);
  ASSERT_TRUE(b) << error;
  EXPECT_TRUE(a->try_hold_slot("cm", 0));
  EXPECT_TRUE(a->try_hold_slot("cm", 0));  // held already
  EXPECT_FALSE(b->try_hold_slot("cm", 0));
  // A slot is the pair of account and index, so another index or another account is free for b.
  EXPECT_TRUE(b->try_hold_slot("cm", 1));
  EXPECT_TRUE(b->try_hold_slot("other", 0));
  EXPECT_EQ(a->held_slots(), (std::vector<std::pair<std::string, int>>{{"cm", 0}}));
  // One release is enough although a asked for the slot twice: repeated holds are not counted.
  a->release_slot("cm", 0);
  EXPECT_TRUE(b->try_hold_slot("cm", 0));
  EXPECT_FALSE(a->try_hold_slot("cm", 0));
  b.reset();  // the node's session ends: every slot it held is free once the server has ended it
  bool taken = false;
  // The server notices the end of a session a little later, so the slot is tried again every 10 ms
  // for up to 30 seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !taken && std::chrono::steady_clock::now() < deadline;) {
    taken = a->try_hold_slot("cm", 0);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken);
  EXPECT_TRUE(a->try_hold_slot("cm", 1));
}

TEST_F(SharedDatabaseTest, NodesClaimingTogetherNeverShareAMessage) {
  std::unique_ptr<Store> first = backend_->open();
  std::unique_ptr<Store> second = backend_->open();
  ASSERT_TRUE(first && second);
  constexpr int kMessages = 200;
  std::vector<NewMessage> messages(kMessages, message("cm", {"13900000000"}));
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(first->insert_messages(messages, true, ids, existing, batch).ok);

  std::vector<int64_t> got[2];
  auto claimer = [&](Store* store, const char* node, std::vector<int64_t>& out) {
    for (;;) {
      std::vector<StoredMessage> claimed;
      StoreStatus status = store->claim_for_writing("cm", node, 7, now() + 60000, now(), claimed);
      ASSERT_TRUE(status.ok) << status.error;
      if (claimed.empty()) return;
      for (const StoredMessage& m : claimed) out.push_back(m.id);
    }
  };
  std::thread a([&] { claimer(first.get(), "a", got[0]); });
  std::thread b([&] { claimer(second.get(), "b", got[1]); });
  a.join();
  b.join();
  std::set<int64_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), got[0].size() + got[1].size());
  EXPECT_EQ(all.size(), static_cast<size_t>(kMessages));
}

TEST_F(SharedDatabaseTest, NodesStoringTheSameKeyAtOnceKeepOneMessage) {
  std::unique_ptr<Store> nodes[2] = {backend_->open(), backend_->open()};
  ASSERT_TRUE(nodes[0] && nodes[1]);
  constexpr int kKeys = 50;
  int64_t ids[2][kKeys] = {};
  bool ok[2][kKeys] = {};
  // Both nodes post the same 50 keys in the same order, so they often store the same key at the
  // same moment. Results go into slots of their own and are checked after the join.
  auto post = [&](int node) {
    for (int k = 0; k < kKeys; ++k) {
      NewMessage m = message("cm", {"13900000000"});
      m.idempotency_key = "key-" + std::to_string(k);
      m.request_hash = "same body";
      std::vector<int64_t> out;
      std::vector<bool> existing;
      int64_t batch = 0;
      ok[node][k] = nodes[node]->insert_messages({m}, false, out, existing, batch).ok;
      ids[node][k] = out.empty() ? 0 : out[0];
    }
  };
  std::thread a(post, 0), b(post, 1);
  a.join();
  b.join();
  for (int k = 0; k < kKeys; ++k) {
    // The node that loses the race must succeed too and get the winner's id. With equal hashes
    // this is a repeated request and not a conflict.
    EXPECT_TRUE(ok[0][k] && ok[1][k]) << k;
    EXPECT_EQ(ids[0][k], ids[1][k]) << k;
  }
  MessageFilter all;
  // Above the 100 rows that two nodes could store at worst, so that doubles would show in the
  // count.
  all.limit = 1000;
  std::vector<StoredMessage> listed;
  int64_t next = 0;
  ASSERT_TRUE(nodes[0]->list_messages({}, all, listed, next).ok);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kKeys));
}

// Both nodes read the same DELIVER (sent again on the other node's link):
// one row, and both are told its id.
TEST_F(SharedDatabaseTest, NodesStoringTheSameMoAtOnceKeepOneRow) {
  std::unique_ptr<Store> nodes[2] = {backend_->open(), backend_->open()};
  ASSERT_TRUE(nodes[0] && nodes[1]);
  constexpr int kMos = 50;
  int64_t ids[2][kMos] = {};
  bool ok[2][kMos] = {};
  auto deliver = [&](int node) {
    for (int k = 0; k < kMos; ++k) {
      IncomingMo mo{"cm", "13900000000", "10658888", "SVC",
                    0,    "mo",          1,          msg_id(static_cast<uint16_t>(k + 1))};
      ok[node][k] = nodes[node]->add_mo(mo, now(), ids[node][k]).ok;
    }
  };
  std::thread a(deliver, 0), b(deliver, 1);
  a.join();
  b.join();
  for (int k = 0; k < kMos; ++k) {
    EXPECT_TRUE(ok[0][k] && ok[1][k]) << k;
    EXPECT_EQ(ids[0][k], ids[1][k]) << k;
  }
  std::vector<StoredMo> listed;
  std::vector<StoredEvent> events;
  int64_t next = 0;
  ASSERT_TRUE(nodes[0]->list_mo({}, 0, 1000, listed, next).ok);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kMos));
  ASSERT_TRUE(nodes[0]->list_events({}, 0, 1000, events).ok);
  EXPECT_EQ(events.size(), static_cast<size_t>(kMos));
}

// Node a stores each part's answer while node b stores its report, at
// the same moment: whichever commits second sees the other's row, so every
// report ends matched, once.
// Answers and the reports that match them stored at the same moment, by two
// nodes or by one (whose writer connections then run them side by side):
// every report matches, and each message's outcome event comes before its
// report's.
TEST_F(SharedDatabaseTest, ReportsAndTheirAnswersStoredAtOnceOnTwoNodesAllMatch) {
  std::unique_ptr<Store> nodes[2] = {backend_->open(), backend_->open()};
  ASSERT_TRUE(nodes[0] && nodes[1]);
  constexpr int kMessages = 200;
  size_t events_before = 0;
  for (bool one_node : {false, true}) {
    SCOPED_TRACE(one_node ? "one node" : "two nodes");
    Store& answering = *nodes[0];
    Store& reporting = *nodes[one_node ? 0 : 1];
    const uint16_t first_sequence = one_node ? 2000 : 1000;
    std::vector<NewMessage> messages(kMessages, message("cm", {"13900000000"}));
    std::vector<int64_t> ids;
    std::vector<StoredMessage> claimed;
    ASSERT_NO_FATAL_FAILURE(
        kt::insert_and_claim(answering, messages, true, "cm", "a", now(), ids, claimed));
    ASSERT_EQ(claimed.size(), static_cast<size_t>(kMessages));
    // Small batches on both sides, so that the transactions overlap.
    constexpr int kBatch = 5;
    std::thread answers([&] {
      for (int first = 0; first < kMessages; first += kBatch) {
        std::vector<PartOutcomeUpdate> updates;
        for (int i = first; i < first + kBatch; ++i)
          updates.push_back({ids[i], 1, PartState::accepted,
                             msg_id(static_cast<uint16_t>(first_sequence + i)), 0, 1, "", "a"});
        std::vector<OutcomeApplied> applied;
        StoreStatus status = answering.part_outcomes(updates, now(), applied);
        EXPECT_TRUE(status.ok) << status.error;
      }
    });
    std::thread reports([&] {
      for (int first = 0; first < kMessages; first += kBatch) {
        std::vector<IncomingReport> batch;
        for (int i = first; i < first + kBatch; ++i)
          batch.push_back({"cm", msg_id(static_cast<uint16_t>(first_sequence + i)), "13900000000",
                           "DELIVRD", "2601011200", "2601011201"});
        std::vector<ReportMatch> matches;
        StoreStatus status = reporting.add_reports(batch, now(), matches);
        EXPECT_TRUE(status.ok) << status.error;
      }
    });
    answers.join();
    reports.join();
    int64_t unmatched = -1;
    ASSERT_TRUE(reporting.unmatched_reports(unmatched).ok);
    EXPECT_EQ(unmatched, 0);
    for (int64_t id : ids) {
      std::optional<StoredMessage> m;
      ASSERT_TRUE(reporting.get_message(id, m).ok && m);
      EXPECT_EQ(m->reports.size(), 1u) << id;
    }
    // One outcome and one report event per message, in that order.
    std::vector<StoredEvent> events;
    ASSERT_TRUE(reporting.list_events({}, 0, 10 * kMessages, events).ok);
    EXPECT_EQ(events.size() - events_before, static_cast<size_t>(2 * kMessages));
    std::map<int64_t, std::vector<EventType>> by_message;
    for (size_t i = events_before; i < events.size(); ++i)
      by_message[events[i].message_id].push_back(events[i].type);
    for (int64_t id : ids)
      EXPECT_EQ(by_message[id], (std::vector<EventType>{EventType::outcome, EventType::report}))
          << id;
    events_before = events.size();
  }
}

// Statements sent without waiting for their rows go with the next
// statement: they run first and in order, their failure is its failure (and
// what follows them does not run), and a ROLLBACK drops them unsent.
TEST_F(SharedDatabaseTest, HeldStatementsRunWithTheNextOneAndFailWithIt) {
  using kestrix::service::detail::SqlResult;
  using kestrix::service::detail::SqlValue;
  std::string error;
  auto c = kestrix::service::detail::open_postgres_connection(backend_->url(), error);
  ASSERT_TRUE(c) << error;
  ASSERT_TRUE(c->script("CREATE TABLE held (id INTEGER PRIMARY KEY, body BYTEA)").ok);
  const std::string insert = "INSERT INTO held (id, body) VALUES ($1, $2)";
  auto count = [&] {
    SqlResult r = c->run("SELECT count(*) FROM held", {});
    return r.ok ? r.rows.at(0).integer(0) : -1;
  };

  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(c->send("BEGIN", {}).ok);
  ASSERT_TRUE(c->send(insert, {1, SqlValue::blob(bytes)}).ok);
  ASSERT_TRUE(c->send(insert, {2, SqlValue::blob("x")}).ok);
  SqlResult r = c->run("SELECT id, body FROM held ORDER BY id", {});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].text(1), bytes);
  ASSERT_TRUE(c->script("COMMIT").ok);

  ASSERT_TRUE(c->send("BEGIN", {}).ok);
  ASSERT_TRUE(c->send(insert, {1, SqlValue::blob("again")}).ok);
  ASSERT_TRUE(c->send(insert, {3, SqlValue::blob("after")}).ok);
  r = c->script("COMMIT");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.unique_violation) << r.error;
  EXPECT_TRUE(c->script("ROLLBACK").ok);
  EXPECT_TRUE(c->healthy());
  EXPECT_EQ(count(), 2);

  ASSERT_TRUE(c->send("BEGIN", {}).ok);
  ASSERT_TRUE(c->send(insert, {4, SqlValue::blob("dropped")}).ok);
  EXPECT_TRUE(c->script("ROLLBACK").ok);
  EXPECT_EQ(count(), 2);
}

TEST_F(SharedDatabaseTest, NodesClaimingEventsTogetherNeverShareOne) {
  std::unique_ptr<Store> nodes[2] = {backend_->open(), backend_->open()};
  ASSERT_TRUE(nodes[0] && nodes[1]);
  constexpr int kEvents = 300;
  // Both nodes add at once, and the backlog counts every event once.
  auto adder = [&](int node) {
    for (int i = 0; i < kEvents / 2; ++i) {
      int64_t id = 0;
      ASSERT_TRUE(
          nodes[node]->add_mo({"cm", "13900000000", "10658888", "SVC", 0, "mo", 1}, now(), id).ok);
    }
  };
  std::thread add_a(adder, 0), add_b(adder, 1);
  add_a.join();
  add_b.join();
  int64_t backlog = 0;
  ASSERT_TRUE(nodes[1]->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, kEvents);
  std::vector<int64_t> got[2];
  auto deliverer = [&](int node) {
    for (;;) {
      std::vector<StoredEvent> claimed;
      StoreStatus status = nodes[node]->claim_events(now(), now() + 3600000, 9, claimed);
      ASSERT_TRUE(status.ok) << status.error;
      if (claimed.empty()) return;
      std::vector<EventOutcome> delivered;
      for (const StoredEvent& e : claimed) {
        got[node].push_back(e.id);
        delivered.push_back({e.id, EventOutcome::Kind::delivered, 0, {}});
      }
      int given_up = 0;
      ASSERT_TRUE(nodes[node]->settle_events(delivered, given_up).ok);
    }
  };
  std::thread a(deliverer, 0), b(deliverer, 1);
  a.join();
  b.join();
  std::set<int64_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), got[0].size() + got[1].size());
  EXPECT_EQ(all.size(), static_cast<size_t>(kEvents));
  ASSERT_TRUE(nodes[0]->event_backlog(backlog).ok);
  EXPECT_EQ(backlog, 0);
}

TEST_F(SharedDatabaseTest, ReportsUnavailableWhileItsSessionsAreGoneAndThenReconnects) {
  std::unique_ptr<Store> store = backend_->open();
  ASSERT_TRUE(store);
  std::optional<StoredMessage> got;
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch = 0;
  ASSERT_TRUE(
      store->insert_messages({message("cm", {"13900000000"})}, false, ids, existing, batch).ok);
  ASSERT_TRUE(store->get_message(ids[0], got).ok);

  // The database ends every session of the store, as a restart would.
  std::string database = backend_->url().substr(0, backend_->url().find('?'));
  database = database.substr(database.rfind('/') + 1);
  std::string error;
  ASSERT_TRUE(admin(backend_->url(),
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 "
                    "AND pid <> pg_backend_pid()",
                    error, database.c_str()))
      << error;
  // Wait until the server has ended them.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    PGconn* conn = PQconnectdb(backend_->url().c_str());
    PGresult* res =
        PQexec(conn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
    bool alone =
        PQresultStatus(res) == PGRES_TUPLES_OK && std::string(PQgetvalue(res, 0, 0)) == "1";
    PQclear(res);
    PQfinish(conn);
    if (alone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  StoreStatus status =
      store->insert_messages({message("cm", {"13900000001"})}, false, ids, existing, batch);
  EXPECT_FALSE(status.ok);
  EXPECT_TRUE(status.unavailable) << status.error;
  status = store->get_message(1, got);
  EXPECT_TRUE(status.unavailable) << status.error;

  // The next operations connect again; nothing stored before is lost.
  status = store->insert_messages({message("cm", {"13900000002"})}, false, ids, existing, batch);
  EXPECT_TRUE(status.ok) << status.error;
  MessageFilter all;
  std::vector<StoredMessage> listed;
  int64_t next = 0;
  ASSERT_TRUE(store->list_messages({}, all, listed, next).ok);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].destinations[0], "13900000000");
  EXPECT_EQ(listed[1].destinations[0], "13900000002");
}

}  // namespace
