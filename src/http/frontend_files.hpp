// The built front end the service serves: normally the copy the executable
// carries (embedded at build time, so an update is one file and a copied
// binary always serves the front end built with it); a directory where the
// developer names one (VELMO_FRONTEND_DIR, served afresh on every request) or
// where the binary carries none.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/embedded_frontend.hpp"

namespace velmo::http {

class FrontendFiles {
 public:
  FrontendFiles() = default;  // none: every page is a 404
  // A directory, read on every request (tests, development).
  FrontendFiles(std::filesystem::path dir);  // NOLINT(google-explicit-constructor): a path is a front end
  // The executable's own copy; empty when it was built without one.
  static FrontendFiles embedded();

  bool empty() const { return dir_.empty() && files_.empty(); }
  // The file at a '/'-separated relative path ("index.html", "assets/a.js");
  // nothing when there is none. Segments "", "." and ".." never resolve.
  std::optional<std::string> read(std::string_view relative) const;
  // Whether the relative path names a directory (served as its index.html).
  bool is_directory(std::string_view relative) const;
  // For the log: the directory, or "内置".
  std::string describe() const;

 private:
  std::filesystem::path dir_;
  std::span<const EmbeddedFile> files_;
};

// The front end this run serves: VELMO_FRONTEND_DIR when set, else the
// embedded copy, else a directory found beside the program (frontend/dist
// under the source root, `static` beside the executable, ../share/velmo/static).
FrontendFiles find_frontend();

}  // namespace velmo::http
