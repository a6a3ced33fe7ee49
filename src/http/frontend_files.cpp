// Front-end files from the executable or from a directory. Relative paths are
// checked segment by segment before either is consulted: empty, "." and ".."
// segments, backslashes and NUL bytes name nothing, so nothing outside the
// front end can be reached.
#include "http/frontend_files.hpp"

#include <cstdlib>
#include <vector>

#include "util/config.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmo::http {
namespace {

// The path's segments, or nothing when one of them could leave the root.
std::optional<std::vector<std::string>> _segments(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& seg : text::split(relative, '/')) {
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    out.emplace_back(seg);
  }
  return out;
}

std::string _joined(const std::vector<std::string>& segments) { return text::join(segments, "/"); }

const EmbeddedFile* _find(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.name() == path) return &f;
  }
  return nullptr;
}

}  // namespace

FrontendFiles::FrontendFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

FrontendFiles FrontendFiles::embedded() {
  FrontendFiles out;
  out.files_ = embedded_frontend_files();
  return out;
}

std::optional<std::string> FrontendFiles::read(std::string_view relative) const {
  auto segments = _segments(relative);
  if (!segments || segments->empty()) return std::nullopt;
  if (!dir_.empty()) {
    std::filesystem::path file = dir_;
    for (const auto& s : *segments) file /= s;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return fsutil::read_file(file);
  }
  if (const EmbeddedFile* f = _find(files_, _joined(*segments))) return std::string(f->bytes());
  return std::nullopt;
}

bool FrontendFiles::is_directory(std::string_view relative) const {
  auto segments = _segments(relative);
  if (!segments) return false;
  if (segments->empty()) return !empty();
  if (!dir_.empty()) {
    std::filesystem::path file = dir_;
    for (const auto& s : *segments) file /= s;
    std::error_code ec;
    return std::filesystem::is_directory(file, ec);
  }
  const std::string prefix = _joined(*segments) + "/";
  for (const auto& f : files_) {
    if (f.name().starts_with(prefix)) return true;
  }
  return false;
}

std::string FrontendFiles::describe() const {
  if (!dir_.empty()) return dir_.string();
  return files_.empty() ? "无" : "内置";
}

FrontendFiles find_frontend() {
  if (const char* dir = std::getenv("VELMO_FRONTEND_DIR"); dir && *dir) return FrontendFiles(std::filesystem::path(dir));
  FrontendFiles own = FrontendFiles::embedded();
  if (!own.empty()) return own;
  auto dir = config::find_dist_dir();
  return dir.empty() ? FrontendFiles() : FrontendFiles(dir);
}

}  // namespace velmo::http
