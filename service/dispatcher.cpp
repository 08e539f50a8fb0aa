#include "service/dispatcher.h"

#include <bitset>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "base/internal/strings.h"
#include "base/internal/thread_name.h"
#include "client/cmpp_sender.h"
#include "protocol/msg_id.h"
#include "text/text.h"

namespace kestrix::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLinkUp = "link %s/%d: logged in to %s:%d";
constexpr const char* kLinkLost = "link %s/%d: lost";
constexpr const char* kLinkClosed = "link %s/%d: closed (this node no longer holds its slot)";
constexpr const char* kLinkAgain = "link %s/%d: logged in again";
constexpr const char* kLinkLoginFailed = "link %s/%d: login failed (result %d: %s)";
constexpr const char* kLinkLine = "link %s/%d: %s";
// Added to a link's error on the page: the service never gives up its queue.
constexpr const char* kQueueWaits = " (while no link of %s is up, its messages wait as queued)";
constexpr const char* kLinkStartFailed = "link %s/%d: login to %s:%d failed (result %d)";
constexpr const char* kStoreFailed = "store: %s failed: %s";
constexpr const char* kStoreAway = "store: %s waits for the store: %s";
// Accepted parts each link's sender remembers for matching reports. The
// store matches every report by Msg_Id anyway; the sender's memory only
// spares the store a lookup for the reports that come back soon, so a few
// seconds' worth at full speed is enough (the default, 100 000 a link, cost
// about 100 MB at 4 links).
constexpr size_t kSenderReportParts = 10000;
// Consecutive unanswered active tests after which a link is closed.
constexpr int kDeadAfterUnansweredTests = 3;
// Tries, 100 ms apart, at storing an MO message while the store fails; then
// it is left unanswered for the gateway to send again.
constexpr int kDeliverPatience = 50;
// Reports and MO messages queued for the store at most; beyond, a DELIVER
// is left unanswered (the gateway sends it again), so a store that is away
// while a gateway floods costs no more memory than this.
constexpr size_t kMaxQueuedDelivers = 100000;
constexpr const char* kResentAfterRestart = "restart: %lld part(s) found sending are written again";
constexpr const char* kSenderRefused = "the sender refused it: result ";
constexpr int kLoginTimeoutSeconds = 10;
constexpr int kClaimMax = 256;

using kestrix::detail::fixed_text;
using kestrix::detail::format;
using kestrix::detail::now_ms;

std::string line(const char* pattern, const std::string& a, int b, const std::string& c = {},
                 int d = 0, int e = 0) {
  return format(pattern, a.c_str(), b, c.c_str(), d, e);
}

// A Msg_Id field as it sits in a record, and the value the store keeps.
uint64_t value_of(uint64_t wire) {
  return MsgId::from_wire(wire).value();
}
uint64_t wire_of(uint64_t value) {
  return MsgId::from_value(value).wire();
}

// A client that tells whether its request link is logged in (for the
// feeders and the link gauge; the log lines come from on_link_state).
class ServiceClient : public CCmppClient {
 public:
  ~ServiceClient() override {
    if (!stopped) Release();
  }
  bool up() const { return logined.load(); }
};

}  // namespace

// Sees the client's records before the sender: MO messages go to the
// reassembler, answers to cancels to `on_cancel_resp`, everything goes on
// to the sender.
class LinkObserver : public CCmppClientObserver {
 public:
  LinkObserver(CCmppSender& sender, Reassembler& reassembler,
               std::function<void(const cmpp_smgtosp&)> on_cancel_resp)
      : m_sender(sender), m_reassembler(reassembler), m_on_cancel_resp(std::move(on_cancel_resp)) {}
  void on_record(const cmpp_smgtosp& record) override {
    if (record.Command_Id == CMPP_DELIVER && record.body.deliver.Registered_Delivery == 0)
      m_reassembler.feed(record);
    if (record.Command_Id == CMPP_CANCEL_RESP) m_on_cancel_resp(record);
    m_sender.on_record(record);
  }
  void on_request_link_lost() override { m_sender.on_request_link_lost(); }

 private:
  CCmppSender& m_sender;
  Reassembler& m_reassembler;
  std::function<void(const cmpp_smgtosp&)> m_on_cancel_resp;
};

struct Dispatcher::LinkOpen {
  int64_t message_id = 0;
  int64_t claim = 0;  // the claim it was handed over by
  std::chrono::steady_clock::time_point handed;
  // The parts whose answer was queued for the store as it came (by
  // Pk_number): the message's outcome leaves them as they are.
  std::bitset<256> recorded;
};

