// CCmppSender on a real CCmppClient: against the in-process CCmppServer for
// long texts and status reports, and against a raw-bytes gateway that
// refuses, stays silent or drops the link, for the resend rules.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/cmpp_sender.h"
#include "protocol/msg_id.h"
#include "server/cmpp_server.h"
#include "support/fake_gateway.h"
#include "support/quick_gateway.h"
#include "support/submit_gateway.h"

namespace {

using namespace std::chrono_literals;
using kt::SeenSubmit;
using kt::SubmitGateway;

using Gateway = kt::QuickGateway;

std::string iconv_encode(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

std::string chinese_200() {
  std::string out;
  for (int i = 0; i < 20; ++i) out += "长短信测试中文内容好";
  return out;
}

SubmitFields fields_to(const char* number, uint8_t registered_delivery = 0) {
  SubmitFields f;
  f.registered_delivery = registered_delivery;
  f.service_id = "SVC";
  f.msg_src = "901234";
  f.fee_type = "01";
  f.fee_code = "0";
  f.src_id = "10658888";
  f.destinations = {number};
  return f;
}

// What the owner's callbacks received.
class Owner {
 public:
  void outcome(const SendOutcome& o) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_outcomes.push_back(o);
    m_changed.notify_all();
  }
  void report(const SenderReport& r) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reports.push_back(r);
    m_changed.notify_all();
  }
  // Waits for at least n outcomes (10 s at most) and returns all of them.
  std::vector<SendOutcome> outcomes(size_t n) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, 10s, [&] { return m_outcomes.size() >= n; });
    return m_outcomes;
  }
  std::vector<SenderReport> reports(size_t n) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, 10s, [&] { return m_reports.size() >= n; });
    return m_reports;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<SendOutcome> m_outcomes;
  std::vector<SenderReport> m_reports;
};

// A client in single mode with a sender on it. Stops the sender, then
// releases the client, then destroys the sender.
struct Rig {
  CCmppClient client;
  Owner owner;
  std::unique_ptr<CCmppSender> sender;

  Rig() {
    client.reconnect_pause = 50;
    client.release_pause_ms = 10;
    client.pool_min_threads = 2;
    client.pool_max_threads = 4;
    sender = std::make_unique<CCmppSender>(
        client, [this](const SendOutcome& o) { owner.outcome(o); },
        [this](const SenderReport& r) { owner.report(r); });
  }
  int start(uint16_t port, CmppClientMessageFunc on_message = nullptr) {
    sender->Start();
    return client.Start("127.0.0.1", port, "901234", "secret", 0x30, 5, on_message, 0, nullptr);
  }
  ~Rig() {
    sender->Stop();
    client.Release();
    sender.reset();
  }
};

// Sends `count` messages to `fields`, each texted `text`, followed by its
// index when `numbered`; the tickets in the order sent. A refused Send
// fails the test and ends the run.
std::vector<uint64_t> send_n(CCmppSender& sender, const SubmitFields& fields, size_t count,
                             const std::string& text, bool numbered = false) {
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < count; ++i) {
    uint64_t ticket = 0;
    const std::string body = numbered ? text + std::to_string(i) : text;
    const int r = sender.Send(fields, body, kMsgFmtAscii, &ticket);
    EXPECT_EQ(0, r) << "message " << i;
    if (r != 0) break;
    tickets.push_back(ticket);
  }
  return tickets;
}

// Every ticket in `tickets` has exactly one outcome.
void expect_one_outcome_each(const std::vector<SendOutcome>& outcomes,
                             const std::vector<uint64_t>& tickets) {
  std::map<uint64_t, int> seen;
  for (const auto& o : outcomes) ++seen[o.ticket];
  EXPECT_EQ(tickets.size(), outcomes.size());
  for (uint64_t t : tickets) EXPECT_EQ(1, seen[t]) << "ticket " << t;
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::clear_messages();
    kt::capture_lines();  // the client's diagnostic lines
  }
  void TearDown() override { kt::captured_lines(); }
};

TEST_F(Sender, LongChineseTextGoesOutInPartsAndJoinsBackByteForByte) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  Rig rig;
  ASSERT_EQ(0, rig.start(gw.bound_port(), kt::record_message));
  ASSERT_TRUE(kt::eventually([&] { return gw.has_receiver("901234"); }));
  std::vector<JoinedMessage> joined;
  std::mutex joined_lock;
  Reassembler reassembler(
      [&](const JoinedMessage& m) {
        std::lock_guard<std::mutex> guard(joined_lock);
        joined.push_back(m);
      },
      nullptr);

  const std::string text = chinese_200();
  const std::pair<uint8_t, const char*> formats[] = {{kMsgFmtUcs2, "UCS-2BE"},
                                                     {kMsgFmtGbk, "GB18030"}};
  size_t round = 0;
  for (auto [fmt, charset] : formats) {
    SCOPED_TRACE(charset);
    uint64_t ticket = 0;
    ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), text, fmt, &ticket));
    auto outcomes = rig.owner.outcomes(round + 1);
    ASSERT_EQ(round + 1, outcomes.size());
    const SendOutcome& o = outcomes[round];
    EXPECT_EQ(ticket, o.ticket);
    EXPECT_EQ(SendState::accepted, o.state);
    ASSERT_EQ(3u, o.parts.size());

    // The gateway's owner saw three parts; each goes back to the SP as an MO part.
    std::set<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
      cmpp_sptosmg part{};
      ASSERT_TRUE(kt::gateway_mailbox().take(CMPP_SUBMIT, part));
      const cmpp_submit& s = part.body.submit;
      EXPECT_EQ(1, s.TP_udhi);
      EXPECT_EQ(3, s.Pk_total);
      EXPECT_EQ(fmt, s.Msg_Fmt);
      const uint64_t msg_id = s.Msg_Id;
      ids.insert(msg_id);
      EXPECT_EQ(o.parts[s.Pk_number - 1u].msg_id, msg_id);
      ASSERT_EQ(0, gw.Deliver(0, "901234", "SVC", 0, s.TP_udhi, s.Msg_Fmt, "13900000001", 0, 0,
                              s.Msg_Length, reinterpret_cast<const char*>(s.Msg_Content), nullptr));
    }
    EXPECT_EQ(3u, ids.size());
    for (int i = 0; i < 3; ++i) {
      cmpp_smgtosp mo{};
      ASSERT_TRUE(kt::sp_mailbox().take(CMPP_DELIVER, mo));
      reassembler.feed(mo);
    }
    std::lock_guard<std::mutex> guard(joined_lock);
    ASSERT_EQ(round + 1, joined.size());
    EXPECT_EQ(iconv_encode(text, charset), joined[round].content);
    ++round;
  }
}

