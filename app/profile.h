// A private-profile (".ini") file with the semantics programs written for
// Windows expect: section and key names compare without case, values are
// trimmed, a write changes the key in place or appends it to its section
// (a new section at the end), and every other line is kept as it stands.
#pragma once

#include <string>

namespace tolvane {

// The value of `key` in `section`, or `fallback` when the file, the section
// or the key is missing.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, const std::string& fallback,
                              bool* found = nullptr);
// Writes `key`=`value` into `section`; false when the file cannot be written.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

}  // namespace tolvane
