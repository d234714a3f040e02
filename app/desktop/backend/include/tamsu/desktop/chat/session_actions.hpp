#pragma once
// What a session command acts on, resolved from what the user typed or
// picked: a project folder that exists on disk, the session an action is
// aimed at and the session to show once it is done. Nothing here keeps
// state; failures throw ChatError with the sentence the interface shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/chat/error.hpp"

namespace tamsu::desktop::chat::session_actions {

using SessionActionError = ChatError;

// Exactly "~" is HOME, "~/rest" is HOME joined with the rest; without HOME,
// and for every other text ("~user", a tilde later on), the text unchanged.
// Not trimmed. Never fails.
std::filesystem::path expand_home_project_path(std::string_view text);

// The trimmed input ("Project folder is required" when blank), home-expanded,
// taken from `cwd` when relative, created with its parents (the system's
// error text when that fails), then canonical when it can be made so.
std::filesystem::path resolve_project_root_input(const std::filesystem::path& cwd, std::string_view input);

// What an action on an existing session works on: the trimmed id and which
// stores hold it (at least one does).
struct SessionActionTarget {
  std::string session_id;
  bool exists_locally = false;      // the desktop session store
  bool exists_canonically = false;  // the canonical session store
  bool operator==(const SessionActionTarget&) const = default;
};

// "Session not found" for a blank id or the draft key (no store asked), the
// stores' own sentences, "Session not found: {id}" when neither holds it.
// Blocks.
SessionActionTarget resolve_existing_session_action_target(std::string_view session_id);

// The session to show after an action: the preferred id (trimmed) when the
// desktop store holds it, else the newest listed session of `cwd` that is no
// blank draft, else "draft:local-chat". Blocks.
std::string resolve_session_action_fallback_target(const std::filesystem::path& cwd,
                                                   const std::optional<std::string>& preferred_session_id);

}  // namespace tamsu::desktop::chat::session_actions
