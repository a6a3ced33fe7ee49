// Front-end pages: a file by its path, a directory by its index.html, any
// other path by the app's index.html (the page's own router takes it). Paths
// are checked by FrontendFiles.
#include "http/static_files.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velmo::http {

// Answers requests from the front-end files, reporting through the return value whether an answer
// was written. serve_frontend looks for the requested file first and falls back to serve_index.
// media_type_for labels a file that was found by its extension, ignoring case, so "LOGO.PNG"
// becomes image/png.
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

// Leaves `res` untouched on failure, so the caller can still write its own answer.
bool serve_index(const FrontendFiles& frontend, Response& res) {
  auto content = frontend.read("index.html");
  if (!content) return false;
  res.set_text(std::move(*content), "text/html; charset=utf-8", 200);
  return true;
}

bool serve_frontend(const FrontendFiles& frontend, const Request& req, Response& res) {
  // Comes before the method check: without a front end, a POST must be left to the caller instead
  // of getting a 405 here.
  if (frontend.empty()) return false;
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_json(Json{{"detail", "Method Not Allowed"}}, 405);
    return true;
  }
  std::string path = req.path;
  // Extending the path itself also corrects the media type: "/docs" has no extension, while
  // "/docs/index.html" yields text/html.
  if (frontend.is_directory(path)) path += "/index.html";
  if (auto content = frontend.read(path)) {
    res.set_text(std::move(*content), media_type_for(std::filesystem::path(path)), 200);
    return true;
  }
  if (serve_index(frontend, res)) return true;
  res.set_json(Json{{"detail", "Not Found"}}, 404);
  return true;
}

}  // namespace velmo::http
