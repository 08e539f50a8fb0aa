// `kestrix submit` and `kestrix send`: messages through the sender, long
// texts as parts, with outcomes and status reports.
#include <cstdlib>
#include <fstream>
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
constexpr const char* kToLength = "kestrix: --to: %s is longer than 32 characters\n";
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
constexpr const char* kCsvHasText = "kestrix: send: --csv takes each text from the file; drop --text\n";
constexpr const char* kOutOpen = "kestrix: --out: cannot write %s\n";
constexpr const char* kNotSentReason = "not sent";
constexpr const char* kReportWaiting = "waiting";  // --out: accepted, not (fully) reported
constexpr const char* kIntervalVariable = "KESTRIX_PROGRESS_INTERVAL_MS";
constexpr const char* kFeeType = "01";
constexpr const char* kFeeCode = "000000";
constexpr size_t kMaxDestinations = 100;
constexpr size_t kNumberWidth = 32;

using Clock = std::chrono::steady_clock;

SubmitFields fields_for(const SpOptions& sp, const std::string& from, const std::string& service_id, bool report,
                        std::vector<std::string> destinations) {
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
  if (split_message(text, static_cast<uint8_t>(fmt), 0, parts, &error, reserve) != kSplitOk) return 0;
  return parts.size();
}

// The room --signature takes in the message's format; false (said on
// standard error) when it cannot be carried in it.
bool signature_reserve(const MessageOptions& message, size_t& reserve) {
  std::string error;
  if (signature_room(message.signature, static_cast<uint8_t>(message.fmt), reserve, &error) == kSplitOk) return true;
  std::fprintf(stderr, kSignatureError, error.c_str());
  return false;
}