struct Dispatcher::Link {
  int slot = 0;
  ServiceClient client;
  std::unique_ptr<CCmppSender> sender;
  std::unique_ptr<LinkObserver> observer;
  std::atomic<bool> started{false};  // written by the housekeeper, read by the feeder
  std::thread feeder;
  bool pending = true;  // new messages may be queued (under the account's lock)
  // Held by the feeder while it hands this link messages, and while the link
  // is closed: a closed link never gets a message it cannot send.
  std::mutex slot_lock;
  std::atomic<bool> closing{false};
  bool was_up = false;
  // Set by the feeder while it logs in, so that a stop can cut that short.
  std::atomic<bool> starting{false};
  Clock::time_point next_start{};  // the feeder's
  std::mutex lock;                 // the tickets
  using Open = LinkOpen;
  std::unordered_map<uint64_t, Open> tickets;
  std::atomic<int> in_flight{0};
  // The cancels written and not answered: Sequence_Id -> message, part.
  std::mutex cancels_lock;
  std::unordered_map<uint32_t, std::pair<int64_t, uint8_t>> cancels;
  // For the live page: the state the housekeeper last saw, since when, and the last error.
  mutable std::mutex info_lock;
  const char* state = "down";
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  std::string last_error;
  std::chrono::system_clock::time_point last_error_at{};
  void set_error(const std::string& text) {
    std::lock_guard<std::mutex> guard(info_lock);
    last_error = text;
    last_error_at = std::chrono::system_clock::now();
  }

  // Takes a ticket's outcome: false when it is not one of ours.
  bool settle(uint64_t ticket, Open& open) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = tickets.find(ticket);
    if (it == tickets.end()) return false;
    open = it->second;
    tickets.erase(it);
    --in_flight;
    return true;
  }
  // Marks a part of an open ticket as recorded: false when the ticket is not
  // one of ours or the part was recorded already.
  bool record_part(uint64_t ticket, uint8_t pk_number, Open& open) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = tickets.find(ticket);
    if (it == tickets.end() || it->second.recorded.test(pk_number)) return false;
    it->second.recorded.set(pk_number);
    open = it->second;
    return true;
  }
};

struct Dispatcher::Account {
  const AccountConfig* config = nullptr;
  size_t index = 0;  // in the configuration's accounts
  std::vector<std::unique_ptr<Link>> links;
  std::unique_ptr<Reassembler> reassembler;
  std::mutex lock;
  std::condition_variable wake;
};

struct Dispatcher::QueuedOutcome {
  Account* account = nullptr;
  std::string lease;  // the lease its message was claimed under
  LinkOpen open;
  SendOutcome outcome;
  bool part = false;  // one part's answer ahead of the message's outcome
};

struct Dispatcher::QueuedReport {
  Account* account = nullptr;
  Link* link = nullptr;  // the link that read it, which answers it
  SenderReport report;
};

Dispatcher::Dispatcher(const ServiceConfig& config, Store& store, Metrics& metrics, LineFunc log)
    : m_config(config),
      m_store(store),
      m_metrics(metrics),
      m_log(std::move(log)),
      m_writes({[this](std::vector<QueuedOutcome>& queued) { write_outcomes(queued); },
                [this](std::vector<QueuedReport>& queued) { write_reports(queued); }}) {}

Dispatcher::~Dispatcher() {
  stop();
}

