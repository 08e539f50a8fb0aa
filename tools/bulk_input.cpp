#include "tools/bulk_input.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/internal/strings.h"

namespace kestrix::tool {

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kUnreadable = ": cannot be read";
constexpr const char* kNoNumbers = ": no numbers in the file";
constexpr const char* kNoRecords = ": no records in the file";
constexpr const char* kBadNumber =
    "not a terminal number (5 to 21 characters: digits, an optional leading +): ";
constexpr const char* kFieldCount = "expected number,text (quote a text that holds a comma)";
constexpr const char* kEmptyText = "empty text";
constexpr const char* kOpenQuote = "a quoted field is not closed";
constexpr const char* kAfterQuote =
    "a closing quote must be followed by a comma or the end of the line";
constexpr const char* kIsDirectory = ": is a directory, not a file";
constexpr const char* kTooLong = "a line longer than 1048576 bytes";

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Strips CR as well as blanks, so lines from CRLF files compare clean. A string of nothing but
// these gives an empty result.
std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && (blank(s[begin]) || s[begin] == '\r')) ++begin;
  while (end > begin && (blank(s[end - 1]) || s[end - 1] == '\r')) --end;
  return s.substr(begin, end - begin);
}

std::string at(const std::string& name, int line, const std::string& what) {
  return name + ":" + std::to_string(line) + ": " + what;
}

// The offending text in a message: quoted, cut short, and with control
// bytes (NUL, CR, ESC...) and the quote escaped, so that it can neither cut
// nor garble the line it is shown in.
std::string shown(const std::string& text) {
  constexpr size_t kShown = 40;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += kestrix::detail::format("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + (text.size() > kShown ? "...\"" : "\"");
}

bool fail(std::vector<BulkEntry>& entries, std::string& error, std::string message) {
  entries.clear();
  error = std::move(message);
  return false;
}

