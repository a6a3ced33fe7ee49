// Front-end files. Paths are resolved segment by segment: empty, "." and ".."
// segments and NUL bytes never reach the file system, so nothing outside the
// directory can be named.
#include "http/static_files.hpp"

#include <nlohmann/json.hpp>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmo::http {
namespace {

std::optional<std::filesystem::path> _resolve(const std::filesystem::path& root, std::string_view url_path) {
  if (url_path.find('\0') != std::string_view::npos || url_path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path out = root;
  for (const auto& seg : text::split(url_path, '/')) {
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return std::nullopt;
    out /= seg;
  }
  return out;
}

}  // namespace

std::string media_type_for(const std::filesystem::path& file) {
  std::string ext = text::lower_ascii(file.extension().string());
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : TYPES) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

bool serve_index(const std::filesystem::path& dist_dir, Response& res) {
  auto content = fsutil::read_file(dist_dir / "index.html");
  if (!content) return false;
  res.set_text(std::move(*content), "text/html; charset=utf-8", 200);
  return true;
}

bool serve_frontend(const std::filesystem::path& dist_dir, const Request& req, Response& res) {
  if (dist_dir.empty()) return false;
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_json(Json{{"detail", "Method Not Allowed"}}, 405);
    return true;
  }
  std::error_code ec;
  if (auto file = _resolve(dist_dir, req.path)) {
    if (std::filesystem::is_directory(*file, ec)) *file /= "index.html";
    if (std::filesystem::is_regular_file(*file, ec)) {
      if (auto content = fsutil::read_file(*file)) {
        res.set_text(std::move(*content), media_type_for(*file), 200);
        return true;
      }
    }
  }
  if (serve_index(dist_dir, res)) return true;
  res.set_json(Json{{"detail", "Not Found"}}, 404);
  return true;
}

}  // namespace velmo::http
