// What one CMPP_SUBMIT may carry, and which texts are terminal numbers: the
// checks the sender, the tool, the service's API and Tolvane make before
// composing a submit, so that each accepts the same messages.
//
// A terminal number is 5 to 21 characters: digits, of which there are at
// least 5, after an optional leading '+' ("13900001234", "+8613900001234").
// 21 characters fill a Dest_terminal_Id of the 2.0 layout (3.0 has room for
// 32); fewer than 5 digits is no subscriber's number but a slip of the
// keyboard. The number goes on the wire as written.
//
// Threads: constants and a function on its argument.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrix {

// DestUsr_tl: numbers in one submit.
inline constexpr size_t kMaxDestinations = 100;
// Msg_Length: content bytes in one part.
inline constexpr size_t kMaxContent = 160;
// The length of a terminal number.
inline constexpr size_t kMinTerminalDigits = 5;
inline constexpr size_t kMaxTerminalLength = 21;

inline bool valid_terminal_number(std::string_view text) {
  if (text.size() > kMaxTerminalLength) return false;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.size() < kMinTerminalDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kestrix