// One CSV record starting at `pos`; advances `pos` and `line` past it.
bool read_record(const std::string& s, size_t& pos, int& line, std::vector<std::string>& fields,
                 std::string& what) {
  fields.clear();
  const int first_line = line;
  while (true) {
    std::string field;
    size_t probe = pos;
    while (probe < s.size() && blank(s[probe])) ++probe;
    if (probe < s.size() && s[probe] == '"') {
      pos = probe + 1;
      while (true) {
        if (pos >= s.size()) {
          line = first_line;
          what = kOpenQuote;
          return false;
        }
        const char c = s[pos];
        if (c == '"') {
          if (pos + 1 < s.size() && s[pos + 1] == '"') {
            field += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        if (c == '\n') ++line;
        field += c;
        ++pos;
      }
      while (pos < s.size() && blank(s[pos])) ++pos;
      if (pos < s.size() && s[pos] == '\r' && (pos + 1 == s.size() || s[pos + 1] == '\n')) ++pos;
      if (pos < s.size() && s[pos] != ',' && s[pos] != '\n') {
        what = kAfterQuote;
        return false;
      }
    } else {
      while (pos < s.size() && s[pos] != ',' && s[pos] != '\n') field += s[pos++];
      if (!field.empty() && field.back() == '\r' && (pos == s.size() || s[pos] == '\n'))
        field.pop_back();
    }
    fields.push_back(std::move(field));
    if (pos < s.size() && s[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < s.size()) {  // the line break ending the record
      ++pos;
      ++line;
    }
    return true;
  }
}

}  // namespace

// Holds the stream by reference, so the stream must outlive the reader.
BulkReader::BulkReader(std::istream& in, std::string name, BulkKind kind)
    : m_in(in), m_name(std::move(name)), m_kind(kind) {}

// Makes the failure permanent and returns -1, so that callers can return its result directly.
int BulkReader::fault(std::string& error, std::string message) {
  m_failed = true;
  error = std::move(message);
  return -1;
}

// Returns 1 with a line, 0 at the end of input and -1 when the line is too long. A last line
// without a line break still counts as a line. On -1 the line is not yet counted in m_line, which
// is why callers report m_line + 1.
int BulkReader::read_line(std::string& line) {
  line.clear();
  std::streambuf* buffer = m_in.rdbuf();
  if (buffer == nullptr) return 0;
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    // Tested before the byte is stored, so a line of exactly kMaxRecord bytes passes and memory
    // stays bounded however long the input line is.
    if (line.size() >= kMaxRecord) return -1;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return 0;
  if (++m_line == 1 && line.compare(0, 3, kByteOrderMark) == 0) line.erase(0, 3);
  return 1;
}

int BulkReader::next(BulkEntry& entry, std::string& error) {
  if (m_failed) return -1;
  const int r = m_kind == BulkKind::numbers ? next_number(entry, error) : next_record(entry, error);
  if (r == 1) ++m_count;
  if (r == 0 && m_count == 0)
    return fault(error, m_name + (m_kind == BulkKind::numbers ? kNoNumbers : kNoRecords));
  return r;
}

int BulkReader::next_number(BulkEntry& entry, std::string& error) {
  std::string raw;
  for (;;) {
    const int r = read_line(raw);
    if (r == 0) return 0;
    if (r < 0) return fault(error, at(m_name, m_line + 1, kTooLong));
    const size_t hash = raw.find('#');
    if (hash != std::string::npos) raw.resize(hash);
    std::string number = trim(raw);
    if (number.empty()) continue;
    if (!valid_terminal_number(number))
      return fault(error, at(m_name, m_line, kBadNumber + shown(number)));
    entry = {std::move(number), "", m_line};
    return 1;
  }
}

int BulkReader::next_record(BulkEntry& entry, std::string& error) {
  std::string record;
  for (;;) {
    const int r = read_line(record);
    if (r == 0) return 0;
    if (r < 0) return fault(error, at(m_name, m_line + 1, kTooLong));
    const std::string physical = trim(record);
    if (!physical.empty() && physical[0] != '#') break;  // blank and comment lines between records
  }
  const int record_line = m_line;
  std::vector<std::string> fields;
  for (;;) {
    size_t pos = 0;
    int line = record_line;
    std::string what;
    if (read_record(record, pos, line, fields, what)) break;
    // A quoted field open at the end of the line goes on on the next one.
    std::string more;
    const int r = what == kOpenQuote ? read_line(more) : 0;
    if (r < 0 || (r > 0 && record.size() + more.size() >= kMaxRecord))
      return fault(error, at(m_name, record_line, kTooLong));
    if (r == 0) return fault(error, at(m_name, line, what));
    record += '\n';
    record += more;
  }
  if (fields.size() != 2) return fault(error, at(m_name, record_line, kFieldCount));
  std::string number = trim(fields[0]);
  if (!valid_terminal_number(number))
    return fault(error, at(m_name, record_line, kBadNumber + shown(number)));
  if (fields[1].empty()) return fault(error, at(m_name, record_line, kEmptyText));
  entry = {std::move(number), std::move(fields[1]), record_line};
  return 1;
}

bool open_bulk_file(const std::string& path, std::ifstream& in, std::string& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = path + kIsDirectory;
    return false;
  }
  in.open(path, std::ios::binary);
  if (!in) {
    error = path + kUnreadable;
    return false;
  }
  return true;
}

namespace {

bool read_all(std::istream& in, const std::string& name, BulkKind kind,
              std::vector<BulkEntry>& entries, std::string& error) {
  entries.clear();
  BulkReader reader(in, name, kind);
  BulkEntry entry;
  int r;
  while ((r = reader.next(entry, error)) == 1) entries.push_back(std::move(entry));
  if (r < 0) return fail(entries, error, error);
  if (in.bad()) return fail(entries, error, name + kUnreadable);
  return true;
}

bool load_with(BulkKind kind, const std::string& path, std::vector<BulkEntry>& entries,
               std::string& error) {
  std::ifstream in;
  if (!open_bulk_file(path, in, error)) {
    entries.clear();
    return false;
  }
  return read_all(in, path, kind, entries, error);
}

}  // namespace

bool parse_numbers(const std::string& content, const std::string& name,
                   std::vector<BulkEntry>& entries, std::string& error) {
  std::istringstream in(content);
  return read_all(in, name, BulkKind::numbers, entries, error);
}

bool parse_csv(const std::string& content, const std::string& name, std::vector<BulkEntry>& entries,
               std::string& error) {
  std::istringstream in(content);
  return read_all(in, name, BulkKind::csv, entries, error);
}

bool load_numbers(const std::string& path, std::vector<BulkEntry>& entries, std::string& error) {
  return load_with(BulkKind::numbers, path, entries, error);
}

bool load_csv(const std::string& path, std::vector<BulkEntry>& entries, std::string& error) {
  return load_with(BulkKind::csv, path, entries, error);
}

}  // namespace kestrix::tool
