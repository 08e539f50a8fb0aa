#include "service/store/store.h"

#include "service/store/postgres_store.h"
#include "service/store/sqlite_store.h"

namespace kestrix::service {

namespace {

constexpr const char* kStateNames[] = {"queued",  "sending", "accepted",
                                       "refused", "failed",  "cancelled"};
constexpr const char* kEventTypeNames[] = {"outcome", "report", "mo", "cancel"};
constexpr const char* kSqlitePrefix = "sqlite:";
constexpr const char* kUnknownStore = "the store must be sqlite:PATH or postgresql://...";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

const char* state_name(MessageState state) {
  return kStateNames[static_cast<int>(state)];
}
const char* state_name(PartState state) {
  return kStateNames[static_cast<int>(state)];
}

bool parse_state(const std::string& text, MessageState& state) {
  for (int i = 0; i < static_cast<int>(std::size(kStateNames)); ++i)
    if (text == kStateNames[i]) {
      state = static_cast<MessageState>(i);
      return true;
    }
  return false;
}

const char* event_type_name(EventType type) {
  return kEventTypeNames[static_cast<int>(type)];
}

void Store::insert_messages_async(std::vector<NewMessage> messages, bool batch, InsertDone done) {
  InsertResult result;
  result.status = insert_messages(messages, batch, result.ids, result.existing, result.batch_id);
  done(std::move(result));
}

std::unique_ptr<Store> open_store(const std::string& url, std::string& error) {
  if (starts_with(url, kSqlitePrefix))
    return open_sqlite_store(url.substr(std::string(kSqlitePrefix).size()), error);
  if (starts_with(url, "postgresql://") || starts_with(url, "postgres://"))
    return open_postgres_store(url, error);
  error = kUnknownStore;
  return nullptr;
}

}  // namespace kestrix::service
