// The input files of a bulk send: what is read, and where a bad file stops.
#include "tools/bulk_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kestrix::tool {
namespace {

// Checks how number lists and CSV content become bulk entries. Tables of input run through the
// parsers in memory. For good input expect_entries compares number, text and line of each entry,
// in order; for bad input the tests want false, an error that starts with the file name and, where
// one line is to blame, its number, and an emptied vector. The last tests go through real paths
// instead: files in the temporary directory, a missing file, a directory and an endless device.
struct Expected {
  std::string number;
  std::string text;
  int line;
};

void expect_entries(const std::vector<BulkEntry>& got, const std::vector<Expected>& want,
                    const std::string& label) {
  ASSERT_EQ(want.size(), got.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].number, got[i].number) << label << " entry " << i;
    EXPECT_EQ(want[i].text, got[i].text) << label << " entry " << i;
    EXPECT_EQ(want[i].line, got[i].line) << label << " entry " << i;
  }
}

TEST(TerminalNumber, FiveTo21CharactersOfDigitsWithAnOptionalLeadingPlus) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1", false},
      {"1234", false},
      {"+1234", false},
      {"12345", true},
      {"+12345", true},
      {"13800000000", true},
      {"+8613800000000", true},
      {"123456789012345678901", true},
      {"+12345678901234567890", true},
      {"1234567890123456789012", false},
      {"+", false},
      {"", false},
      {"++1", false},
      {"1+2", false},
      {"138 0000", false},
      {"13a", false},
      {"-138", false},
      {"١٢٣", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.valid, valid_terminal_number(c.text)) << '"' << c.text << '"';
}

TEST(NumbersFile, SkipsCommentsAndBlankLinesAndTrims) {
  const std::string content =
      "\xEF\xBB\xBF"
      "13800000001\n"
      "# a comment line\n"
      "\n"
      "   \t\r\n"
      "  +8613800000002 \r\n"
      "13800000003 # the boss\n"
      "13800000001";  // no final line break; a duplicate stays
  std::vector<BulkEntry> entries;
  std::string error;
  ASSERT_TRUE(parse_numbers(content, "n.txt", entries, error)) << error;
  expect_entries(entries,
                 {{"13800000001", "", 1},
                  {"+8613800000002", "", 5},
                  {"13800000003", "", 6},
                  {"13800000001", "", 7}},
                 "numbers");
}

TEST(NumbersFile, MalformedLineNamesFileAndLineAndReturnsNothing) {
  const struct {
    const char* content;
    const char* error_start;
  } cases[] = {
      {"13800000001\nabc\n", "n.txt:2: "},
      {"13800000001\n+\n13800000002\n", "n.txt:2: "},
      {"1234567890123456789012\n", "n.txt:1: "},
      {"138 0000\n", "n.txt:1: "},
      {"\n\n# x\n13a\n", "n.txt:4: "},
      {"13800000001\r\n13800000002,hello\r\n", "n.txt:2: "},
      {"", "n.txt: "},
      {"# only a comment\n\n", "n.txt: "},
  };
  for (const auto& c : cases) {
    // The vector starts with an entry so that the test sees it cleared on failure. Cases whose
    // first line is good also show that entries parsed before the bad line are dropped.
    std::vector<BulkEntry> entries{{"stale", "", 9}};
    std::string error;
    EXPECT_FALSE(parse_numbers(c.content, "n.txt", entries, error)) << c.content;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(0u, error.rfind(c.error_start, 0)) << error;
    EXPECT_TRUE(entries.empty()) << c.content;
  }
}

TEST(CsvFile, QuotedFieldsEscapesAndLineNumbers) {
  const struct {
    const char* content;
    std::vector<Expected> want;
  } cases[] = {
      {"13800,hello\n", {{"13800", "hello", 1}}},
      {"13800,\"hello, world\"\r\n", {{"13800", "hello, world", 1}}},
      {"13800,\"say \"\"hi\"\"\"", {{"13800", "say \"hi\"", 1}}},
      {"\"+8613800\",x\n", {{"+8613800", "x", 1}}},
      {"13800,\"two\nlines\"\n13900,next\n", {{"13800", "two\nlines", 1}, {"13900", "next", 3}}},
      {"# comment\n\n  \n13800,a\n", {{"13800", "a", 4}}},
      {"13800, \"after a blank\" \n", {{"13800", "after a blank", 1}}},
      {"13800,plain \"quote\" inside\n", {{"13800", "plain \"quote\" inside", 1}}},
      {" 13800 , keep its spaces \n", {{"13800", " keep its spaces ", 1}}},
      {"13800,hello\r\n13900,bye\r\n", {{"13800", "hello", 1}, {"13900", "bye", 2}}},
      {"13800,\"crlf\"\r\n13900,\"#not a comment\"\n",
       {{"13800", "crlf", 1}, {"13900", "#not a comment", 2}}},
      {"\xEF\xBB\xBF"
       "13800,\xE4\xBD\xA0\xE5\xA5\xBD\n",
       {{"13800", "\xE4\xBD\xA0\xE5\xA5\xBD", 1}}},
  };
  for (const auto& c : cases) {
    std::vector<BulkEntry> entries;
    std::string error;
    ASSERT_TRUE(parse_csv(c.content, "m.csv", entries, error)) << c.content << ": " << error;
    expect_entries(entries, c.want, c.content);
  }
}

