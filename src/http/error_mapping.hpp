// The one place where errors become answers. Internal paths answer
// {"detail": ...} with the error's status (422 with the validation list, 500 with
// the plain text "Internal Server Error"); paths under /api/ext/ answer the
// envelope {"ok": false, "error": {"code", "message"}}.
#pragma once
#include <exception>
#include <string>

#include "http/types.hpp"

namespace velmo::http {

// The external error code for an HTTP status.
std::string ext_error_code(int status);

// Renders the exception currently being handled into `res` for `req`.
// Call it from inside a catch block with std::current_exception().
void render_error(const Request& req, Response& res, std::exception_ptr error);

// A plain internal or external error answer with a message.
void render_message(const Request& req, Response& res, int status, const std::string& message);

}  // namespace velmo::http
