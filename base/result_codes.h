// Result codes of the library's operations, named once, and their meanings
// in words for people (the kestrix tool, Tolvane).
//
// The transport's results pass up unchanged: 0 success, 5 a wait ran out of
// time, -1 the peer closed, any other value a socket error code in Winsock
// numbering (10004..10065) or 20000 + errno for a system error without a
// Winsock number. CCmppClient::Start adds its own small codes (1..4, 6..8) and
// reports a gateway's refusal as 10 + Status.
//
// Threads: everything here is constant or a pure function; any thread may
// call it.
#pragma once

#include <cstdint>
#include <string>

#include "base/export.h"

enum : int {
  CMPP_RESULT_OK = 0,
  CMPP_RESULT_CLOSED = -1,              // the peer closed the connection
  CMPP_RESULT_INTERNAL = 1,             // Start: an internal failure
  CMPP_RESULT_BAD_MODE = 2,             // Start: the mode is not 0, 1 or 2
  CMPP_RESULT_ALREADY_STARTED = 3,      // Start: already started
  CMPP_RESULT_NOT_CONNECT_RESP = 4,     // the reply was no valid CMPP_CONNECT_RESP
  CMPP_RESULT_TIMED_OUT = 5,            // a wait ran out of time
  CMPP_RESULT_GATEWAY_UNVERIFIED = 6,   // Start: the CMPP_CONNECT_RESP did not prove the secret
  CMPP_RESULT_STATUS_OUT_OF_RANGE = 7,  // Start: refused with a Status beyond any defined
  CMPP_RESULT_START_ABORTED = 8,        // Start: cut short by CCmppClient::AbortStart
  CMPP_RESULT_STATUS_BASE = 10,         // a refused login: 10 + Status
  CMPP_RESULT_ERRNO_BASE = 20000,       // a system error without a Winsock number: 20000 + errno

  // Socket error codes in Winsock numbering.
  CMPP_SOCK_EINTR = 10004,
  CMPP_SOCK_EBADF = 10009,
  CMPP_SOCK_EACCES = 10013,
  CMPP_SOCK_EFAULT = 10014,
  CMPP_SOCK_EINVAL = 10022,
  CMPP_SOCK_EMFILE = 10024,
  CMPP_SOCK_EWOULDBLOCK = 10035,
  CMPP_SOCK_EINPROGRESS = 10036,
  CMPP_SOCK_EALREADY = 10037,
  CMPP_SOCK_ENOTSOCK = 10038,
  CMPP_SOCK_EMSGSIZE = 10040,
  CMPP_SOCK_EAFNOSUPPORT = 10047,
  CMPP_SOCK_EADDRINUSE = 10048,
  CMPP_SOCK_EADDRNOTAVAIL = 10049,
  CMPP_SOCK_ENETDOWN = 10050,
  CMPP_SOCK_ENETUNREACH = 10051,
  CMPP_SOCK_ENETRESET = 10052,
  CMPP_SOCK_ECONNABORTED = 10053,
  CMPP_SOCK_ECONNRESET = 10054,  // also EPIPE
  CMPP_SOCK_ENOBUFS = 10055,
  CMPP_SOCK_EISCONN = 10056,
  CMPP_SOCK_ENOTCONN = 10057,
  CMPP_SOCK_ESHUTDOWN = 10058,  // also: the client is being released
  CMPP_SOCK_ETIMEDOUT = 10060,
  CMPP_SOCK_ECONNREFUSED = 10061,
  CMPP_SOCK_EHOSTDOWN = 10064,
  CMPP_SOCK_EHOSTUNREACH = 10065,
};

// What a result of CCmppClient::Start (or of a transport operation) means,
// in a few English words, such as "the connection was refused (nothing
// listens there)" for 10061 or "the gateway refused the login with Status 3
// (authentication failed)" for 13. Every int gives a text.
KESTRIX_API std::string cmpp_result_text(int result);

// What the Result of a CMPP_SUBMIT_RESP means, in a few English words, such
// as "accepted" for 0 or "flow control (too many submits)" for 8; "other
// error" for a value no gateway defines.
KESTRIX_API std::string cmpp_submit_result_text(uint32_t result);
