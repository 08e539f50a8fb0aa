#include "simulator/gateway_behaviour.h"

#include "simulator/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace kestrix::simulator {

namespace {

constexpr size_t kMaxStatLength = 7;
constexpr double kSumSlack =
    1e-9;  // decimal fractions that add up to 1 exactly may exceed it in binary
// The texts that begin with ": " follow the quoted input, while those that begin with "--" open
// the message.
constexpr const char* kNoColon = ": expected ";
constexpr const char* kResultForm = "RESULT:FRACTION (for instance 13:0.1)";
constexpr const char* kStatForm = "STAT:FRACTION (for instance UNDELIV:0.1)";
constexpr const char* kBadResult = ": the Result must be a whole number from 1 to 4294967295";
constexpr const char* kBadStat = ": the state must be 1 to 7 printable characters without blanks";
constexpr const char* kBadFraction = ": the fraction must be a number from 0 to 1";
constexpr const char* kFailOption = "--fail ";
constexpr const char* kStatOption = "--report-stat ";
constexpr const char* kNoAnswerOption = "--no-answer ";
constexpr const char* kResultTwice = "--fail: Result given twice: ";
constexpr const char* kStatTwice = "--report-stat: state given twice: ";
constexpr const char* kFailSum = "--fail and --no-answer: the fractions add up to more than 1";
constexpr const char* kStatSum = "--report-stat: the fractions add up to more than 1";

// Without a colon, `head` and `tail` stay as they were.
bool split_last_colon(const std::string& text, std::string& head, std::string& tail) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  head = text.substr(0, colon);
  tail = text.substr(colon + 1);
  return true;
}

}  // namespace

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// "0.5x" and, because of the fixed format, "1e-1" leave `ptr` short of `end` and are refused. It
// takes no leading blank or plus sign either. The range test is written as a negated "inside",
// which also refuses NaN, for which every comparison is false.
bool parse_fraction(const std::string& text, double& out, std::string& error) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != end || !(value >= 0 && value <= 1)) {
    error = "\"" + text + "\"" + kBadFraction;
    return false;
  }
  out = value;
  return true;
}

namespace {

// "HEAD:FRACTION" split at the last ':'. `head_ok` judges HEAD (`bad_head`
// says what is wrong with it) and the fraction must be one; an error quotes
// the whole text.
template <typename HeadOk>
bool split_fraction(const std::string& text, const char* form, const char* bad_head, HeadOk head_ok,
                    std::string& head, double& fraction, std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = "\"" + text + "\"" + why;
    return false;
  };
  std::string tail;
  if (!split_last_colon(text, head, tail)) return fail(std::string(kNoColon) + form);
  if (!head_ok(head)) return fail(bad_head);
  // Overwrites the message from parse_fraction, which quotes only the part after the colon: "13:2"
  // is reported whole, not as "2".
  if (!parse_fraction(tail, fraction, error)) return fail(kBadFraction);
  return true;
}

// No key given twice (`twice` and the key) and the fractions, from
// `start`, adding up to 1 at the most (`too_much`).
template <typename Item, typename Key>
bool check_fractions(const std::vector<Item>& items, Key key, double start, const char* twice,
                     const char* too_much, std::string& error) {
  std::set<std::string> seen;
  double sum = start;
  for (const Item& item : items) {
    if (!seen.insert(key(item)).second) {
      error = twice + key(item);
      return false;
    }
    sum += item.fraction;
  }
  if (sum > 1 + kSumSlack) {
    error = too_much;
    return false;
  }
  return true;
}

// Each of `texts` by `parse`, into `out`; an error starts with `option`.
template <typename Item, typename Parse>
bool parse_each(const std::vector<std::string>& texts, Parse parse, const char* option,
                std::vector<Item>& out, std::string& error) {
  for (const std::string& text : texts) {
    Item item;
    if (!parse(text, item, error)) {
      error = option + error;
      return false;
    }
    out.push_back(item);
  }
  return true;
}

}  // namespace

