// The messages the store benches write and their way through the store:
// stored, claimed by one link, accepted and given a DELIVRD report. Plain
// functions on a Store the caller owns; the bench's main thread calls them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/internal/strings.h"
#include "service/store/store.h"

namespace kestrix::bench {

// A one-part message of `account` to `destination`.
inline kestrix::service::NewMessage bench_message(const std::string& account,
                                                  const std::string& destination,
                                                  const std::string& text) {
  kestrix::service::NewMessage m;
  m.account = account;
  m.destinations = {destination};
  m.text = text;
  m.src_id = "10658888";
  m.service_id = "SVC";
  m.parts.push_back({1, 0, text});
  return m;
}

// Stores `batch` (messages of "cm"), claims them for the link "a", accepts
// each one's part with the Msg_Id `msg_id_of(message id)` and reports it
// DELIVRD; false where the store fails.
template <typename MsgIdOf>
bool run_through(kestrix::service::Store& store,
                 const std::vector<kestrix::service::NewMessage>& batch, MsgIdOf msg_id_of) {
  using namespace kestrix::service;
  std::vector<int64_t> ids;
  std::vector<bool> existing;
  int64_t batch_id = 0;
  if (!store.insert_messages(batch, false, ids, existing, batch_id).ok) return false;
  std::vector<StoredMessage> claimed;
  const int64_t now = kestrix::detail::now_ms();
  if (!store
           .claim_for_writing("cm", "a", static_cast<int>(batch.size()), now + 600000, now, claimed)
           .ok)
    return false;
  std::vector<PartOutcomeUpdate> updates;
  std::vector<IncomingReport> reports;
  for (const StoredMessage& m : claimed) {
    const uint64_t msg_id = msg_id_of(m.id);
    updates.push_back({m.id, 1, PartState::accepted, msg_id, 0, 1, "", {}});
    reports.push_back({"cm", msg_id, m.destinations[0], "DELIVRD", "2601011200", "2601011201"});
  }
  std::vector<OutcomeApplied> applied;
  if (!store.part_outcomes(updates, kestrix::detail::now_ms(), applied).ok) return false;
  std::vector<ReportMatch> matches;
  return store.add_reports(reports, kestrix::detail::now_ms(), matches).ok;
}

}  // namespace kestrix::bench
