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
// Newest mail of one folder, INBOX when none is named. The limit defaults to 10 and is capped at
// MAX_LIST.
Json list_recent_emails(const Json& args, long long primary, const Scope& scope);
// Returns the body as plain text, cut to the read_email_max_chars setting or to 3000 when that is
// not a positive number. The primary account is not used; the message must pass the scope check.
Json read_email(const Json& args, long long primary, const Scope& scope);
// The conversation of a message, oldest first (Sent replies in place), each body cut.
Json read_thread(const Json& args, long long primary, const Scope& scope);
// Callers must handle both result shapes: "folders" for a single account, "accounts" otherwise.
Json list_folders(const Json& args, long long primary, const Scope& scope);
// The optional "q" is looked for anywhere in the address or the name. Neither primary nor scope
// narrows the result.
Json list_contacts(const Json& args, long long primary, const Scope& scope);
// Takes no arguments; the keys of the result are the Chinese labels the model reads, so renaming
// one changes what it sees.
Json digest_stats(const Json& args, long long primary, const Scope& scope);
// Ignores all three parameters, which are there only to fit the common signature.
Json list_memory(const Json& args, long long primary, const Scope& scope);
// "name" selects the skill; an unknown one returns an error that lists the valid names.
Json read_skill(const Json& args, long long primary, const Scope& scope);
// Each entry has id, name and content, whatever the stored setting leaves out.
Json list_templates(const Json& args, long long primary, const Scope& scope);
// Besides the signatures, the result carries a hint on when the default one is added automatically
// and when to call apply_signature.
Json list_signatures(const Json& args, long long primary, const Scope& scope);
// Declared like the other tools but always returns an error, because the conversation loop handles
// the question itself.
Json ask_user(const Json& args, long long primary, const Scope& scope);

// Short Chinese texts for the user, made from the result object alone; whatever a summary shows
// must therefore be part of the result. For search this is the number of messages returned, which
// the limit caps, and not the number that match.
std::string summary_search(const Json& result);
std::string summary_recent(const Json& result);
// Reads "count" from the list_memory result.
std::string summary_memory(const Json& result);
// Counts the entries of "templates", and gives 0 when the key is absent, as in an error result.
std::string summary_templates(const Json& result);
// Works like summary_templates, on the "signatures" key.
std::string summary_signatures(const Json& result);

// Mailbox organising tools (organize_tools.cpp).
Json mark_emails(const Json& args, long long primary, const Scope& scope);
Json star_emails(const Json& args, long long primary, const Scope& scope);
Json archive_emails(const Json& args, long long primary, const Scope& scope);
Json move_emails(const Json& args, long long primary, const Scope& scope);
Json trash_emails(const Json& args, long long primary, const Scope& scope);
Json create_folder(const Json& args, long long primary, const Scope& scope);
Json rename_folder(const Json& args, long long primary, const Scope& scope);
Json delete_folder(const Json& args, long long primary, const Scope& scope);
Json set_category(const Json& args, long long primary, const Scope& scope);
Json trigger_sync(const Json& args, long long primary, const Scope& scope);
Json start_organize(const Json& args, long long primary, const Scope& scope);
// Has no summary function among those declared below, unlike the other tools of this group.
Json save_brief(const Json& args, long long primary, const Scope& scope);

std::string summary_mark(const Json& result);
std::string summary_star(const Json& result);
std::string summary_archive(const Json& result);
std::string summary_move(const Json& result);
std::string summary_trash(const Json& result);
std::string summary_create_folder(const Json& result);
std::string summary_rename_folder(const Json& result);
std::string summary_delete_folder(const Json& result);
// Belongs to set_category; the names differ, as they do for trigger_sync and summary_sync.
std::string summary_category(const Json& result);
std::string summary_sync(const Json& result);
std::string summary_start_organize(const Json& result);

// Draft and sending tools (draft_tools.cpp).
Json create_draft(const Json& args, long long primary, const Scope& scope);
Json update_draft(const Json& args, long long primary, const Scope& scope);
Json schedule_draft(const Json& args, long long primary, const Scope& scope);
Json discard_draft(const Json& args, long long primary, const Scope& scope);
Json send_draft(const Json& args, long long primary, const Scope& scope);
Json apply_template(const Json& args, long long primary, const Scope& scope);
Json apply_signature(const Json& args, long long primary, const Scope& scope);

std::string summary_create_draft(const Json& result);
std::string summary_update_draft(const Json& result);
std::string summary_schedule_draft(const Json& result);
std::string summary_discard_draft(const Json& result);
std::string summary_send_draft(const Json& result);
std::string summary_apply_template(const Json& result);
std::string summary_apply_signature(const Json& result);

// Contact, sender list, memory and settings tools (contact_tools.cpp).
Json upsert_contact(const Json& args, long long primary, const Scope& scope);
Json delete_contact(const Json& args, long long primary, const Scope& scope);
Json add_sender_list(const Json& args, long long primary, const Scope& scope);
Json remove_sender_list(const Json& args, long long primary, const Scope& scope);
Json save_memory(const Json& args, long long primary, const Scope& scope);
Json delete_memory(const Json& args, long long primary, const Scope& scope);
Json list_contact_groups(const Json& args, long long primary, const Scope& scope);
Json manage_contact_group(const Json& args, long long primary, const Scope& scope);
Json set_settings(const Json& args, long long primary, const Scope& scope);

std::string summary_upsert_contact(const Json& result);
std::string summary_delete_contact(const Json& result);
std::string summary_add_sender_list(const Json& result);
std::string summary_remove_sender_list(const Json& result);
std::string summary_save_memory(const Json& result);
std::string summary_delete_memory(const Json& result);
// Belongs to list_contact_groups, while summary_manage_contact_group takes the result of
// manage_contact_group.
std::string summary_contact_groups(const Json& result);
std::string summary_manage_contact_group(const Json& result);
std::string summary_set_settings(const Json& result);

}  // namespace velmo::agent::ops
