// Internal to libkestrix: not installed; included by the library's own sources only.
// Texts and small helpers that the client and the server share. Internal to
// the library.
#pragma once

#include <cstddef>
#include <cstring>

#include "transport/tcp_socket.h"

namespace kestrix::detail {

// Direction prefixes of the packet trace.
inline constexpr const char* kPrefixSpToSmg = "SP->SMG:\r\n\t";
inline constexpr const char* kPrefixSmgToSp = "SMG->SP:\r\n\t";
inline constexpr const char* kPrefixEither = "SP<->SMG:\r\n\t";

// Lines of the receive loops.
inline constexpr const char* kIdle = "%d超时无消息.\n";
inline constexpr const char* kReadFailed = "%d接收消息失败,RetCode:%d.\n";
inline constexpr const char* kCheckFailed = "%d接收消息失败,Result:%d.\n";

// Texts of Release.
inline constexpr const char* kNotStarted = "系统没有启动.";
inline constexpr const char* kStopped = "系统正常终止.";
inline constexpr const char* kStopFailed = "停止过程出现异常.";

// The handle as the number the diagnostic lines show.
inline int handle_of(const TCPSocket& socket) {
  return static_cast<int>(static_cast<unsigned int>(socket));
}

// `text` into a field of `size` bytes: at most size - 1 characters, zero-filled.
inline void copy_text(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text) std::memcpy(field, text, strnlen(text, size - 1));
}

}  // namespace kestrix::detail
