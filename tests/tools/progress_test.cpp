// Progress of a bulk send, its summary and the --out CSV lines.
#include "tools/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/msg_id.h"
#include "tools/bulk_input.h"

namespace kestrix::tool {
namespace {

using namespace std::chrono_literals;
using Clock = Progress::Clock;

// A FILE* whose contents the test reads back.
class Captured {
 public:
  // open_memstream keeps the addresses of m_data and m_size and updates both when the stream is
  // flushed or closed.
  Captured() : m_file(open_memstream(&m_data, &m_size)) {}
  // Close first, free second: fclose still writes to the buffer and sets the pointer, and the
  // buffer belongs to the caller after that.
  ~Captured() {
    std::fclose(m_file);
    std::free(m_data);
  }
  FILE* file() { return m_file; }
  std::string text() {
    // Pointer and size are valid only after a flush, and a later write may move the buffer, so the
    // text is returned as a copy.
    std::fflush(m_file);
    return std::string(m_data, m_size);
  }

 private:
  // Must stay declared before m_file, as must m_size. Members are initialised in this order, and
  // the null and zero would otherwise overwrite what open_memstream has stored.
  char* m_data = nullptr;
  size_t m_size = 0;
  FILE* m_file;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Goes on one character after each hit, so overlapping hits count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Progress, PlainOutputIsOneLineEveryInterval) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), false, 10, t0);
  progress.plain_interval = 100ms;
  const struct {
    std::chrono::milliseconds at;
    size_t lines;
  } steps[] = {{0ms, 0},   {50ms, 0},  {100ms, 1}, {150ms, 1},
               {199ms, 1}, {200ms, 2}, {450ms, 3}, {500ms, 3}};
  for (const auto& step : steps) {
    progress.record_sent(1);
    progress.tick(t0 + step.at);
    EXPECT_EQ(step.lines, count_of(out.text(), "\n")) << step.at.count() << " ms";
  }
  EXPECT_EQ(std::string::npos, out.text().find('\r'));
  EXPECT_EQ(std::string::npos, out.text().find('\x1b'));
  progress.finish(t0 + 510ms);
  progress.finish(t0 + 520ms);
  EXPECT_EQ(4u, count_of(out.text(), "\n"));
}

TEST(Progress, PlainLineShowsCountsAndRate) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), false, 200, t0);
  for (int i = 0; i < 100; ++i) progress.record_sent(i % 2 ? 1 : 2);
  for (int i = 0; i < 90; ++i) progress.record_accepted();
  progress.record_refused(8);
  progress.record_refused(13);
  progress.record_failed("no answer");
  for (int i = 0; i < 40; ++i) progress.record_report(kStatDelivered);
  EXPECT_EQ(
      "progress: 93/200 answered, 100 sent, 90 accepted, 2 refused, 1 failed, 40 reports, 31 "
      "msg/s, 3.0 s",
      progress.line(t0 + 3s));
}

TEST(Progress, RateIsThatOfTheLastSeconds) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), false, 0, t0);
  progress.rate_window = 5s;
  // 10 answers a second for 10 s, then 100 a second for 10 s.
  for (int second = 1; second <= 20; ++second) {
    for (int i = 0; i < (second <= 10 ? 10 : 100); ++i) progress.record_accepted();
    progress.tick(t0 + std::chrono::seconds(second));
  }
  EXPECT_NE(std::string::npos, progress.line(t0 + 20s).find(", 100 msg/s,"))
      << progress.line(t0 + 20s);
}

TEST(Progress, TerminalRedrawsOneBarLine) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), true, 10, t0);
  progress.redraw_interval = 200ms;
  progress.tick(t0);  // the first tick draws at once
  for (int i = 0; i < 10; ++i) progress.record_sent(1);
  for (int i = 0; i < 5; ++i) progress.record_accepted();
  progress.tick(t0 + 100ms);  // too early for a redraw
  EXPECT_EQ(1u, count_of(out.text(), "\r"));
  progress.tick(t0 + 1s);
  const std::string drawn = out.text();
  EXPECT_EQ(2u, count_of(drawn, "\r"));
  EXPECT_EQ(2u, count_of(drawn, "\x1b[K"));
  EXPECT_EQ(std::string::npos, drawn.find('\n'));
  EXPECT_NE(std::string::npos,
            drawn.find("\r[###############---------------]  50%  5/10 answered  5 msg/s  sent 10"))
      << drawn;
  for (int i = 0; i < 5; ++i) progress.record_failed("no answer");
  progress.finish(t0 + 2s);
  const std::string done = out.text();
  EXPECT_NE(std::string::npos, done.find("[##############################] 100%  10/10 answered"))
      << done;
  EXPECT_EQ('\n', done.back());
  progress.tick(t0 + 10s);  // nothing after the end
  EXPECT_EQ(done, out.text());
}