TEST(CsvFile, MalformedRecordNamesFileAndLineAndReturnsNothing) {
  const struct {
    const char* content;
    const char* error_start;
  } cases[] = {
      {"13800,a,b\n", "m.csv:1: "},     // a text with a comma must be quoted
      {"13800\n", "m.csv:1: "},         // no text
      {"13800,\n", "m.csv:1: "},        // empty text
      {"13800,\"\"\n", "m.csv:1: "},    // empty quoted text
      {"abc,hi\n", "m.csv:1: "},        // not a number
      {"\"\",hi\n", "m.csv:1: "},       // empty number
      {"13800,\"open\n", "m.csv:1: "},  // quote never closed
      {"13800,ok\n13900,\"open\nmore\n", "m.csv:2: "},
      {"13800,\"x\"y\n", "m.csv:1: "},  // text after a closing quote
      {"13800,ok\n\n13x,bad\n", "m.csv:3: "},
      {"13800,\"a\nb\"\n13900,c,d\n", "m.csv:3: "},  // the line count follows quoted line breaks
      {"", "m.csv: "},
      {"# nothing\n", "m.csv: "},
  };
  for (const auto& c : cases) {
    std::vector<BulkEntry> entries{{"stale", "x", 9}};
    std::string error;
    EXPECT_FALSE(parse_csv(c.content, "m.csv", entries, error)) << c.content;
    EXPECT_EQ(0u, error.rfind(c.error_start, 0)) << c.content << ": " << error;
    EXPECT_TRUE(entries.empty()) << c.content;
  }
}

TEST(BulkFiles, LoadReadsTheFileAndNamesItInErrors) {
  const std::string dir = ::testing::TempDir();
  const std::string numbers = dir + "/kestrix_bulk_numbers.txt";
  const std::string csv = dir + "/kestrix_bulk.csv";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(numbers) << "13800000001\n13800000002\nbad\n";
  std::ofstream(csv) << "13800000001,\"a, b\"\n";
  std::vector<BulkEntry> entries;
  std::string error;
  EXPECT_FALSE(load_numbers(numbers, entries, error));
  // The 4 is the length of ":3: ".
  EXPECT_EQ(numbers + ":3: ", error.substr(0, numbers.size() + 4));
  ASSERT_TRUE(load_csv(csv, entries, error)) << error;
  // The vector was last used by the failed load, so the exact comparison also shows that the two
  // good numbers of that file are not left in it.
  expect_entries(entries, {{"13800000001", "a, b", 1}}, "csv file");
  const std::string missing = dir + "/kestrix_no_such_file.txt";
  EXPECT_FALSE(load_numbers(missing, entries, error));
  EXPECT_EQ(0u, error.rfind(missing + ": ", 0)) << error;
  // The vector held the CSV entry until now, so a file that cannot be opened clears it as well.
  EXPECT_TRUE(entries.empty());
  // On Linux a directory can be opened for reading and only the reads fail, so it needs an answer
  // of its own.
  EXPECT_FALSE(load_numbers(dir, entries, error));
  EXPECT_EQ(dir + ": is a directory, not a file", error);
  std::remove(numbers.c_str());
  std::remove(csv.c_str());
}

TEST(BulkFiles, ControlBytesAreShownEscapedAndEndlessLinesStopAtTheCap) {
  std::vector<BulkEntry> entries;
  std::string error;
  // The length is given because the content holds a zero byte; built from the bare literal, the
  // string would end after "13a".
  EXPECT_FALSE(parse_numbers(std::string("13a\0\rb\x1b[2J\n", 11), "n.txt", entries, error));
  EXPECT_EQ("n.txt:1: ", error.substr(0, 9));
  EXPECT_NE(std::string::npos, error.find("\"13a\\x00\\x0db\\x1b[2J\"")) << error;
  EXPECT_EQ(std::string::npos, error.find_first_of(std::string("\0\r\x1b", 3))) << error;
  // /dev/zero as input: one line that never ends.
  std::ifstream zero;
  ASSERT_TRUE(open_bulk_file("/dev/zero", zero, error)) << error;
  BulkReader reader(zero, "/dev/zero", BulkKind::numbers);
  BulkEntry entry;
  // The cap of 1048576 bytes, 1024 times 1024, is what ends this call: the device gives zero bytes
  // without end and never a line break.
  EXPECT_EQ(-1, reader.next(entry, error));
  EXPECT_EQ("/dev/zero:1: a line longer than 1048576 bytes", error);
}

}  // namespace
}  // namespace kestrix::tool
