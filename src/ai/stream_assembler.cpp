// Stream assembly of chat-completion chunks.
#include "ai/stream_assembler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace velmo::ai {
namespace {

// A token count as the endpoint reported it. Counts come from a peer we do not
// control: one too large for a long long is clamped, not converted (for a
// double, converting an out-of-range value is undefined behaviour).
long long _count(const Json& obj, const char* key) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // is_number_integer() is also true for unsigned values, so this test has to come first.
  // Otherwise 18446744073709551615 would be converted without the clamp and come out as -1.
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), kMax));
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // NaN compares false with both bounds below and would reach the cast, so it is sorted out
    // here. An infinite value also counts 0; it is not clamped.
    if (!std::isfinite(d)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  return 0;
}

// A missing key, a null and a value of another type all read as empty. Callers take empty as "not
// sent" and keep what they already have.
std::string _text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Json parse_arguments_lenient(std::string_view text) {
  if (text::trim(text).empty()) return Json::object();
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

Usage parse_usage(const Json& usage) {
  Usage u;
  if (!usage.is_object()) return u;
  u.prompt_tokens = _count(usage, "prompt_tokens");
  u.completion_tokens = _count(usage, "completion_tokens");
  return u;
}

std::string error_member_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    std::string message = _text(error, "message");
    if (!message.empty()) return message;
  }
  // Reached for an object without a usable message and for other types: {"code": 42} is shown as
  // its own JSON text, cut short.
  return text::utf8_prefix(dump_json(error), 500);
}

std::string StreamAssembler::apply(std::string_view data) {
  if (done_) return {};
  if (text::trim(data) == "[DONE]") {
    done_ = true;
    return {};
  }
  if (text::trim(data).empty()) return {};  // an event with an empty data field
  auto chunk = parse_json(data);
  if (!chunk) {
    // The cut comes first, so the repair to valid UTF-8 works on the short prefix and not on the
    // whole data.
    throw LlmError("模型服务返回的流数据不是有效的 JSON：" + text::to_valid_utf8(text::utf8_prefix(data, 200)));
  }
  return apply_chunk(*chunk);
}

std::string StreamAssembler::apply_chunk(const Json& chunk) {
  if (done_ || !chunk.is_object()) return {};
  auto usage = chunk.find("usage");
  if (usage != chunk.end() && usage->is_object()) {
    // Replaces the earlier figures and does not add to them, so the last usage object of the
    // stream counts. A null usage leaves them alone.
    usage_ = parse_usage(*usage);
    usage_reported_ = true;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) {
    // Chunks without choices carry only usage, or an error some servers send
    // in the stream after answering 200.
    auto error = chunk.find("error");
    if (error != chunk.end() && !error->is_null()) {
      throw LlmError("模型服务返回错误：" + error_member_text(*error));
    }
    return {};
  }
  // Further choices in the same chunk are not read.
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return {};
  std::string finish = _text(choice, "finish_reason");
  if (!finish.empty()) finish_reason_ = finish;

  auto delta_it = choice.find("delta");
  if (delta_it == choice.end() || !delta_it->is_object()) return {};
  const Json& delta = *delta_it;

  std::string piece = _text(delta, "content");
  if (!piece.empty()) {
    // Counted before the append, so going over the limit raises while content_ is still unchanged.
    _keep(piece.size());
    content_ += piece;
  }
  auto calls = delta.find("tool_calls");
  if (calls != delta.end() && calls->is_array()) {
    long long position = 0;
    for (const auto& call : *calls) {
      // The position in the array stands in for a missing or negative index. It advances for
      // skipped entries too, so the third entry falls back to slot 2 even if the second is no
      // object.
      long long index = position++;
      if (!call.is_object()) continue;
      auto idx = call.find("index");
      if (idx != call.end() && (idx->is_number_integer() || idx->is_number_unsigned()) && idx->get<long long>() >= 0) {
        index = idx->get<long long>();
      }
      // The limit counts distinct slots, not index values: index 5000 is fine as a first call, and
      // a full map still takes fragments for the slots it has.
      if (!slots_.count(index) && slots_.size() >= MAX_TOOL_SLOTS) {
        throw LlmError(fmt::format("模型一次返回的工具调用超过 {} 个", MAX_TOOL_SLOTS));
      }
      Slot& slot = slots_[index];
      std::string id = _text(call, "id");
      if (!id.empty()) slot.id = id;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      std::string name = _text(*fn, "name");
      if (!name.empty()) slot.name = name;
      auto args = fn->find("arguments");
      if (args == fn->end()) continue;
      if (args->is_string()) {
        const auto& fragment = args->get_ref<const std::string&>();
        _keep(fragment.size());
        // Fragments need not be valid JSON by themselves: {"a": followed by 1} becomes {"a":1},
        // which result() parses.
        slot.arguments += fragment;
      } else if (args->is_object()) {
        // Some servers send the arguments whole, as an object.
        std::string whole = dump_json(*args);
        _keep(whole.size());
        // Assigned, not appended: two whole objects in a row would not parse. The replaced text
        // stays counted in kept_.
        slot.arguments = whole;
      }
    }
  }
  return piece;
}

// One running total covers content and arguments. Reaching the limit exactly is allowed; the shift
// turns bytes into whole MB for the message, 8388608 into 8.
void StreamAssembler::_keep(size_t more) {
  kept_ += more;
  if (kept_ > max_kept_bytes_) {
    throw LlmError(fmt::format("模型回复超过 {} MB，已中止", max_kept_bytes_ >> 20));
  }
}

// Changes nothing, so it can be called before the stream has ended; arguments that are still
// incomplete then come out as an empty object.
StepResult StreamAssembler::result() const {
  StepResult r;
  r.content = content_;
  r.usage = usage_;
  r.finish_reason = finish_reason_;
  for (const auto& [index, slot] : slots_) {
    // A call that came without an id gets one from its slot, such as call_2 for index 2, so it can
    // still be referred to.
    r.tool_calls.push_back({slot.id.empty() ? fmt::format("call_{}", index) : slot.id, slot.name,
                            parse_arguments_lenient(slot.arguments)});
  }
  return r;
}

}  // namespace velmo::ai
