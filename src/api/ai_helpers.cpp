// AI configuration for route handlers.
#include "api/ai_helpers.hpp"

#include "ai/tasks.hpp"

namespace velmo::api {

ai::AiConfig ai_config_or_400(const std::optional<std::string>& profile_id) {
  try {
    return ai::task_config(profile_id);
  } catch (const ai::AINotConfigured& e) {
    throw http::HttpError(400, e.what());
  }
}

}  // namespace velmo::api
