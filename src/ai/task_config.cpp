// Configuration resolution for the tasks: profile failures become AINotConfigured.
#include "ai/errors.hpp"
#include "ai/profiles.hpp"
#include "ai/tasks.hpp"

namespace velmo::ai {

AiConfig task_config(const ProfileId& profile_id) {
  try {
    return resolve_config(profile_id);
  } catch (const ProfileNotConfigured& e) {
    throw AINotConfigured(e.what());
  }
}

}  // namespace velmo::ai
