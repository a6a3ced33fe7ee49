// Templates and signatures in the settings, template attachment files. See
// templates.hpp.
#include "compose/templates.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "compose/outbox.hpp"
#include "db/settings.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace velmo::compose {

namespace {

// A setting holding something other than an array reads as an empty list, so callers can iterate
// without checking.
Json _list(std::string_view key) {
  Json v = db::get_setting(key, Json::array());
  return v.is_array() ? v : Json::array();
}

// Ids may be JSON strings or numbers; both 12 and "12" become the text 12, so they match each
// other and share one folder. Strings avoid dump(), which would add quotation marks.
std::string _id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Reduces a name to its last component for both separators: "a/b\x.txt" loses "a/" first where
// only the slash separates paths, then "b\", leaving "x.txt". The dot names are tested last, so
// "b\.." also ends up empty.
std::string _bare(std::string_view name) {
  std::string n = fs::path(std::string(name)).filename().string();
  const size_t backslash = n.find_last_of('\\');
  if (backslash != std::string::npos) n = n.substr(backslash + 1);
  return n == "." || n == ".." ? "" : n;
}

// Rebuilds a template from the known fields, dropping any others. A missing field gets its
// default, but one present with the wrong type makes value() throw.
Json _template(const Json& t) {
  Json out{{"id", t.contains("id") ? Json(_id_text(t["id"])) : Json("")},
           {"name", t.value("name", "")},
           {"content", t.value("content", "")},
           {"subject", t.value("subject", "")},
           {"attachments", Json::array()}};
  const Json atts = t.value("attachments", Json::array());
  if (atts.is_array()) {
    for (const auto& a : atts) {
      if (!a.is_object()) continue;
      out["attachments"].push_back(Json{{"filename", a.value("filename", "")},
                                        {"mime", a.value("mime", "")},
                                        {"size", a.value("size", 0LL)},
                                        {"disk_name", a.value("disk_name", "")}});
    }
  }
  return out;
}

// The iterator points into the caller's list, so edits through it change that list. An entry
// without an id never matches, and the first of several equal ids wins.
Json::iterator _find(Json& templates, std::string_view id) {
  for (auto it = templates.begin(); it != templates.end(); ++it) {
    if (it->is_object() && it->contains("id") && _id_text((*it)["id"]) == id) return it;
  }
  return templates.end();
}

void _remove_folder(std::string_view id) {
  // With the error code, a folder that is missing or cannot be removed does not fail the save.
  std::error_code ec;
  fs::remove_all(template_files_dir(id), ec);
}

}  // namespace

ComposeExtras get_compose_extras() { return {_list("compose_templates"), _list("compose_signatures")}; }

ComposeExtras save_compose_extras(const Json& templates_in, const Json& signatures_in) {
  // Taken from the stored list before it is overwritten, since the folder cleanup below compares
  // old with new.
  std::map<std::string, size_t> stored_counts;
  for (const auto& t : _list("compose_templates")) {
    if (t.is_object() && t.contains("id")) {
      stored_counts[_id_text(t["id"])] = t.value("attachments", Json::array()).size();
    }
  }
  Json templates = Json::array();
  std::set<std::string> kept;
  if (templates_in.is_array()) {
    // All templates are rebuilt before the first folder is removed, so a malformed one throws
    // while the attachment files are still in place.
    for (const auto& t : templates_in) {
      if (!t.is_object()) continue;
      Json clean = _template(t);
      kept.insert(clean["id"].get<std::string>());
      templates.push_back(std::move(clean));
    }
  }
  for (const auto& [id, count] : stored_counts) {
    if (!kept.contains(id)) _remove_folder(id);
  }
  for (const auto& t : templates) {
    const std::string id = t["id"];
    auto stored = stored_counts.find(id);
    // A template saved with two attachments and now sent with none loses its folder; one that had
    // none stored is left alone.
    if (t["attachments"].empty() && stored != stored_counts.end() && stored->second > 0) _remove_folder(id);
  }
  Json signatures = Json::array();
  if (signatures_in.is_array()) {
    for (const auto& s : signatures_in) {
      if (s.is_object()) signatures.push_back(Json{{"account_id", s.value("account_id", 0LL)}, {"content", s.value("content", "")}});
    }
  }
  db::set_setting("compose_templates", templates);
  db::set_setting("compose_signatures", signatures);
  return {templates, signatures};
}