bool parse_result_fraction(const std::string& text, ResultFraction& out, std::string& error) {
  uint32_t result = 0;
  const auto whole_result = [&result](const std::string& head) {
    const char* end = head.data() + head.size();
    auto [ptr, ec] = std::from_chars(head.data(), end, result);
    return !head.empty() && head[0] != '-' && ec == std::errc() && ptr == end && result != 0;
  };
  std::string head;
  double fraction = 0;
  if (!split_fraction(text, kResultForm, kBadResult, whole_result, head, fraction, error))
    return false;
  out = {result, fraction};
  return true;
}

bool parse_stat_fraction(const std::string& text, StatFraction& out, std::string& error) {
  const auto printable = [](const std::string& head) {
    if (head.empty() || head.size() > kMaxStatLength) return false;
    for (unsigned char c : head)
      if (c < 0x21 || c > 0x7E) return false;
    return true;
  };
  std::string head;
  double fraction = 0;
  if (!split_fraction(text, kStatForm, kBadStat, printable, head, fraction, error)) return false;
  out = {head, fraction};
  return true;
}

bool check_behaviour(const BehaviourOptions& options, std::string& error) {
  const auto result_of = [](const ResultFraction& f) { return std::to_string(f.result); };
  const auto stat_of = [](const StatFraction& s) { return s.stat; };
  return check_fractions(options.failures, result_of, options.no_answer, kResultTwice, kFailSum,
                         error) &&
         check_fractions(options.report_stats, stat_of, 0.0, kStatTwice, kStatSum, error);
}

bool parse_behaviour(const std::vector<std::string>& fail_texts,
                     const std::vector<std::string>& stat_texts, const std::string& no_answer_text,
                     BehaviourOptions& options, std::string& error) {
  std::vector<ResultFraction> failures;
  std::vector<StatFraction> stats;
  if (!parse_each(fail_texts, parse_result_fraction, kFailOption, failures, error) ||
      !parse_each(stat_texts, parse_stat_fraction, kStatOption, stats, error))
    return false;
  double no_answer = 0;
  if (!no_answer_text.empty() && !parse_fraction(no_answer_text, no_answer, error)) {
    error = kNoAnswerOption + error;
    return false;
  }
  BehaviourOptions parsed = options;
  parsed.failures = std::move(failures);
  parsed.report_stats = std::move(stats);
  parsed.no_answer = no_answer;
  if (!check_behaviour(parsed, error)) return false;
  options = std::move(parsed);
  return true;
}

// ------------------------------------------------------- GatewayBehaviour

GatewayBehaviour::GatewayBehaviour(BehaviourOptions options)
    : m_seed(options.seed),
      m_drop_after(options.drop_after),
      m_options(std::make_shared<const BehaviourOptions>(std::move(options))) {}

std::shared_ptr<const BehaviourOptions> GatewayBehaviour::options() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_options;
}

