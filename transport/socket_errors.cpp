#include "transport/internal/socket_errors.h"

#include <cerrno>

namespace kestrix::detail {

int socket_error_code(int err) {
  struct Mapping {
    int err;
    int code;
  };
  static constexpr Mapping kTable[] = {
      {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},       {EFAULT, 10014},
      {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},
      {EALREADY, 10037},     {ENOTSOCK, 10038},     {EMSGSIZE, 10040},     {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},
      {ENETRESET, 10052},    {ECONNABORTED, 10053}, {ECONNRESET, 10054},   {EPIPE, 10054},
      {ENOBUFS, 10055},      {EISCONN, 10056},      {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
  };
  for (const Mapping& m : kTable)
    if (m.err == err) return m.code;
  return 20000 + err;
}

}  // namespace kestrix::detail
