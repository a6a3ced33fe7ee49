// The join order of the routers. Routers not built yet keep their place here
// in comments so that each is added where it belongs.
#include "api/routers.hpp"

namespace velmo::api {

void register_all_routes(http::Router& r, const ApiContext& ctx) {
  register_system_routes(r, ctx);
  register_settings_routes(r, ctx);
  register_meta_routes(r, ctx);
  register_jobs_routes(r, ctx);
  register_account_routes(r, ctx);
  register_folder_routes(r, ctx);
  register_oauth_routes(r, ctx);
  register_oauth_callback_routes(r, ctx);
  register_emails_routes(r, ctx);
  register_notifications_routes(r, ctx);
  register_ai_profile_routes(r, ctx);
  register_sender_list_routes(r, ctx);
  register_user_draft_routes(r, ctx);
  register_compose_extras_routes(r, ctx);
  register_contact_routes(r, ctx);
  register_agent_routes(r, ctx);
  register_chat_routes(r, ctx);
  register_assistant_chat_routes(r, ctx);
  register_assistant_routes(r, ctx);
  register_digest_routes(r, ctx);
  register_ext_routes(r, ctx);
  register_ext_mcp_routes(r, ctx);
  register_ext_key_routes(r, ctx);
  register_ext_openapi_route(r, ctx);
}

}  // namespace velmo::api
