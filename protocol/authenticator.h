// The two CMPP login proofs, computed in one place for the SP side
// (CCmpp's CONNECT, the client's check of the reply) and the gateway side
// (the tool's simulator and its accounts). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/export.h"

namespace kestrix {

// AuthenticatorSource: MD5(source + 9 zero bytes + secret + timestamp), the
// timestamp as its ten digits MMDDHHMMSS. All of each text, however long.
KESTRIX_API void authenticator_source(std::string_view source, std::string_view secret,
                                      std::string_view timestamp, unsigned char out[16]);

// AuthenticatorISMG: MD5(status as 4 bytes big-endian + the 16 bytes of
// AuthenticatorSource + secret).
KESTRIX_API void authenticator_ismg(uint32_t status, const unsigned char source[16],
                                    std::string_view secret, unsigned char out[16]);
// The same for a link of `version`: on a CMPP 2.0 link (0x20, 0x21) the
// Status goes in as its one byte, as the CONNECT_RESP carries it.
KESTRIX_API void authenticator_ismg(uint32_t status, const unsigned char source[16],
                                    std::string_view secret, unsigned char out[16],
                                    uint8_t version);

}  // namespace kestrix
