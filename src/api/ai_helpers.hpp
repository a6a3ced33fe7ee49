// Helpers of the route handlers that run AI work: the AI configuration checked
// up front, and one AI call with its failures turned into HTTP answers.
#pragma once
#include <optional>
#include <string>

#include "ai/errors.hpp"
#include "ai/llm_types.hpp"
#include "http/errors.hpp"
#include "http/validation.hpp"
#include "util/app_error.hpp"

namespace velmo::api {

// The configuration of the profile (or the default one); 400 with the message
// when AI is not configured or switched off. For endpoints that must know
// before any side effect.
ai::AiConfig ai_config_or_400(const std::optional<std::string>& profile_id);

// Runs one AI call and returns its result. AINotConfigured and argument errors
// become 400 with their message; HTTP and validation errors pass unchanged;
// every other failure becomes 502 "AI 调用失败：{error}".
template <class F>
auto ai_result_or_http(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const ai::AINotConfigured& e) {
    throw http::HttpError(400, e.what());
  } catch (const ArgumentError& e) {
    throw http::HttpError(400, e.what());
  } catch (const http::HttpError&) {
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::HttpError(502, std::string("AI 调用失败：") + e.what());
  }
}

}  // namespace velmo::api
