/*
 * Checks the fractions given for refusals, missing answers and report states, then uses them to
 * decide how a simulated gateway treats each submit. The parse functions fill a BehaviourOptions
 * only when the whole set is consistent, and GatewayBehaviour draws against those options. Each SP
 * has its own seeded generator and list of admission times, so its sequence of draws does not
 * depend on other SPs' traffic. One mutex guards this state together with the packet counts per
 * link and the counters.
 */
#include "tools/gateway_behaviour.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace kestrix::tool {

namespace {

constexpr size_t kMaxStatLength = 7;
constexpr double kSumSlack = 1e-9;  // decimal fractions that add up to 1 exactly may exceed it in binary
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

// The 64-bit FNV-1a hash. Unlike std::hash its value is fixed by the algorithm, so a seed gives
// the same decisions on any platform.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Splits at the last colon because a state may itself contain one: "A:B:0.1" gives "A:B" and
// "0.1". `head` and `tail` are left alone when there is none.
bool split_last_colon(const std::string& text, std::string& head, std::string& tail) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  head = text.substr(0, colon);
  tail = text.substr(colon + 1);
  return true;
}

}  // namespace

bool parse_fraction(const std::string& text, double& out, std::string& error) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars ignores the locale, so the decimal point is always '.'. In fixed format "1e-1"
  // stops at the 'e' and fails the `ptr != end` test.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // The range test is written as a negation so that NaN, for which both comparisons are false, is
  // refused too.
  if (text.empty() || ec != std::errc() || ptr != end || !(value >= 0 && value <= 1)) {
    error = "\"" + text + "\"" + kBadFraction;
    return false;
  }
  out = value;
  return true;
}

bool parse_result_fraction(const std::string& text, ResultFraction& out, std::string& error) {
  std::string head, tail;
  if (!split_last_colon(text, head, tail)) {
    error = "\"" + text + "\"" + kNoColon + kResultForm;
    return false;
  }
  uint32_t result = 0;
  const char* end = head.data() + head.size();
  auto [ptr, ec] = std::from_chars(head.data(), end, result);
  // 0 is refused because in CMPP it means accepted and would not be a failure. A value above
  // 4294967295 shows up in `ec` as out of range, and trailing characters as `ptr != end`.
  if (head.empty() || head[0] == '-' || ec != std::errc() || ptr != end || result == 0) {
    error = "\"" + text + "\"" + kBadResult;
    return false;
  }
  double fraction = 0;
  if (!parse_fraction(tail, fraction, error)) {
    // Replaces the message of parse_fraction so that the whole argument is quoted, "13:2" and not
    // just "2".
    error = "\"" + text + "\"" + kBadFraction;
    return false;
  }
  out = {result, fraction};
  return true;
}

bool parse_stat_fraction(const std::string& text, StatFraction& out, std::string& error) {
  std::string head, tail;
  if (!split_last_colon(text, head, tail)) {
    error = "\"" + text + "\"" + kNoColon + kStatForm;
    return false;
  }
  // The limit of seven is the width of the Stat field in a CMPP report.
  bool printable = !head.empty() && head.size() <= kMaxStatLength;
  for (unsigned char c : head)
    if (c < 0x21 || c > 0x7E) printable = false;
  if (!printable) {
    error = "\"" + text + "\"" + kBadStat;
    return false;
  }
  double fraction = 0;
  if (!parse_fraction(tail, fraction, error)) {
    error = "\"" + text + "\"" + kBadFraction;
    return false;
  }
  out = {head, fraction};
  return true;
}

// Failures and no_answer are summed together because decide() settles them with one draw; report
// states have a draw of their own and so a sum of their own. Failures of 0.6 and 0.3 with a
// no_answer of 0.2 come to 1.1 and are refused, as the last share could never be reached in full.
bool check_behaviour(const BehaviourOptions& options, std::string& error) {
  std::set<uint32_t> results;
  double fail_sum = options.no_answer;
  for (const ResultFraction& f : options.failures) {
    if (!results.insert(f.result).second) {
      error = kResultTwice + std::to_string(f.result);
      return false;
    }
    fail_sum += f.fraction;
  }
  if (fail_sum > 1 + kSumSlack) {
    error = kFailSum;
    return false;
  }
  std::set<std::string> stats;
  double stat_sum = 0;
  for (const StatFraction& s : options.report_stats) {
    if (!stats.insert(s.stat).second) {
      error = kStatTwice + s.stat;
      return false;
    }
    stat_sum += s.fraction;
  }
  if (stat_sum > 1 + kSumSlack) {
    error = kStatSum;
    return false;
  }
  return true;
}

// All or nothing: `options` changes only after each text has been parsed and the set has passed
// check_behaviour. The three settings are replaced, not added to, so empty lists and an empty
// no_answer text clear them.
bool parse_behaviour(const std::vector<std::string>& fail_texts, const std::vector<std::string>& stat_texts,
                     const std::string& no_answer_text, BehaviourOptions& options, std::string& error) {
  std::vector<ResultFraction> failures;
  for (const std::string& text : fail_texts) {
    ResultFraction f;
    if (!parse_result_fraction(text, f, error)) {
      error = kFailOption + error;
      return false;
    }
    failures.push_back(f);
  }
  std::vector<StatFraction> stats;
  for (const std::string& text : stat_texts) {
    StatFraction s;
    if (!parse_stat_fraction(text, s, error)) {
      error = kStatOption + error;
      return false;
    }
    stats.push_back(s);
  }
  double no_answer = 0;
  if (!no_answer_text.empty() && !parse_fraction(no_answer_text, no_answer, error)) {
    error = kNoAnswerOption + error;
    return false;
  }
  // Starts from a copy so that the other settings, such as the rate and the seed, are carried
  // over.
  BehaviourOptions parsed = options;
  parsed.failures = std::move(failures);
  parsed.report_stats = std::move(stats);
  parsed.no_answer = no_answer;
  if (!check_behaviour(parsed, error)) return false;
  options = std::move(parsed);
  return true;
}

