/*
 * Turns an errno value into a result code by searching a constant table, and computes a code for
 * values the table lacks. It keeps no state and works on its argument, not on errno itself.
 */
#include "transport/internal/socket_errors.h"

#include <cerrno>

#include "base/result_codes.h"

namespace kestrix::detail {

int socket_error_code(int err) {
  struct Mapping {
    int err;
    int code;
  };
  // EPIPE shares its code with ECONNRESET, so a caller sees both as a reset and cannot map that
  // code back to one errno.
  static constexpr Mapping kTable[] = {
      {EINTR, CMPP_SOCK_EINTR},
      {EBADF, CMPP_SOCK_EBADF},
      {EACCES, CMPP_SOCK_EACCES},
      {EFAULT, CMPP_SOCK_EFAULT},
      {EINVAL, CMPP_SOCK_EINVAL},
      {EMFILE, CMPP_SOCK_EMFILE},
      {EWOULDBLOCK, CMPP_SOCK_EWOULDBLOCK},
      {EINPROGRESS, CMPP_SOCK_EINPROGRESS},
      {EALREADY, CMPP_SOCK_EALREADY},
      {ENOTSOCK, CMPP_SOCK_ENOTSOCK},
      {EMSGSIZE, CMPP_SOCK_EMSGSIZE},
      {EAFNOSUPPORT, CMPP_SOCK_EAFNOSUPPORT},
      {EADDRINUSE, CMPP_SOCK_EADDRINUSE},
      {EADDRNOTAVAIL, CMPP_SOCK_EADDRNOTAVAIL},
      {ENETDOWN, CMPP_SOCK_ENETDOWN},
      {ENETUNREACH, CMPP_SOCK_ENETUNREACH},
      {ENETRESET, CMPP_SOCK_ENETRESET},
      {ECONNABORTED, CMPP_SOCK_ECONNABORTED},
      {ECONNRESET, CMPP_SOCK_ECONNRESET},
      {EPIPE, CMPP_SOCK_ECONNRESET},
      {ENOBUFS, CMPP_SOCK_ENOBUFS},
      {EISCONN, CMPP_SOCK_EISCONN},
      {ENOTCONN, CMPP_SOCK_ENOTCONN},
      {ESHUTDOWN, CMPP_SOCK_ESHUTDOWN},
      {ETIMEDOUT, CMPP_SOCK_ETIMEDOUT},
      {ECONNREFUSED, CMPP_SOCK_ECONNREFUSED},
      {EHOSTDOWN, CMPP_SOCK_EHOSTDOWN},
      {EHOSTUNREACH, CMPP_SOCK_EHOSTUNREACH},
  };
  for (const Mapping& m : kTable)
    if (m.err == err) return m.code;
  // An unlisted errno stays recoverable by subtracting the base: ENOMEM gives
  // CMPP_RESULT_ERRNO_BASE + ENOMEM.
  return CMPP_RESULT_ERRNO_BASE + err;
}

}  // namespace kestrix::detail