TEST_F(Sender, EachPartIsHeardOfWrittenThenAnsweredBeforeItsOutcome) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  // Every callback in the order the sender's thread made it (declared
  // before the rig, whose sender calls them, ends).
  std::mutex lock;
  std::vector<SenderPartEvent> parts;
  std::vector<size_t> outcome_after;  // parts heard of when each outcome came
  Rig rig;
  rig.sender.reset();  // (it leaves the client without an observer)
  rig.sender = std::make_unique<CCmppSender>(rig.client, [&](const SendOutcome& o) {
    {
      std::lock_guard<std::mutex> guard(lock);
      outcome_after.push_back(parts.size());
    }
    rig.owner.outcome(o);
  });
  rig.sender->on_part = [&](const SenderPartEvent& e) {
    std::lock_guard<std::mutex> guard(lock);
    parts.push_back(e);
  };
  ASSERT_EQ(0, rig.start(gw.bound_port(), kt::record_message));
  std::vector<MessagePart> two(2);
  for (uint8_t i = 0; i < 2; ++i) {
    two[i].content = "part " + std::to_string(i + 1);
    two[i].pk_total = 2;
    two[i].pk_number = static_cast<uint8_t>(i + 1);
  }
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->SendParts(fields_to("13900000001"), kMsgFmtAscii, two, &ticket));
  const auto outcomes = rig.owner.outcomes(1);
  ASSERT_EQ(1u, outcomes.size());
  ASSERT_EQ(SendState::accepted, outcomes[0].state);

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(std::vector<size_t>{4}, outcome_after);
  for (uint8_t pk : {1, 2}) {
    SCOPED_TRACE(int{pk});
    std::vector<SenderPartEvent> mine;
    for (const auto& e : parts)
      if (e.pk_number == pk) mine.push_back(e);
    ASSERT_EQ(2u, mine.size());
    EXPECT_EQ(SenderPartEvent::Kind::written, mine[0].kind);
    EXPECT_EQ(SenderPartEvent::Kind::answered, mine[1].kind);
    for (const auto& e : mine) {
      EXPECT_EQ(ticket, e.ticket);
      EXPECT_EQ(1, e.tries);
    }
    EXPECT_EQ(0u, mine[1].result);
    EXPECT_FALSE(mine[0].settles);
    EXPECT_TRUE(mine[1].settles);
    EXPECT_EQ(pk == 1 ? 2u : 1u, mine[1].open);
    EXPECT_EQ(outcomes[0].parts[pk - 1u].msg_id, mine[1].msg_id);
    EXPECT_NE(0u, mine[1].msg_id);
  }
}

TEST_F(Sender, SendManyQueuesWhatCanGoAndSaysWhyOfTheRest) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  Rig rig;
  ASSERT_EQ(0, rig.start(gw.bound_port(), kt::record_message));
  SubmitFields none = fields_to("13900000001");
  none.destinations.clear();
  const SubmitFields one = fields_to("13900000001");
  const std::string long_text(200, 'x');  // two parts
  struct Case {
    const SubmitFields* fields;
    std::string_view text;
    int result;
  } cases[] = {
      {&one, "first", 0},
      {&none, "no number", kSendBadFields},
      {&one, "\xC3\xA9", kSplitNotEncodable},
      {&one, long_text, 0},
      {&one, "last", 0},
  };
  constexpr size_t n = std::size(cases);
  SendRequest requests[n];
  for (size_t i = 0; i < n; ++i) {
    requests[i].fields = cases[i].fields;
    requests[i].utf8 = cases[i].text;
  }
  int results[n];
  uint64_t tickets[n];
  std::string errors[n];
  rig.sender->SendMany(requests, n, results, tickets, errors);
  std::vector<uint64_t> queued;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].result, results[i]);
    EXPECT_EQ(cases[i].result == kSplitNotEncodable, !errors[i].empty());
    if (results[i] == 0)
      queued.push_back(tickets[i]);
    else
      EXPECT_EQ(0u, tickets[i]);
  }
  ASSERT_EQ(3u, queued.size());
  EXPECT_TRUE(queued[0] < queued[1] && queued[1] < queued[2]);  // in the given order
  const auto outcomes = rig.owner.outcomes(3);
  expect_one_outcome_each(outcomes, queued);
  for (const auto& o : outcomes) {
    EXPECT_EQ(SendState::accepted, o.state);
    EXPECT_EQ(o.ticket == queued[1] ? 2u : 1u, o.parts.size());
  }

  rig.sender->Stop();
  rig.sender->SendMany(requests, 1, results, tickets);
  EXPECT_EQ(kSendNotStarted, results[0]);
  EXPECT_EQ(0u, tickets[0]);
}

TEST_F(Sender, StatusReportsAreHandedOnWithTheirSubmit) {
  Gateway gw;
  ASSERT_EQ(0, gw.start());
  Rig rig;
  rig.sender->report_wait_ms = 200;
  ASSERT_EQ(0, rig.start(gw.bound_port()));
  ASSERT_TRUE(kt::eventually([&] { return gw.has_receiver("901234"); }));
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001", 1), std::string(200, 'r'), kMsgFmtAscii,
                                &ticket));
  auto outcomes = rig.owner.outcomes(1);
  ASSERT_EQ(1u, outcomes.size());
  ASSERT_EQ(2u, outcomes[0].parts.size());
  // Reports in reverse order, and one for a Msg_Id no submit of this sender has.
  for (uint64_t id : {outcomes[0].parts[1].msg_id, outcomes[0].parts[0].msg_id, uint64_t{42}}) {
    cmpp_report report{};
    report.Msg_Id = id;
    std::memcpy(report.Stat, "DELIVRD", 7);
    std::memcpy(report.Dest_terminal_Id, "13900000001", 11);
    ASSERT_EQ(0, gw.Deliver(gw.GetMsgid(), "901234", "SVC", 0, 0, 0, "13900000001", 0, 1,
                            sizeof report, reinterpret_cast<const char*>(&report), nullptr));
  }
  auto reports = rig.owner.reports(3);
  ASSERT_EQ(3u, reports.size());
  std::map<uint8_t, uint64_t> by_part;
  for (const auto& r : reports) {
    if (r.ticket == 0) {
      EXPECT_EQ(42u, +r.record.body.deliver.Report.Msg_Id);
      continue;
    }
    EXPECT_EQ(ticket, r.ticket);
    by_part[r.pk_number] = r.record.body.deliver.Report.Msg_Id;
  }
  EXPECT_EQ(outcomes[0].parts[0].msg_id, by_part[1]);
  EXPECT_EQ(outcomes[0].parts[1].msg_id, by_part[2]);
}

