// The simulator's pieces that need no running gateway: accounts, the
// CONNECT Timestamp check, log escaping, Msg_Id texts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "simulator/accounts.h"
#include "simulator/gateway_sim.h"
#include "simulator/text.h"
#include "tools/sp_session.h"

namespace {

using namespace kestrix::tool;
using namespace kestrix::simulator;

// Year and month are given as people write them (2026, 12), so a row's clock can be read directly
// against the digits of its timestamp.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  return calendar_time(year, month, day, hour, minute, second);
}

TEST(ConnectTimestamp, ValidAndNearTheClock) {
  struct Case {
    const char* name;
    std::tm now;
    uint32_t timestamp;
    int skew;
    bool accepted;
  } cases[] = {
      {"same second", at(2026, 12, 18, 13, 5, 9), 1218130509, 900, true},
      {"15 minutes behind", at(2026, 12, 18, 13, 20, 9), 1218130509, 900, true},
      {"15 minutes and a second ahead", at(2026, 12, 18, 12, 50, 8), 1218130509, 900, false},
      {"a recorded login of last week", at(2026, 12, 18, 13, 5, 9), 1211130509, 900, false},
      {"new year's eve, SP already in January", at(2026, 12, 31, 23, 55, 0), 101000500, 900, true},
      {"new year's eve, SP 25 minutes ahead", at(2026, 12, 31, 23, 55, 0), 101002000, 900, false},
      {"new year's day, SP still in December", at(2027, 1, 1, 0, 5, 0), 1231235800, 900, true},
      {"leap day in a leap year", at(2028, 2, 29, 10, 0, 0), 229100000, 900, true},
      {"all zeros", at(2026, 12, 18, 13, 5, 9), 0, 900, false},
      {"month 13", at(2026, 12, 18, 13, 5, 9), 1318130509, 900, false},
      {"day 32", at(2026, 12, 18, 13, 5, 9), 1232130509, 900, false},
      {"30 February", at(2026, 2, 18, 13, 5, 9), 230130509, 900, false},
      {"hour 24", at(2026, 12, 18, 13, 5, 9), 1218240509, 900, false},
      {"second 60", at(2026, 12, 18, 13, 5, 9), 1218130560, 900, false},
      {"beyond ten digits", at(2026, 12, 18, 13, 5, 9), 4294967295u, 900, false},
      {"check off: far away but valid", at(2026, 12, 18, 13, 5, 9), 615120000, 0, true},
      {"check off: still a valid time", at(2026, 12, 18, 13, 5, 9), 1318130509, 0, false},
      {"narrower skew", at(2026, 12, 18, 13, 5, 40), 1218130509, 30, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.accepted, timestamp_acceptable(c.timestamp, c.now, c.skew)) << c.name;
}

// mkstemp writes the chosen name over the XXXXXX, so the name must be a writable array. The file
// stays on disk after the return, and the caller unlinks it.
std::string write_file(const std::string& text) {
  char name[] = "/tmp/kestrix-units-XXXXXX";
  int fd = mkstemp(name);
  if (::write(fd, text.data(), text.size()) < 0) ADD_FAILURE() << "write";
  close(fd);
  return name;
}

TEST(Accounts, SharedServiceCodeNamesBothLines) {
  const std::string file = write_file(
      "901234 s3cret 10658888\n# another\n901235 other 1065999\n901236 third 10658888\n");
  std::vector<Account> accounts;
  std::string error;
  EXPECT_FALSE(load_accounts(file, accounts, error));
  EXPECT_NE(std::string::npos, error.find(file + ":4:")) << error;
  EXPECT_NE(std::string::npos, error.find(file + ":1")) << error;
  EXPECT_NE(std::string::npos, error.find("10658888")) << error;
  unlink(file.c_str());
}

// An SP code on two lines (even with the same secret) and a file without
// any account are refused, naming the lines.
TEST(Accounts, RepeatedSpCodeAndNoAccountAreRefused) {
  const std::string same = write_file("901234 s3cret 10658888\n\n901234 other 1065999\n");
  std::vector<Account> accounts;
  std::string error;
  EXPECT_FALSE(load_accounts(same, accounts, error));
  EXPECT_NE(std::string::npos,
            error.find(same + ":3: SP 901234 is already defined at " + same + ":1"))
      << error;
  unlink(same.c_str());

  const std::string none = write_file("# nobody yet\n\n");
  accounts.clear();
  EXPECT_FALSE(load_accounts(none, accounts, error));
  EXPECT_NE(std::string::npos, error.find(none + ": no account")) << error;
  unlink(none.c_str());
}

TEST(EventLog, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 文本", "plain 文本"},
      {"x\nlogin 999999 from 1.2.3.4", "x\\nlogin 999999 from 1.2.3.4"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      {"back\\nslash", "back\\\\nslash"},  // a typed backslash-n stays distinguishable
      // Bytes that are no UTF-8 text (raw fields of a QUERY, GBK) by their value.
      {"code \xff\xfe\x80", "code \\xff\\xfe\\x80"},
      {"gbk \xc4\xe3", "gbk \\xc4\\xe3"},
      {"cut \xe6\x96", "cut \\xe6\\x96"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"4 bytes \xf0\x9f\x98\x80", "4 bytes \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, escape_control(c.in));
}

}  // namespace
