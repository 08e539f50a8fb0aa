#include "tools/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/internal/strings.h"
#include "protocol/msg_id.h"

namespace kestrix::tool {

namespace {

constexpr const char* kRedraw = "\r";
// Terminal sequence that erases from the cursor to the end of the line, so that a shorter line
// leaves no remains of the longer one it replaces.
constexpr const char* kClearToEnd = "\x1b[K";

template <typename Map>
uint64_t total_of(const Map& counts) {
  uint64_t sum = 0;
  for (const auto& [key, count] : counts) sum += count;
  return sum;
}

using kestrix::detail::format;

// LABEL, the total of `counts`, and when there are any "(KEY SEPARATOR
// COUNT, ...)" with each key as `name` shows it.
template <typename Map, typename Name = std::identity>
std::string breakdown_line(const std::string& label, const Map& counts, const char* separator,
                           Name name = {}) {
  std::string line = label + std::to_string(total_of(counts));
  if (counts.empty()) return line;
  std::string parts;
  for (const auto& [key, count] : counts)
    parts +=
        (parts.empty() ? "" : ", ") + std::string(name(key)) + separator + std::to_string(count);
  return line + " (" + parts + ")";
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string rate_text(uint64_t count, double elapsed_s) {
  // An elapsed time of zero gives a rate of 0 instead of a division by zero.
  return format("%.0f", elapsed_s > 0 ? static_cast<double>(count) / elapsed_s : 0.0) + " msg/s";
}

}  // namespace

// ---------------------------------------------------------------- Summary

uint64_t Summary::refused_total() const {
  return total_of(refused);
}
uint64_t Summary::failed_total() const {
  return total_of(failed);
}
uint64_t Summary::reports_total() const {
  return total_of(reports);
}

bool Summary::success(bool with_reports) const {
  // One refused or failed message is enough to make the run unsuccessful. With reports, acceptance
  // is not enough either: 5 messages with 4 delivered and 1 in another state give false.
  if (accepted != messages) return false;
  if (!with_reports) return true;
  auto delivered = reports.find(kStatDelivered);
  return delivered != reports.end() && delivered->second == messages;
}

std::vector<std::string> Summary::lines() const {
  std::vector<std::string> out;
  out.push_back("messages  " + std::to_string(messages) + " (" + std::to_string(parts) +
                (parts == 1 ? " part" : " parts") + ") in " + format("%.3f", elapsed_s) + " s, " +
                rate_text(written, elapsed_s));
  out.push_back("accepted  " + std::to_string(accepted));
  out.push_back("accepted after more than one try: " + std::to_string(accepted_retried) +
                " (the gateway may have received them twice)");
  out.push_back(breakdown_line("refused   ", refused, ": ",
                               [](uint32_t result) { return "Result " + std::to_string(result); }));
  out.push_back(breakdown_line("failed    ", failed, ": "));
  out.push_back(breakdown_line("reports   ", reports, " "));
  if (no_report > 0)
    out.push_back("no report " + std::to_string(no_report) +
                  " (accepted, no report within the wait)");
  if (with_reports)
    out.push_back("destinations reported " + std::to_string(destinations_reported) + ", waiting " +
                  std::to_string(destinations_waiting));
  if (!ignored.empty()) out.push_back(breakdown_line("ignored   ", ignored, ": "));
  return out;
}

std::string Summary::json() const {
  nlohmann::json refused_json = nlohmann::json::object();
  for (const auto& [result, count] : refused) refused_json[std::to_string(result)] = count;
  nlohmann::json tries_json = nlohmann::json::object();
  for (const auto& [n, count] : tries) tries_json[std::to_string(n)] = count;
  nlohmann::json j = {
      {"messages", messages},
      {"parts", parts},
      {"accepted", accepted},
      {"refused", refused_json},
      {"failed", failed.empty() ? nlohmann::json::object() : nlohmann::json(failed)},
      {"reports", reports.empty() ? nlohmann::json::object() : nlohmann::json(reports)},
      {"no_report", no_report},
      {"elapsed_s", elapsed_s},
      {"written", written},
      {"accepted_after_retries", accepted_retried},
      {"tries", tries_json},
      {"ignored", ignored.empty() ? nlohmann::json::object() : nlohmann::json(ignored)},
      {"rate", elapsed_s > 0 ? static_cast<double>(written) / elapsed_s : 0.0}};
  if (with_reports)
    j["destinations"] = {{"reported", destinations_reported}, {"waiting", destinations_waiting}};
  // Texts from the wire (report states) may hold any byte: replace what is
  // not UTF-8 rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --------------------------------------------------------------- Progress

Progress::Progress(FILE* out, bool terminal, uint64_t total, Clock::time_point start)
    : m_out(out), m_terminal(terminal), m_start(start) {
  if (terminal) columns = terminal_columns(out);
  // A total of 0 stands for unknown: the progress line then leaves out the total and the bar, and
  // summary() uses the number sent instead.
  m_summary.messages = total;
}

bool Progress::is_terminal(FILE* out) {
  return out && isatty(fileno(out)) == 1;
}

unsigned int Progress::terminal_columns(FILE* out) {
  winsize size{};
  // 0 means that the width is unknown, and draw_locked then does not cut the line.
  if (!out || ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void Progress::record_sent(uint32_t parts) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_sent;
  m_summary.parts += parts;
}

void Progress::record_accepted() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.accepted;
}

void Progress::record_refused(uint32_t result) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.refused[result];
}

void Progress::record_failed(const std::string& reason) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.failed[reason];
}

void Progress::record_report(const std::string& stat) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.reports[stat];
}

void Progress::record_tries(int tries, bool accepted) {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.tries[tries];
  if (tries > 0) ++m_summary.written;
  if (accepted && tries > 1) ++m_summary.accepted_retried;
}

