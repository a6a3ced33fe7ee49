// Serving the built single-page front end (embedded or from a directory). A path that
// names a file serves it; a directory serves its index.html; any other GET or HEAD
// answers the front end's index.html with status 200, so the front end's own router
// handles deep links. Other methods answer 405.
#pragma once
#include <filesystem>
#include <optional>

#include "http/frontend_files.hpp"
#include "http/types.hpp"

namespace velmo::http {

// Fills `res` for a request no route answered. Returns false when there is no
// front end: the caller answers 404.
bool serve_frontend(const FrontendFiles& frontend, const Request& req, Response& res);

// The index page itself; false when it cannot be read.
bool serve_index(const FrontendFiles& frontend, Response& res);

// Media type by file extension.
std::string media_type_for(const std::filesystem::path& file);

}  // namespace velmo::http