TEST_F(Sender, FlowControlRefusalsAreResentAndEveryMessageAcceptedOnce) {
  for (size_t window : {16, 1}) {
    SCOPED_TRACE(window);
    SubmitGateway gw([](const SeenSubmit&, size_t n) {
      return SubmitGateway::Decision{SubmitGateway::Action::answer, n % 3 == 2 ? 8u : 0u};
    });
    Rig rig;
    rig.sender->window = window;
    rig.sender->flow_backoff_ms = 2;
    rig.sender->flow_backoff_max_ms = 20;
    ASSERT_EQ(0, rig.start(gw.port()));
    const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 30, "m", true);
    auto outcomes = rig.owner.outcomes(tickets.size());
    expect_one_outcome_each(outcomes, tickets);
    std::set<uint64_t> ids;
    for (const auto& o : outcomes) {
      EXPECT_EQ(SendState::accepted, o.state);
      ids.insert(o.parts[0].msg_id);
    }
    EXPECT_EQ(30u, ids.size());
    // On the wire: each text accepted exactly once, and some refused first.
    const auto wire = gw.submits();
    std::map<std::string, int> accepted, refused;
    for (const auto& s : wire) (s.result == 0 ? accepted : refused)[s.content]++;
    EXPECT_EQ(30u, accepted.size());
    for (const auto& [content, n] : accepted) EXPECT_EQ(1, n) << content;
    EXPECT_FALSE(refused.empty());
    // One at a time, a refused submit keeps its place: it is the next one written.
    if (window == 1) {
      for (size_t i = 0; i + 1 < wire.size(); ++i) {
        if (wire[i].result == 8) {
          EXPECT_EQ(wire[i].content, wire[i + 1].content) << i;
        }
      }
    }
  }
}

// A full window refused at once, as a gateway's rate limit does: one hold for
// the burst, not one doubling per refusal (which would hold for the maximum).
TEST_F(Sender, FlowControlBurstHoldsOnce) {
  SubmitGateway gw([](const SeenSubmit&, size_t n) {
    return SubmitGateway::Decision{SubmitGateway::Action::answer, n < 16 ? 8u : 0u};
  });
  Rig rig;
  rig.sender->window = 16;
  rig.sender->flow_backoff_ms = 20;
  rig.sender->flow_backoff_max_ms = 60000;
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 16, "b");
  const auto outcomes = rig.owner.outcomes(tickets.size());
  expect_one_outcome_each(outcomes, tickets);
  for (const auto& o : outcomes) EXPECT_EQ(SendState::accepted, o.state);
  const auto wire = gw.submits();
  ASSERT_EQ(32u, wire.size());
  // The first write the gateway took came after a hold.
  EXPECT_EQ(0u, wire[16].result);
  EXPECT_GE(wire[16].arrived - wire[0].arrived, 15ms);
}

TEST_F(Sender, FlowControlForeverFailsSayingHowOften) {
  SubmitGateway gw([](const SeenSubmit&, size_t) {
    return SubmitGateway::Decision{SubmitGateway::Action::answer, 8};
  });
  Rig rig;
  rig.sender->flow_backoff_ms = 1;
  rig.sender->flow_backoff_max_ms = 5;
  rig.sender->max_flow_refusals = 3;
  ASSERT_EQ(0, rig.start(gw.port()));
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), "f", kMsgFmtAscii, &ticket));
  const auto outcomes = rig.owner.outcomes(1);
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(SendState::failed, outcomes[0].state);
  EXPECT_EQ("flow control: Result 8 4 times", outcomes[0].parts[0].reason);
  EXPECT_EQ(4u, gw.submits().size());
}

// Parts written as one batch: a message of several parts queues them at once.
std::vector<MessagePart> parts_named(const std::vector<std::string>& contents) {
  std::vector<MessagePart> parts;
  for (size_t i = 0; i < contents.size(); ++i) {
    MessagePart part;
    part.content = contents[i];
    part.pk_total = static_cast<uint8_t>(contents.size());
    part.pk_number = static_cast<uint8_t>(i + 1);
    parts.push_back(part);
  }
  return parts;
}

TEST_F(Sender, RateLimitSpacesTheSubmits) {
  // Six messages, and one message of six parts (queued at once, so the
  // window would let them go out in one write).
  for (bool one_message : {false, true}) {
    SCOPED_TRACE(one_message ? "six parts" : "six messages");
    SubmitGateway gw([](const SeenSubmit&, size_t) { return SubmitGateway::Decision{}; });
    Rig rig;
    rig.sender->rate_limit = 20;  // one per 50 ms
    ASSERT_EQ(0, rig.start(gw.port()));
    std::vector<uint64_t> tickets(one_message ? 1 : 6);
    const auto before = std::chrono::steady_clock::now();
    if (one_message)
      ASSERT_EQ(0, rig.sender->SendParts(fields_to("13900000001"), kMsgFmtAscii,
                                         parts_named({"1", "2", "3", "4", "5", "6"}), &tickets[0]));
    else
      for (auto& ticket : tickets)
        ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), "r", kMsgFmtAscii, &ticket));
    expect_one_outcome_each(rig.owner.outcomes(tickets.size()), tickets);
    const auto wire = gw.submits();
    ASSERT_EQ(6u, wire.size());
    // Six submits take at least five intervals. Only a lower bound: a loaded
    // machine makes every step later, never earlier, so the check does not
    // depend on how soon the gateway's thread gets to stamp an arrival.
    EXPECT_GE(wire.back().arrived - before, 250ms);
  }
}

TEST_F(Sender, FlowControlForOnePartOfABatchResendsThatPartOnly) {
  SubmitGateway gw([](const SeenSubmit&, size_t n) {
    return SubmitGateway::Decision{SubmitGateway::Action::answer, n == 1 ? 8u : 0u};
  });
  Rig rig;
  rig.sender->flow_backoff_ms = 30;
  ASSERT_EQ(0, rig.start(gw.port()));
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->SendParts(fields_to("13900000001"), kMsgFmtAscii,
                                     parts_named({"a", "b", "c", "d"}), &ticket));
  const auto outcomes = rig.owner.outcomes(1);
  expect_one_outcome_each(outcomes, {ticket});
  ASSERT_EQ(SendState::accepted, outcomes[0].state);
  ASSERT_EQ(4u, outcomes[0].parts.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(i == 1 ? 2 : 1, outcomes[0].parts[i].tries) << i;
  const auto wire = gw.submits();
  ASSERT_EQ(5u, wire.size());
  EXPECT_EQ("b", wire[1].content);
  EXPECT_EQ(8u, wire[1].result);
  EXPECT_EQ("b", wire[4].content);
  EXPECT_GE(wire[4].arrived - wire[1].arrived, 25ms);  // after the hold
}

