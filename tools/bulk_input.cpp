#include "tools/bulk_input.h"

#include <fstream>
#include <sstream>

namespace kestrix::tool {

namespace {

constexpr size_t kMaxNumberLength = 21;
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kUnreadable = ": cannot be read";
constexpr const char* kNoNumbers = ": no numbers in the file";
constexpr const char* kNoRecords = ": no records in the file";
constexpr const char* kBadNumber = "not a terminal number (an optional + and digits, at most 21 characters): ";
constexpr const char* kFieldCount = "expected number,text (quote a text that holds a comma)";
constexpr const char* kEmptyText = "empty text";
constexpr const char* kOpenQuote = "a quoted field is not closed";
constexpr const char* kAfterQuote = "a closing quote must be followed by a comma or the end of the line";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && (blank(s[begin]) || s[begin] == '\r')) ++begin;
  while (end > begin && (blank(s[end - 1]) || s[end - 1] == '\r')) --end;
  return s.substr(begin, end - begin);
}

size_t content_start(const std::string& content) {
  return content.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
}

std::string at(const std::string& name, int line, const std::string& what) {
  return name + ":" + std::to_string(line) + ": " + what;
}

// The offending text in a message: quoted and cut short.
std::string shown(const std::string& text) {
  constexpr size_t kShown = 40;
  return "\"" + (text.size() > kShown ? text.substr(0, kShown) + "..." : text) + "\"";
}

bool read_file(const std::string& path, std::string& content, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + kUnreadable;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    error = path + kUnreadable;
    return false;
  }
  content = all.str();
  return true;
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
      if (!field.empty() && field.back() == '\r' && (pos == s.size() || s[pos] == '\n')) field.pop_back();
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

bool valid_terminal_number(const std::string& text) {
  if (text.empty() || text.size() > kMaxNumberLength) return false;
  const size_t first = text[0] == '+' ? 1 : 0;
  if (first == text.size()) return false;
  for (size_t i = first; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool parse_numbers(const std::string& content, const std::string& name, std::vector<BulkEntry>& entries,
                   std::string& error) {
  entries.clear();
  std::istringstream in(content.substr(content_start(content)));
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    const size_t hash = raw.find('#');
    if (hash != std::string::npos) raw.resize(hash);
    const std::string number = trim(raw);
    if (number.empty()) continue;
    if (!valid_terminal_number(number)) return fail(entries, error, at(name, line, kBadNumber + shown(number)));
    entries.push_back({number, "", line});
  }
  if (entries.empty()) return fail(entries, error, name + kNoNumbers);
  return true;
}

bool parse_csv(const std::string& content, const std::string& name, std::vector<BulkEntry>& entries,
               std::string& error) {
  entries.clear();
  size_t pos = content_start(content);
  int line = 1;
  std::vector<std::string> fields;
  while (pos < content.size()) {
    // Blank and comment lines between records.
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string physical = trim(content.substr(pos, end - pos));
    if (physical.empty() || physical[0] == '#') {
      pos = end + 1;
      ++line;
      continue;
    }
    const int record_line = line;
    std::string what;
    if (!read_record(content, pos, line, fields, what)) return fail(entries, error, at(name, line, what));
    if (fields.size() != 2) return fail(entries, error, at(name, record_line, kFieldCount));
    const std::string number = trim(fields[0]);
    if (!valid_terminal_number(number))
      return fail(entries, error, at(name, record_line, kBadNumber + shown(number)));
    if (fields[1].empty()) return fail(entries, error, at(name, record_line, kEmptyText));
    entries.push_back({number, std::move(fields[1]), record_line});
  }
  if (entries.empty()) return fail(entries, error, name + kNoRecords);
  return true;
}

namespace {

using Parser = bool (*)(const std::string&, const std::string&, std::vector<BulkEntry>&, std::string&);

bool load_with(Parser parse, const std::string& path, std::vector<BulkEntry>& entries, std::string& error) {
  std::string content;
  if (!read_file(path, content, error)) {
    entries.clear();
    return false;
  }
  return parse(content, path, entries, error);
}

}  // namespace

bool load_numbers(const std::string& path, std::vector<BulkEntry>& entries, std::string& error) {
  return load_with(parse_numbers, path, entries, error);
}

bool load_csv(const std::string& path, std::vector<BulkEntry>& entries, std::string& error) {
  return load_with(parse_csv, path, entries, error);
}

}  // namespace kestrix::tool