StoreStatus Dispatcher::store_retry(const std::function<StoreStatus()>& write, const char* what,
                                    int patience) {
  for (int attempt = 1;; ++attempt) {
    StoreStatus status = write();
    if (status.ok) return status;
    // Any failure but a refusal of the data itself (a full disk, a lock
    // held too long, a database away) may pass: tried again.
    const bool refused = status.not_found || status.conflict;
    if (refused || (patience > 0 && attempt >= patience) || m_stop) {
      m_log(format(kStoreFailed, what, status.error.c_str()));
      return status;
    }
    if (attempt == 1) {
      m_log(format(kStoreAway, what, status.error.c_str()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Dispatcher::start(std::string& error) {
  if (!give_back_own_leases(error)) return false;
  // Claim numbers go on from a thousand a millisecond of the clock: above
  // those of an earlier run of this node unless it claimed faster than that.
  m_claims = now_ms() * 1000;
  m_stop = false;
  m_writes.start("kx-disp");
  for (const AccountConfig& config : m_config.accounts) m_accounts.push_back(make_account(config));
  if (!start_slots(error)) return false;
  m_housekeeper = std::thread([this] { housekeeping(); });
  // Each link logs in and feeds on a thread of its own, so that a gateway
  // slow to answer holds up no other link.
  for (auto& account : m_accounts)
    for (auto& link : account->links)
      link->feeder = std::thread([this, a = account.get(), l = link.get()] { feed(*a, *l); });
  return true;
}

// What this node still held (a crash or a kill left those messages
// `sending`) goes back to the queue, its parts counted as written again.
bool Dispatcher::give_back_own_leases(std::string& error) {
  int64_t resent = 0;
  StoreStatus status = m_store.release_leases(m_config.node, now_ms(), resent);
  if (!status.ok) {
    error = "store: " + status.error;
    return false;
  }
  if (resent > 0) {
    m_metrics.resent_after_restart(static_cast<double>(resent));
    m_log(format(kResentAfterRestart, static_cast<long long>(resent)));
  }
  return true;
}

std::unique_ptr<Dispatcher::Account> Dispatcher::make_account(const AccountConfig& config) {
  auto account = std::make_unique<Account>();
  Account* a = account.get();
  a->config = &config;
  a->index = m_accounts.size();
  a->reassembler = std::make_unique<Reassembler>(
      [this, a](const JoinedMessage& joined) {
        if (m_writes.reports_and_jobs_queued() < kMaxQueuedDelivers)
          m_writes.post_job([this, a, joined] { on_mo(*a, joined); });
      },
      // Parts never completed are not kept: answered, so the gateway does not send them again.
      [this, a](const IncompleteMessage& lost) {
        m_writes.post_job([a, records = lost.records] { answer_delivers(*a, records); });
      });
  // A part that completed a message stored already, sent again: answered only.
  a->reassembler->on_repeat = [this, a](const cmpp_smgtosp& record) {
    m_writes.post_job([a, record] { answer_delivers(*a, {record}); });
  };
  for (int slot = 0; slot < config.links; ++slot) account->links.push_back(make_link(*a, slot));
  return account;
}

std::unique_ptr<Dispatcher::Link> Dispatcher::make_link(Account& account, int slot) {
  const AccountConfig& config = *account.config;
  auto link = std::make_unique<Link>();
  Account* a = &account;
  Link* l = link.get();
  l->slot = slot;
  l->sender = std::make_unique<CCmppSender>(
      l->client, [this, a, l](const SendOutcome& outcome) { on_outcome(*a, *l, outcome); },
      // Stored after its message's outcome, which was queued before it.
      [this, a, l](const SenderReport& report) { post_report(*a, *l, report); });
  l->sender->on_part = [this, a, l](const SenderPartEvent& event) { on_part(*a, *l, event); };
  l->sender->window = static_cast<size_t>(config.window);
  l->sender->rate_limit = config.rate / config.links;
  l->sender->response_timeout_ms = static_cast<uint32_t>(config.response_timeout_ms);
  l->sender->report_wait_ms = static_cast<uint32_t>(m_config.report_wait_ms);
  l->sender->report_capacity = kSenderReportParts;
  l->sender->link_loss_pause_ms = static_cast<uint32_t>(std::min(config.reconnect_ms, 1000));
  l->sender->write_retry_ms = static_cast<uint32_t>(std::min(config.reconnect_ms, 1000));
  l->observer = std::make_unique<LinkObserver>(
      *l->sender, *account.reassembler,
      [this, l](const cmpp_smgtosp& record) { on_cancel_resp(*l, record); });
  l->client.set_observer(l->observer.get());
  l->client.reconnect_pause = static_cast<uint32_t>(config.reconnect_ms);
  // A frozen gateway is noticed by three unanswered active tests; the
  // sender never gives up its queue (give_up_after_ms stays 0): a
  // message waits as queued until its account has a link again.
  l->client.dead_after_unanswered_tests = kDeadAfterUnansweredTests;
  l->client.ignored.on_ignored = [this](const std::string& reason) { m_metrics.ignored(reason); };
  l->client.answer_deliver_by_owner = true;
  hook_link(config, *l);
  l->sender->Start();
  m_metrics.link_up(config.name, slot, false);
  return link;
}

void Dispatcher::on_outcome(Account& account, Link& link, const SendOutcome& outcome) {
  Link::Open open;
  if (!link.settle(outcome.ticket, open)) return;
  uint64_t answered = 0;
  for (const PartOutcome& p : outcome.parts) answered += p.state != SendState::failed;
  if (answered) m_answers.add(Clock::now(), answered);
  // Closing the link fails what is open: it goes back to the
  // queue with the lease, and is not recorded as failed.
  if (link.closing && outcome.state == SendState::failed) return;
  post_outcome(account, link, open, outcome);
  std::lock_guard<std::mutex> guard(account.lock);
  account.wake.notify_all();
}

// A part's deciding answer is stored as it comes, ahead of the rest of its
// message: a part accepted before a crash is not written again after it. The
// last one its message waits for goes with the outcome that follows it at
// once. Writes need nothing stored: the claim recorded the part as `sending`
// with its try, and the answer carries the tries since.
void Dispatcher::on_part(Account& account, Link& link, const SenderPartEvent& event) {
  if (event.kind != SenderPartEvent::Kind::answered || !event.settles || event.open < 2) return;
  Link::Open open;
  if (!link.record_part(event.ticket, event.pk_number, open)) return;
  SendOutcome one;
  one.ticket = event.ticket;
  one.state = event.result == 0 ? SendState::accepted : SendState::refused;
  PartOutcome p;
  p.pk_number = event.pk_number;
  p.state = one.state;
  p.msg_id = event.msg_id;
  p.result = event.result;
  p.tries = event.tries;
  one.parts.push_back(std::move(p));
  post_outcome(account, link, open, one, true);
}

bool Dispatcher::start_slots(std::string& error) {
  m_slots = std::make_unique<SlotHolder>(m_config, m_log);
  auto changed = [this](size_t, int) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_wake.notify_all();
  };
  if (m_slots->start(changed, changed, error)) return true;
  error = "link slots: " + error;
  m_slots.reset();
  for (auto& account : m_accounts)
    for (auto& link : account->links) link->sender->Stop();
  m_accounts.clear();
  return false;
}

void Dispatcher::stop() {
  if (m_stop.exchange(true)) return;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_wake.notify_all();
  }
  for (auto& account : m_accounts) {
    {
      std::lock_guard<std::mutex> guard(account->lock);
      account->wake.notify_all();
    }
    // A login in progress is cut short. The feeder sets `starting` before it
    // looks at m_stop, so a login begun after m_stop was set is seen here.
    for (auto& link : account->links)
      while (link->starting && link->client.AbortStart() != 0) std::this_thread::yield();
    for (auto& link : account->links)
      if (link->feeder.joinable()) link->feeder.join();
  }
  if (m_housekeeper.joinable()) m_housekeeper.join();
  // What the senders still hold stays `sending` in the store (m_stop makes
  // their "failed" outcomes go unrecorded); the next start gives it back.
  for (auto& account : m_accounts)
    for (auto& link : account->links) {
      link->sender->Stop();
      if (link->started) link->client.Release();
    }
  if (m_slots) m_slots->stop();
  m_slots.reset();
  m_writes.stop();
  m_accounts.clear();
}

void Dispatcher::wake(const std::string& name) {
  for (auto& account : m_accounts)
    if (account->config->name == name) {
      std::lock_guard<std::mutex> guard(account->lock);
      for (auto& link : account->links) link->pending = true;
      account->wake.notify_all();
    }
}

std::vector<std::string> Dispatcher::accounts_without_link() const {
  std::vector<std::string> names;
  for (const auto& account : m_accounts) {
    bool any = false;
    for (const auto& link : account->links) any = any || link->client.up();
    if (!any) names.push_back(account->config->name);
  }
  return names;
}

bool Dispatcher::ready() const {
  for (const auto& account : m_accounts) {
    bool any = false;
    for (const auto& link : account->links) any = any || link->client.up();
    if (!any) return false;
  }
  return !m_accounts.empty();
}

int Dispatcher::cancel(const StoredMessage& message) {
  for (auto& account : m_accounts) {
    if (account->config->name != message.account) continue;
    int sent = 0;
    for (const StoredPart& part : message.parts) {
      if (part.state != PartState::accepted || part.msg_id == 0) continue;
      size_t final_reports = 0;
      for (const StoredReport& r : message.reports) final_reports += r.pk_number == part.pk_number;
      if (final_reports >= message.destinations.size()) continue;
      for (auto& link : account->links) {
        if (!link->client.up()) continue;
        uint32_t written = 0;
        bool any = false;
        int r = link->client.Cancel(wire_of(part.msg_id), [&](uint32_t sequence_id) {
          std::lock_guard<std::mutex> guard(link->cancels_lock);
          link->cancels[sequence_id] = {message.id, part.pk_number};
          written = sequence_id;
          any = true;
        });
        if (r == 0) {
          ++sent;
          break;
        }
        if (any) {
          std::lock_guard<std::mutex> guard(link->cancels_lock);
          link->cancels.erase(written);
        }
      }
    }
    return sent;
  }
  return 0;
}

// The gateway's answer to a cancel: stored on its message (confirmed or
// refused, with an event), tried until stored like an outcome.
void Dispatcher::on_cancel_resp(Link& link, const cmpp_smgtosp& record) {
  std::pair<int64_t, uint8_t> part;
  {
    std::lock_guard<std::mutex> guard(link.cancels_lock);
    auto it = link.cancels.find(record.Sequence_Id);
    if (it == link.cancels.end()) return;
    part = it->second;
    link.cancels.erase(it);
  }
  const uint32_t success_id = record.body.cancel_resp.Success_Id;
  m_writes.post_job([this, part, success_id] {
    store_retry(
        [&] { return m_store.cancel_answered(part.first, part.second, success_id, now_ms()); },
        "cancel_answered");
  });
}

unsigned char Dispatcher::login_version(const std::string& version) {
  if (version == "2.0") return CMPP_VERSION_20;
  if (version == "auto") return CCmppClient::kVersionAuto;
  return CMPP_VERSION_30;
}

std::vector<Dispatcher::LinkSnapshot> Dispatcher::links_snapshot() const {
  std::vector<LinkSnapshot> out;
  for (const auto& account : m_accounts)
    for (const auto& link : account->links) {
      LinkSnapshot s;
      s.account = account->config->name;
      s.slot = link->slot;
      s.window = account->config->window;
      s.window_in_use = link->in_flight.load();
      std::lock_guard<std::mutex> guard(link->info_lock);
      s.state = link->state;
      s.since = link->since;
      s.last_error = link->last_error;
      s.last_error_at = link->last_error_at;
      if (s.state == "logged_in")
        s.version = cmpp_layout_20(link->client.logged_in_version()) ? "2.0" : "3.0";
      out.push_back(std::move(s));
    }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> Dispatcher::report_states() const {
  std::lock_guard<std::mutex> guard(m_results_lock);
  return {m_report_states.begin(), m_report_states.end()};
}

std::vector<std::pair<uint32_t, uint64_t>> Dispatcher::results() const {
  std::lock_guard<std::mutex> guard(m_results_lock);
  return {m_results.begin(), m_results.end()};
}

std::string Dispatcher::lease_holder(const Account& account, const Link& link) const {
  return m_config.node + "/" + account.config->name + "/" + std::to_string(link.slot);
}

void Dispatcher::feed(Account& account, Link& link) {
  name_this_thread("kx-feed");
  const AccountConfig& config = *account.config;
  const size_t room = static_cast<size_t>(config.window) * 2;
  while (!m_stop) {
    tend_link(account, link);
    // While logged in on a slot this node holds, the link takes up to twice
    // a window, claimed under its own lease. The links' feeders claim at the
    // same time, so their claims share commits.
    bool up = false, has_room = false, claimed_any = false;
    {
      std::lock_guard<std::mutex> hold(link.slot_lock);
      up = !m_stop && link.started && m_slots->held(account.index, link.slot) && link.client.up();
      size_t in = static_cast<size_t>(link.in_flight.load());
      has_room = in < room;
      if (up && has_room) {
        // The claim records its parts as being written in the same commit.
        std::vector<StoredMessage> claimed;
        int64_t now = now_ms();
        const int64_t claim = ++m_claims;
        const std::string lease = lease_holder(account, link);
        StoreStatus status = m_store.claim_for_writing(
            config.name, lease, static_cast<int>(std::min<size_t>(room - in, kClaimMax)),
            now + m_config.lease_ms, now, claimed, claim);
        // A claim whose commit went unanswered may have committed: the
        // store tells what it holds before nothing is taken as claimed.
        if (!status.ok && !m_stop)
          status =
              store_retry([&] { return m_store.claimed_by(lease, claim, claimed); }, "claimed_by");
        claimed_any = status.ok && !claimed.empty();
        if (claimed_any)
          for (StoredMessage& m : claimed) hand_over(account, link, m, claim);
      }
    }
    if (!claimed_any) {
      std::unique_lock<std::mutex> guard(account.lock);
      if (!link.pending || !up || !has_room)
        account.wake.wait_for(guard, std::chrono::milliseconds(!up || !has_room ? 20 : 200));
      link.pending = false;
    }
  }
}

void Dispatcher::hand_over(Account& account, Link& link, const StoredMessage& m, int64_t claim) {
  const AccountConfig& config = *account.config;
  SubmitFields fields;
  fields.registered_delivery = m.report ? 1 : 0;
  fields.service_id = m.service_id;
  fields.src_id = m.src_id;
  fields.msg_src = config.sp_id;
  fields.destinations = m.destinations;
  std::vector<MessagePart> parts;
  for (const StoredPart& p : m.parts) {
    if (p.state == PartState::accepted) continue;
    parts.push_back(
        MessagePart{p.content, p.tp_udhi, static_cast<uint8_t>(m.parts.size()), p.pk_number});
  }
  if (parts.empty()) return;
  std::lock_guard<std::mutex> guard(link.lock);
  uint64_t ticket = 0;
  std::vector<uint8_t> numbers;
  for (const MessagePart& p : parts) numbers.push_back(p.pk_number);
  int r = link.sender->SendParts(fields, m.msg_fmt, std::move(parts), &ticket);
  if (r == 0) {
    link.tickets[ticket] = Link::Open{m.id, claim, Clock::now(), {}};
    ++link.in_flight;
    m_submits.add(Clock::now(), numbers.size());
    return;
  }
  // The sender refused the parts (stopping, or fields it cannot carry): the message fails here.
  for (uint8_t number : numbers) {
    PartOutcomeUpdate update;
    update.message_id = m.id;
    update.pk_number = number;
    update.state = PartState::failed;
    update.reason = kSenderRefused + std::to_string(r);
    update.lease_node = lease_holder(account, link);
    update.lease_claim = claim;
    std::optional<MessageState> settled;
    if (m_stop) break;
    if (store_retry([&] { return m_store.part_outcome(update, now_ms(), settled); }, "part_outcome")
            .ok &&
        settled)
      m_metrics.message_state(config.name, state_name(*settled));
  }
}

void Dispatcher::post_outcome(Account& account, Link& link, const LinkOpen& open,
                              const SendOutcome& outcome, bool part) {
  m_writes.post_outcome(QueuedOutcome{&account, lease_holder(account, link), open, outcome, part});
}

void Dispatcher::post_report(Account& account, Link& link, const SenderReport& report) {
  if (!report.repeat) {
    const cmpp_report r = report.record.body.deliver.Report;  // packed: a copy
    const std::string stat(r.Stat, strnlen(r.Stat, sizeof r.Stat));
    std::lock_guard<std::mutex> guard(m_results_lock);
    ++m_report_states[stat];
  }
  // Past the limit the DELIVER is left unanswered.
  m_writes.post_report(QueuedReport{&account, &link, report}, kMaxQueuedDelivers);
}

void Dispatcher::write_outcomes(std::vector<QueuedOutcome>& queued) {
  std::vector<PartOutcomeUpdate> updates;
  std::vector<Account*> owners;
  for (QueuedOutcome& q : queued) {
    // A stop fails what is still open: it stays `sending` for the next start.
    if (m_stop && q.outcome.state == SendState::failed) continue;
    Account& account = *q.account;
    if (!q.part)
      m_metrics.submit_seconds(std::chrono::duration<double>(Clock::now() - q.open.handed).count());
    const std::string& name = account.config->name;
    for (const PartOutcome& p : q.outcome.parts) {
      // Stored (and counted) already as it came.
      if (!q.part && q.open.recorded.test(p.pk_number)) continue;
      PartOutcomeUpdate update;
      update.message_id = q.open.message_id;
      update.pk_number = p.pk_number;
      update.state = p.state == SendState::accepted  ? PartState::accepted
                     : p.state == SendState::refused ? PartState::refused
                                                     : PartState::failed;
      update.msg_id = p.state == SendState::accepted ? value_of(p.msg_id) : 0;
      update.result = p.result;
      update.tries = p.tries;
      update.reason = p.reason;
      update.lease_node = q.lease;
      update.lease_claim = q.open.claim;
      if (p.state != SendState::failed) {
        m_metrics.part_submitted(name, p.result);
        std::lock_guard<std::mutex> guard(m_results_lock);
        ++m_results[p.result];
      }
      updates.push_back(std::move(update));
      owners.push_back(&account);
    }
  }
  if (updates.empty()) return;
  auto count = [&](size_t i, const OutcomeApplied& applied) {
    if (applied.settled)
      m_metrics.message_state(owners[i]->config->name, state_name(*applied.settled));
  };
  std::vector<OutcomeApplied> applied;
  // An outcome is never given up while the store is away: its message would
  // stay `sending` under a lease this node keeps renewing. Only a stop ends
  // the wait, and the restart writes what was `sending` again.
  StoreStatus status = store_retry(
      [&] { return m_store.part_outcomes(updates, now_ms(), applied); }, "part_outcomes");
  if (status.ok) {
    for (size_t i = 0; i < updates.size(); ++i) count(i, applied[i]);
    return;
  }
  if (m_stop) return;
  // One update the store refused takes the others with it: each alone.
  for (size_t i = 0; i < updates.size(); ++i) {
    std::optional<MessageState> settled;
    if (store_retry([&] { return m_store.part_outcome(updates[i], now_ms(), settled); },
                    "part_outcome")
            .ok)
      count(i, OutcomeApplied{settled, false});
  }
}

void Dispatcher::write_reports(std::vector<QueuedReport>& queued) {
  if (queued.empty()) return;
  std::vector<IncomingReport> reports;
  for (const QueuedReport& q : queued) {
    const cmpp_deliver& d = q.report.record.body.deliver;
    IncomingReport in;
    in.account = q.account->config->name;
    in.msg_id = value_of(d.Report.Msg_Id);
    in.destination = fixed_text(d.Report.Dest_terminal_Id, sizeof d.Report.Dest_terminal_Id);
    in.stat = fixed_text(d.Report.Stat, sizeof d.Report.Stat);
    in.submit_time = fixed_text(d.Report.Submit_time, sizeof d.Report.Submit_time);
    in.done_time = fixed_text(d.Report.Done_time, sizeof d.Report.Done_time);
    reports.push_back(std::move(in));
  }
  // Each DELIVER is answered once its report is stored; unanswered, the
  // gateway sends it again.
  auto stored = [&](size_t i, const ReportMatch& match) {
    const QueuedReport& q = queued[i];
    q.link->client.AnswerDeliver(q.report.record);
    if (!match.matched) {
      if (!match.duplicate) m_metrics.report_unmatched();
      return;
    }
    // From the SUBMIT_RESP as stored: every matched report counts, however
    // long ago its part was accepted and whichever node accepted it.
    if (match.answered_ms > 0 && !match.duplicate)
      m_metrics.report_seconds(
          static_cast<double>(std::max<int64_t>(0, now_ms() - match.answered_ms)) / 1000.0);
  };
  std::vector<ReportMatch> matches;
  // Tried until stored, like the outcomes: a report is stored after the
  // outcome queued before it, so the two never part. Unanswered meanwhile,
  // its DELIVER may come again; the copy is kept as a duplicate.
  StoreStatus status =
      store_retry([&] { return m_store.add_reports(reports, now_ms(), matches); }, "add_reports");
  if (status.ok) {
    for (size_t i = 0; i < reports.size(); ++i) stored(i, matches[i]);
    return;
  }
  if (m_stop) return;
  for (size_t i = 0; i < reports.size(); ++i) {
    ReportMatch match;
    if (store_retry([&] { return m_store.add_report(reports[i], now_ms(), match); }, "add_report")
            .ok)
      stored(i, match);
  }
}

// A part may have come on any link of the account: the client that read it
// answers it, the others do not know it.
void Dispatcher::answer_delivers(Account& account, const std::vector<cmpp_smgtosp>& records) {
  for (const cmpp_smgtosp& record : records)
    for (auto& link : account.links)
      if (link->client.AnswerDeliver(record) != CCmppClient::kDeliverUnknown) break;
}

void Dispatcher::on_mo(Account& account, const JoinedMessage& joined) {
  const cmpp_deliver& d = joined.record.body.deliver;
  IncomingMo mo;
  mo.account = account.config->name;
  mo.src_terminal_id = fixed_text(d.Src_terminal_Id, sizeof d.Src_terminal_Id);
  mo.dest_id = fixed_text(d.Dest_Id, sizeof d.Dest_Id);
  mo.service_id = fixed_text(d.Service_Id, sizeof d.Service_Id);
  mo.msg_fmt = d.Msg_Fmt;
  mo.text = d.Msg_Fmt == 8 || d.Msg_Fmt == 15
                ? kestrix::text::decode_content(joined.content, d.Msg_Fmt)
                : joined.content;
  mo.parts = joined.parts;
  // The Msg_Id of the first part (Pk_number one, joined.record, whatever
  // the order the parts came in) names the whole: the gateway sends every
  // DELIVER left unanswered again with its Msg_Id, and a joined message is
  // stored only once all its parts came, so a repeat of it repeats the
  // first part. (Parts sent again without the first never complete and are
  // answered when they expire.)
  mo.msg_id = value_of(d.Msg_Id);
  int64_t id = 0;
  if (store_retry([&] { return m_store.add_mo(mo, now_ms(), id); }, "add_mo", kDeliverPatience).ok)
    answer_delivers(account, joined.records);
}

// The one place where a link's library events become the service's lines.
void Dispatcher::hook_link(const AccountConfig& config, Link& link) {
  const std::string name = config.name;
  const int slot = link.slot;
  Link* l = &link;
  link.client.on_link_state = [this, name, slot, l](const LinkState& state) {
    if (state.event == LinkEvent::lost) {
      // The client's reason, when it closed the link itself, begins "lost:".
      const std::string lost = state.meaning.empty() ? line(kLinkLost, name, slot)
                                                     : line(kLinkLine, name, slot, state.meaning);
      l->set_error(lost + line(kQueueWaits, name, 0));
      m_log(lost);
    } else if (state.event == LinkEvent::logged_in)
      m_log(line(kLinkAgain, name, slot));
    else {
      const std::string text =
          format(kLinkLoginFailed, name.c_str(), slot, state.result, state.meaning.c_str());
      l->set_error(text + line(kQueueWaits, name, 0));
      m_log(text);
    }
  };
  link.client.log_sink = [this, name, slot](LogLevel level, const std::string& text) {
    if (level == LogLevel::warning || level == LogLevel::error)
      m_log(line(kLinkLine, name, slot, text));
  };
}

// What a lease of this slot still holds (from this node's earlier run, or
// from the last time it held the slot) goes back to the queue first.
void Dispatcher::open_link(Account& account, Link& link) {
  int64_t resent = 0;
  if (m_store.release_leases(lease_holder(account, link), now_ms(), resent).ok && resent > 0) {
    m_metrics.resent_after_restart(static_cast<double>(resent));
    m_log(format(kResentAfterRestart, static_cast<long long>(resent)));
  }
}

// The slot went to no one or to another node: the link stops, what its
// sender held unanswered returns to the queue, and the sender is ready for
// the next time this node holds the slot.
void Dispatcher::close_link(Account& account, Link& link) {
  std::lock_guard<std::mutex> hold(link.slot_lock);
  link.closing = true;
  link.sender->Stop();
  link.client.Release();
  link.started = false;
  // The outcomes the link had settled are written before its messages go
  // back, so that an answered part is not taken for an unanswered one.
  m_writes.flush();
  int64_t resent = 0;
  if (m_store.release_leases(lease_holder(account, link), now_ms(), resent).ok && resent > 0)
    m_metrics.resent_after_restart(static_cast<double>(resent));
  link.sender->Start();
  link.closing = false;
  m_log(line(kLinkClosed, account.config->name, link.slot));
}

// On the link's feeder thread: the link stops when this node lost its slot,
// and logs in when the node holds it (again reconnect_ms after a failure).
void Dispatcher::tend_link(Account& account, Link& link) {
  const AccountConfig& config = *account.config;
  const bool held = m_slots->held(account.index, link.slot);
  if (link.started && !held) close_link(account, link);
  if (link.started || !held || Clock::now() < link.next_start) return;
  open_link(account, link);
  link.starting = true;
  int r = m_stop ? CCmppClient::kStartAborted
                 : link.client.Start(config.gateway_ip.c_str(), config.gateway_port,
                                     config.sp_id.c_str(), config.password.c_str(),
                                     login_version(config.version), kLoginTimeoutSeconds, nullptr,
                                     0, nullptr);
  link.starting = false;
  link.started = r == 0;
  if (link.started) {
    m_log(line(kLinkUp, config.name, link.slot, config.gateway_ip, config.gateway_port));
    return;
  }
  if (m_stop) return;
  link.set_error(
      line(kLinkStartFailed, config.name, link.slot, config.gateway_ip, config.gateway_port, r));
  m_log(line(kLinkStartFailed, config.name, link.slot, config.gateway_ip, config.gateway_port, r));
  link.next_start = Clock::now() + std::chrono::milliseconds(config.reconnect_ms);
}

void Dispatcher::housekeeping() {
  name_this_thread("kx-disp-house");
  auto next_lease = Clock::now();
  auto next_depth = Clock::now();
  while (!m_stop) {
    auto now = Clock::now();
    for (auto& account : m_accounts) {
      const AccountConfig& config = *account->config;
      for (auto& link : account->links) {
        bool up = link->started && link->client.up();
        {
          const char* state = up ? "logged_in" : link->started ? "reconnecting" : "down";
          std::lock_guard<std::mutex> guard(link->info_lock);
          if (std::strcmp(state, link->state) != 0) {
            link->state = state;
            link->since = std::chrono::system_clock::now();
          }
        }
        if (up != link->was_up) {
          link->was_up = up;
          m_metrics.link_up(config.name, link->slot, up);
          if (up) wake(config.name);
        }
        m_metrics.window_in_use(config.name, link->slot, link->in_flight.load());
      }
    }
    if (now >= next_lease) {
      int64_t lease_until = now_ms() + m_config.lease_ms;
      for (auto& account : m_accounts)
        for (auto& link : account->links)
          if (link->started) m_store.renew_leases(lease_holder(*account, *link), lease_until);
      int64_t resent = 0;
      // Messages of nodes whose lease ran out go back to the queue.
      if (m_store.release_leases("", now_ms(), resent).ok && resent > 0)
        m_metrics.resent_after_restart(static_cast<double>(resent));
      next_lease = now + std::chrono::milliseconds(m_config.lease_ms / 3);
    }
    if (now >= next_depth) {
      std::vector<QueueDepth> depth;
      if (m_store.queue_depth(depth).ok) {
        // The queue is what is queued or sending (final states are no depth);
        // a state no longer present reads 0, not its last count.
        for (const auto& account : m_accounts)
          for (MessageState state : {MessageState::queued, MessageState::sending})
            m_metrics.queue_depth(account->config->name, state_name(state), 0);
        for (const QueueDepth& d : depth)
          m_metrics.queue_depth(d.account, state_name(d.state), static_cast<double>(d.count));
      }
      next_depth = now + std::chrono::seconds(1);
    }
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, std::chrono::milliseconds(50));
  }
}

}  // namespace kestrix::service
