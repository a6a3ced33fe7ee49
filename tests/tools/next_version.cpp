// The version of the "next release" build used by the self-update tests.
#include "util/config.hpp"

namespace velmo::config {

std::string app_version() { return "99.0.0"; }

}  // namespace velmo::config
