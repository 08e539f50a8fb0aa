// Internal to libkestrix: not installed; included by the library's own sources only.
// Conversion of GBK (GB18030) content to UTF-8 for display.
#pragma once

#include <cstddef>
#include <string>

namespace kestrix::detail {

// Bytes that are not valid GBK become U+FFFD; never fails.
std::string gbk_to_utf8(const char* bytes, size_t length);

}  // namespace kestrix::detail
