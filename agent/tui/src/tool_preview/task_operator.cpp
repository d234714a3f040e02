/*
 * Turns the JSON of a task tool call, and the JSON details of its result, into short plain text
 * for the transcript. The string "action" picks the wording: title_inner makes a one-line title
 * from it and render_call_body the lines beneath, while render_result_body goes by which members
 * the result has. All of them read the JSON leniently, putting a default word or zero in place of
 * a missing value. Long lists are cut to a limit that grows when the view is expanded, and a
 * marker line then counts the rest.
 */
#include "tamsu/tui/tool_preview/task_operator.hpp"

#include <fmt/format.h>

#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tool_preview/common.hpp"

namespace tamsu::tui::tool_preview::task_operator {

using detail::member;
using detail::string_member;
using detail::string_or;
using detail::u64_member;

namespace {

// Gives null both for a missing member and for one that is not an array, so callers need a single
// null check before they use size() or an index.
const nlohmann::json* array_member(const nlohmann::json* value, std::string_view key) {
  const auto* m = member(value, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// The member `primary`, or `secondary` when the value has no `primary`
// member at all; `fallback` when the chosen one is not a string.
std::string chosen_string(const nlohmann::json& value, std::string_view primary, std::string_view secondary,
                          std::string_view fallback) {
  // Presence alone decides the key: a task whose `primary` member is a number gets `fallback`,
  // even if `secondary` holds a usable string.
  std::string_view key = member(&value, primary) != nullptr ? primary : secondary;
  return string_or(&value, key, fallback);
}

// Callers pass their limit as `shown`, not the number of lines they pushed. With 3 tasks and a
// limit of 4 nothing is added; with 6 tasks the marker gets 2. The comparison also keeps the
// unsigned subtraction from wrapping.
void append_more(std::vector<std::string>& lines, std::size_t total, std::size_t shown, bool expanded) {
  if (total > shown) lines.push_back(detail::more_lines_marker(total - shown, expanded));
}

}  // namespace

std::optional<std::string> title_inner(std::string_view arguments) {
  auto parsed = detail::parse_arguments(arguments);
  // Arguments that yield no JSON value go on as a null pointer, so both overloads share one set of
  // rules.
  return title_inner(parsed ? &*parsed : nullptr);
}

std::optional<std::string> title_inner(const nlohmann::json* parsed) {
  auto action = string_member(parsed, "action");
  // No title at all is different from a bare word: nullopt comes back for a missing or unknown
  // action, and for a manifest without a task array.
  if (!action) return std::nullopt;
  if (*action == "wait") {
    if (auto ms = u64_member(parsed, "timeoutMs")) return fmt::format("wait {}ms", *ms);
    return "wait";
  }
  if (*action == "list") return "list " + string_or(parsed, "pathPrefix", "/root");
  if (*action == "spawn") return "spawn " + string_or(parsed, "taskName", "task");
  if (*action == "close") return "close " + string_or(parsed, "target", "task");
  if (*action == "message") return "message " + string_or(parsed, "target", "task");
  if (*action == "inspect") return "inspect " + string_or(parsed, "sessionId", "session");
  if (*action == "manifest") {
    if (const auto* tasks = array_member(parsed, "tasks")) return fmt::format("manifest: {} task(s)", tasks->size());
    return std::nullopt;
  }
  if (*action == "estimate") return "estimate";
  return std::nullopt;
}

// Anything that yields no path reads as "read-only": a null pointer, a value that is not an array,
// an empty array, or one without strings. Otherwise the first three paths are joined and the rest
// counted, so five paths end in ", +2 more".
std::string format_write_scope(const nlohmann::json* write_scope) {
  std::vector<std::string> paths;
  if (write_scope != nullptr && write_scope->is_array()) {
    for (const auto& item : *write_scope) {
      // Items that are not strings are skipped before counting, so they do not add to the "+N
      // more" number either.
      if (item.is_string()) paths.push_back(helpers::shorten_path(item.get_ref<const std::string&>()));
    }
  }
  if (paths.empty()) return "read-only";
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) out.append(", ");
    out.append(paths[i]);
  }
  if (paths.size() > 3) out += fmt::format(", +{} more", paths.size() - 3);
  return out;
}

void append_message_preview(std::vector<std::string>& lines, const nlohmann::json& arguments, bool expanded) {
  auto message = string_member(&arguments, "message");
  if (!message) return;
  lines.emplace_back("message:");
  // The heading stands on a line of its own, and the text below it gets a limit of 16 lines
  // expanded or 3 otherwise.
  for (auto& l : helpers::preview_text_lines(*message, expanded ? 16 : 3, expanded)) lines.push_back(std::move(l));
}

void append_estimate(std::vector<std::string>& lines, const nlohmann::json* estimate) {
  // Callers may pass the result of a lookup unchecked; without an estimate no line is added. A
  // present estimate with missing numbers prints zeros.
  if (estimate == nullptr) return;
  lines.push_back(fmt::format(
      "estimate: {} input + {} output tokens, {} microunits", u64_member(estimate, "inputTokens").value_or(0),
      u64_member(estimate, "outputTokens").value_or(0), u64_member(estimate, "costMicrounits").value_or(0)));
}

std::vector<std::string> render_call_body(const nlohmann::json& arguments, bool expanded) {
  std::vector<std::string> lines;
  const auto* args = &arguments;
  auto action = string_member(args, "action");
  // A missing action gives an empty body, and so does an unknown one, since it matches no branch
  // below.
  if (!action) return lines;
  if (*action == "wait") {
    if (auto ms = u64_member(args, "timeoutMs")) {
      lines.push_back(fmt::format("wait up to {}ms", *ms));
    } else {
      lines.emplace_back("wait for next task update");
    }
  } else if (*action == "list") {
    lines.push_back("path prefix: " + string_or(args, "pathPrefix", "/root"));
  } else if (*action == "spawn") {
    lines.push_back("spawn: " + string_or(args, "taskName", "task"));
    lines.push_back("write scope: " + format_write_scope(member(args, "writeScope")));
    if (auto fork = string_member(args, "forkTurns")) lines.push_back(fmt::format("fork turns: {}", *fork));
    append_message_preview(lines, arguments, expanded);
  } else if (*action == "close") {
    lines.push_back("target: " + string_or(args, "target", ""));
  } else if (*action == "message") {
    lines.push_back("target: " + string_or(args, "target", ""));
    append_message_preview(lines, arguments, expanded);
  } else if (*action == "inspect") {
    lines.push_back("session: " + helpers::shorten_path(string_or(args, "sessionId", "")));
  } else if (*action == "estimate") {
    lines.push_back(fmt::format("estimate: {} input + {} output tokens",
                                u64_member(args, "estimatedInputTokens").value_or(0),
                                u64_member(args, "estimatedOutputTokens").value_or(0)));
  } else if (*action == "manifest") {
    const auto* tasks = array_member(args, "tasks");
    // A missing task array counts as zero, which keeps the loop below from dereferencing the null
    // pointer. The body then says "manifest: 0 task(s)", where title_inner gives no title.
    const std::size_t total = tasks != nullptr ? tasks->size() : 0;
    lines.push_back(fmt::format("manifest: {} task(s)", total));
    const std::size_t limit = expanded ? 12 : 4;
    for (std::size_t i = 0; i < total && i < limit; ++i) {
      const auto& task = (*tasks)[i];
      lines.push_back(fmt::format("- {}: {} [{}; {}]", string_or(&task, "taskId", "task"),
                                  helpers::collapse_preview_line(string_or(&task, "title", ""), 80),
                                  string_or(&task, "risk", "unknown"),
                                  format_write_scope(member(&task, "writeScope"))));
    }
    append_more(lines, total, limit, expanded);
  }
  return lines;
}

// Looks for manifestId first, then estimate, then status, and the first one found decides the
// layout. The order matters because a manifest result may carry an estimate too, which is then
// printed below its tasks. A warning goes on top of whichever layout follows.
std::optional<std::vector<std::string>> render_result_body(const nlohmann::json& details, bool expanded) {
  const auto* d = &details;
  std::vector<std::string> lines;
  if (auto warning = string_member(d, "warning")) {
    lines.push_back(fmt::format("workflow warning: {}", *warning));
    lines.emplace_back();
  }
  // Remembers whether a warning was written, so that the last branch can tell a result with only a
  // warning, which is still shown, from one with nothing recognised, which gives nullopt.
  const std::size_t warning_lines = lines.size();
  const auto* tasks = array_member(d, "tasks");
  if (auto manifest = string_member(d, "manifestId")) {
    lines.push_back(fmt::format("manifest accepted: {}", *manifest));
    if (tasks != nullptr) {
      lines.push_back(fmt::format("{} task(s)", tasks->size()));
      const std::size_t limit = expanded ? 12 : 4;
      for (std::size_t i = 0; i < tasks->size() && i < limit; ++i) {
        const auto& task = (*tasks)[i];
        // Either naming of the members works here: the path stands in for an absent taskId, and
        // the risk for an absent status.
        lines.push_back(fmt::format("- {}: {} [{}]", chosen_string(task, "taskId", "path", "task"),
                                    helpers::collapse_preview_line(string_or(&task, "title", ""), 80),
                                    chosen_string(task, "status", "risk", "unknown")));
      }
      append_more(lines, tasks->size(), limit, expanded);
    }
    append_estimate(lines, member(d, "estimate"));
  } else if (const auto* estimate = member(d, "estimate")) {
    lines.push_back("status: " + string_or(d, "status", "estimated"));
    append_estimate(lines, estimate);
  } else if (auto status = string_member(d, "status")) {
    lines.push_back(fmt::format("status: {}", *status));
    if (auto target = string_member(d, "target")) lines.push_back(fmt::format("target: {}", *target));
    if (auto message = string_member(d, "message")) {
      lines.push_back("message: " + helpers::collapse_preview_line(*message, 140));
    }
    // An empty task array adds neither the blank line nor the "0 task(s):" heading.
    if (tasks != nullptr && !tasks->empty()) {
      lines.emplace_back();
      lines.push_back(fmt::format("{} task(s):", tasks->size()));
      const std::size_t limit = expanded ? 12 : 5;
      for (std::size_t i = 0; i < tasks->size() && i < limit; ++i) {
        const auto& task = (*tasks)[i];
        std::string line =
            fmt::format("- {} [{}]", string_or(&task, "path", "task"), string_or(&task, "status", "unknown"));
        if (auto title = string_member(&task, "title"); title && !title->empty()) {
          line += " " + helpers::collapse_preview_line(*title, 72);
        }
        if (auto summary = string_member(&task, "summary"))
          line += " — " + helpers::collapse_preview_line(*summary, 72);
        lines.push_back(std::move(line));
      }
      append_more(lines, tasks->size(), limit, expanded);
    }
  } else if (warning_lines == 0) {
    return std::nullopt;
  }
  return lines;
}

}  // namespace tamsu::tui::tool_preview::task_operator