// The gateway stops reading after the first submit, long enough for the
// socket's buffers to fill: the client's write times out partway through a
// batch, the link is shut down and logged in again.
TEST_F(Sender, WriteFailingMidBatchEndsEveryPartOnceByTheResendRules) {
  // Submits to 100 numbers each, some MiB in all: more than the buffers take.
  constexpr size_t kMessages = 2500;
  SubmitFields to_many = fields_to("13900000000");
  for (int i = 1; i < 100; ++i)
    to_many.destinations.push_back("139000000" + std::to_string(10 + i));
  SubmitGateway gw([](const SeenSubmit& s, size_t n) {
    return SubmitGateway::Decision{SubmitGateway::Action::answer, 0,
                                   s.connection == 0 && n == 0 ? 2500 : 0};
  });
  Rig rig;
  rig.sender->window = kMessages;
  rig.sender->link_loss_pause_ms = 50;
  rig.sender->write_retry_ms = 50;
  rig.sender->Start();
  ASSERT_EQ(0, rig.client.Start("127.0.0.1", gw.port(), "901234", "secret", 0x30, 1, nullptr, 0,
                                nullptr));
  const auto tickets = send_n(*rig.sender, to_many, kMessages, "f", true);
  std::vector<SendOutcome> outcomes;
  for (int round = 0; round < 6 && outcomes.size() < kMessages; ++round)
    outcomes = rig.owner.outcomes(kMessages);
  expect_one_outcome_each(outcomes, tickets);
  EXPECT_GE(gw.connections(), 2u);
  // Every accepted part carries an answer the gateway gave to that text; no
  // answer is taken for two messages.
  std::map<uint64_t, std::string> answered;
  for (const auto& s : gw.submits())
    if (s.answered && s.result == 0) answered[s.msg_id] = s.content;
  std::set<uint64_t> ids;
  int resent = 0;
  for (const auto& o : outcomes) {
    ASSERT_EQ(1u, o.parts.size());
    EXPECT_EQ(SendState::accepted, o.state) << o.parts[0].reason;
    if (o.parts[0].tries > 1) ++resent;
    if (o.state != SendState::accepted) continue;
    const size_t i =
        static_cast<size_t>(std::find(tickets.begin(), tickets.end(), o.ticket) - tickets.begin());
    EXPECT_EQ("f" + std::to_string(i), answered[o.parts[0].msg_id]);
    EXPECT_TRUE(ids.insert(o.parts[0].msg_id).second);
  }
  EXPECT_GT(resent, 0);
}

size_t submits_on(kt::Peer& peer) {
  size_t n = 0;
  for (const kt::Bytes& p : peer.packets()) n += kt::be32(p.data() + 4) == CMPP_SUBMIT;
  return n;
}

// A gateway that logs in and then freezes: the submit's answer is late many
// times over, but nothing is written again over the silent link; the link
// check closes it, and the one resend goes over the new link.
TEST_F(Sender, FrozenGatewayGetsTheSubmitOnceAndTheNewLinkTheResend) {
  kt::FakeGateway gw;
  Rig rig;
  rig.client.dead_after_unanswered_tests = 3;
  rig.client.reconnect_pause = 20;
  rig.sender->response_timeout_ms = 200;
  rig.sender->link_loss_pause_ms = 20;
  rig.sender->Start();
  ASSERT_EQ(0, rig.client.Start("127.0.0.1", gw.port(0), "901234", "secret", 0x30, 1, nullptr, 0,
                                nullptr));
  auto frozen = gw.wait_peer(0);
  ASSERT_TRUE(frozen);
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), "once", kMsgFmtAscii, &ticket));
  auto again = gw.wait_peer(1, 10);
  ASSERT_TRUE(again);
  const kt::Bytes resent = again->wait_packet(CMPP_SUBMIT);
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(1u, submits_on(*frozen));
  again->send(kt::submit_resp_packet(kt::be32(resent.data() + 8), 77));
  const auto outcomes = rig.owner.outcomes(1);
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(SendState::accepted, outcomes[0].state);
  EXPECT_EQ(2, outcomes[0].parts[0].tries);
  EXPECT_EQ(1u, submits_on(*again));
}

// While the gateway is away every write fails: the messages wait in the
// queue, spend no try and are all accepted once it is back; with
// give_up_after_ms they end as not sent instead.
TEST_F(Sender, WritesFailingWhileTheGatewayIsAwayWaitOrGiveUp) {
  for (const uint32_t give_up_ms : {0u, 300u}) {
    SCOPED_TRACE(give_up_ms);
    auto gw = std::make_unique<Gateway>();
    ASSERT_EQ(0, gw->start(0));
    const int port = gw->bound_port();
    std::atomic<int> failed_logins{0};  // before the rig, which reports to it
    Rig rig;
    rig.client.on_link_state = [&](const LinkState& s) {
      failed_logins += s.event == LinkEvent::login_failed;
    };
    rig.client.reconnect_pause = 20;
    rig.sender->write_retry_ms = 20;
    rig.sender->link_loss_pause_ms = 20;
    rig.sender->give_up_after_ms = give_up_ms;
    ASSERT_EQ(0, rig.start(static_cast<uint16_t>(port)));
    gw.reset();
    ASSERT_TRUE(kt::eventually([&] { return failed_logins >= 1; }));
    std::vector<uint64_t> tickets;
    for (const char* text : {"a", "b", "c"}) {
      uint64_t ticket = 0;
      ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), text, kMsgFmtAscii, &ticket));
      tickets.push_back(ticket);
    }
    if (give_up_ms == 0) {
      ASSERT_TRUE(kt::eventually([&] { return failed_logins >= 4; }));
      EXPECT_TRUE(rig.owner.outcomes(0).empty());
      Gateway back;
      ASSERT_EQ(0, back.start(port));
      const auto outcomes = rig.owner.outcomes(3);
      expect_one_outcome_each(outcomes, tickets);
      for (const auto& o : outcomes) {
        EXPECT_EQ(SendState::accepted, o.state) << o.parts[0].reason;
        EXPECT_EQ(1, o.parts[0].tries);
      }
      rig.sender->Stop();
      rig.client.Release();
    } else {
      const auto outcomes = rig.owner.outcomes(3);
      expect_one_outcome_each(outcomes, tickets);
      for (const auto& o : outcomes) {
        EXPECT_EQ(SendState::failed, o.state);
        EXPECT_EQ("not sent: no link for 1 s", o.parts[0].reason);
        EXPECT_EQ(0, o.parts[0].tries);
      }
    }
  }
}

// A status report whose body is `size` bytes.
kt::Bytes report_of_size(uint32_t sequence, size_t size) {
  return kt::deliver_packet(sequence, "\0\0\0\0\0\0\0\1", "13900000001", 1, kt::Bytes(size, '0'));
}