TEST(Progress, TerminalLineNeverWraps) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), true, 100000, t0);
  progress.columns = 40;
  for (int i = 0; i < 12345; ++i) progress.record_sent(1);
  progress.finish(t0 + 1s);
  const std::string text = out.text();
  // Cut to 39 characters for 40 columns: the last column stays free, since a terminal may wrap
  // once it is filled.
  EXPECT_EQ("\r" + progress.line(t0 + 1s).substr(0, 39) + "\x1b[K\n", text);
}

TEST(Progress, CountsFromManyThreads) {
  Captured out;
  const Clock::time_point t0{};
  Progress progress(out.file(), false, 0, t0);
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&progress, t0, t] {
      for (int i = 0; i < kEach; ++i) {
        progress.record_sent(2);
        // Per thread, i % 10 refuses 100 of the 1000 messages and leaves 900 accepted; i % 4 below
        // gives 750 delivered reports and 250 others.
        if (i % 10 == 0)
          progress.record_refused(8);
        else
          progress.record_accepted();
        progress.record_report(i % 4 ? kStatDelivered : "UNDELIV");
        // The ticks come from all threads as well, and their times are not in order: one thread
        // may be at a later millisecond than the next caller.
        progress.tick(t0 + std::chrono::milliseconds(i + t));
      }
    });
  // The counts are final only once all threads have ended, so the summary is taken after the
  // joins.
  for (auto& thread : threads) thread.join();
  const Summary s = progress.summary(t0 + 4s);
  EXPECT_EQ(uint64_t{kThreads * kEach}, s.messages);  // the total was not known: what was sent
  EXPECT_EQ(uint64_t{2 * kThreads * kEach}, s.parts);
  EXPECT_EQ(uint64_t{kThreads * 900}, s.accepted);
  EXPECT_EQ(uint64_t{kThreads * 100}, s.refused.at(8));
  EXPECT_EQ(uint64_t{kThreads * 750}, s.reports.at(kStatDelivered));
  EXPECT_EQ(uint64_t{kThreads * 250}, s.reports.at("UNDELIV"));
  EXPECT_DOUBLE_EQ(4.0, s.elapsed_s);
}

Summary sample_summary() {
  Summary s;
  s.messages = 10;
  s.parts = 12;
  s.accepted = 7;
  s.refused = {{8, 2}, {13, 1}};
  s.failed = {};
  s.reports = {{kStatDelivered, 6}, {"UNDELIV", 1}};
  s.elapsed_s = 2.5;
  s.written = 10;
  s.tries = {{1, 8}, {2, 2}};
  s.accepted_retried = 2;
  return s;
}

TEST(Summary, TextLines) {
  const std::vector<std::string> want = {
      "messages  10 (12 parts) in 2.500 s, 4 msg/s",
      "accepted  7",
      "accepted after more than one try: 2 (the gateway may have received them twice)",
      "refused   3 (Result 8: 2, Result 13: 1)",
      "failed    0",
      "reports   7 (DELIVRD 6, UNDELIV 1)",
  };
  EXPECT_EQ(want, sample_summary().lines());
  // The throughput counts the messages written, not those never sent.
  Summary given_up = sample_summary();
  given_up.written = 5;
  EXPECT_EQ("messages  10 (12 parts) in 2.500 s, 2 msg/s", given_up.lines().front());
  given_up.ignored = {{"second SUBMIT_RESP", 2}, {"report of wrong length", 1}};
  EXPECT_EQ("ignored   3 (report of wrong length: 1, second SUBMIT_RESP: 2)",
            given_up.lines().back());
  Summary unreported = sample_summary();
  unreported.reports[kStatDelivered] = 5;
  unreported.no_report = 1;
  EXPECT_EQ("no report 1 (accepted, no report within the wait)", unreported.lines().back());
  EXPECT_EQ(1, nlohmann::json::parse(unreported.json())["no_report"]);
  // With reports asked for, the destinations reported and still waiting.
  Summary s = sample_summary();
  s.with_reports = true;
  s.destinations_reported = 5;
  s.destinations_waiting = 2;
  EXPECT_EQ("destinations reported 5, waiting 2", s.lines().back());
  const nlohmann::json j = nlohmann::json::parse(s.json());
  EXPECT_EQ(5, j["destinations"]["reported"]);
  EXPECT_EQ(2, j["destinations"]["waiting"]);
}

