// What a bulk send shows while it runs and when it ends.
//
// Progress counts the messages of a bulk send as they go out and as their
// outcomes come back, and draws them: on a terminal one bar line redrawn in
// place (at most every `redraw_interval`), otherwise one plain line every
// `plain_interval`. The bar and the count show the messages answered
// (accepted, refused or failed) against the total; the rate is that of the
// answers over the last `rate_window` (over the whole run until the first
// second of it has passed). It never reads a clock of its own: the caller passes
// the time to tick() and finish(), so tests step it. The record_* methods
// may be called from any thread (the sender's callbacks); tick(), finish()
// and summary() too. Output goes to the FILE given at construction, which
// the caller owns and keeps open.
//
// Summary is the end result: totals accepted, refused by Result, failed by
// reason and the report states of the messages; rendered as text lines or
// one JSON object.
//
// OutRow and csv_line(): the `--out` file, one CSV line per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/report_state.h"

namespace kestrix::tool {

// The simulator's parts under their own names in the tool's code.
using namespace kestrix::simulator;

struct Summary {
  uint64_t messages = 0;                   // messages of the run
  uint64_t parts = 0;                      // packets they took (a long text takes several)
  uint64_t accepted = 0;                   // messages whose every part was accepted
  std::map<uint32_t, uint64_t> refused;    // messages refused, by the gateway's Result
  std::map<std::string, uint64_t> failed;  // messages that failed without a Result, by reason
  std::map<std::string, uint64_t>
      reports;             // messages by report state (a long message: its worst part)
  uint64_t no_report = 0;  // accepted, no report within the wait
  // With reports asked for: the destinations whose every part was reported,
  // and the accepted ones still without (all their reports) at the end.
  bool with_reports = false;
  uint64_t destinations_reported = 0;
  uint64_t destinations_waiting = 0;
  double elapsed_s = 0;
  // Messages written to the gateway at least once (the throughput counts
  // these), by their tries (the most writes any of their parts took); the
  // accepted ones that took more than one: a resend of a write the gateway
  // took but did not answer in time reaches the handset twice.
  uint64_t written = 0;
  std::map<int, uint64_t> tries;
  uint64_t accepted_retried = 0;
  // Packets from the gateway that were ignored, by reason.
  std::map<std::string, uint64_t> ignored;

  uint64_t refused_total() const;
  uint64_t failed_total() const;
  uint64_t reports_total() const;
  // Every message accepted and, when `with_reports`, every one reported DELIVRD.
  bool success(bool with_reports) const;
  std::vector<std::string> lines() const;
  std::string json() const;  // one line, no line break
};

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `total` messages are to be sent (0: not known, no percentage).
  Progress(FILE* out, bool terminal, uint64_t total, Clock::time_point start);
  // Whether `out` is a terminal (isatty of its descriptor).
  static bool is_terminal(FILE* out);
  // The terminal's width in columns, 0 when it is not known.
  static unsigned int terminal_columns(FILE* out);

  std::chrono::milliseconds plain_interval{5000};
  std::chrono::milliseconds redraw_interval{200};
  // On a terminal the bar line is cut to columns - 1 characters, so that it
  // never wraps (a wrapped line cannot be redrawn in place); 0: not cut. Set
  // from the terminal's size at construction.
  unsigned int columns = 0;
  std::chrono::milliseconds rate_window{5000};
  static constexpr int kBarWidth = 30;

  void record_sent(uint32_t parts);  // one message handed to the sender, in `parts` packets
  void record_accepted();
  void record_refused(uint32_t result);
  void record_failed(const std::string& reason);
  void record_report(const std::string& stat);
  void record_no_report();  // an accepted message whose report did not come
  // A settled message's tries (0: never written); `accepted` when it was.
  void record_tries(int tries, bool accepted);

  // Draws when the interval since the last drawing has passed.
  void tick(Clock::time_point now);
  // The last drawing (on a terminal it ends the bar's line).
  void finish(Clock::time_point now);
  Summary summary(Clock::time_point now) const;

  // The line as drawn now, without the terminal's control characters.
  std::string line(Clock::time_point now) const;

 private:
  std::string line_locked(Clock::time_point now) const;
  void draw_locked(Clock::time_point now);
  uint64_t answered_locked() const;
  void sample_locked(Clock::time_point now);
  double rate_locked(Clock::time_point now) const;

  FILE* m_out;
  const bool m_terminal;
  const Clock::time_point m_start;
  mutable std::mutex m_lock;  // everything below
  Summary m_summary;
  uint64_t m_sent = 0;
  Clock::time_point m_last_drawn;
  bool m_drawn = false;
  bool m_finished = false;
  // (time, answered) at the ticks of the last rate_window, oldest first;
  // the first one at or before the window's start.
  std::deque<std::pair<Clock::time_point, uint64_t>> m_samples;
};

// One message of the `--out` file.
struct OutRow {
  std::string number;
  uint32_t parts = 0;
  std::vector<uint64_t> msg_ids;  // of the accepted parts, in part order, as the records hold them
  std::string outcome;            // "accepted", "refused 8", "failed: no answer", ...
  std::string report;             // report state, empty without one
  int tries = 0;                  // writes of the message (its part that took the most)
};

// The field as CSV: quoted (with "" for a quote) when it holds a comma, a
// quote, a line break or blanks at its ends; as it stands otherwise.
std::string csv_field(const std::string& text);
// "number,parts,msg_ids,outcome,report,tries" and a line break.
std::string csv_header();
// The row as one CSV line with its line break; the Msg_Ids as MsgId's
// text (16 hex digits), separated by spaces.
std::string csv_line(const OutRow& row);

}  // namespace kestrix::tool
