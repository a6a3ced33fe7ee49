// The one place where errors become answers. Each kind of velmo::Error has its
// HTTP status here and nowhere else. Internal paths answer {"detail": ...} with
// that status (422 with the list of invalid fields, 500 with the plain text
// "Internal Server Error" for anything unexpected); paths under /api/ext/
// answer the envelope {"ok": false, "error": {"code", "message"}}.
#pragma once
#include <exception>
#include <string>

#include "http/types.hpp"
#include "util/error.hpp"

namespace velmo::http {

// The HTTP status an error is answered with.
int error_status(const Error& error);

// The external error code for an HTTP status.
std::string ext_error_code(int status);

// Renders the exception currently being handled into `res` for `req`.
// Call it from inside a catch block with std::current_exception().
void render_error(const Request& req, Response& res, std::exception_ptr error);

// A plain internal or external error answer with a message.
void render_message(const Request& req, Response& res, int status, const std::string& message);

}  // namespace velmo::http
