// Text conversions for the command-line tool: what a user types (UTF-8)
// to what CMPP carries (GBK for Msg_Fmt 15, UCS-2 big-endian for 8).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kestrix::tool {

// Converts `text` between iconv encodings; false when it cannot be
// represented (the output then holds what was converted).
bool convert(const std::string& text, const char* from, const char* to, std::string& out);
std::string utf8_to_gbk(const std::string& text);
std::string gbk_to_utf8(const std::string& text);
// The content of a message in Msg_Fmt `fmt` (15 GBK, 8 UCS-2, 0 ASCII);
// false when `text` cannot be represented in it.
bool encode_content(const std::string& text, int fmt, std::string& out);
// Content of a received message for display.
std::string decode_content(const std::string& bytes, int fmt);

// Prints one text of the library's log callback as a line of its own (the
// hex dumps end without a line break).
void print_log_line(FILE* out, const char* format, va_list args);

}  // namespace kestrix::tool
