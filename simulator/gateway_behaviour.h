// How the gateway simulator misbehaves on demand, as pure decisions.
//
// GatewayBehaviour decides for every submit whether it is answered normally,
// answered with a failing Result (and then gets no report) or not answered
// at all, and which state its reports will carry and when they are due. It
// also counts the packets received on each link, for links that are to be
// dropped after N of them, and counts what each behaviour did.
//
// Decisions are reproducible: each SP draws from its own generator, seeded
// from the seed and the SP's code, so the sequence of decisions an SP gets
// depends only on the order of its own submits, not on how the submits of
// several SPs interleave. Draws are taken from the generator's bits directly
// (no distribution whose algorithm the standard library may choose).
//
// The order of checks on a submit: the rate limit first (Result 8, nothing
// drawn), then one draw that picks a failure, no answer or a normal answer
// by the configured fractions, then for a normal answer one draw per report.
//
// The options may be replaced while the simulator runs (set_options): the
// next decision follows the new ones; the generators (and so the seed), the
// rate window and the counters carry on.
//
// Time is passed in by the caller (no clock of its own), so tests step it.
// Every method may be called from any thread (one mutex inside).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "simulator/report_state.h"

namespace kestrix::simulator {

inline constexpr uint32_t kResultFlowControl = 8;  // CMPP 3.0: too many submits (flow control)

struct ResultFraction {
  uint32_t result = 0;
  double fraction = 0;
};

struct StatFraction {
  std::string stat;
  double fraction = 0;
};

struct BehaviourOptions {
  unsigned int rate = 0;                 // submits per SP per second; 0: no limit
  std::vector<ResultFraction> failures;  // fractions of submits answered with a Result
  double no_answer = 0;                  // fraction of submits never answered
  std::chrono::milliseconds report_delay{0};
  std::vector<StatFraction> report_stats;  // fractions of reports with a state; the rest DELIVRD
  uint64_t drop_after = 0;  // packets received on a link before it is dropped; 0: never
  uint64_t seed = 0;
};

// "RESULT:FRACTION", e.g. "13:0.1": a Result of 1 to 4294967295 and a fraction.
bool parse_result_fraction(const std::string& text, ResultFraction& out, std::string& error);
// "STAT:FRACTION", e.g. "UNDELIV:0.1": a state of 1 to 7 printable characters
// (split at the last ':', so "MA:0001:0.1" is the state "MA:0001").
bool parse_stat_fraction(const std::string& text, StatFraction& out, std::string& error);
// A fraction from 0 to 1 in decimal notation.
bool parse_fraction(const std::string& text, double& out, std::string& error);
// The options taken together: no Result and no state twice, failures and
// no-answer together at most 1, report states together at most 1.
bool check_behaviour(const BehaviourOptions& options, std::string& error);
// The texts of the repeatable --fail and --report-stat options and of
// --no-answer (empty: not given) into `options`, then check_behaviour. Each
// error names its option.
bool parse_behaviour(const std::vector<std::string>& fail_texts,
                     const std::vector<std::string>& stat_texts, const std::string& no_answer_text,
                     BehaviourOptions& options, std::string& error);

class GatewayBehaviour {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Answer {
    normal,  // Result 0 and, when asked for, reports
    result,  // answered with `result`, no report
    none,    // never answered
  };

  struct Decision {
    Answer answer = Answer::normal;
    uint32_t result = 0;
    bool rate_limited = false;
    std::vector<std::string> stats;  // normal: the state of each report
    Clock::time_point report_due;    // normal: when the reports are due
    bool delayed = false;            // normal: the options asked for a report delay
  };

  // `options` should have passed check_behaviour.
  explicit GatewayBehaviour(BehaviourOptions options);

  // The options in force; a snapshot that set_options does not change.
  std::shared_ptr<const BehaviourOptions> options() const;
  // Replaces every option but the seed; `options` should have passed
  // check_behaviour.
  void set_options(BehaviourOptions options);

  // The fate of one submit of `sp_id` received at `now`, with `reports`
  // status reports to follow when it is answered normally (the number of
  // destinations when it asks for a report, else 0). It counts as
  // `messages` submits for the rate limit: refused when they do not all fit
  // in the last second's room.
  Decision decide(const std::string& sp_id, Clock::time_point now, unsigned int reports = 0,
                  unsigned int messages = 1);

  // One packet received on link `link` (any key naming the connection).
  // True for the packet that makes drop_after: the caller then closes the
  // link without answering it and without CMPP_TERMINATE. The link's count
  // starts again at 0 (a new connection may reuse the key).
  bool packet_received(uint64_t link);
  // The drop_after of the options in force.
  uint64_t drop_after() const { return m_drop_after; }
  // Forgets the link's count (call when a link ends).
  void forget_link(uint64_t link);
  // A link was closed because its SP stopped reading: a dropped link too.
  void link_stopped_reading();

  // A status report went out with this state.
  void report_sent(const std::string& stat);

  struct Counters {
    uint64_t rate_limited = 0;
    std::map<uint32_t, uint64_t> failed;  // by Result
    uint64_t unanswered = 0;
    uint64_t dropped_links = 0;
    std::map<std::string, uint64_t> reports;  // by state
  };
  Counters counters() const;
  // "rate-limited 3, failed 2 (Result 13: 2), unanswered 1, dropped links 0,
  // reports 5 (DELIVRD 4, UNDELIV 1)"
  std::string counters_text() const;

 private:
  struct SpState {
    std::mt19937_64 generator;
    std::deque<Clock::time_point> admitted;  // within the last second, for the rate limit
  };
  SpState& sp_locked(const std::string& sp_id);
  static double draw(std::mt19937_64& generator);  // uniform in [0, 1)

  const uint64_t m_seed;
  std::atomic<uint64_t> m_drop_after;  // the options' drop_after, read without the lock
  mutable std::mutex m_lock;           // everything below
  std::shared_ptr<const BehaviourOptions> m_options;
  std::map<std::string, SpState> m_sps;
  std::map<uint64_t, uint64_t> m_link_packets;
  Counters m_counters;
};

}  // namespace kestrix::simulator
