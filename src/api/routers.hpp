// Registration functions of the route modules, one per router. The service joins
// them in the order of register_all_routes (routers.cpp); where two patterns
// could match, the router picks the more specific one (http/router.hpp).
#pragma once
#include "api/context.hpp"
#include "http/router.hpp"

namespace velmo::api {

void register_system_routes(http::Router& r, const ApiContext& ctx);
// The secret store's key: where it lives, the passphrase (joined by the system routes).
void register_store_key_routes(http::Router& r, const ApiContext& ctx);
void register_settings_routes(http::Router& r, const ApiContext& ctx);
void register_meta_routes(http::Router& r, const ApiContext& ctx);
void register_jobs_routes(http::Router& r, const ApiContext& ctx);
void register_account_routes(http::Router& r, const ApiContext& ctx);
void register_folder_routes(http::Router& r, const ApiContext& ctx);
void register_oauth_routes(http::Router& r, const ApiContext& ctx);
void register_oauth_callback_routes(http::Router& r, const ApiContext& ctx);
void register_emails_routes(http::Router& r, const ApiContext& ctx);
void register_ai_profile_routes(http::Router& r, const ApiContext& ctx);
void register_notifications_routes(http::Router& r, const ApiContext& ctx);
void register_sender_list_routes(http::Router& r, const ApiContext& ctx);
void register_contact_routes(http::Router& r, const ApiContext& ctx);
void register_user_draft_routes(http::Router& r, const ApiContext& ctx);
void register_compose_extras_routes(http::Router& r, const ApiContext& ctx);
void register_agent_routes(http::Router& r, const ApiContext& ctx);
void register_chat_routes(http::Router& r, const ApiContext& ctx);
void register_assistant_chat_routes(http::Router& r, const ApiContext& ctx);
void register_assistant_routes(http::Router& r, const ApiContext& ctx);

void register_digest_routes(http::Router& r, const ApiContext& ctx);
void register_ext_routes(http::Router& r, const ApiContext& ctx);
void register_ext_key_routes(http::Router& r, const ApiContext& ctx);
// The assistant tool endpoint (Model Context Protocol) over the external rows.
void register_ext_mcp_routes(http::Router& r, const ApiContext& ctx);
// The description of the external API, made from the rows `r` holds when it
// is asked (so rows added later are described too).
void register_ext_openapi_route(http::Router& r, const ApiContext& ctx);

// Every router in the service's order.

void register_all_routes(http::Router& r, const ApiContext& ctx);

}  // namespace velmo::api
