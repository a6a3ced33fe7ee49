// Category table.
#include "ai/categories.hpp"

#include <fmt/format.h>

namespace velmo::ai {

const std::vector<Category>& categories() {
  // Built once on the first call, which is thread-safe for a local static, so the returned
  // reference stays valid while the program runs.
  static const std::vector<Category> table = {
      {"work", "工作", "#6366f1", "bg-indigo-100 text-indigo-700", "工作/业务往来，需要人处理的正式通信"},
      {"personal", "个人", "#10b981", "bg-emerald-100 text-emerald-700", "亲友等个人来信"},
      {"notification", "通知", "#0ea5e9", "bg-sky-100 text-sky-700", "系统通知（订单、账单、部署、安全提醒等自动发送）"},
      {"verification", "验证码", "#f59e0b", "bg-amber-100 text-amber-700", "验证码/一次性密码"},
      {"promo", "营销", "#f43f5e", "bg-rose-100 text-rose-600", "营销/推广/订阅通讯/广告"},
      {"social", "社交", "#8b5cf6", "bg-violet-100 text-violet-700", "社交网络通知（点赞、关注、评论）"},
  };
  return table;
}

// Exact and case-sensitive: "promo" is a category, "Promo" and the empty string are not.
bool is_category(std::string_view key) {
  for (const auto& c : categories()) {
    if (key == c.key) return true;
  }
  return false;
}

// The key is repeated here as a literal, so renaming it in the table requires the same change
// here.
bool is_auto_archive_category(std::string_view key) { return key == "promo"; }

std::string category_prompt_block() {
  // The number comes from the table, so the heading stays right when a category is added.
  std::string out = fmt::format("category {} 选一：", categories().size());
  for (const auto& c : categories()) out += fmt::format("\n- {}：{}", c.key, c.description);
  return out;
}

bool is_importance(std::string_view level) {
  for (const char* l : IMPORTANCE_LEVELS) {
    if (level == l) return true;
  }
  return false;
}

}  // namespace velmo::ai
