#include "base/result_codes.h"

#include <system_error>

namespace {

struct Meaning {
  int code;
  const char* text;
};

// One line per code; the socket codes follow the Winsock numbering the
// transport reports.
constexpr Meaning kMeanings[] = {
    {CMPP_RESULT_OK, "logged in"},
    {CMPP_RESULT_CLOSED, "the gateway closed the connection"},
    {CMPP_RESULT_INTERNAL, "an internal failure"},
    {CMPP_RESULT_BAD_MODE, "the connection mode is not 0, 1 or 2"},
    {CMPP_RESULT_ALREADY_STARTED, "already started"},
    {CMPP_RESULT_NOT_CONNECT_RESP, "the gateway's reply was not a valid CMPP_CONNECT_RESP"},
    {CMPP_RESULT_TIMED_OUT, "no reply within the time limit"},
    {CMPP_RESULT_GATEWAY_UNVERIFIED,
     "the gateway's CMPP_CONNECT_RESP did not prove the shared secret or answered another request "
     "(--no-verify-gateway accepts gateways that send no AuthenticatorISMG)"},
    {CMPP_RESULT_STATUS_OUT_OF_RANGE,
     "the gateway refused the login with a Status beyond any defined"},
    {CMPP_RESULT_START_ABORTED, "the login was cancelled"},
    {CMPP_SOCK_EINTR, "a socket call was interrupted"},
    {CMPP_SOCK_EBADF, "the socket is not open"},
    {CMPP_SOCK_EACCES, "permission denied"},
    {CMPP_SOCK_EFAULT, "a bad address was passed to a socket call"},
    {CMPP_SOCK_EINVAL, "an invalid argument to a socket call"},
    {CMPP_SOCK_EMFILE, "too many open files"},
    {CMPP_SOCK_EWOULDBLOCK, "the socket operation would block"},
    {CMPP_SOCK_EINPROGRESS, "a socket operation is in progress"},
    {CMPP_SOCK_EALREADY, "a socket operation is already in progress"},
    {CMPP_SOCK_ENOTSOCK, "not a socket"},
    {CMPP_SOCK_EMSGSIZE, "the message is too long"},
    {CMPP_SOCK_EAFNOSUPPORT, "the address family is not supported"},
    {CMPP_SOCK_EADDRINUSE, "the address is already in use"},
    {CMPP_SOCK_EADDRNOTAVAIL, "the gateway address is not a dotted IPv4 address"},
    {CMPP_SOCK_ENETDOWN, "the network is down"},
    {CMPP_SOCK_ENETUNREACH, "the network is unreachable"},
    {CMPP_SOCK_ENETRESET, "the network dropped the connection"},
    {CMPP_SOCK_ECONNABORTED, "the connection was aborted"},
    {CMPP_SOCK_ECONNRESET, "the connection was reset by the gateway"},
    {CMPP_SOCK_ENOBUFS, "no buffer space available"},
    {CMPP_SOCK_EISCONN, "the socket is already connected"},
    {CMPP_SOCK_ENOTCONN, "the socket is not connected"},
    {CMPP_SOCK_ESHUTDOWN, "the socket was shut down (the client is being released)"},
    {CMPP_SOCK_ETIMEDOUT, "connecting timed out"},
    {CMPP_SOCK_ECONNREFUSED, "the connection was refused (nothing listens there)"},
    {CMPP_SOCK_EHOSTDOWN, "the host is down"},
    {CMPP_SOCK_EHOSTUNREACH, "the host is unreachable"},
};

// The Status values of a CMPP_CONNECT_RESP.
const char* status_text(long long status) {
  switch (status) {
    case 1:
      return "message structure error";
    case 2:
      return "illegal source address";
    case 3:
      return "authentication failed";
    case 4:
      return "version too high";
    default:
      return "other error";
  }
}

}  // namespace

std::string cmpp_result_text(int result) {
  for (const Meaning& m : kMeanings)
    if (m.code == result) return m.text;
  if (result > CMPP_RESULT_STATUS_BASE && result < CMPP_SOCK_EINTR) {
    const long long status = static_cast<long long>(result) - CMPP_RESULT_STATUS_BASE;
    return "the gateway refused the login with Status " + std::to_string(status) + " (" +
           status_text(status) + ")";
  }
  if (result > CMPP_RESULT_ERRNO_BASE) {
    const int error = result - CMPP_RESULT_ERRNO_BASE;
    return "system error " + std::to_string(error) + " (" + std::generic_category().message(error) +
           ")";
  }
  return "socket error " + std::to_string(result);
}

std::string cmpp_submit_result_text(uint32_t result) {
  switch (result) {
    case 0:
      return "accepted";
    case 1:
      return "message structure error";
    case 2:
      return "command word error";
    case 3:
      return "message sequence number duplicated";
    case 4:
      return "message length error";
    case 5:
      return "wrong fee code";
    case 6:
      return "message too long";
    case 7:
      return "wrong service code";
    case 8:
      return "flow control (too many submits)";
    case 9:
      return "this gateway does not serve the fee number";
    case 10:
      return "wrong Src_Id";
    case 11:
      return "wrong Msg_src";
    case 12:
      return "wrong Fee_terminal_Id";
    case 13:
      return "wrong Dest_terminal_Id";
    default:
      return "other error";
  }
}