TEST(Summary, JsonObject) {
  Summary s = sample_summary();
  s.failed = {{"no answer", 1}};
  s.reports["\xFF\xFE"] = 1;  // bytes off the wire that are not UTF-8
  const std::string text = s.json();
  EXPECT_EQ(std::string::npos, text.find('\n'));
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(10, j["messages"]);
  EXPECT_EQ(12, j["parts"]);
  EXPECT_EQ(7, j["accepted"]);
  EXPECT_EQ(2, j["refused"]["8"]);
  EXPECT_EQ(1, j["refused"]["13"]);
  EXPECT_EQ(1, j["failed"]["no answer"]);
  EXPECT_EQ(6, j["reports"]["DELIVRD"]);
  EXPECT_DOUBLE_EQ(2.5, j["elapsed_s"].get<double>());
  EXPECT_DOUBLE_EQ(4.0, j["rate"].get<double>());
  EXPECT_EQ(10, j["written"]);
  EXPECT_EQ(2, j["tries"]["2"]);
  EXPECT_EQ(2, j["accepted_after_retries"]);
  EXPECT_TRUE(j["ignored"].is_object());
  const nlohmann::json empty = nlohmann::json::parse(Summary{}.json());
  EXPECT_TRUE(empty["refused"].is_object());
  EXPECT_TRUE(empty["failed"].is_object());
  EXPECT_TRUE(empty["reports"].is_object());
}

TEST(Summary, SuccessOnlyWhenEveryMessageAcceptedAndDelivered) {
  const struct {
    uint64_t messages, accepted, delivered, undelivered;
    bool with_reports, success;
  } cases[] = {
      {3, 3, 0, 0, false, true}, {3, 2, 0, 0, false, false}, {3, 3, 3, 0, true, true},
      {3, 3, 2, 1, true, false}, {3, 3, 2, 0, true, false},  {0, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    Summary s;
    s.messages = c.messages;
    s.accepted = c.accepted;
    if (c.delivered) s.reports[kStatDelivered] = c.delivered;
    if (c.undelivered) s.reports["UNDELIV"] = c.undelivered;
    // With reports asked for, a missing report counts as much as a bad one: 3 accepted with only 2
    // delivered fails even without an UNDELIV. A run of no messages is a success.
    EXPECT_EQ(c.success, s.success(c.with_reports))
        << c.messages << " " << c.accepted << " " << c.delivered << " " << c.undelivered;
  }
}

TEST(OutCsv, FieldsAreQuotedWhereNeeded) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"accepted", "accepted"},
      {"", ""},
      {"11 22", "11 22"},
      {"failed: no answer, 3 resends", "\"failed: no answer, 3 resends\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
  };
  // Commas, quotes, line breaks and blanks at either end bring quotes around the field; a blank
  // inside does not, and an empty text stays an empty field.
  for (const auto& c : cases) EXPECT_EQ(c.field, csv_field(c.text)) << c.text;
}

TEST(OutCsv, OneLinePerMessage) {
  EXPECT_EQ("number,parts,msg_ids,outcome,report,tries\n", csv_header());
  EXPECT_EQ("13800000001,2,c5345240000c0001 ffffffffffffffff,accepted,DELIVRD,2\n",
            csv_line({"13800000001",
                      2,
                      {MsgId::from_value(0xc5345240000c0001).wire(), ~uint64_t{0}},
                      "accepted",
                      kStatDelivered,
                      2}));
  EXPECT_EQ("13800000002,3,,\"failed: link lost, no answer\",,3\n",
            csv_line({"13800000002", 3, {}, "failed: link lost, no answer", "", 3}));
  // The number and the text columns read back with the bulk reader.
  std::vector<BulkEntry> back;
  std::string error;
  ASSERT_TRUE(parse_csv(csv_field("+8613800000003") + "," + csv_field("a \"b\", c") + "\n", "out",
                        back, error))
      << error;
  ASSERT_EQ(1u, back.size());
  EXPECT_EQ("+8613800000003", back[0].number);
  EXPECT_EQ("a \"b\", c", back[0].text);
}

}  // namespace
}  // namespace kestrix::tool