// What the gateway sends that belongs to nothing is counted by reason and
// said in words, naming the packet, through the client's sink.
TEST_F(Sender, IgnoredPacketsAreCountedByReasonAndSaidInWords) {
  kt::FakeGateway gw;
  std::mutex lines_lock;  // before the rig: its client logs until it is released
  std::vector<std::string> lines;
  Rig rig;
  rig.client.log_sink = [&](LogLevel, const std::string& line) {
    std::lock_guard<std::mutex> guard(lines_lock);
    lines.push_back(line);
  };
  rig.sender->report_wait_ms = 50;
  ASSERT_EQ(0, rig.start(gw.port(0)));
  auto peer = gw.wait_peer(0);
  ASSERT_TRUE(peer);
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001", 1), "x", kMsgFmtAscii, nullptr));
  const kt::Bytes submit = peer->wait_packet(CMPP_SUBMIT);
  ASSERT_FALSE(submit.empty());
  const uint32_t sequence = kt::be32(submit.data() + 8);
  peer->send(kt::submit_resp_packet(sequence, 41));
  ASSERT_EQ(1u, rig.owner.outcomes(1).size());
  peer->send(kt::submit_resp_packet(sequence, 41));
  peer->send(kt::submit_resp_packet(sequence + 1000, 42));
  peer->send(kt::report_packet(7, 4242, "13900000001", "DELIVRD"));
  for (const size_t size : {59, 60, 200}) peer->send(report_of_size(8, size));
  const std::map<std::string, uint64_t> want = {{"second SUBMIT_RESP", 1},
                                                {"SUBMIT_RESP to no submit sent", 1},
                                                {"report matching no message", 1},
                                                {"report of wrong length", 3}};
  EXPECT_TRUE(kt::eventually([&] { return rig.client.ignored.counts() == want; }));
  std::lock_guard<std::mutex> guard(lines_lock);
  auto said = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("ignored CMPP_SUBMIT_RESP (Sequence_Id " + std::to_string(sequence) +
                   ") from the gateway: second SUBMIT_RESP"));
  EXPECT_TRUE(
      said("ignored CMPP_DELIVER (Sequence_Id 8) from the gateway: report of wrong length"));
}

TEST_F(Sender, UnansweredSubmitIsResentThenFailsAfterThreeTries) {
  SubmitGateway gw([](const SeenSubmit& s, size_t) {
    return SubmitGateway::Decision{
        s.content == "lost" ? SubmitGateway::Action::ignore : SubmitGateway::Action::answer, 0};
  });
  Rig rig;
  rig.sender->response_timeout_ms = 100;
  ASSERT_EQ(0, rig.start(gw.port()));
  std::vector<uint64_t> tickets;
  uint64_t lost = 0;
  for (const char* text : {"a", "lost", "b"}) {
    uint64_t ticket = 0;
    ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), text, kMsgFmtAscii, &ticket));
    tickets.push_back(ticket);
    if (std::string(text) == "lost") lost = ticket;
  }
  auto outcomes = rig.owner.outcomes(tickets.size());
  expect_one_outcome_each(outcomes, tickets);
  for (const auto& o : outcomes) {
    ASSERT_EQ(1u, o.parts.size());
    if (o.ticket == lost) {
      EXPECT_EQ(SendState::failed, o.state);
      EXPECT_EQ(3, o.parts[0].tries);
      EXPECT_EQ("no answer", o.parts[0].reason);
    } else {
      EXPECT_EQ(SendState::accepted, o.state);
      EXPECT_EQ(1, o.parts[0].tries);
    }
  }
  int writes = 0;
  for (const auto& s : gw.submits()) writes += s.content == "lost";
  EXPECT_EQ(3, writes);
}

TEST_F(Sender, LateAnswerToAnEarlierWriteStillCounts) {
  // The first write is answered after the sender has written it again; the
  // later writes are never answered.
  SubmitGateway gw([](const SeenSubmit&, size_t n) {
    if (n == 0) return SubmitGateway::Decision{SubmitGateway::Action::answer, 0, 300};
    return SubmitGateway::Decision{SubmitGateway::Action::ignore, 0};
  });
  Rig rig;
  rig.sender->response_timeout_ms = 200;
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 1, "late");
  auto outcomes = rig.owner.outcomes(1);
  expect_one_outcome_each(outcomes, tickets);
  EXPECT_EQ(SendState::accepted, outcomes[0].state);
  // The gateway reads the second write only after answering the first,
  // which may reach the owner before the gateway's thread notes that write.
  ASSERT_TRUE(gw.wait([](const std::vector<SeenSubmit>& s) { return s.size() >= 2; }));
  const auto wire = gw.submits();
  EXPECT_EQ(wire[0].msg_id, outcomes[0].parts[0].msg_id);
  EXPECT_GE(outcomes[0].parts[0].tries, 2);
}

TEST_F(Sender, LateRefusalOfAnEarlierWriteDoesNotDecideThePart) {
  // The first write is refused after the sender has written it again; the
  // second write is accepted after that; the later ones are never answered.
  SubmitGateway gw([](const SeenSubmit&, size_t n) {
    if (n == 0) return SubmitGateway::Decision{SubmitGateway::Action::answer, 13, 300};
    if (n == 1) return SubmitGateway::Decision{SubmitGateway::Action::answer, 0, 600};
    return SubmitGateway::Decision{SubmitGateway::Action::ignore, 0};
  });
  Rig rig;
  rig.sender->response_timeout_ms = 200;
  rig.sender->max_tries = 10;
  std::mutex lock;
  std::vector<SenderPartEvent> answers;
  rig.sender->on_part = [&](const SenderPartEvent& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (e.kind == SenderPartEvent::Kind::answered) answers.push_back(e);
  };
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 1, "late");
  auto outcomes = rig.owner.outcomes(1);
  expect_one_outcome_each(outcomes, tickets);
  EXPECT_EQ(SendState::accepted, outcomes[0].state);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(2u, answers.size());
  EXPECT_EQ(13u, answers[0].result);
  EXPECT_FALSE(answers[0].settles);
  EXPECT_EQ(0u, answers[1].result);
  EXPECT_TRUE(answers[1].settles);
  EXPECT_EQ(outcomes[0].parts[0].msg_id, answers[1].msg_id);
}

TEST_F(Sender, WindowInFlightWhenTheLinkDropsIsResentAfterLoginOnce) {
  // The first connection takes 16 submits without answering and closes.
  SubmitGateway gw([](const SeenSubmit& s, size_t n) {
    if (s.connection > 0) return SubmitGateway::Decision{SubmitGateway::Action::answer, 0};
    return SubmitGateway::Decision{
        n == 15 ? SubmitGateway::Action::close : SubmitGateway::Action::ignore, 0};
  });
  Rig rig;
  rig.sender->link_loss_pause_ms = 200;
  rig.sender->response_timeout_ms = 5000;  // only if the loss went unnoticed
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 20, "w", true);
  auto outcomes = rig.owner.outcomes(tickets.size());
  expect_one_outcome_each(outcomes, tickets);
  for (const auto& o : outcomes) EXPECT_EQ(SendState::accepted, o.state) << o.parts[0].reason;

  std::map<std::string, int> first_link, accepted;
  for (const auto& s : gw.submits()) {
    if (s.connection == 0) first_link[s.content]++;
    if (s.answered && s.result == 0) accepted[s.content]++;
  }
  EXPECT_EQ(16u, first_link.size());  // the window, no more
  EXPECT_EQ(20u, accepted.size());
  for (const auto& [content, n] : accepted) EXPECT_EQ(1, n) << content;
  // Those on the dropped link were written twice, the rest once.
  for (const auto& o : outcomes) {
    const size_t i =
        static_cast<size_t>(std::find(tickets.begin(), tickets.end(), o.ticket) - tickets.begin());
    EXPECT_EQ(first_link.count("w" + std::to_string(i)) ? 2 : 1, o.parts[0].tries) << i;
  }
}

