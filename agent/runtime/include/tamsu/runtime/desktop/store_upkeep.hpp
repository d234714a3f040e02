#pragma once
// The store side of desktop sessions besides their configuration: naming a
// session from its first prompt, and the session commands delete, move into
// a project and fork at a message. Each command opens its own connection to
// the desktop's session database.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime::desktop {

// Names the session from the prompt unless its title should stay: a
// placeholder is replaced, an automatic title only up to its first revision,
// a legacy title only when it is a known automatic one. No row: nothing.
void maybe_name_session_from_prompt(session::sqlite::Connection& conn, std::string_view session_id,
                                    std::string_view prompt);

void delete_session_forever(std::string_view session_id);

// Into the project "project:" + the folder as displayed; the session's
// folder and project root become that folder.
void move_session_to_project(std::string_view session_id, const std::filesystem::path& project_root);

struct DesktopForkSessionOutcome {
  session::SessionForkResult fork;  // its cwd filled in
  std::string cwd;                  // the source session's working directory
  // A fork of a canonical session: the stored id of the forked message's copy.
  std::optional<std::string> fork_message_id{};
  bool operator==(const DesktopForkSessionOutcome&) const = default;
};

// Only "chat" and "project" sessions ("Only local chat sessions can be forked").
DesktopForkSessionOutcome fork_session_from_message(std::string_view session_id, std::string_view entry_id);

}  // namespace tamsu::runtime::desktop
