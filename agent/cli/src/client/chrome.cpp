/*
 * Turns working directory, model, queue and bootstrap data into the strings, slash-menu items and
 * first configuration that the terminal UI displays. The functions keep no state, so a caller gets
 * fresh text by calling again with current values. They build on one another: the home-shortening
 * helper serves the footer, the resources note and the start-up configuration, and the model label
 * and context figure fill the footer's bottom row. The last part reads settings file times, which
 * can be compared later to notice an edit.
 */
#include "tamsu/cli/client/chrome.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client {
namespace {

std::string queued_suffix(std::string text, std::size_t queued) {
  if (queued == 0) return text;
  return fmt::format("{} • {} queued", text, queued);
}

// Newlines become a visible marker first and the cut to 80 comes second, so the prompt stays on
// one status row and the markers count toward the limit.
std::string steering_text(std::string_view prompt) {
  std::string flat;
  for (char c : prompt) {
    if (c == '\n') {
      flat += " \u23ce ";
    } else {
      flat += c;
    }
  }
  return "Steering: " + std::string(core::text::take_chars(flat, 80));
}

// An empty list adds no heading either, which is why startup_resources_note can take an empty
// result to mean there is nothing to show.
void add_section(std::vector<std::string>& lines, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  lines.push_back(fmt::format("[{}]", title));
  lines.insert(lines.end(), items.begin(), items.end());
}

}  // namespace

// The first match wins: explicit text, then manual compaction, then automatic compaction, then the
// last queued prompt. An explicit text that is set but empty still wins and blanks the line.
std::string build_status_line(const std::optional<std::string>& status_text, bool compacting, bool auto_compacting,
                              const std::deque<QueuedPrompt>& queued) {
  if (status_text) return *status_text;
  if (compacting) return queued_suffix("Compacting session...", queued.size());
  if (auto_compacting) return queued_suffix("Auto-compacting session...", queued.size());
  if (!queued.empty()) return steering_text(queued.back().text);
  return {};
}

std::string shorten_home_path(std::string_view path) {
  auto home = core::env::get("HOME");
  // Whole components only: HOME "/home/al" leaves "/home/alice" alone.
  if (!home || home->empty() || !path.starts_with(*home)) return std::string(path);
  auto rest = path.substr(home->size());
  // With HOME "/home/al", the path "/home/alice" leaves "ice", which does not start at a
  // separator, so the path is returned whole. "/home/al/src" leaves "/src" and becomes "~/src";
  // HOME itself becomes "~".
  if (!rest.empty() && rest.front() != '/' && home->back() != '/') return std::string(path);
  return "~" + std::string(rest);
}

std::string footer_line1(const std::string& cwd, const std::optional<std::string>& git_branch,
                         const std::optional<std::string>& session_name) {
  std::string text = shorten_home_path(cwd);
  if (git_branch) text = fmt::format("{} ({})", text, *git_branch);
  if (session_name && !session_name->empty()) text += " • " + *session_name;
  return text;
}

