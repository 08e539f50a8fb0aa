// `kestrix submit` and `kestrix send`: messages through the sender, long
// texts as parts, with outcomes and status reports.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

#include "protocol/msg_id.h"
#include "tools/bulk_input.h"
#include "tools/commands.h"
#include "tools/progress.h"
#include "tools/sender_session.h"

namespace kestrix::tool {

namespace {

constexpr const char* kToCount = "kestrix: --to takes 1 to 100 numbers\n";
constexpr const char* kToNumber =
    "kestrix: --to: %s is not a terminal number (5 to 21 characters: digits, an optional "
    "leading +)\n";
constexpr const char* kTextError = "kestrix: --text: %s\n";
constexpr const char* kSignatureError = "kestrix: --signature: %s\n";
constexpr const char* kEntryTextError = "kestrix: %s:%d: %s\n";
constexpr const char* kNotQueued = "not sent: the sender refused the message (%d)\n";
constexpr const char* kPartAccepted = "part %s SUBMIT_RESP result 0, msg_id %s\n";
constexpr const char* kPartRefused = "part %s SUBMIT_RESP result %u\n";
constexpr const char* kPartFailed = "part %s failed: %s (%d tries)\n";
constexpr const char* kMessageOutcome = "message %s (%zu part%s)\n";
constexpr const char* kReportLine = "report %s for %s (part %u/%zu, submitted %s, done %s)\n";
constexpr const char* kReportsMissing = "no status report within %d s for %zu of %zu\n";
constexpr const char* kNoOutcome = "no outcome within %d s\n";
constexpr const char* kSourceBoth = "kestrix: send: give --numbers FILE or --csv FILE, not both\n";
constexpr const char* kSourceNone = "kestrix: send: give --numbers FILE or --csv FILE\n";
constexpr const char* kNeedText = "kestrix: send: --numbers needs --text\n";
constexpr const char* kCsvHasText =
    "kestrix: send: --csv takes each text from the file; drop --text\n";
constexpr const char* kOutOpen = "kestrix: --out: cannot write %s\n";
constexpr const char* kInputError = "kestrix: %s\n";
constexpr const char* kPartialSuffix = ".partial";
constexpr const char* kNotSentReason = "not sent";
constexpr const char* kNoLinkReason = "no link for";  // the sender's give-up: "... N s"
constexpr const char* kReportWaiting = "waiting";     // --out: accepted, not (fully) reported
constexpr const char* kIntervalVariable = "KESTRIX_PROGRESS_INTERVAL_MS";
constexpr const char* kFeeType = "01";
constexpr const char* kFeeCode = "000000";

using Clock = std::chrono::steady_clock;

SubmitFields fields_for(const SpOptions& sp, const std::string& from, const std::string& service_id,
                        bool report, std::vector<std::string> destinations) {
  SubmitFields f;
  f.registered_delivery = report ? 1 : 0;
  f.service_id = service_id;
  f.msg_src = sp.sp_id;
  f.fee_type = kFeeType;
  f.fee_code = kFeeCode;
  f.src_id = from.empty() ? sp.sp_id : from;
  f.destinations = std::move(destinations);
  return f;
}

// The parts `text` takes in `fmt` with `reserve` bytes free in each, 0 when
// it cannot be sent (`error` says why).
size_t parts_needed(const std::string& text, int fmt, std::string& error, size_t reserve) {
  std::vector<MessagePart> parts;
  if (split_message(text, static_cast<uint8_t>(fmt), 0, parts, &error, reserve) != kSplitOk)
    return 0;
  return parts.size();
}

// The room --signature takes in the message's format; false (said on
// standard error) when it cannot be carried in it.
bool signature_reserve(const MessageOptions& message, size_t& reserve) {
  std::string error;
  if (signature_room(message.signature, static_cast<uint8_t>(message.fmt), reserve, &error) ==
      kSplitOk)
    return true;
  std::fprintf(stderr, kSignatureError, error.c_str());
  return false;
}

// How long the sender may take for a message at most: every try's wait
// and, before a resend over a silent link, a second wait for the gateway's
// sign of life; the client's check of a frozen link; room for the pauses.
std::chrono::seconds outcome_limit(const SpOptions& sp, const CCmppSender& sender) {
  return std::chrono::seconds(sp.wait * 2 * sender.max_tries +
                              sp.timeout * (kDeadAfterUnansweredTests + 1) + 10);
}

}  // namespace

// ------------------------------------------------------------------ submit

int run_submit(const SpOptions& options, const SubmitOptions& submit, FILE* out) {
  std::vector<std::string> numbers;
  std::stringstream list(submit.to);
  for (std::string n; std::getline(list, n, ',');)
    if (!n.empty()) numbers.push_back(n);
  if (numbers.empty() || numbers.size() > kMaxDestinations) {
    std::fputs(kToCount, stderr);
    return 2;
  }
  for (const std::string& n : numbers) {
    if (!valid_terminal_number(n)) {
      std::fprintf(stderr, kToNumber, n.c_str());
      return 2;
    }
  }
  std::string error;
  size_t reserve = 0;
  if (!signature_reserve(submit, reserve)) return 2;
  if (parts_needed(submit.text, submit.fmt, error, reserve) == 0) {
    std::fprintf(stderr, kTextError, error.c_str());
    return 2;
  }

  SenderSession s(options, out, submit.window, submit.rate);
  // A link gone after the login is waited for as long as an answer.
  s.sender.give_up_after_ms = static_cast<uint32_t>(options.wait > 0 ? options.wait : 1) * 1000u;
  if (int r = s.start(); r != 0) {
    print_login_failure(out, r);
    return 1;
  }
  uint64_t ticket = 0;
  const size_t destinations = numbers.size();
  int r = s.sender.Send(fields_for(options, submit.from, submit.service_id, submit.report, numbers),
                        submit.text, static_cast<uint8_t>(submit.fmt), &ticket, &error, reserve);
  if (r != 0) {
    std::fprintf(out, kNotQueued, r);
    return 1;
  }

  SenderEvent event;
  SendOutcome outcome;
  bool have_outcome = false;
  const auto limit = Clock::now() + outcome_limit(options, s.sender);
  while (!have_outcome && s.next(event, limit)) {
    // The sender hands a message's reports on after its outcome.
    if (!event.is_report && event.outcome.ticket == ticket) {
      outcome = event.outcome;
      have_outcome = true;
    }
  }
  if (!have_outcome) {
    std::fprintf(out, kNoOutcome, static_cast<int>(outcome_limit(options, s.sender).count()));
    return 1;
  }
  const size_t total = outcome.parts.size();
  for (const PartOutcome& p : outcome.parts) {
    const std::string of = part_of(p, total);
    if (p.state == SendState::accepted)
      std::fprintf(out, kPartAccepted, of.c_str(), MsgId::from_wire(p.msg_id).text().c_str());
    else if (p.state == SendState::refused)
      std::fprintf(out, kPartRefused, of.c_str(), p.result);
    else
      std::fprintf(out, kPartFailed, of.c_str(), p.reason.c_str(), p.tries);
  }
  std::fprintf(out, kMessageOutcome, outcome_text(outcome).c_str(), total, total == 1 ? "" : "s");
  std::fflush(out);
  if (outcome.state != SendState::accepted) return 1;
  if (!submit.report) return 0;

  // One report per part and destination: the first that names it counts
  // (a gateway sends a report again when it missed the DELIVER_RESP).
  const size_t expected = total * destinations;
  std::set<std::pair<unsigned, int>> reported;  // part, destination
  bool all_delivered = true;
  auto print_report = [&](const SenderReport& report) {
    if (report.ticket != ticket) return;
    const cmpp_report& rep = report.record.body.deliver.Report;
    const std::string stat = GetSubStr(rep.Stat, 7);
    std::fprintf(out, kReportLine, stat.c_str(), GetSubStr(rep.Dest_terminal_Id, 32).c_str(),
                 static_cast<unsigned>(report.pk_number), total,
                 GetSubStr(rep.Submit_time, 10).c_str(), GetSubStr(rep.Done_time, 10).c_str());
    std::fflush(out);
    if (report.dest_index < 0 || !reported.emplace(report.pk_number, report.dest_index).second)
      return;
    all_delivered = all_delivered && stat == kStatDelivered;
  };
  const auto until = Clock::now() + std::chrono::seconds(options.wait);
  while (reported.size() < expected && s.next(event, until))
    if (event.is_report) print_report(event.report);
  if (reported.size() < expected) {
    std::fprintf(out, kReportsMissing, options.wait, expected - reported.size(), expected);
    return 1;
  }
  return all_delivered ? 0 : 1;
}

// -------------------------------------------------------------------- send

namespace {

// SIGINT and SIGTERM are blocked for the run (the session's threads inherit
// the mask) and taken by the command's thread between events; the old mask
// comes back at the end.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
  }
  ~StopSignals() {
    taken();  // one that came after the last look still ends the run as asked, not the process
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The first stop signal received so far, 0 when none.
  int taken() {
    timespec zero{};
    const int signal_number = sigtimedwait(&m_set, nullptr, &zero);
    if (signal_number > 0 && m_first == 0) m_first = signal_number;
    return m_first;
  }

 private:
  sigset_t m_set;
  sigset_t m_old;
  int m_first = 0;
};

}  // namespace

