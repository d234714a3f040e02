#pragma once
// The texts the terminal client's controller composes for the UI: the
// start-up configuration, the status line, the footer's parts and the
// start-up resource note. Each is a pure function of what it is given, so the
// controller recomposes them after every change instead of keeping state.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/agent_session_runtime/types.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/tools/tool.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::cli::client {

struct QueuedPrompt {
  // Stored as a hidden user entry when it is dispatched.
  bool hidden = false;
  std::string text;
  // The UI drew it when it was submitted, so its turn shows no prompt block.
  bool drawn = false;
  bool operator==(const QueuedPrompt&) const = default;
};

// The set status text; else the compaction in progress (with " • {n} queued");
// else "Steering: " and the newest queued prompt (line feeds as " ⏎ ", 80
// characters); else empty.
std::string build_status_line(const std::optional<std::string>& status_text, bool compacting, bool auto_compacting,
                              const std::deque<QueuedPrompt>& queued);

// The path with a leading HOME written as "~", when HOME is the whole path or is followed by "/".
std::string shorten_home_path(std::string_view path);

// "{short path}", with " ({branch})" when git named a branch and " • {name}"
// for a named session (an empty name is none). Both are read elsewhere (git
// may hang, the store is not visited per footer): the controller keeps them.
std::string footer_line1(const std::string& cwd, const std::optional<std::string>& git_branch,
                         const std::optional<std::string>& session_name);

// 8192 → "8.2k", 128000 → "128k", 2000000 → "2.0M".
std::string format_context_window(std::uint64_t tokens);

// "mode safety/project-only", "mode yolo/full-access", "mode shared/public-only".
std::string_view execution_mode_label(tools::ToolExecutionPolicy policy);

// "({provider}/{oauth|api-key}[(env)]|unauth) {model} • {thinking} • {mode}",
// "thinking off" for the level "off".
std::string model_label(std::string_view provider, const std::optional<runtime::login::ResolvedProviderAuth>& auth,
                        std::string_view model_id, std::string_view thinking, tools::ToolExecutionPolicy policy);

// "[Skills]", "[Prompts]" and "[Extensions]" sections of what was loaded, or
// none when nothing was.
std::optional<std::string> startup_resources_note(const core::agent_session_runtime::AgentSessionRuntimeBootstrap& b);

// Skills, prompt templates and extension commands of the session.
std::vector<::tamsu::tui::events::SelectItem> build_dynamic_slash_items(
    const core::agent_session_runtime::AgentSessionRuntimeBootstrap& bootstrap);

struct TuiConfigInputs {
  std::string cwd;
  std::string prompt_label;
  std::string provider;
  std::string model_id;
  std::uint64_t context_window = 0;
  std::optional<runtime::login::ResolvedProviderAuth> auth;
  std::string thinking;
  tools::ToolExecutionPolicy policy = tools::ToolExecutionPolicy::Safety;
};

::tamsu::tui::events::TuiAppConfig build_tui_config(const TuiConfigInputs& inputs,
                                                    std::vector<::tamsu::tui::events::SelectItem> slash_items);

// Modification times of the global and the project settings files; a file
// whose time cannot be read counts as absent.
struct ResourceWatchState {
  std::optional<std::filesystem::file_time_type> global_settings_modified;
  std::optional<std::filesystem::file_time_type> project_settings_modified;
  bool operator==(const ResourceWatchState&) const = default;

  static ResourceWatchState capture(const std::filesystem::path& cwd);
};

std::optional<std::filesystem::file_time_type> settings_mtime(const std::filesystem::path& path);

}  // namespace tamsu::cli::client
