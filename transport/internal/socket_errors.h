// Internal to libkestrix: not installed; included by the library's own sources only.
// Socket error codes in Winsock numbering, so that every documented result
// holds on every platform. One table; used by TCPSocket only.
#pragma once

namespace kestrix::detail {

// The Winsock-numbered code of an errno value; never 0, 5 or -1.
int socket_error_code(int err);

}  // namespace kestrix::detail