long long template_attachment_bytes(std::string_view template_id) {
  Json templates = _list("compose_templates");
  auto it = _find(templates, template_id);
  if (it == templates.end()) throw Error(ErrorKind::not_found, TEMPLATE_NOT_SAVED);
  long long total = 0;
  const Json atts = it->value("attachments", Json::array());
  if (atts.is_array()) {
    for (const auto& a : atts) total += a.is_object() ? a.value("size", 0LL) : 0;
  }
  return total;
}

Json add_template_attachments(std::string_view template_id, const std::vector<Upload>& files) {
  // This is a working copy: the setting stays unchanged until set_setting at the end, so an
  // exception on the way records nothing.
  Json templates = _list("compose_templates");
  auto it = _find(templates, template_id);
  if (it == templates.end()) throw Error(ErrorKind::not_found, TEMPLATE_NOT_SAVED);
  Json& t = *it;
  if (!t.contains("attachments") || !t["attachments"].is_array()) t["attachments"] = Json::array();
  Json& atts = t["attachments"];
  long long total = 0;
  for (const auto& a : atts) total += a.is_object() ? a.value("size", 0LL) : 0;
  // The whole request is checked before anything is moved into place.
  for (const auto& f : files) total += f.size;
  // Reaching the limit exactly is allowed: 52,000,000 bytes stored plus 428,800 uploaded makes
  // 52,428,800 and passes, one byte more is refused.
  if (total > MAX_TEMPLATE_ATTACH_BYTES) throw Error(ErrorKind::invalid_input, TEMPLATE_TOO_LARGE);
  const fs::path dir = template_files_dir(template_id);
  fs::create_directories(dir);
  std::set<std::string> used;
  for (const auto& a : atts) {
    if (a.is_object()) used.insert(a.value("disk_name", ""));
  }
  for (const auto& f : files) {
    const std::string name = upload_file_name(f.filename);
    // Counting starts at the list's length, which can collide after a deletion: with "1_b.pdf" and
    // "2_a.pdf" left, a new "a.pdf" tries "2_a.pdf", finds it taken and becomes "3_a.pdf". Without
    // the check, the rename could replace the older file.
    size_t n = atts.size();
    std::string disk_name;
    do {
      disk_name = std::to_string(n++) + "_" + name;
    } while (used.contains(disk_name));
    std::error_code ec;
    fs::rename(f.file, dir / disk_name, ec);
    if (ec) throw Error(ErrorKind::upstream_failure, "附件保存失败：磁盘写入错误");
    used.insert(disk_name);
    atts.push_back(Json{{"filename", name}, {"mime", f.mime}, {"size", f.size}, {"disk_name", disk_name}});
  }
  db::set_setting("compose_templates", templates);
  return templates;
}

Json delete_template_attachment(std::string_view template_id, long long index) {
  Json templates = _list("compose_templates");
  auto it = _find(templates, template_id);
  if (it == templates.end()) throw Error(ErrorKind::not_found, "模板不存在");
  // A missing key becomes null here, which fails the array test below; only the local copy is
  // touched.
  Json& atts = (*it)["attachments"];
  if (!atts.is_array() || index < 0 || index >= static_cast<long long>(atts.size())) {
    throw Error(ErrorKind::not_found, "附件不存在");
  }
  // Copied out first, because erase destroys the element and its disk name is still needed.
  const Json removed = atts[static_cast<size_t>(index)];
  atts.erase(atts.begin() + index);
  const std::string disk_name = removed.is_object() ? _bare(removed.value("disk_name", "")) : "";
  // An empty name must be skipped, since joining it to the path would address the template's
  // folder itself.
  if (!disk_name.empty()) {
    std::error_code ec;
    fs::remove(template_files_dir(template_id) / disk_name, ec);
  }
  db::set_setting("compose_templates", templates);
  return templates;
}

}  // namespace velmo::compose
