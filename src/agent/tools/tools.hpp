// The operations behind the catalogue rows, one file per tool family. Each has
// the ToolRun signature (normalised arguments, primary account, scope) and
// returns a result object; failures are raised and turned into {"error"} by
// execute(), or returned as {"error"} directly.
#pragma once
#include <string>

#include "agent/registry.hpp"

namespace velmo::agent::ops {

// Read tools (read_tools.cpp).
Json search_emails(const Json& args, long long primary, const Scope& scope);
Json list_recent_emails(const Json& args, long long primary, const Scope& scope);
Json read_email(const Json& args, long long primary, const Scope& scope);
Json list_folders(const Json& args, long long primary, const Scope& scope);
Json list_contacts(const Json& args, long long primary, const Scope& scope);
Json digest_stats(const Json& args, long long primary, const Scope& scope);
Json list_memory(const Json& args, long long primary, const Scope& scope);
Json read_skill(const Json& args, long long primary, const Scope& scope);
Json list_templates(const Json& args, long long primary, const Scope& scope);
Json list_signatures(const Json& args, long long primary, const Scope& scope);
Json ask_user(const Json& args, long long primary, const Scope& scope);

std::string summary_search(const Json& result);
std::string summary_recent(const Json& result);
std::string summary_memory(const Json& result);
std::string summary_templates(const Json& result);
std::string summary_signatures(const Json& result);

// Tools whose operations arrive with the write families: they answer that they
// are not available yet, so the catalogue and the prompts are final already.
Json not_available(const Json& args, long long primary, const Scope& scope);
inline constexpr const char* MSG_NOT_AVAILABLE = "该工具暂未开放（not available yet）";

}  // namespace velmo::agent::ops
