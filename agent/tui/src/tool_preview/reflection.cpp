/*
 * Builds the title, the call body and the result body of the reflection tool from its JSON
 * members. Members that are missing or no strings are left out, and only the scope (for a title)
 * and the saved status (for a result) are required. Without them the functions return nothing,
 * which for a result makes the caller show the plain output instead.
 */
#include "tamsu/tui/tool_preview/reflection.hpp"

#include <fmt/format.h>

#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tool_preview/common.hpp"

namespace tamsu::tui::tool_preview::reflection {

using detail::string_member;

std::optional<std::string> title_inner(std::string_view arguments) {
  auto parsed = detail::parse_arguments(arguments);
  // The pointer refers to the local tree, which lives until the call has returned an owned string.
  // Failed parsing passes null, which ends as a missing scope.
  return title_inner(parsed ? &*parsed : nullptr);
}

std::optional<std::string> title_inner(const nlohmann::json* parsed) {
  auto scope = string_member(parsed, "scope");
  if (!scope) return std::nullopt;
  // Without a source the word "lesson" takes its place: scope "project" and lesson "Run tests"
  // give "project/lesson: Run tests".
  std::string_view source = string_member(parsed, "source").value_or("lesson");
  if (auto lesson = string_member(parsed, "lesson")) {
    std::string shortened = helpers::collapse_preview_line(*lesson, 60);
    // An empty lesson falls through to the short form, so the title does not end in a bare colon.
    if (!shortened.empty()) return fmt::format("{}/{}: {}", *scope, source, shortened);
  }
  return fmt::format("{}/{}", *scope, source);
}

std::vector<std::string> render_call_body(const nlohmann::json& arguments, bool expanded) {
  std::vector<std::string> lines;
  if (auto scope = string_member(&arguments, "scope")) lines.push_back(fmt::format("scope: {}", *scope));
  if (auto id = string_member(&arguments, "scopeId")) {
    lines.push_back(fmt::format("scope id: {}", helpers::shorten_path(*id)));
  }
  if (auto source = string_member(&arguments, "source")) lines.push_back(fmt::format("source: {}", *source));
  if (auto lesson = string_member(&arguments, "lesson")) {
    lines.emplace_back("lesson:");
    // For a lesson of 12 lines, the collapsed view shows 3 and a marker for 9; the expanded one
    // shows 4, a marker for 5 hidden and the last 3.
    for (auto& l : helpers::preview_text_lines(*lesson, expanded ? 8 : 3, expanded)) lines.push_back(std::move(l));
  }
  return lines;
}

std::optional<std::vector<std::string>> render_result_body(const nlohmann::json* details) {
  // A missing status compares unequal too, so null details also leave here.
  if (string_member(details, "status") != std::string_view("saved")) return std::nullopt;
  std::vector<std::string> lines{"lesson saved"};
  if (auto scope = string_member(details, "scope")) lines.push_back(fmt::format("scope: {}", *scope));
  if (auto id = string_member(details, "scopeId")) {
    lines.push_back(fmt::format("scope id: {}", helpers::shorten_path(*id)));
  }
  if (auto id = string_member(details, "lessonId")) lines.push_back(fmt::format("lesson id: {}", *id));
  return lines;
}

}  // namespace tamsu::tui::tool_preview::reflection
