// Steps the store and service tests take on a Store: header only, for the
// suites that link the store. Called on the test's own thread; a failure is
// a fatal gtest failure in the caller (wrap in ASSERT_NO_FATAL_FAILURE).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/store/store.h"

namespace kt {

// Inserts `messages` (as one batch when `batch`) and claims as many of
// `account`'s queued messages for writing under `lease`, for a minute from
// `now_ms`: `ids` the inserted ones, `claimed` what the claim took.
inline void insert_and_claim(kestrix::service::Store& store,
                             const std::vector<kestrix::service::NewMessage>& messages, bool batch,
                             const std::string& account, const std::string& lease, int64_t now_ms,
                             std::vector<int64_t>& ids,
                             std::vector<kestrix::service::StoredMessage>& claimed) {
  std::vector<bool> existing;
  int64_t batch_id = 0;
  kestrix::service::StoreStatus status =
      store.insert_messages(messages, batch, ids, existing, batch_id);
  ASSERT_TRUE(status.ok) << status.error;
  status = store.claim_for_writing(account, lease, static_cast<int>(messages.size()),
                                   now_ms + 60000, now_ms, claimed);
  ASSERT_TRUE(status.ok) << status.error;
}

}  // namespace kt