// How long the sender may take for a message at most: every try's wait,
// with room for the pauses between them.
std::chrono::seconds outcome_limit(const SpOptions& sp, const CCmppSender& sender) {
  return std::chrono::seconds(sp.wait * (sender.max_tries + 1) + 10);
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
    if (n.size() > kNumberWidth) {
      std::fprintf(stderr, kToLength, n.c_str());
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
  if (int r = s.start(); r != 0) {
    print_login_failure(out, r);
    return 1;
  }
  uint64_t ticket = 0;
  const size_t destinations = numbers.size();
  int r = s.sender.Send(fields_for(options, submit.from, submit.service_id, submit.report, numbers), submit.text,
                        static_cast<uint8_t>(submit.fmt), &ticket, &error, reserve);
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
                 static_cast<unsigned>(report.pk_number), total, GetSubStr(rep.Submit_time, 10).c_str(),
                 GetSubStr(rep.Done_time, 10).c_str());
    std::fflush(out);
    if (report.dest_index < 0 || !reported.emplace(report.pk_number, report.dest_index).second) return;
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

int run_send(const SpOptions& options, const SendOptions& send, FILE* out) {
  if (!send.numbers.empty() && !send.csv.empty()) return std::fputs(kSourceBoth, stderr), 2;
  if (send.numbers.empty() && send.csv.empty()) return std::fputs(kSourceNone, stderr), 2;
  if (!send.numbers.empty() && !send.text_given) return std::fputs(kNeedText, stderr), 2;
  if (!send.csv.empty() && send.text_given) return std::fputs(kCsvHasText, stderr), 2;

  // The whole input is read and every text checked before anything is sent.
  std::vector<BulkEntry> entries;
  std::string error;
  size_t reserve = 0;
  if (!signature_reserve(send, reserve)) return 2;
  const bool loaded = send.numbers.empty() ? load_csv(send.csv, entries, error)
                                           : load_numbers(send.numbers, entries, error);
  if (!loaded) {
    std::fprintf(stderr, "kestrix: %s\n", error.c_str());
    return 2;
  }
  std::vector<uint8_t> part_counts(entries.size());
  if (!send.numbers.empty()) {
    const size_t parts = parts_needed(send.text, send.fmt, error, reserve);
    if (parts == 0) return std::fprintf(stderr, kTextError, error.c_str()), 2;
    std::fill(part_counts.begin(), part_counts.end(), static_cast<uint8_t>(parts));
  } else {
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t parts = parts_needed(entries[i].text, send.fmt, error, reserve);
      if (parts == 0) return std::fprintf(stderr, kEntryTextError, send.csv.c_str(), entries[i].line, error.c_str()), 2;
      part_counts[i] = static_cast<uint8_t>(parts);
    }
  }
  std::ofstream out_file;
  if (!send.out.empty()) {
    out_file.open(send.out, std::ios::binary | std::ios::trunc);
    if (!out_file) return std::fprintf(stderr, kOutOpen, send.out.c_str()), 2;
  }

  SenderSession s(options, out, send.window, send.rate);
  s.session.keep_messages(false);
  if (entries.size() > s.sender.report_capacity) s.sender.report_capacity = entries.size() * 2;
  if (int r = s.start(); r != 0) {
    print_login_failure(out, r);
    return 1;
  }

  // With --json standard output holds the summary alone; progress goes to
  // standard error then.
  FILE* progress_out = send.json ? stderr : out;
  const auto started = Clock::now();
  Progress progress(progress_out, Progress::is_terminal(progress_out), entries.size(), started);
  if (const char* interval = std::getenv(kIntervalVariable)) {
    const long ms = std::strtol(interval, nullptr, 10);
    if (ms > 0) progress.plain_interval = progress.redraw_interval = std::chrono::milliseconds(ms);
  }

  struct Tracked {
    OutRow row;
    std::vector<std::string> stats;  // by part, empty until reported
    size_t reported = 0;
  };
  std::vector<Tracked> tracked(entries.size());
  std::unordered_map<uint64_t, size_t> by_ticket;
  size_t next = 0, open = 0;
  size_t reports_expected = 0, reports_complete = 0;
  const size_t max_open = std::max<size_t>(64, send.window * 4);
  const uint8_t fmt = static_cast<uint8_t>(send.fmt);

  auto settle = [&](const SendOutcome& o) {
    auto it = by_ticket.find(o.ticket);
    if (it == by_ticket.end()) return;
    Tracked& t = tracked[it->second];
    by_ticket.erase(it);
    --open;
    t.row.outcome = outcome_text(o);
    for (const PartOutcome& p : o.parts)
      if (p.state == SendState::accepted) t.row.msg_ids.push_back(p.msg_id);
    if (o.state == SendState::accepted) {
      progress.record_accepted();
      if (send.report) {
        t.stats.assign(o.parts.size(), {});
        ++reports_expected;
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
  };
  // Reports arrive after their message's outcome; a message's state is its
  // worst part's (any state but DELIVRD), counted once all parts reported.
  std::unordered_map<uint64_t, size_t> reported_ticket;  // accepted messages awaiting reports
  auto take_report = [&](const SenderReport& r) {
    auto it = reported_ticket.find(r.ticket);
    if (it == reported_ticket.end()) return;
    Tracked& t = tracked[it->second];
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
    ++reports_complete;
    reported_ticket.erase(it);
  };

  const auto stall_limit = outcome_limit(options, s.sender);
  auto last_event = Clock::now();
  SenderEvent event;
  for (;;) {
    while (next < entries.size() && open < max_open) {
      const BulkEntry& e = entries[next];
      Tracked& t = tracked[next];
      t.row.number = e.number;
      t.row.parts = part_counts[next];
      uint64_t ticket = 0;
      const std::string& text = send.numbers.empty() ? e.text : send.text;
      int r = s.sender.Send(fields_for(options, send.from, send.service_id, send.report, {e.number}), text, fmt,
                            &ticket, &error, reserve);
      progress.record_sent(part_counts[next]);
      if (r != 0) {
        t.row.outcome = failed_text(kNotSentReason);
        progress.record_failed(kNotSentReason);
      } else {
        by_ticket[ticket] = next;
        if (send.report) reported_ticket[ticket] = next;
        ++open;
      }
      ++next;
    }
    const bool all_settled = next == entries.size() && open == 0;
    if (all_settled && (!send.report || reports_complete == reports_expected)) break;
    const auto now = Clock::now();
    // After the last outcome, reports may take up to the wait time each.
    const auto idle_limit = all_settled ? std::chrono::seconds(options.wait) : stall_limit;
    if (now - last_event > idle_limit) break;
    if (s.next(event, std::min(now + std::chrono::milliseconds(100), last_event + idle_limit))) {
      last_event = Clock::now();
      if (event.is_report) {
        take_report(event.report);
      } else {
        // Outcomes of messages this loop no longer tracks cannot occur.
        if (send.report && event.outcome.state != SendState::accepted) reported_ticket.erase(event.outcome.ticket);
        settle(event.outcome);
      }
    }
    progress.tick(Clock::now());
  }
  // Anything still open ends failed with the sender's stop.
  s.stop();
  while (s.next(event, Clock::now()))
    if (!event.is_report) settle(event.outcome);
  // Entries the stall left unsent.
  for (; next < entries.size(); ++next) {
    tracked[next].row.number = entries[next].number;
    tracked[next].row.parts = part_counts[next];
    tracked[next].row.outcome = failed_text(kNotSentReason);
    progress.record_failed(kNotSentReason);
  }

  const auto ended = Clock::now();
  progress.finish(ended);
  Summary summary = progress.summary(ended);
  // Every message goes to one number: its destination's report is the
  // message's (all parts reported).
  summary.with_reports = send.report;
  summary.destinations_reported = reports_complete;
  summary.destinations_waiting = reports_expected - reports_complete;
  for (const auto& [ticket, index] : reported_ticket)
    if (!tracked[index].stats.empty()) tracked[index].row.report = kReportWaiting;  // accepted
  if (send.json) {
    std::fprintf(out, "%s\n", summary.json().c_str());
  } else {
    for (const std::string& line : summary.lines()) std::fprintf(out, "%s\n", line.c_str());
  }
  if (out_file.is_open()) {
    out_file << csv_header();
    for (const Tracked& t : tracked) out_file << csv_line(t.row);
    out_file.flush();
    if (!out_file) {
      std::fprintf(stderr, kOutOpen, send.out.c_str());
      return 1;
    }
  }
  return summary.success(send.report) ? 0 : 1;
}

}  // namespace kestrix::tool
