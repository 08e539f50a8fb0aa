// Internal to libkestrix: not installed; included by the library's own sources only.
// Body decoding shared by the two readers and the packet trace.
//
// `body` points at the packet's body, `length` - 12 bytes; nothing past them
// is read (a length field beyond a short body counts as 0, so the buffer
// need not be cleared before each packet). Each function returns a check
// result and writes only the fields of a body it accepts; a CMPP_DELIVER
// that fails its Registered_Delivery check still gets its first fields and
// its LinkID.
//
// `v20` decodes the CMPP 2.0 layout of the packets whose layouts differ
// into the same records (see records.h). A CMPP_CONNECT_RESP is told apart
// by its length: 30 bytes the 2.0 layout, 33 the 3.0 one.
#pragma once

#include <cstdint>

#include "protocol/records.h"

namespace kestrix::detail {

constexpr uint32_t kCheckDestCount = 1;
constexpr uint32_t kCheckUnknownCommand = 2;
constexpr uint32_t kCheckLength = 4;
constexpr uint32_t kCheckTraceDestCount = 5;
constexpr uint32_t kCheckRegistered = 7;

uint32_t header_only(uint32_t length);
uint32_t decode_connect(cmpp_connect& out, const unsigned char* body, uint32_t length);
uint32_t decode_connect_resp(cmpp_connect_resp& out, const unsigned char* body, uint32_t length);
uint32_t decode_msg_resp(cmpp_msg_resp& out, const unsigned char* body, uint32_t length,
                         bool v20 = false);
// DestUsr_tl outside 1..max_dest gives `dest_refusal`; a Msg_Length above
// 160 gives 4 (the record cannot hold the message).
uint32_t decode_submit(cmpp_submit& out, const unsigned char* body, uint32_t length,
                       unsigned max_dest, uint32_t dest_refusal, bool v20 = false);
// Keeps at most `keep` content bytes of an ordinary message.
uint32_t decode_deliver(cmpp_deliver& out, const unsigned char* body, uint32_t length,
                        unsigned keep, bool v20 = false);
uint32_t decode_query(cmpp_query& out, const unsigned char* body, uint32_t length);
uint32_t decode_query_resp(cmpp_query_resp& out, const unsigned char* body, uint32_t length);
uint32_t decode_cancel(cmpp_cancel& out, const unsigned char* body, uint32_t length);
uint32_t decode_cancel_resp(cmpp_cancel_resp& out, const unsigned char* body, uint32_t length,
                            bool v20 = false);
uint32_t decode_active_test_resp(cmpp_active_test_resp& out, const unsigned char* body,
                                 uint32_t length);

}  // namespace kestrix::detail