TEST_F(Sender, AnswersAndReportsReadBeforeAResetAreAllHandedOnAndNothingIsSentTwice) {
  // The first connection answers ten submits at once, each with its report,
  // and resets the connection right after: the client's answers to the
  // reports meet the reset, the data before it is still there to read.
  constexpr size_t kMessages = 10;
  SubmitGateway gw([](const SeenSubmit& s, size_t n) {
    using A = SubmitGateway::Action;
    if (s.connection > 0) return SubmitGateway::Decision{A::answer, 0};
    return SubmitGateway::Decision{n + 1 == kMessages ? A::answer_held_then_reset : A::hold, 0};
  });
  Rig rig;
  rig.sender->link_loss_pause_ms = 100;
  rig.sender->response_timeout_ms = 20000;  // resends here come only from the loss
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001", 1), kMessages, "r", true);
  auto outcomes = rig.owner.outcomes(kMessages);
  expect_one_outcome_each(outcomes, tickets);
  for (const auto& o : outcomes) {
    EXPECT_EQ(SendState::accepted, o.state) << o.parts[0].reason;
    EXPECT_EQ(1, o.parts[0].tries);
  }
  auto reports = rig.owner.reports(kMessages);
  std::set<uint64_t> reported;
  for (const auto& r : reports) reported.insert(r.ticket);
  EXPECT_EQ(std::set<uint64_t>(tickets.begin(), tickets.end()), reported);
  EXPECT_EQ(kMessages, gw.submits().size());  // none written twice
}

TEST_F(Sender, GatewayTerminateEndsTheLinkAndTheSubmitGoesOutAgainAfterLogin) {
  SubmitGateway gw([](const SeenSubmit& s, size_t) {
    using A = SubmitGateway::Action;
    return SubmitGateway::Decision{s.connection == 0 ? A::terminate : A::answer, 0};
  });
  Rig rig;
  rig.sender->link_loss_pause_ms = 100;
  rig.sender->response_timeout_ms = 20000;  // only if the TERMINATE went unheeded
  ASSERT_EQ(0, rig.start(gw.port()));
  uint64_t ticket = 0;
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001"), "t", kMsgFmtAscii, &ticket));
  auto outcomes = rig.owner.outcomes(1);
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(SendState::accepted, outcomes[0].state) << outcomes[0].parts[0].reason;
  EXPECT_EQ(2, outcomes[0].parts[0].tries);
  auto submits = gw.submits();
  ASSERT_EQ(2u, submits.size());
  EXPECT_EQ(0u, submits[0].connection);
  EXPECT_EQ(1u, submits[1].connection);  // nothing more on the ended link
}

// The sender's trace callback runs on the sender's thread inside the write of
// each submit: from there it plays answers that arrive before the write has
// returned, first one for no submit of ours, then the one for this submit.
CCmppClient* g_overtaken_client = nullptr;
CCmppSender* g_overtaken_sender = nullptr;
constexpr uint64_t kOvertakingMsgId = 0x0102030405060708ull;

// The gateway's accepting answer to submit `sequence`, its Msg_Id
// kOvertakingMsgId + `sequence`, handed to the sender.
void play_submit_answer(uint32_t sequence) {
  cmpp_smgtosp answer{};
  answer.Total_Length = 24;
  answer.Command_Id = CMPP_SUBMIT_RESP;
  answer.Sequence_Id = sequence;
  answer.body.submit_resp.Msg_Id = kOvertakingMsgId + sequence;
  answer.body.submit_resp.Result = 0;
  g_overtaken_sender->on_record(answer);
}

// A trace callback (the line's text its first argument) that hands the
// sequence id of each submit being written to `Play`; the lines of other
// packets pass.
template <void (*Play)(uint32_t)>
void on_submit_written(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* text = va_arg(args, const char*);
  va_end(args);
  if (std::strstr(text, "CMPP_SUBMIT(") != nullptr) Play(g_overtaken_client->GetSeqId() - 1);
}

void play_overtaking_answers(uint32_t written) {
  for (uint32_t sequence : {written + 1000, written}) play_submit_answer(sequence);
}

TEST_F(Sender, AnswersThatOvertakeTheirSubmitAreMatchedOnceItIsWritten) {
  SubmitGateway gw([](const SeenSubmit&, size_t) {
    return SubmitGateway::Decision{SubmitGateway::Action::ignore, 0};
  });
  Rig rig;
  g_overtaken_client = &rig.client;
  g_overtaken_sender = rig.sender.get();
  rig.sender->Start();
  ASSERT_EQ(0, rig.client.Start("127.0.0.1", gw.port(), "901234", "secret", 0x30, 5, nullptr, 0,
                                on_submit_written<play_overtaking_answers>));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 3, "early");
  auto outcomes = rig.owner.outcomes(tickets.size());
  expect_one_outcome_each(outcomes, tickets);
  std::set<uint64_t> msg_ids;
  for (const auto& o : outcomes) {
    EXPECT_EQ(SendState::accepted, o.state);
    ASSERT_EQ(1u, o.parts.size());
    EXPECT_EQ(1, o.parts[0].tries);
    msg_ids.insert(o.parts[0].msg_id);
  }
  EXPECT_EQ(tickets.size(), msg_ids.size());
  for (uint64_t id : msg_ids)
    EXPECT_LT(id - kOvertakingMsgId, 1000u) << "matched an answer for no submit";
}

// Within one batch: each part's answer is played while the batch is still
// being composed, before any byte of it is written; with `lose`, a loss of
// the link is reported then too, which settles the answers at once.
bool g_lose_in_batch = false;
std::vector<uint32_t> g_batch_sequences;

void play_answers_inside_the_batch(uint32_t written) {
  g_batch_sequences.push_back(written);
  play_submit_answer(written);
  if (g_lose_in_batch && g_batch_sequences.size() == 3) g_overtaken_sender->on_request_link_lost();
}

