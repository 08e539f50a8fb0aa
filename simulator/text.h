// Text for the command-line tool: the conversions of text/text.h (what a
// user types, UTF-8, to what CMPP carries and back; bytes that do not
// convert are skipped), today's date, and the printing of the library's
// log lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>

#include "text/text.h"

namespace kestrix::tool {

using kestrix::text::decode_content;
using kestrix::text::encode_content;
using kestrix::text::gbk_to_utf8;
using kestrix::text::utf8_to_gbk;

// Today's local date as YYYYMMDD, the form of CMPP_QUERY's Time.
std::string today();

// Prints one text of the library's log callback as a line of its own (the
// hex dumps end without a line break).
void print_log_line(FILE* out, const char* format, va_list args);

// "c5345240000c0001 (time 1210130509, gateway 000012, sequence 1)".
// A Msg_Id as it travels (`wire` holds its 8 bytes in wire order): the
// bytes in hex, then the fields decoded as a peer that sends them most
// significant byte first (network_order) or in host order would mean them.
std::string msg_id_text(uint64_t wire, bool network_order = true);
// A Msg_Id typed by a user: 16 hex digits are its 8 wire bytes in order; a
// decimal number is the identifier's value as CMPP peers print it, sent
// most significant byte first. False when the text is neither.
bool parse_msg_id(const std::string& text, uint64_t& wire);

}  // namespace kestrix::tool
