// Internal to libkestrix: not installed; included by the library's own sources only.
//
// The packet trace as pure rendering: a packet decoded for display, the
// labelled record, the hex dumps. Nothing here logs or sends; CCmpp's trace
// members (protocol/cmpp_trace.cpp) hand the texts to the owner's callback.
//
// Threads: pure functions on their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/records.h"

namespace kestrix::detail {

// The hex dumps show at most this many bytes.
inline constexpr int kMaxHexBytes = 1000;
// Printed when a hex dump cannot get its memory.
inline constexpr const char* kHexFailed = "LogHex失败.\n";

// `prefix`, then "%02x " groups for at most 1000 bytes, 16 to a line (lines
// joined by "\r\n\t").
std::string render_hex(std::string prefix, const unsigned char* bytes, int count);
// "%02x " for at most 1000 bytes on one line, ending in "\n". May throw
// std::bad_alloc.
std::string render_hex_line(const unsigned char* bytes, int count);
// Decodes `length` (at least 12) bytes of a packet into a cleared record:
// 0, or 1, 2, 4, 5, 7 for what it could not decode. `version` is the link's,
// whose layout the bytes are in.
uint32_t decode_for_display(cmpp_pkg& record, const unsigned char* packet, int length,
                            uint8_t version = CMPP_VERSION_30);
// Appends the labelled record to `out`: 0, or 2 (and the line naming the
// Command_Id) for an unknown command. A record of a CMPP 2.0 link (or a
// 30-byte CONNECT_RESP) gets a line naming the version after the header and
// leaves out the fields 2.0 does not have.
int render_record(const cmpp_pkg& record, std::string& out, uint8_t version = CMPP_VERSION_30);

}  // namespace kestrix::detail