int run_send(const SpOptions& options, const SendOptions& send, FILE* out) {
  if (!send.numbers.empty() && !send.csv.empty()) return std::fputs(kSourceBoth, stderr), 2;
  if (send.numbers.empty() && send.csv.empty()) return std::fputs(kSourceNone, stderr), 2;
  if (!send.numbers.empty() && !send.text_given) return std::fputs(kNeedText, stderr), 2;
  if (!send.csv.empty() && send.text_given) return std::fputs(kCsvHasText, stderr), 2;

  const bool csv = !send.csv.empty();
  const std::string& path = csv ? send.csv : send.numbers;
  const BulkKind kind = csv ? BulkKind::csv : BulkKind::numbers;
  std::string error;
  size_t reserve = 0;
  if (!signature_reserve(send, reserve)) return 2;
  size_t text_parts = 0;
  if (!csv && (text_parts = parts_needed(send.text, send.fmt, error, reserve)) == 0)
    return std::fprintf(stderr, kTextError, error.c_str()), 2;

  // The whole file is checked before anything is sent, an entry at a time;
  // the send reads it again.
  uint64_t total = 0;
  {
    std::ifstream in;
    if (!open_bulk_file(path, in, error))
      return std::fprintf(stderr, kInputError, error.c_str()), 2;
    BulkReader reader(in, path, kind);
    BulkEntry entry;
    int r;
    while ((r = reader.next(entry, error)) == 1)
      if (csv && parts_needed(entry.text, send.fmt, error, reserve) == 0)
        return std::fprintf(stderr, kEntryTextError, path.c_str(), entry.line, error.c_str()), 2;
    if (r < 0) return std::fprintf(stderr, kInputError, error.c_str()), 2;
    total = reader.count();
  }
  std::ifstream input;
  if (!open_bulk_file(path, input, error))
    return std::fprintf(stderr, kInputError, error.c_str()), 2;
  BulkReader reader(input, path, kind);

  // Rows are written as their messages settle, to FILE.partial, which
  // becomes FILE at the end: a run that is killed leaves what it settled,
  // and an earlier FILE stays until a run replaces it.
  const std::string partial = send.out.empty() ? "" : send.out + kPartialSuffix;
  std::unique_ptr<FILE, int (*)(FILE*)> out_file(nullptr, std::fclose);
  if (!send.out.empty()) {
    out_file.reset(std::fopen(partial.c_str(), "wb"));
    if (!out_file) return std::fprintf(stderr, kOutOpen, partial.c_str()), 2;
    std::fputs(csv_header().c_str(), out_file.get());
    std::fflush(out_file.get());
  }
  bool out_failed = false;
  auto write_row = [&](const OutRow& row) {
    if (!out_file) return;
    if (std::fputs(csv_line(row).c_str(), out_file.get()) < 0 || std::fflush(out_file.get()) != 0)
      out_failed = true;
  };

  StopSignals signals;
  SenderSession s(options, out, send.window, send.rate);
  s.session.keep_messages(false);
  if (total > s.sender.report_capacity) s.sender.report_capacity = static_cast<size_t>(total * 2);
  s.sender.give_up_after_ms = static_cast<uint32_t>(send.give_up) * 1000u;
  if (int r = s.start(); r != 0) {
    print_login_failure(out, r);
    if (out_file) std::remove(partial.c_str());
    return 1;
  }

  // With --json standard output holds the summary alone; progress goes to
  // standard error then.
  FILE* progress_out = send.json ? stderr : out;
  const auto started = Clock::now();
  Progress progress(progress_out, Progress::is_terminal(progress_out), total, started);
  if (const char* interval = std::getenv(kIntervalVariable)) {
    const long ms = std::strtol(interval, nullptr, 10);
    if (ms > 0) progress.plain_interval = progress.redraw_interval = std::chrono::milliseconds(ms);
  }

  // Only the messages still open or awaiting reports are kept.
  struct Tracked {
    OutRow row;
    std::vector<std::string> stats;  // by part, empty until reported
    size_t reported = 0;
  };
  std::unordered_map<uint64_t, Tracked> open_messages;    // by ticket, until the outcome
  std::unordered_map<uint64_t, Tracked> awaiting_report;  // accepted, by ticket
  bool input_done = false;
  const size_t max_open = std::max<size_t>(64, send.window * 4);
  const uint8_t fmt = static_cast<uint8_t>(send.fmt);

  // The sender gave up for want of a link: what the file still holds is
  // not sent either, with the same reason.
  std::string gave_up;
  auto settle = [&](const SendOutcome& o) {
    auto it = open_messages.find(o.ticket);
    if (it == open_messages.end()) return;
    Tracked t = std::move(it->second);
    open_messages.erase(it);
    t.row.outcome = outcome_text(o);
    for (const PartOutcome& p : o.parts) {
      t.row.tries = std::max(t.row.tries, p.tries);
      if (gave_up.empty() && p.state == SendState::failed &&
          p.reason.find(kNoLinkReason) != std::string::npos)
        gave_up = kNotSentReason + (": " + p.reason.substr(p.reason.find(kNoLinkReason)));
    }
    progress.record_tries(t.row.tries, o.state == SendState::accepted);
    for (const PartOutcome& p : o.parts)
      if (p.state == SendState::accepted) t.row.msg_ids.push_back(p.msg_id);
    if (o.state == SendState::accepted) {
      progress.record_accepted();
      if (send.report) {
        t.stats.assign(o.parts.size(), {});
        awaiting_report.emplace(o.ticket, std::move(t));
        return;
      }
    } else if (o.state == SendState::refused) {
      for (const PartOutcome& p : o.parts)
        if (p.state == SendState::refused) {
          progress.record_refused(p.result);
          break;
        }
    } else {
      std::string reason;
      for (const PartOutcome& p : o.parts)
        if (p.state == SendState::failed) {
          reason = p.reason;
          break;
        }
      progress.record_failed(reason);
    }
    write_row(t.row);
  };
  // Reports arrive after their message's outcome; a message's state is its
  // worst part's (any state but DELIVRD), counted once all parts reported.
  auto take_report = [&](const SenderReport& r) {
    auto it = awaiting_report.find(r.ticket);
    if (it == awaiting_report.end()) return;
    Tracked& t = it->second;
    const size_t index = r.pk_number >= 1 ? r.pk_number - 1u : 0u;
    if (index >= t.stats.size() || !t.stats[index].empty()) return;  // a copy
    t.stats[index] = GetSubStr(r.record.body.deliver.Report.Stat, 7);
    if (++t.reported < t.stats.size()) return;
    std::string state = kStatDelivered;
    for (const std::string& stat : t.stats)
      if (stat != kStatDelivered) {
        state = stat;
        break;
      }
    t.row.report = state;
    progress.record_report(state);
    write_row(t.row);
    awaiting_report.erase(it);
  };
  auto not_sent = [&](const BulkEntry& e, size_t parts) {
    OutRow row;
    row.number = e.number;
    row.parts = static_cast<uint32_t>(parts);
    const std::string reason = gave_up.empty() ? kNotSentReason : gave_up;
    row.outcome = failed_text(reason);
    progress.record_failed(reason);
    progress.record_tries(0, false);
    write_row(row);
  };
  auto parts_of = [&](const BulkEntry& e) {
    return csv ? parts_needed(e.text, send.fmt, error, reserve) : text_parts;
  };

  // A gateway gone for good ends the run through the sender's give-up; the
  // stall limit is the backstop beyond it.
  const auto stall_limit = std::max<std::chrono::seconds>(
      outcome_limit(options, s.sender), std::chrono::seconds(send.give_up + options.wait));
  const auto wait_limit = std::chrono::seconds(options.wait);
  auto last_event = Clock::now();
  uint64_t answers_seen = 0;
  Clock::time_point stop_asked{};
  SenderEvent event;
  BulkEntry entry;
  std::vector<BulkEntry> batch;
  std::vector<SubmitFields> batch_fields;
  std::vector<SendRequest> requests;
  std::vector<int> results;
  std::vector<uint64_t> tickets;
  for (;;) {
    if (stop_asked == Clock::time_point{} && signals.taken() != 0) stop_asked = Clock::now();
    const bool stopping = stop_asked != Clock::time_point{} || !gave_up.empty();
    // Topped up a quarter at a time, so that the sender's thread finds many
    // messages queued at once and writes them together.
    const bool top_up = open_messages.size() <= max_open - max_open / 4;
    while (top_up && !stopping && !input_done && open_messages.size() < max_open) {
      // The entries that fit are read first and queued with one SendMany.
      const size_t room = max_open - open_messages.size();
      batch.clear();
      while (batch.size() < room) {
        if (reader.next(entry, error) != 1) {
          input_done = true;  // the file checked a moment ago: its end
          break;
        }
        batch.push_back(entry);
      }
      const size_t n = batch.size();
      batch_fields.resize(n);
      requests.resize(n);
      results.resize(n);
      tickets.resize(n);
      for (size_t j = 0; j < n; ++j) {
        batch_fields[j] =
            fields_for(options, send.from, send.service_id, send.report, {batch[j].number});
        requests[j].fields = &batch_fields[j];
        requests[j].utf8 = csv ? batch[j].text : send.text;
        requests[j].msg_fmt = fmt;
        requests[j].reserve = reserve;
      }
      s.sender.SendMany(requests.data(), n, results.data(), tickets.data());
      for (size_t j = 0; j < n; ++j) {
        const size_t parts = parts_of(batch[j]);
        progress.record_sent(static_cast<uint32_t>(parts));
        if (results[j] != 0) {
          not_sent(batch[j], parts);
          continue;
        }
        Tracked t;
        t.row.number = batch[j].number;
        t.row.parts = static_cast<uint32_t>(parts);
        open_messages.emplace(tickets[j], std::move(t));
      }
    }
    if (const uint64_t seen = s.session.answers_seen(); seen != answers_seen) {
      answers_seen = seen;  // answers that settle nothing yet (Result 8) are no stall
      last_event = Clock::now();
    }
    const bool all_settled = (input_done || stopping) && open_messages.empty();
    if (all_settled && (!send.report || awaiting_report.empty() || stopping)) break;
    const auto now = Clock::now();
    // After the last outcome, reports may take up to the wait time each; a
    // stop waits that long for the answers in flight.
    auto deadline =
        last_event + (all_settled ? std::chrono::duration_cast<Clock::duration>(wait_limit)
                                  : std::chrono::duration_cast<Clock::duration>(stall_limit));
    if (stop_asked != Clock::time_point{}) deadline = std::min(deadline, stop_asked + wait_limit);
    if (now > deadline) break;
    if (s.next(event, std::min(now + std::chrono::milliseconds(100), deadline))) {
      last_event = Clock::now();
      if (event.is_report) {
        take_report(event.report);
      } else {
        settle(event.outcome);
      }
    }
    progress.tick(Clock::now());
  }
  // Anything still open ends failed with the sender's stop; the client
  // logs out.
  s.stop();
  while (s.next(event, Clock::now()))
    if (!event.is_report) settle(event.outcome);
  for (auto& [ticket, t] : awaiting_report) {
    t.row.report = kReportWaiting;
    progress.record_no_report();
    write_row(t.row);
  }
  // Entries left unsent by a stall or a stop.
  if (!input_done)
    while (reader.next(entry, error) == 1) not_sent(entry, parts_of(entry));

  const auto ended = Clock::now();
  progress.finish(ended);
  Summary summary = progress.summary(ended);
  // Every message goes to one number: its destination's report is the
  // message's (all parts reported).
  summary.with_reports = send.report;
  summary.destinations_reported = summary.reports_total();
  summary.destinations_waiting = summary.no_report;
  summary.ignored = s.session.ignored.counts();
  if (send.json) {
    std::fprintf(out, "%s\n", summary.json().c_str());
  } else {
    for (const std::string& line : summary.lines()) std::fprintf(out, "%s\n", line.c_str());
  }
  std::fflush(out);
  const int stop_signal = signals.taken();
  if (out_file) {
    out_failed = std::fclose(out_file.release()) != 0 || out_failed;
    if (out_failed || std::rename(partial.c_str(), send.out.c_str()) != 0) {
      std::fprintf(stderr, kOutOpen, send.out.c_str());
      return 1;
    }
  }
  if (stop_signal != 0) return 128 + stop_signal;
  return summary.success(send.report) ? 0 : 1;
}

}  // namespace kestrix::tool