// Rounds to the nearest step within a band: 999 stays "999", 8192 gives "8.2k", 128500 gives
// "129k" and 1048576 gives "1.0M". The band is chosen before rounding, so 9999 prints as "10.0k".
std::string format_context_window(std::uint64_t tokens) {
  if (tokens < 1000) return std::to_string(tokens);
  if (tokens < 10'000) return fmt::format("{:.1f}k", static_cast<double>(tokens) / 1000.0);
  if (tokens < 1'000'000) return fmt::format("{}k", (tokens + 500) / 1000);
  if (tokens < 10'000'000) return fmt::format("{:.1f}M", static_cast<double>(tokens) / 1'000'000.0);
  return fmt::format("{}M", (tokens + 500'000) / 1'000'000);
}

std::string_view execution_mode_label(tools::ToolExecutionPolicy policy) {
  switch (policy) {
    case tools::ToolExecutionPolicy::Safety: return "mode safety/project-only";
    case tools::ToolExecutionPolicy::Yolo: return "mode yolo/full-access";
    case tools::ToolExecutionPolicy::Shared: return "mode shared/public-only";
  }
  // Reached only by a value outside the enumerators handled above. With no default case, compilers
  // can warn when a new enumerator lacks a label.
  return "mode safety/project-only";
}

// Without credentials the badge ends in "unauth"; otherwise it names the method, plus "(env)" when
// the key came from the environment. An example is "(acme/api-key(env)) m1 • thinking off • mode
// yolo/full-access". Any method other than OAuth is shown as "api-key".
std::string model_label(std::string_view provider, const std::optional<runtime::login::ResolvedProviderAuth>& auth,
                        std::string_view model_id, std::string_view thinking, tools::ToolExecutionPolicy policy) {
  std::string badge;
  if (!auth) {
    badge = fmt::format("{}/unauth", provider);
  } else {
    std::string_view method = auth->method == runtime::login::ProviderAuthMethod::OAuth ? "oauth" : "api-key";
    badge = fmt::format("{}/{}{}", provider, method,
                        auth->source == runtime::login::AuthSource::Environment ? "(env)" : "");
  }
  std::string thinking_part = thinking == "off" ? "thinking off" : std::string(thinking);
  return fmt::format("({}) {} • {} • {}", badge, model_id, thinking_part, execution_mode_label(policy));
}

// Each skill or prompt takes two lines, the command to type and its file below it, while an
// extension takes just its path. Returns no value when all three lists are empty, so the caller
// can skip the note.
std::optional<std::string> startup_resources_note(const core::agent_session_runtime::AgentSessionRuntimeBootstrap& b) {
  std::vector<std::string> skills;
  for (const auto& skill : b.skills) {
    skills.push_back("  /skill:" + skill.info.name);
    skills.push_back("    " + shorten_home_path(skill.info.file_path));
  }
  std::vector<std::string> prompts;
  for (const auto& prompt : b.prompt_templates) {
    prompts.push_back("  /" + prompt.info.name);
    prompts.push_back("    " + shorten_home_path(prompt.info.file_path));
  }
  std::vector<std::string> extensions;
  for (const auto& extension : b.extensions) extensions.push_back(shorten_home_path(extension.path));

  std::vector<std::string> lines;
  add_section(lines, "Skills", skills);
  add_section(lines, "Prompts", prompts);
  add_section(lines, "Extensions", extensions);
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Skills come first, then prompt templates, then registered commands. Equal names are not merged,
// so a prompt and a command that share a name both appear.
std::vector<::tamsu::tui::events::SelectItem> build_dynamic_slash_items(
    const core::agent_session_runtime::AgentSessionRuntimeBootstrap& bootstrap) {
  std::vector<::tamsu::tui::events::SelectItem> items;
  for (const auto& skill : bootstrap.skills) {
    std::string value = "/skill:" + skill.info.name;
    items.push_back({value, value, std::nullopt});
  }
  for (const auto& prompt : bootstrap.prompt_templates) {
    std::string value = "/" + prompt.info.name;
    items.push_back({value, value, prompt.info.description});
  }
  for (const auto& command : bootstrap.registered_commands) {
    std::string value = "/" + command.name;
    items.push_back({value, value, command.description});
  }
  return items;
}

::tamsu::tui::events::TuiAppConfig build_tui_config(const TuiConfigInputs& in,
                                                    std::vector<::tamsu::tui::events::SelectItem> slash_items) {
  ::tamsu::tui::events::TuiAppConfig config;
  config.header = in.prompt_label.empty() || in.prompt_label == "default"
                      ? std::string("♡ Tamsu v0.0.18")
                      : fmt::format("♡ Tamsu v0.0.18 • prompt: {}", in.prompt_label);
  config.input_placeholder = "Type a prompt for Tamsu...";
  config.slash_items = std::move(slash_items);
  config.cwd = in.cwd;
  config.history_follows = true;
  // The branch follows once the controller has read it.
  config.footer.top_left = shorten_home_path(in.cwd);
  // No usage is known yet, so the used share is a literal question mark, as in "?/128k (auto)".
  // The controller's first published footer replaces it.
  config.footer.bottom_left = fmt::format("?/{} (auto)", format_context_window(in.context_window));
  config.footer.bottom_right = model_label(in.provider, in.auth, in.model_id, in.thinking, in.policy);
  return config;
}

// A missing or unreadable file gives no value instead of an exception, so comparing two results
// also reveals a file that appeared or vanished.
std::optional<std::filesystem::file_time_type> settings_mtime(const std::filesystem::path& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

ResourceWatchState ResourceWatchState::capture(const std::filesystem::path& cwd) {
  return {settings_mtime(core::config::global_settings_path()),
          settings_mtime(core::config::project_settings_path(cwd))};
}

}  // namespace tamsu::cli::client
