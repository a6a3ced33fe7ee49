// The built front end as the executable carries it: a table generated at
// build time from frontend/dist (cmake/embed_frontend.cmake). Empty when the
// program was built before the front end was.
#pragma once
#include <span>
#include <string_view>

namespace velmo::http {

struct EmbeddedFile {
  const char* path;             // relative, with '/' ("index.html", "assets/index-3f2a.js")
  const unsigned char* begin;   // the bytes, in the executable's read-only data
  const unsigned char* end;

  std::string_view name() const { return path; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
  }
};

std::span<const EmbeddedFile> embedded_frontend_files();

}  // namespace velmo::http