TEST_F(Sender, AnswersThatOvertakeTheWriteOfTheirBatchAreEachTakenOnce) {
  for (bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "link lost during the write" : "plain");
    SubmitGateway gw([](const SeenSubmit&, size_t) {
      return SubmitGateway::Decision{SubmitGateway::Action::ignore, 0};
    });
    Rig rig;
    rig.sender->link_loss_pause_ms = 50;
    g_overtaken_client = &rig.client;
    g_overtaken_sender = rig.sender.get();
    g_lose_in_batch = lose;
    g_batch_sequences.clear();
    rig.sender->Start();
    ASSERT_EQ(0, rig.client.Start("127.0.0.1", gw.port(), "901234", "secret", 0x30, 5, nullptr, 0,
                                  on_submit_written<play_answers_inside_the_batch>));
    uint64_t ticket = 0;
    ASSERT_EQ(0, rig.sender->SendParts(fields_to("13900000001"), kMsgFmtAscii,
                                       parts_named({"x", "y", "z"}), &ticket));
    const auto outcomes = rig.owner.outcomes(1);
    expect_one_outcome_each(outcomes, {ticket});
    ASSERT_EQ(SendState::accepted, outcomes[0].state);
    ASSERT_EQ(3u, g_batch_sequences.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(1, outcomes[0].parts[i].tries) << i;
      EXPECT_EQ(kOvertakingMsgId + g_batch_sequences[i], outcomes[0].parts[i].msg_id) << i;
    }
    ASSERT_TRUE(gw.wait([](const std::vector<SeenSubmit>& s) { return s.size() >= 3; }));
    rig.sender->Stop();
    EXPECT_EQ(3u, gw.submits().size());  // none written again
  }
}

TEST_F(Sender, StopReportsWhatIsStillOpenAsFailed) {
  SubmitGateway gw([](const SeenSubmit&, size_t) {
    return SubmitGateway::Decision{SubmitGateway::Action::ignore, 0};
  });
  Rig rig;
  ASSERT_EQ(0, rig.start(gw.port()));
  const auto tickets = send_n(*rig.sender, fields_to("13900000001"), 3, "s");
  ASSERT_TRUE(gw.wait([](const std::vector<SeenSubmit>& s) { return s.size() == 3; }));
  rig.sender->Stop();
  auto outcomes = rig.owner.outcomes(3);
  expect_one_outcome_each(outcomes, tickets);
  for (const auto& o : outcomes) {
    EXPECT_EQ(SendState::failed, o.state);
    EXPECT_EQ("sender stopped", o.parts[0].reason);
  }
  uint64_t ticket = 0;
  EXPECT_EQ(kSendNotStarted, rig.sender->Send(fields_to("1"), "x", kMsgFmtAscii, &ticket));
  std::string error;
  EXPECT_EQ(kSplitNotEncodable,
            rig.sender->Send(fields_to("1"), "\xC3\xA9", kMsgFmtAscii, &ticket, &error));
  EXPECT_FALSE(error.empty());
}

// A rig on a gateway of its own that has sent one group submit of `text`
// to `numbers`: the gateway's side of the link, with the submit's ticket and
// Sequence_Id set; `peer` null when the link or the submit did not come.
struct SentGroup {
  kt::FakeGateway gw;
  Rig rig;
  uint64_t ticket = 0;
  uint32_t sequence = 0;
  std::shared_ptr<kt::Peer> peer;

  SentGroup(uint32_t report_wait_ms, const std::vector<std::string>& numbers, const char* text) {
    rig.sender->report_wait_ms = report_wait_ms;
    peer = send(numbers, text);
  }

 private:
  std::shared_ptr<kt::Peer> send(const std::vector<std::string>& numbers, const char* text) {
    if (rig.start(gw.port()) != 0) return nullptr;
    auto link = gw.wait_peer(0);
    if (!link) return nullptr;
    SubmitFields fields = fields_to("", 1);
    fields.destinations = numbers;
    if (rig.sender->Send(fields, text, kMsgFmtAscii, &ticket) != 0) return nullptr;
    const kt::Bytes submit = link->wait_packet(CMPP_SUBMIT);
    if (submit.size() < 12) return nullptr;
    sequence = kt::be32(submit.data() + 8);
    return link;
  }
};

TEST_F(Sender, ReportsThatComeBeforeTheirAnswerWaitForIt) {
  const MsgId first = MsgId::from_fields(1, 2, 3, 4, 5, 6, 100);
  const std::vector<std::string> numbers = {"13900000001", "13900000002"};
  for (bool range : {true, false}) {
    SCOPED_TRACE(range ? "range" : "same Msg_Id");
    SentGroup group(1000, numbers, "early");
    auto& [gw, rig, ticket, sequence, peer] = group;
    ASSERT_TRUE(peer);
    // The second destination's report, the first's, one of no submit, and
    // only then the answer.
    peer->send(
        kt::report_packet(100, (range ? first.plus(1) : first).wire(), numbers[1], "DELIVRD"));
    peer->send(kt::report_packet(101, first.wire(), numbers[0], "DELIVRD"));
    peer->send(kt::report_packet(102, first.plus(9).wire(), numbers[0], "DELIVRD"));
    peer->send(kt::submit_resp_packet(sequence, first.wire()));
    ASSERT_EQ(SendState::accepted, rig.owner.outcomes(1).at(0).state);
    const auto reports = rig.owner.reports(3);
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(ticket, reports[0].ticket);
    EXPECT_EQ(1, reports[0].dest_index);
    EXPECT_EQ(ticket, reports[1].ticket);
    EXPECT_EQ(0, reports[1].dest_index);
    EXPECT_TRUE(reports[1].part_reported);
    EXPECT_EQ(0u, reports[2].ticket);  // after its wait
  }
}

// Starts `rig` on `gw` and sends one message with reports to each of
// `numbers`, every one answered with Msg_Id `wire`: the gateway's side of
// the link, null when something did not come; `tickets` in order.
std::shared_ptr<kt::Peer> send_each_answered_with(kt::FakeGateway& gw, Rig& rig,
                                                  const std::vector<std::string>& numbers,
                                                  uint64_t wire, std::vector<uint64_t>& tickets) {
  if (rig.start(gw.port()) != 0) return nullptr;
  auto peer = gw.wait_peer(0);
  if (!peer) return nullptr;
  for (const std::string& number : numbers) {
    uint64_t ticket = 0;
    if (rig.sender->Send(fields_to(number.c_str(), 1), "x", kMsgFmtAscii, &ticket) != 0)
      return nullptr;
    const kt::Bytes submit = peer->wait_packet(CMPP_SUBMIT);
    if (submit.size() < 12) return nullptr;
    peer->send(kt::submit_resp_packet(kt::be32(submit.data() + 8), wire));
    tickets.push_back(ticket);
  }
  if (rig.owner.outcomes(numbers.size()).size() != numbers.size()) return nullptr;
  return peer;
}

std::string stat_of(const SenderReport& report) {
  return GetSubStr(report.record.body.deliver.Report.Stat, 7);
}

