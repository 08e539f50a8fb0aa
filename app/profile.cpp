#include "app/profile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace tolvane {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  // A file that cannot be opened gives no lines, so a read falls back and a write starts a new
  // file.
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// "[name]" gives name; anything else gives false.
bool section_of(const std::string& line, std::string& name) {
  std::string t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

// "key = value" gives both; comments and other lines give false.
bool entry_of(const std::string& line, std::string& key, std::string& value) {
  std::string t = trim(line);
  if (t.empty() || t[0] == ';') return false;
  // Only the first '=' splits, so a value may hold more of them: "k=AA==" gives "AA==", with its
  // base64 padding intact.
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = trim(t.substr(0, eq));
  value = trim(t.substr(eq + 1));
  return true;
}

}  // namespace

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& fallback, bool* found) {
  if (found) *found = false;
  std::string current, k, v;
  bool inside = false;
  for (const std::string& line : read_lines(path)) {
    if (section_of(line, current)) {
      inside = same(current, section);
    } else if (inside && entry_of(line, k, v) && same(k, key)) {
      if (found) *found = true;
      return v;
    }
  }
  return fallback;
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::vector<std::string> lines = read_lines(path);
  std::string current, k, v;
  bool inside = false, done = false;
  // Index of the section's header or last non-blank line; a new key goes in right after it. For
  // "[a]", "x=1", "", "[b]" it ends as 1, so the new line lands ahead of the blank one.
  long last_of_section = -1;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (section_of(lines[i], current)) {
      if (inside) break;  // the section ended without the key
      inside = same(current, section);
      if (inside) last_of_section = static_cast<long>(i);
    } else if (inside) {
      if (entry_of(lines[i], k, v) && same(k, key)) {
        lines[i] = k + "=" + value;
        done = true;
      } else if (!trim(lines[i]).empty()) {
        last_of_section = static_cast<long>(i);
      }
    }
  }
  if (!done) {
    if (last_of_section >= 0) {
      lines.insert(lines.begin() + last_of_section + 1, key + "=" + value);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(key + "=" + value);
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (const std::string& line : lines) out << line << "\n";
  // Flushing here lets a failed write show in the return value instead of being lost in the
  // destructor.
  return static_cast<bool>(out.flush());
}

}  // namespace tolvane
