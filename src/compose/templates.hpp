// Mail templates and per-account signatures: two whole lists in the settings
// (`compose_templates`, `compose_signatures`) that the front end saves whole,
// plus the template attachment files in each template's folder. A template's
// attachments total at most 50 MiB. Disk names come back from the front end on
// every save, so only their last path component is ever used, inside the
// template's own folder.
// Any thread; list updates are read-modify-write of one setting, so two
// concurrent uploads to templates may lose one another's metadata (the front
// end saves one thing at a time).
// Failures: velmo::Error (invalid_input, not_found) with the user's message.
#pragma once
#include <string_view>
#include <vector>

#include "compose/drafts.hpp"
#include "util/json.hpp"

namespace velmo::compose {

inline constexpr long long MAX_TEMPLATE_ATTACH_BYTES = 52428800;
inline constexpr const char* TEMPLATE_NOT_SAVED = "模板不存在（先保存模板再添加附件）";
inline constexpr const char* TEMPLATE_TOO_LARGE = "模板附件总量超过 50MB 上限";

struct ComposeExtras {
  Json templates = Json::array();
  Json signatures = Json::array();
};

ComposeExtras get_compose_extras();
// Stores both lists (defaults filled in), deleting the folders of templates
// that went away or lost all their attachments.
ComposeExtras save_compose_extras(const Json& templates, const Json& signatures);
// The total size of a saved template's attachments (the upload budget is the
// limit less this); not_found when the template is not saved.
long long template_attachment_bytes(std::string_view template_id);
// Moves the received files into the template's folder under their disk names
// and records them; the whole template list after the upload. Nothing is
// recorded when the total would pass the limit (the files stay where they were
// received, for their owner to delete).
Json add_template_attachments(std::string_view template_id, const std::vector<Upload>& files);
Json delete_template_attachment(std::string_view template_id, long long index);

}  // namespace velmo::compose
