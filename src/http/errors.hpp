// The names route handlers and the validation helper use for invalid input.
// The error type itself is velmo::Error (util/error.hpp); error_mapping is the
// one place where it becomes an answer.
#pragma once
#include "util/error.hpp"

namespace velmo::http {

using LocPart = velmo::FieldLoc;
using ValidationIssue = velmo::FieldIssue;
using velmo::ValidationError;

}  // namespace velmo::http
