// JSON nesting bound and the one reading of yes/no values. Deep documents are refused
// before the parser (and every recursive walk after it) sees them; brackets inside strings do not count.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/json_flag.hpp"

using namespace velmo;

TEST(Json, NestingDepthIsBounded) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1)));
  EXPECT_FALSE(parse_json(std::string(1 << 20, '{')));
  // Brackets in strings, escaped quotes included, are text.
  std::string text = R"({"a": ")" + std::string(500, '[') + R"(\"[[[", "b": [1, {"c": "}}}"}]})";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["b"][1]["c"], "}}}");
  // Siblings do not add up.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + "[[[]]]";
  EXPECT_TRUE(parse_json(wide + "]"));
}

TEST(Json, YesNoValuesHaveOneReading) {
  struct Case {
    Json value;
    std::optional<bool> flag;
  } cases[] = {
      {true, true},      {false, false},     {"true", true},    {"False", false}, {"1", true},
      {"0", false},      {"yes", std::nullopt}, {"", std::nullopt}, {" true", std::nullopt},
      {1, std::nullopt}, {0, std::nullopt},  {nullptr, std::nullopt}, {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_flag(c.value), c.flag) << c.value.dump();
}
