#pragma once
// Small decisions of a session's preparation: which session it opens, what a
// resumed session carries over, the thinking level and the tool selection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/session/context.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::runtime::session_bootstrap {

// What the front end asked for about the session.
struct StartupSessionRequest {
  std::optional<std::string> session;  // an id or a unique prefix of one
  bool continue_recent = false;
  bool resume = false;
  // The id or prefix is looked for among the folder's chat sessions only.
  bool this_folder_only = false;
};

struct StartupSessionChoice {
  std::string session_id;
  bool resumed = false;  // the id names a stored session
  bool operator==(const StartupSessionChoice&) const = default;
};

// The folder as the store records and lists a session's: its text when that
// is UTF-8, else ".".
std::string session_folder_key(const std::filesystem::path& cwd);

// An exact id, else the one session (of any folder or scope, or of `cwd`'s
// chat sessions with `this_folder_only`) whose id starts with the request; else with continue or resume the newest chat
// session of `cwd`; else a new v4 UUID (no row is written). Throws TamsuError (Session) "No session matching '{}'" or
// "{} sessions match '{}', be more specific", and the store's errors.
StartupSessionChoice resolve_startup_session_id(session::sqlite::Connection& conn, const std::filesystem::path& cwd,
                                                const StartupSessionRequest& request);

// None unless resumed; a session that cannot be read carries nothing over.
std::optional<session::SessionContext> load_resumed_session_context(session::sqlite::Connection& conn,
                                                                    std::string_view session_id, bool resumed);
std::optional<core::ThinkingLevel> load_resumed_thinking_level(session::sqlite::Connection& conn,
                                                               std::string_view session_id, bool resumed);

// The first that reads: the explicit text, the resumed level, the settings
// text; else medium.
core::ThinkingLevel resolve_thinking_level(const std::optional<std::string>& explicit_text,
                                           std::optional<core::ThinkingLevel> resumed,
                                           const std::optional<std::string>& settings_text);

inline ToolSelection resolve_tool_selection_for_runtime(const ToolSelectionPreference& preference,
                                                        const std::optional<std::vector<std::string>>& settings_tools) {
  return preference.resolve(settings_tools ? &*settings_tools : nullptr);
}

}  // namespace tamsu::runtime::session_bootstrap
