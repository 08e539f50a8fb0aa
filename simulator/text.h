// Text for the command-line tool: the conversions of text/text.h (what a
// user types, UTF-8, to what CMPP carries and back; bytes that do not
// convert are skipped), today's date, and the printing of the library's
// log lines. Msg_Ids print as MsgId's text (protocol/msg_id.h).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>

#include "text/text.h"

namespace kestrix::simulator {

using kestrix::text::decode_content;
using kestrix::text::encode_content;
using kestrix::text::gbk_to_utf8;
using kestrix::text::utf8_to_gbk;

// The 64-bit FNV-1a hash of `text`: stable across runs and builds.
uint64_t fnv1a(const std::string& text);

// Today's local date as YYYYMMDD, the form of CMPP_QUERY's Time.
std::string today();

// Prints one text of the library's log callback as a line of its own (the
// hex dumps end without a line break).
void print_log_line(FILE* out, const char* format, va_list args);

}  // namespace kestrix::simulator
