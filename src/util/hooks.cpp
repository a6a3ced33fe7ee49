// The failure log of hook lists, kept out of the header so that it stays light.
#include "util/hooks.hpp"

#include "util/log.hpp"

namespace velmo::hooks_detail {

void log_failure(const char* list_name, const char* what) {
  static const log::Logger logger("hooks");
  logger.error("hook of {} failed: {}", list_name, what);
}

}  // namespace velmo::hooks_detail
