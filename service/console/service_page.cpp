/*
 * Maps a request path to one of the texts built into the program.
 */
#include "service/console/service_page.h"

namespace kestrix::service {

namespace page_files {
extern const char index_html[];
extern const char service_js[];
extern const char service_css[];
}  // namespace page_files

const PageFile* service_page_file(const std::string& path) {
  // Static, because callers get a pointer into this table.
  static const PageFile kFiles[] = {
      {"/", "text/html; charset=utf-8", page_files::index_html},
      {"/service.js", "text/javascript; charset=utf-8", page_files::service_js},
      {"/service.css", "text/css; charset=utf-8", page_files::service_css},
  };
  // Exact match: "/index.html" or a path with a query gives null.
  for (const PageFile& file : kFiles)
    if (path == file.path) return &file;
  return nullptr;
}

}  // namespace kestrix::service