void Progress::record_no_report() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_summary.no_report;
}

uint64_t Progress::answered_locked() const {
  // Reports are left out, since they concern messages already counted as accepted; adding them
  // would count a message twice.
  return m_summary.accepted + total_of(m_summary.refused) + total_of(m_summary.failed);
}

void Progress::sample_locked(Clock::time_point now) {
  if (!m_samples.empty() && now < m_samples.back().first) return;  // time never runs back
  // Then old samples are dropped while the second one is already at least rate_window old, so the
  // front stays the newest sample that covers the whole window. With a window of 5 s and samples
  // at 0, 3, 6 and 9 s, the limit is 4 s: 0 goes, 3 stays.
  m_samples.emplace_back(now, answered_locked());
  while (m_samples.size() > 2 && m_samples[1].first <= now - rate_window) m_samples.pop_front();
}

double Progress::rate_locked(Clock::time_point now) const {
  const uint64_t answered = answered_locked();
  // The recent rate needs a sample at least a second old; before that the mean since the start is
  // used, as a shorter span would make the figure jump. With 100 answered 4 s ago and 300 now it
  // gives 50. min() keeps the unsigned subtraction from wrapping.
  if (!m_samples.empty() && now - m_samples.front().first >= std::chrono::seconds(1)) {
    const auto& [then, count] = m_samples.front();
    return static_cast<double>(answered - std::min(count, answered)) / seconds(now - then);
  }
  const double elapsed = seconds(now - m_start);
  return elapsed > 0 ? static_cast<double>(answered) / elapsed : 0.0;
}

std::string Progress::line(Clock::time_point now) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return line_locked(now);
}

std::string Progress::line_locked(Clock::time_point now) const {
  const double elapsed = seconds(now - m_start);
  const uint64_t total = m_summary.messages;
  const uint64_t answered = answered_locked();
  const std::string of_total = total ? "/" + std::to_string(total) : "";
  const std::string refused = std::to_string(total_of(m_summary.refused));
  const std::string failed = std::to_string(total_of(m_summary.failed));
  const std::string reports = std::to_string(total_of(m_summary.reports));
  const std::string rate = format("%.0f", rate_locked(now)) + " msg/s";
  if (!m_terminal) {
    return "progress: " + std::to_string(answered) + of_total + " answered, " +
           std::to_string(m_sent) + " sent, " + std::to_string(m_summary.accepted) + " accepted, " +
           refused + " refused, " + failed + " failed, " + reports + " reports, " + rate + ", " +
           format("%.1f", elapsed) + " s";
  }
  std::string bar;
  if (total) {
    const uint64_t done = answered > total ? total : answered;
    const auto filled = static_cast<int>(done * kBarWidth / total);
    bar = "[" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(kBarWidth - filled), '-') + "] " +
          format("%3.0f", 100.0 * static_cast<double>(done) / static_cast<double>(total)) + "%  ";
  }
  return bar + std::to_string(answered) + of_total + " answered  " + rate + "  sent " +
         std::to_string(m_sent) + "  accepted " + std::to_string(m_summary.accepted) +
         "  refused " + refused + "  failed " + failed + "  reports " + reports;
}

void Progress::draw_locked(Clock::time_point now) {
  std::string text = line_locked(now);
  // One column stays free: a line that wrapped would not be overwritten, because the carriage
  // return goes back to the start of the last row only.
  if (m_terminal && columns > 1 && text.size() > columns - 1) text.resize(columns - 1);
  if (m_terminal)
    std::fprintf(m_out, "%s%s%s", kRedraw, text.c_str(), kClearToEnd);
  else
    std::fprintf(m_out, "%s\n", text.c_str());
  // The terminal line has no newline, so without the flush it could sit in the buffer unseen.
  std::fflush(m_out);
  m_last_drawn = now;
  m_drawn = true;
}

void Progress::tick(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_finished) return;
  sample_locked(now);
  const auto interval = m_terminal ? redraw_interval : plain_interval;
  if ((m_terminal && !m_drawn) || now - (m_drawn ? m_last_drawn : m_start) >= interval)
    draw_locked(now);
}

void Progress::finish(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_finished) return;
  sample_locked(now);
  // Drawn whatever the interval says, so the last line shows the final counts. On a terminal the
  // newline then frees the line for later output.
  draw_locked(now);
  if (m_terminal) std::fputc('\n', m_out);
  std::fflush(m_out);
  m_finished = true;
}

Summary Progress::summary(Clock::time_point now) const {
  std::lock_guard<std::mutex> guard(m_lock);
  // A copy, so the caller can read it without the lock while recording goes on.
  Summary s = m_summary;
  if (s.messages == 0) s.messages = m_sent;
  s.elapsed_s = seconds(now - m_start);
  return s;
}

// -------------------------------------------------------------------- CSV

std::string csv_field(const std::string& text) {
  // Blanks at either end are quoted too, because some readers trim them from bare fields. Quotes
  // inside are doubled: a"b becomes "a""b".
  const bool needs_quotes = text.find_first_of(",\"\r\n") != std::string::npos ||
                            (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                                               text.back() == ' ' || text.back() == '\t'));
  if (!needs_quotes) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string csv_header() {
  return "number,parts,msg_ids,outcome,report,tries\n";
}

std::string csv_line(const OutRow& row) {
  std::string ids;
  for (uint64_t id : row.msg_ids) ids += (ids.empty() ? "" : " ") + MsgId::from_wire(id).text();
  return csv_field(row.number) + "," + std::to_string(row.parts) + "," + csv_field(ids) + "," +
         csv_field(row.outcome) + "," + csv_field(row.report) + "," + std::to_string(row.tries) +
         "\n";
}

}  // namespace kestrix::tool
