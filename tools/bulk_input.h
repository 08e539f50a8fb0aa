// The input files of a bulk send: a list of numbers (one text for all) or a
// CSV file of `number,text` records. BulkReader reads them an entry at a
// time, so memory does not grow with the file: a bulk send reads the file
// once to check it (a malformed line is named as FILE:LINE) and again to
// send. The parse_ and load_ functions read everything at once (no entry at
// all on a fault). A line (a CSV record) longer than kMaxRecord bytes is a
// fault of its own; bytes that would garble a message (control bytes such
// as NUL or CR) are shown escaped in it.
//
// Numbers file: one terminal number per line; spaces, tabs and a CR around
// it are trimmed; '#' starts a comment (anywhere on the line); blank lines
// are skipped.
//
// CSV file: records `number,text` in the RFC 4180 style: a field may be
// quoted ("..."), a quoted field may hold commas and line breaks, and ""
// inside it stands for one quote. An unquoted field is taken as it stands
// (only the number is trimmed), so a quote inside it is an ordinary
// character; blanks before an opening and after a closing quote are
// ignored. A record must have exactly two fields: a text with a comma has
// to be quoted. A text may not be empty: an empty column is far more likely a
// mistake in the file than a wish to send hundreds of empty messages. Lines
// that are blank or whose first non-blank character is '#' are skipped
// between records. Entries keep the line on which their record begins.
//
// A UTF-8 byte order mark at the start of either file is skipped. Texts are
// passed on as bytes; their encoding is checked where they are encoded.
//
// Plain functions without shared state: any thread may call them.
#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "protocol/limits.h"

namespace kestrix::tool {

struct BulkEntry {
  std::string number;
  std::string text;  // empty for a numbers file: the caller supplies the text
  int line = 0;      // 1-based line of the file where the entry begins
};

// A terminal number, by the one rule of protocol/limits.h.
using kestrix::valid_terminal_number;

// `content` is the file's text, `name` the file name used in messages. On
// failure `entries` is empty and `error` reads "NAME:LINE: what is wrong"
// (or "NAME: ..." for a fault of the whole file, such as no entries).
bool parse_numbers(const std::string& content, const std::string& name,
                   std::vector<BulkEntry>& entries, std::string& error);
bool parse_csv(const std::string& content, const std::string& name, std::vector<BulkEntry>& entries,
               std::string& error);

inline constexpr size_t kMaxRecord = 1 << 20;

enum class BulkKind { numbers, csv };

// Entries one at a time from `in`, named `name` in messages. Threads: one.
class BulkReader {
 public:
  BulkReader(std::istream& in, std::string name, BulkKind kind);
  // 1 and `entry` set; 0 at the end; -1 on a fault (`error` says what; the
  // end of a file without entries is one). Nothing more is read after a
  // fault.
  int next(BulkEntry& entry, std::string& error);
  size_t count() const { return m_count; }

 private:
  int next_number(BulkEntry& entry, std::string& error);
  int next_record(BulkEntry& entry, std::string& error);
  // The next physical line without its '\n': 1, 0 at the end, -1 too long.
  int read_line(std::string& line);
  int fault(std::string& error, std::string message);

  std::istream& m_in;
  std::string m_name;
  BulkKind m_kind;
  int m_line = 0;  // lines read
  size_t m_count = 0;
  bool m_failed = false;
};

// Opens `path` for a BulkReader; false (and `error`) when it cannot be
// read: missing, unreadable, or a directory.
bool open_bulk_file(const std::string& path, std::ifstream& in, std::string& error);

// The same, reading the file at `path` first.
bool load_numbers(const std::string& path, std::vector<BulkEntry>& entries, std::string& error);
bool load_csv(const std::string& path, std::vector<BulkEntry>& entries, std::string& error);

}  // namespace kestrix::tool
