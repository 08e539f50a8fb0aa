// Text conversions between what people type (UTF-8) and what CMPP carries:
// GBK (converted as GB18030, its superset) for Msg_Fmt 15 and UCS-2
// big-endian for Msg_Fmt 8. A static library below every other part: the
// trace, the long-message splitter, the command-line tool and Tolvane all
// convert through it, and each states what happens to input it cannot
// convert (Invalid).
//
// Internal: not an installed header. Every function is reentrant; a
// GbkCharEncoder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrix::text {

// Encodings by iconv name.
inline constexpr const char* kUtf8 = "UTF-8";
inline constexpr const char* kGbk = "GB18030";
inline constexpr const char* kUcs2 = "UCS-2BE";

// What a conversion does with a byte it cannot convert (malformed, not
// representable in the target, or an incomplete sequence at the end).
enum class Invalid {
  kSkip,     // the byte is dropped; the conversion reports that it was incomplete
  kReplace,  // the byte becomes U+FFFD (UTF-8 targets only); the conversion goes on
};

// Converts `in` from encoding `from` to `to` into `out`. True when every
// byte converted; false when a byte was skipped or replaced, or when the
// converter is not available (`out` is then empty).
bool convert(std::string_view in, const char* from, const char* to, Invalid policy,
             std::string& out);

// UTF-8 to GBK (GB18030) and back, skipping what does not convert.
std::string utf8_to_gbk(std::string_view utf8);
std::string gbk_to_utf8(std::string_view gbk);

// GBK content for display: never fails; bytes that are not GBK become
// U+FFFD. Without a converter the bytes come back as they are.
std::string gbk_for_display(std::string_view gbk);

// The content of a message in Msg_Fmt `fmt` (15 GBK, 8 UCS-2, 0 ASCII);
// false when `utf8` cannot be represented in it or `fmt` is none of these.
bool encode_content(std::string_view utf8, int fmt, std::string& out);
// Received content for display: 15 and 8 converted (skipping what does not
// convert), anything else as it stands.
std::string decode_content(std::string_view bytes, int fmt);

// Encodes one character at a time into strict GBK: one or two bytes, never
// GB18030's four-byte forms. Opens its converter once.
class GbkCharEncoder {
 public:
  GbkCharEncoder();

  // The GBK bytes of the one character `utf8`; false when it has none (or
  // the converter is not available).
  bool encode(std::string_view utf8, std::string& out);

 private:
  struct CloseConverter {
    void operator()(void* cd) const;
  };
  std::unique_ptr<void, CloseConverter>
      m_cd;  // the iconv converter; null when it could not be opened
};

}  // namespace kestrix::text