// Messages answered with one Msg_Id: each report goes to the message sent
// to the number it names (the oldest first when two went to one number),
// and one naming a number none of them went to is nobody's.
TEST_F(Sender, ReportsSharingAMsgIdGoToTheMessageForTheirNumber) {
  const uint64_t reused = MsgId::from_fields(1, 3, 17, 30, 0, 7, 42).wire();
  struct Case {
    const char* name;
    uint64_t msg_id;
    std::vector<std::string> numbers;  // one message each, the last one never reported
    std::vector<std::string> named;    // the reports' numbers, for messages 0 and 1
  } cases[] = {
      {"two numbers",
       reused,
       {"13900000001", "13900000002", "13900000003"},
       {"13900000001", "8613900000002"}},
      {"Msg_Id 0",
       0,
       {"13900000001", "13900000002", "13900000003"},
       {"+8613900000001", "13900000002"}},
      {"one number twice",
       reused,
       {"13900000001", "13900000001", "13900000003"},
       {"13900000001", "008613900000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::FakeGateway gw;
    Rig rig;
    rig.sender->report_wait_ms = 300;
    std::vector<uint64_t> tickets;
    auto peer = send_each_answered_with(gw, rig, c.numbers, c.msg_id, tickets);
    ASSERT_TRUE(peer);
    // Each once the one before was handed on (the client's pool may reorder
    // what arrives together); the last names a number no message went to.
    const char* stats[] = {"UNDELIV", "DELIVRD", "DELIVRD"};
    const std::string named[] = {c.named[0], c.named[1], "13800000000\nforged line"};
    for (size_t k = 0; k < 3; ++k) {
      peer->send(kt::report_packet(100 + static_cast<uint32_t>(k), c.msg_id, named[k], stats[k]));
      ASSERT_EQ(k + 1, rig.owner.reports(k + 1).size());
    }
    const auto reports = rig.owner.reports(3);
    for (size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(tickets[k], reports[k].ticket);
      EXPECT_EQ(stats[k], stat_of(reports[k]));
      EXPECT_EQ(0, reports[k].dest_index);
      EXPECT_EQ(c.numbers[k], reports[k].destination);
      EXPECT_FALSE(reports[k].repeat);
      EXPECT_TRUE(reports[k].part_reported);
    }
    EXPECT_EQ(0u, reports[2].ticket);
    EXPECT_EQ(-1, reports[2].dest_index);
    EXPECT_EQ(1u, rig.sender->unmatched_reports());
    // Logged once, the peer's bytes unable to start a line of their own.
    const std::string lines = kt::captured_lines();
    kt::capture_lines();
    const size_t at = lines.find("for 13800000000?forged line");
    EXPECT_NE(std::string::npos, at) << lines;
    EXPECT_EQ(std::string::npos, lines.find("for 13800000000", at + 1)) << lines;
    EXPECT_EQ(std::string::npos, lines.find("\nforged")) << lines;
  }
}

// A gateway that restarted numbers its answers from the start again: the
// report for a second message to the same number, read before that
// message's answer, is the second message's, not a copy of the first's.
TEST_F(Sender, AReusedMsgIdsReportBeforeItsAnswerIsNoCopyOfTheOlderOne) {
  const uint64_t reused = MsgId::from_fields(1, 3, 17, 30, 0, 7, 1).wire();
  kt::FakeGateway gw;
  Rig rig;
  rig.sender->report_wait_ms = 1000;
  std::vector<uint64_t> tickets;
  auto peer = send_each_answered_with(gw, rig, {"13900000001"}, reused, tickets);
  ASSERT_TRUE(peer);
  peer->send(kt::report_packet(100, reused, "13900000001", "DELIVRD"));
  ASSERT_EQ(1u, rig.owner.reports(1).size());

  uint64_t second = 0;
  ASSERT_EQ(0, rig.sender->Send(fields_to("13900000001", 1), "y", kMsgFmtAscii, &second));
  const kt::Bytes submit = peer->wait_packet(CMPP_SUBMIT);
  ASSERT_GE(submit.size(), 12u);
  peer->send(kt::report_packet(101, reused, "13900000001", "EXPIRED"));
  peer->send(kt::submit_resp_packet(kt::be32(submit.data() + 8), reused));
  const auto reports = rig.owner.reports(2);
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(second, reports[1].ticket);
  EXPECT_EQ("EXPIRED", stat_of(reports[1]));
  EXPECT_FALSE(reports[1].repeat);
  EXPECT_EQ(0u, rig.sender->unmatched_reports());
}

TEST_F(Sender, GroupSubmitReportsAreMatchedPerDestinationInBothForms) {
  // The SUBMIT_RESP's sequence field two short of wrapping: the range goes
  // 65534, 65535, 0.
  const MsgId first = MsgId::from_fields(12, 31, 23, 59, 59, 12, 65534);
  const std::vector<std::string> numbers = {"13900000001", "13900000002", "13900000003"};
  for (bool range : {true, false}) {
    SCOPED_TRACE(range ? "range" : "same Msg_Id");
    SentGroup group(200, numbers, "group");
    auto& [gw, rig, ticket, sequence, peer] = group;
    ASSERT_TRUE(peer);
    const uint64_t wire = first.wire();
    peer->send(kt::submit_resp_packet(sequence, wire));
    auto outcomes = rig.owner.outcomes(1);
    ASSERT_EQ(1u, outcomes.size());
    ASSERT_EQ(SendState::accepted, outcomes[0].state);
    EXPECT_EQ(wire, outcomes[0].parts[0].msg_id);

    // Last destination first, then a copy of the second's report, then one
    // for a Msg_Id of no submit; each once the one before was handed on (the
    // client's pool may reorder what arrives together).
    const int order[] = {2, 0, 1, 1};
    uint32_t seq = 100;
    size_t sent = 0;
    for (int i : order) {
      peer->send(kt::report_packet(seq++,
                                   (range ? first.plus(static_cast<uint32_t>(i)) : first).wire(),
                                   numbers[static_cast<size_t>(i)], "DELIVRD"));
      ++sent;
      ASSERT_EQ(sent, rig.owner.reports(sent).size());
    }
    peer->send(kt::report_packet(seq++, first.plus(7).wire(), numbers[0], "DELIVRD"));
    auto reports = rig.owner.reports(5);
    ASSERT_EQ(5u, reports.size());
    for (size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(ticket, reports[k].ticket);
      EXPECT_EQ(order[k], reports[k].dest_index);
      EXPECT_EQ(numbers[static_cast<size_t>(order[k])], reports[k].destination);
      EXPECT_EQ(k == 3, reports[k].repeat);
      EXPECT_EQ(k >= 2, reports[k].part_reported);
    }
    EXPECT_EQ(0u, reports[4].ticket);
    EXPECT_EQ(-1, reports[4].dest_index);
  }
}

}  // namespace
