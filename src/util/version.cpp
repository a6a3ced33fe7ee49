// The program's version, alone in its file: a test build of a "next release"
// links its own definition in place of this one and so differs from the real
// program in nothing but the version it reports.
#include "util/config.hpp"

namespace velmo::config {

std::string app_version() {
#ifdef VELMO_VERSION
  std::string v = VELMO_VERSION;
  return v.empty() ? "0.0.0" : v;
#else
  return "0.0.0";
#endif
}

}  // namespace velmo::config
