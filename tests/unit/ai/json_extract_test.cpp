// JSON extraction from model output and the HTML text runs put into prompts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "html/html_text.hpp"
#include "ai/json_extract.hpp"

using namespace velmo;
using namespace velmo::ai;

TEST(JsonExtract, FindsJsonInModelOutput) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"( [{"id": 1}] )", R"([{"id": 1}])"},
      {"```json\n[{\"id\": 2}]\n```", R"([{"id": 2}])"},
      {"结果如下：\n```\n{\"a\": 1}\n```\n以上。", R"({"a": 1})"},
      {"```json[1]```", "[1]"},
      {"好的，分类结果是 [{\"id\": 3, \"reason\": \"含有 ] 和 [ 的理由\"}] 希望有帮助", R"([{"id": 3, "reason": "含有 ] 和 [ 的理由"}])"},
      {R"(答: {"blockers": ["a \"quoted\" }"], "warns": []} 完)", R"({"blockers": ["a \"quoted\" }"], "warns": []})"},
      // The first "[" does not open valid JSON: the object is tried next.
      {R"(见 [附件] 后 {"warns": ["x"]})", R"({"warns": ["x"]})"},
      // An object that opens before any array is taken whole, not its first member list.
      {R"(审查结果：{"blockers": ["x"], "warns": []})", R"({"blockers": ["x"], "warns": []})"},
      {R"(格式为 {id}：[{"id": 4}])", R"([{"id": 4}])"},
      // An unclosed fence is no fence; the balanced array inside is found.
      {"```json\n[1, 2]", "[1, 2]"},
      {"\"just a string\"", "\"just a string\""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json(c.text), Json::parse(c.expected)) << c.text;

  for (const char* bad : {"", "没有 JSON", "[1, 2", "{\"a\": }", "```json\n```"}) {
    EXPECT_THROW(extract_json(bad), JsonExtractError) << bad;
  }
  try {
    extract_json("hello");
  } catch (const JsonExtractError& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);  // the error of the whole text
  }
}

TEST(HtmlTextPieces, VisibleTextRunsOnly) {
  struct Case {
    std::string html;
    std::string expected;
  } cases[] = {
      {"<p>你好&nbsp;<b>张三</b>，</p><p>  会议改到 &lt;周五&gt; &amp; 下午 </p>", "你好\n张三\n，\n会议改到 <周五> & 下午"},
      {"<html><head><title>T</title><style>p{color:red}</style></head><body>"
       "<script>alert('x<p>y')</script><!-- 注释 <b>x</b> -->正文<br>第二行<TEMPLATE>t</template></body></html>",
       "正文\n第二行"},
      {"<div title='a>b'>属性里的 &gt; 不算</div>", "属性里的 > 不算"},
      {"a < b 且 c<d", "a < b 且 c"},
      {"&#x4E2D;&#25991;&copy;", "中文©"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html::html_text_pieces(c.html), c.expected) << c.html;

  // Deep nesting costs nothing: the tree is never built.
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "<div>";
  deep += "深处";
  EXPECT_EQ(html::html_text_pieces(deep), "深处");
}
