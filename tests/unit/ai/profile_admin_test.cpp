// The one rule for the key a model call carries: a key typed into the form
// goes wherever the form points, a stored key only to the endpoint it was saved
// for, so a changed base URL can never receive it.
#include <gtest/gtest.h>

#include "ai/profile_admin.hpp"

using namespace velmo;

TEST(EndpointKey, StoredKeyOnlyReachesItsOwnEndpoint) {
  ai::AiConfig stored;
  stored.base_url = "https://api.example.com/v1";
  stored.api_key = "sk-stored";
  ai::AiConfig keyless;
  keyless.base_url = stored.base_url;

  struct Case {
    const char* name;
    const char* base_url;
    std::optional<std::string> typed;
    std::optional<ai::AiConfig> stored;
    std::optional<std::string> sent;
  } cases[] = {
      {"typed key goes anywhere", "https://other.example/v1", " sk-typed ", stored, "sk-typed"},
      {"blank typed key means none", "https://api.example.com/v1", "  ", stored, std::nullopt},
      {"stored key to its own endpoint", "https://api.example.com/v1", std::nullopt, stored, "sk-stored"},
      {"stored key never to another endpoint", "https://evil.example/v1", std::nullopt, stored, std::nullopt},
      {"no stored profile", "https://api.example.com/v1", std::nullopt, std::nullopt, std::nullopt},
      {"stored profile without a key", "https://api.example.com/v1", std::nullopt, keyless, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::endpoint_key(c.base_url, c.typed, c.stored), c.sent) << c.name;
}