// The seed is put back to the one the generators were made from, so options() keeps reporting the
// seed that is really in use.
void GatewayBehaviour::set_options(BehaviourOptions options) {
  options.seed = m_seed;
  auto next = std::make_shared<const BehaviourOptions>(std::move(options));
  std::lock_guard<std::mutex> guard(m_lock);
  m_drop_after = next->drop_after;
  m_options = std::move(next);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The largest
// result is 1 - 2^-53, so a fraction of 1 catches every draw and a fraction of 0 catches none.
double GatewayBehaviour::draw(std::mt19937_64& generator) {
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The caller must hold m_lock. The reference stays good when other SPs are added, since a std::map
// does not move its elements.
GatewayBehaviour::SpState& GatewayBehaviour::sp_locked(const std::string& sp_id) {
  auto it = m_sps.find(sp_id);
  if (it == m_sps.end()) {
    // Only the configured seed and the SP's code go in, so the order in which SPs first appear
    // does not change their sequences.
    const uint64_t seed = m_seed ^ (fnv1a(sp_id) * 0x9E3779B97F4A7C15ull);
    it = m_sps.emplace(sp_id, SpState{std::mt19937_64(seed), {}}).first;
  }
  return it->second;
}

GatewayBehaviour::Decision GatewayBehaviour::decide(const std::string& sp_id, Clock::time_point now,
                                                    unsigned int reports, unsigned int messages) {
  std::lock_guard<std::mutex> guard(m_lock);
  const BehaviourOptions& o = *m_options;
  SpState& sp = sp_locked(sp_id);
  Decision d;
  if (o.rate) {
    while (!sp.admitted.empty() && now - sp.admitted.front() >= std::chrono::seconds(1))
      sp.admitted.pop_front();
    if (sp.admitted.size() + std::max(messages, 1u) > o.rate) {
      d.answer = Answer::result;
      d.result = kResultFlowControl;
      d.rate_limited = true;
      ++m_counters.rate_limited;
      return d;
    }
    sp.admitted.insert(sp.admitted.end(), std::max(messages, 1u), now);
  }
  double u = draw(sp.generator);
  for (const ResultFraction& f : o.failures) {
    if (u < f.fraction) {
      d.answer = Answer::result;
      d.result = f.result;
      ++m_counters.failed[f.result];
      return d;
    }
    u -= f.fraction;
  }
  if (u < o.no_answer) {
    d.answer = Answer::none;
    ++m_counters.unanswered;
    return d;
  }
  d.report_due = now + o.report_delay;
  d.delayed = o.report_delay.count() > 0;
  for (unsigned int i = 0; i < reports; ++i) {
    double v = draw(sp.generator);
    std::string stat = kStatDelivered;
    for (const StatFraction& s : o.report_stats) {
      if (v < s.fraction) {
        stat = s.stat;
        break;
      }
      v -= s.fraction;
    }
    d.stats.push_back(std::move(stat));
  }
  return d;
}

bool GatewayBehaviour::packet_received(uint64_t link) {
  // Skips the mutex for the common case of no limit. The limit is read again under the lock, since
  // set_options may have changed it in between.
  if (!m_drop_after) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  const uint64_t limit = m_options->drop_after;
  if (!limit) return false;
  // With drop_after 3 the third packet returns true. Because the test is "at least", a limit
  // lowered below a link's present count takes effect on its next packet.
  if (++m_link_packets[link] < limit) return false;
  m_link_packets.erase(link);
  ++m_counters.dropped_links;
  return true;
}

void GatewayBehaviour::link_stopped_reading() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counters.dropped_links;
}

// Without this, the entry of an ended link would stay in the map and a connection reusing the key
// would start from the old count.
void GatewayBehaviour::forget_link(uint64_t link) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_link_packets.erase(link);
}

void GatewayBehaviour::report_sent(const std::string& stat) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counters.reports[stat];
}

GatewayBehaviour::Counters GatewayBehaviour::counters() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_counters;
}

std::string GatewayBehaviour::counters_text() const {
  const Counters c = counters();
  uint64_t failed = 0, reports = 0;
  std::string failed_parts, report_parts;
  for (const auto& [result, count] : c.failed) {
    failed += count;
    failed_parts += (failed_parts.empty() ? "" : ", ") + ("Result " + std::to_string(result)) +
                    ": " + std::to_string(count);
  }
  for (const auto& [stat, count] : c.reports) {
    reports += count;
    report_parts += (report_parts.empty() ? "" : ", ") + stat + " " + std::to_string(count);
  }
  return "rate-limited " + std::to_string(c.rate_limited) + ", failed " + std::to_string(failed) +
         (failed_parts.empty() ? "" : " (" + failed_parts + ")") + ", unanswered " +
         std::to_string(c.unanswered) + ", dropped links " + std::to_string(c.dropped_links) +
         ", reports " + std::to_string(reports) +
         (report_parts.empty() ? "" : " (" + report_parts + ")");
}

}  // namespace kestrix::simulator
