// Editing the stored AI profiles.
#include "ai/profile_admin.hpp"

#include <nlohmann/json.hpp>

#include "ai/profiles.hpp"
#include "security/secret_store.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace velmo::ai {
namespace {

// Creating, updating and deleting a profile each load the whole list as JSON, change it in memory
// and write it back with save_profiles; the API key goes separately to the secret store under
// secret_key(id). The list is saved before the key or the active id is touched, so a save that
// throws leaves both as they were. Profiles are found by their "id" string, and a missing or
// non-string field reads as empty.
std::string _str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The index of the profile with this id in `list`; not found otherwise.
size_t _index(const Json& list, const std::string& id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (_str(list[i], "id") == id) return i;
  }
  throw Error(ErrorKind::not_found, MSG_PROFILE_NOT_FOUND);
}

void _store_key(const std::string& id, const std::string& key) {
  security::set_secret(secret_key(id), text::trim(key));  // an empty key deletes the secret
}

}  // namespace

std::optional<Json> find_profile(const std::string& id) {
  for (const auto& p : list_profiles()) {
    if (_str(p, "id") == id) return p;
  }
  return std::nullopt;
}

Json create_profile(const ProfileFields& fields) {
  Json list = list_profiles();
  std::string id = new_profile_id(list);
  std::string shown(text::trim(fields.name.value_or("")));
  Json profile = {{"id", id},
                  {"name", shown.empty() ? UNNAMED_PROFILE : shown},
                  {"base_url", text::trim(fields.base_url.value_or(""))},
                  {"model", text::trim(fields.model.value_or(""))}};
  // A window of 0 means none is set, so the field is left out.
  if (fields.context_window && *fields.context_window != 0) profile["context_window"] = *fields.context_window;
  list.push_back(profile);
  save_profiles(list);
  if (fields.api_key && !text::trim(*fields.api_key).empty()) _store_key(id, *fields.api_key);
  // The new profile becomes active when no id is active or the active one is not in the list;
  // otherwise the user's choice stands.
  auto active = get_active_id();
  bool active_exists = false;
  for (const auto& p : list) active_exists = active_exists || (active && _str(p, "id") == *active);
  if (!active_exists) set_active_id(id);
  return profile;
}

Json update_profile(const std::string& id, const ProfileFields& fields) {
  Json list = list_profiles();
  // A reference into the list, so the edits below are what save_profiles writes.
  Json& p = list[_index(list, id)];
  if (fields.name) {
    std::string shown(text::trim(*fields.name));
    if (!shown.empty()) {
      p["name"] = shown;
    } else if (_str(p, "name").empty()) {
      p["name"] = UNNAMED_PROFILE;
    }
  }
  // The stored key only ever travels to the endpoint it was given for: a new
  // address without the key given again drops it.
  bool moved = fields.base_url && text::trim(*fields.base_url) != text::trim(_str(p, "base_url"));
  if (fields.base_url) p["base_url"] = text::trim(*fields.base_url);
  if (fields.model) p["model"] = text::trim(*fields.model);
  if (fields.context_window) {
    if (*fields.context_window == 0) {
      p.erase("context_window");
    } else {
      p["context_window"] = *fields.context_window;
    }
  }
  Json updated = p;
  save_profiles(list);
  // A key that was given wins over the move, and a blank one deletes the stored key.
  if (fields.api_key) {
    _store_key(id, *fields.api_key);
  } else if (moved) {
    _store_key(id, "");
  }
  return updated;
}

void delete_profile(const std::string& id) {
  Json list = list_profiles();
  list.erase(_index(list, id));
  save_profiles(list);
  security::set_secret(secret_key(id), "");
  // The first remaining profile takes over, or none when the list is now empty.
  if (get_active_id() == id) {
    std::string first = list.empty() ? std::string() : _str(list[0], "id");
    set_active_id(list.empty() ? std::nullopt : std::optional<std::string>(first));
  }
}

void activate_profile(const std::string& id) {
  // Called only for its throw on an unknown id.
  _index(list_profiles(), id);
  set_active_id(id);
}

std::optional<std::string> endpoint_key(std::string_view base_url, const std::optional<std::string>& typed_key,
                                        const std::optional<AiConfig>& stored) {
  // A typed key that is blank yields no key and does not fall back to the stored one.
  if (typed_key) {
    std::string key(text::trim(*typed_key));
    if (key.empty()) return std::nullopt;
    return key;
  }
  // The match is exact: a trailing slash more or less withholds the stored key.
  if (stored && stored->base_url == base_url) return stored->api_key;
  return std::nullopt;
}

}  // namespace velmo::ai
