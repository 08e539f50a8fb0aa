// The service's live page: three files compiled into the program (no file
// is read at run time and the page fetches nothing from elsewhere, so it
// works offline). The HTTP API serves them without a key at "/",
// "/service.js" and "/service.css" with the headers below; the page then
// asks the user for an API key, keeps it in the tab's sessionStorage only,
// and reads GET /v1/stats with it once a second (docs/service-stats.md
// describes that answer).
//
// Plain constant data: any thread.
#pragma once

#include <string>

namespace kestrix::service {

struct PageFile {
  const char* path;          // the request path
  const char* content_type;  // with its charset
  const char* body;          // NUL-terminated text
};

// The file served at `path`, or null for any other path.
const PageFile* service_page_file(const std::string& path);

// Headers for every answer of the page's files: nothing but the service's
// own scripts, styles and API, no framing, no caching of the page.
inline constexpr const char* kServicePagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";
inline constexpr const char* kServicePageHeaders[][2] = {
    {"Content-Security-Policy", kServicePagePolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

}  // namespace kestrix::service
