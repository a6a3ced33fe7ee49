// Display segments of agent messages and the history patch.
#include "agent/segments.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/text.hpp"

namespace velmo::agent {

namespace {

// Folds a stream's events into an ordered list of JSON segments, each tagged by kind, and edits
// such a list later when an action's outcome arrives. Matching looks back from the end, so the
// result depends on event order: a tool_call opens a running step, approval_required turns it to
// waiting and ties it to an action id, and a tool_result closes it. An outcome that comes in a
// later stream reaches the stored list through patch_history, which finds the segments by that
// action id.
std::string _str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key and an explicit null both give the default; a value of another type is passed on
// unconverted.
Json _or(const Json& j, const char* key, Json def) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? def : *it;
}

// Tells whether new text continues the last segment. Once a step or card has been appended, the
// next text starts a segment of its own.
bool _is_text(const Json& segments) { return !segments.empty() && segments.back().value("kind", "") == "text"; }

// Looks from the newest step back for one that is still open and closes it. With an action id,
// only a step holding that id matches; without one, the tool name decides. If nothing matches, an
// already finished step is appended, so the result still shows.
void _tool_result(Json& segments, const Json& ev) {
  bool has_action = ev.contains("action_id") && !ev["action_id"].is_null();
  std::string status = ev.value("ok", false) ? "ok" : "fail";
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    Json& seg = *it;
    if (seg.value("kind", "") != "step") continue;
    std::string st = seg.value("status", "");
    if (st == "ok" || st == "fail") continue;
    bool match = has_action ? (seg.contains("action_id") && seg["action_id"] == ev["action_id"])
                            : seg.value("tool", "") == _str(ev, "tool");
    if (!match) continue;
    seg["status"] = status;
    seg["summary"] = _or(ev, "summary", "");
    if (has_action) seg["action_id"] = ev["action_id"];
    return;
  }
  Json step{{"kind", "step"},       {"tool", _or(ev, "tool", "")}, {"call_id", _or(ev, "call_id", "")},
            {"args", Json::object()}, {"status", status},           {"summary", _or(ev, "summary", "")}};
  // An unmatched result with an action id is marked as an echo, as when a stream reports an action
  // whose call is not among its own events.
  if (has_action) {
    step["action_id"] = ev["action_id"];
    step["echo"] = true;
  }
  segments.push_back(std::move(step));
}

}  // namespace

Json build_segments(const Json& events) {
  Json segments = Json::array();
  if (!events.is_array()) return segments;
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    std::string type = _str(ev, "type");
    if (type == "text_delta") {
      std::string delta = _str(ev, "text");
      if (delta.empty()) delta = _str(ev, "delta");
      // The deltas "Hel" and "lo" in a row give one segment "Hello"; with a tool step between them
      // they stay two.
      if (_is_text(segments)) segments.back()["content"] = segments.back().value("content", "") + delta;
      else segments.push_back(Json{{"kind", "text"}, {"content", delta}});
    } else if (type == "text") {
      // The complete text wins over the streamed pieces.
      if (_is_text(segments)) segments.back()["content"] = _str(ev, "text");
      else segments.push_back(Json{{"kind", "text"}, {"content", _str(ev, "text")}});
    } else if (type == "tool_call") {
      segments.push_back(Json{{"kind", "step"},
                              {"tool", _or(ev, "tool", "")},
                              {"call_id", _or(ev, "call_id", "")},
                              {"args", _or(ev, "args", Json::object())},
                              {"status", "running"}});
    } else if (type == "tool_result") {
      _tool_result(segments, ev);
    } else if (type == "approval_required") {
      // The newest running step of this tool takes the action id here, which is what lets a later
      // result find it. The approval card below is added even when no step matches.
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->value("kind", "") == "step" && it->value("status", "") == "running" &&
            it->value("tool", "") == _str(ev, "tool")) {
          (*it)["status"] = "waiting";
          (*it)["action_id"] = _or(ev, "action_id", nullptr);
          break;
        }
      }
      segments.push_back(Json{{"kind", "approval"},
                              {"action_id", _or(ev, "action_id", nullptr)},
                              {"tool", _or(ev, "tool", "")},
                              {"args", _or(ev, "args", Json::object())},
                              {"reason", _or(ev, "reason", "")},
                              {"meta", _or(ev, "meta", Json::object())},
                              {"run_id", _or(ev, "run_id", nullptr)}});
    } else if (type == "ask_user") {
      segments.push_back(Json{{"kind", "ask_user"},
                              {"call_id", _or(ev, "call_id", "")},
                              {"question", _or(ev, "question", "")},
                              {"options", _or(ev, "options", Json::array())},
                              {"run_id", _or(ev, "run_id", nullptr)}});
    } else if (type == "error") {
      std::string err = _str(ev, "error");
      segments.push_back(Json{{"kind", "error"}, {"content", err.empty() ? std::string("执行出错") : err}});
    }
  }
  return segments;
}

std::string segments_text(const Json& segments) {
  std::string out;
  for (const auto& seg : segments) {
    if (seg.value("kind", "") != "text") continue;
    std::string content = _str(seg, "content");
    // Trimming serves only the blank test; the content itself is joined as it is.
    if (text::trim(content).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += content;
  }
  return out.empty() ? std::string(NO_TEXT_CONTENT) : out;
}

// Touches only steps that are waiting and cards that have no status yet, so a second call for the
// same action changes nothing and returns false. One pass can settle both the step and its card.
bool settle_segments(Json& segments, long long action_id, bool ok, const std::string& summary) {
  if (!segments.is_array()) return false;
  bool changed = false;
  for (auto& seg : segments) {
    if (!seg.is_object() || !seg.contains("action_id") || seg["action_id"] != action_id) continue;
    std::string kind = seg.value("kind", "");
    if (kind == "step" && seg.value("status", "") == "waiting") {
      seg["status"] = ok ? "ok" : "fail";
      seg["summary"] = summary;
      changed = true;
    } else if (kind == "approval" && !seg.contains("status")) {
      // The summary is looked at before ok: one containing 拒绝 labels the card as refused whatever
      // ok says.
      seg["status"] = summary.find("拒绝") != std::string::npos ? "已拒绝" : ok ? "已执行" : "失败";
      changed = true;
    }
  }
  return changed;
}

void patch_history(long long session_id, long long action_id, bool ok, const std::string& summary) {
  auto& conn = db::get_conn();
  auto rows = conn.all(
      "SELECT id, segments_json FROM chat_messages WHERE session_id = ? AND role = 'assistant' "
      "AND segments_json IS NOT NULL ORDER BY id DESC LIMIT 5",
      {session_id});
  for (const auto& r : rows) {
    auto parsed = parse_json(r.text("segments_json"));
    if (!parsed || !parsed->is_array()) continue;
    Json segments = *parsed;
    // A message whose segments for this action are already settled counts as unchanged, so the
    // search goes on to an older one.
    if (!settle_segments(segments, action_id, ok, summary)) continue;
    conn.run("UPDATE chat_messages SET segments_json = ? WHERE id = ?", {dump_json(segments), r.integer("id")});
    return;
  }
}

}  // namespace velmo::agent