// ------------------------------------------------------- GatewayBehaviour

GatewayBehaviour::GatewayBehaviour(BehaviourOptions options) : m_options(std::move(options)) {}

// Takes the top 53 bits, as many as a double holds exactly, and scales them to [0, 1). As 1 is
// never drawn, a fraction of 1 always hits, and a fraction of 0 never does.
double GatewayBehaviour::draw(std::mt19937_64& generator) {
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The caller must hold `m_lock`. An SP's state is made at its first submit, with a generator
// seeded from the option and the SP's id, so the same seed and id repeat the same draws.
GatewayBehaviour::SpState& GatewayBehaviour::sp_locked(const std::string& sp_id) {
  auto it = m_sps.find(sp_id);
  if (it == m_sps.end()) {
    const uint64_t seed = m_options.seed ^ (fnv1a(sp_id) * 0x9E3779B97F4A7C15ull);
    it = m_sps.emplace(sp_id, SpState{std::mt19937_64(seed), {}}).first;
  }
  return it->second;
}

// The rate limit comes first and uses no draw, so a throttled submit does not shift the random
// sequence. After that one draw decides between failure, no answer and acceptance, and an accepted
// submit takes one more for each report.
GatewayBehaviour::Decision GatewayBehaviour::decide(const std::string& sp_id, Clock::time_point now,
                                                    unsigned int reports) {
  std::lock_guard<std::mutex> guard(m_lock);
  SpState& sp = sp_locked(sp_id);
  Decision d;
  if (m_options.rate) {
    while (!sp.admitted.empty() && now - sp.admitted.front() >= std::chrono::seconds(1)) sp.admitted.pop_front();
    // `admitted` holds the times of submits let through in the last second; refused ones are not
    // added and so do not prolong the throttling. With a rate of 2 and submits at 0.0, 0.1, 0.5
    // and 1.0 s, only the third is refused, as the first has expired by 1.0 s.
    if (sp.admitted.size() >= m_options.rate) {
      d.answer = Answer::result;
      d.result = kResultFlowControl;
      d.rate_limited = true;
      ++m_counters.rate_limited;
      return d;
    }
    sp.admitted.push_back(now);
  }
  double u = draw(sp.generator);
  for (const ResultFraction& f : m_options.failures) {
    if (u < f.fraction) {
      d.answer = Answer::result;
      d.result = f.result;
      ++m_counters.failed[f.result];
      return d;
    }
    // Moves on to the next share of the same draw. With failures 13:0.1 and 8:0.2, a draw of 0.25
    // misses the first, becomes 0.15 and falls under 0.2: Result 8. What remains after the list is
    // compared with no_answer.
    u -= f.fraction;
  }
  if (u < m_options.no_answer) {
    d.answer = Answer::none;
    ++m_counters.unanswered;
    return d;
  }
  d.report_due = now + m_options.report_delay;
  for (unsigned int i = 0; i < reports; ++i) {
    double v = draw(sp.generator);
    // Stands when the draw lies beyond all the listed fractions, so whatever they leave of 1 is
    // delivered.
    std::string stat = kStatDelivered;
    for (const StatFraction& s : m_options.report_stats) {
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
  if (!m_options.drop_after) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  // With drop_after 3 the third packet returns true. The count is then erased, so it starts from
  // zero should the same link number be seen again.
  if (++m_link_packets[link] < m_options.drop_after) return false;
  m_link_packets.erase(link);
  ++m_counters.dropped_links;
  return true;
}

// For a link that ends before its count is reached; otherwise its entry would stay in the map.
void GatewayBehaviour::forget_link(uint64_t link) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_link_packets.erase(link);
}

// Counted by a separate call and not in decide(), where the states are only chosen and the reports
// are not yet due.
void GatewayBehaviour::report_sent(const std::string& stat) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_counters.reports[stat];
}

GatewayBehaviour::Counters GatewayBehaviour::counters() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_counters;
}

std::string GatewayBehaviour::counters_text() const {
  // Works on a copy taken under the lock, so the totals and their parts agree and the text is
  // built without holding up decide().
  const Counters c = counters();
  uint64_t failed = 0, reports = 0;
  std::string failed_parts, report_parts;
  for (const auto& [result, count] : c.failed) {
    failed += count;
    // Lists each Result behind the total, as in "failed 2 (Result 13: 2)"; the brackets are left
    // out when there is nothing to list.
    failed_parts += (failed_parts.empty() ? "" : ", ") + ("Result " + std::to_string(result)) + ": " +
                    std::to_string(count);
  }
  for (const auto& [stat, count] : c.reports) {
    reports += count;
    report_parts += (report_parts.empty() ? "" : ", ") + stat + " " + std::to_string(count);
  }
  return "rate-limited " + std::to_string(c.rate_limited) + ", failed " + std::to_string(failed) +
         (failed_parts.empty() ? "" : " (" + failed_parts + ")") + ", unanswered " + std::to_string(c.unanswered) +
         ", dropped links " + std::to_string(c.dropped_links) + ", reports " + std::to_string(reports) +
         (report_parts.empty() ? "" : " (" + report_parts + ")");
}

}  // namespace kestrix::tool
