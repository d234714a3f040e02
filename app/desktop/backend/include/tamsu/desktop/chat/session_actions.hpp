#pragma once
// What a session command acts on, resolved from what the user typed or
// picked: a project folder that exists on disk. Nothing here keeps state;
// failures throw SessionActionError with the sentence the interface shows.

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace tamsu::desktop::chat::session_actions {

class SessionActionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exactly "~" is HOME, "~/rest" is HOME joined with the rest; without HOME,
// and for every other text ("~user", a tilde later on), the text unchanged.
// Not trimmed. Never fails.
std::filesystem::path expand_home_project_path(std::string_view text);

// The trimmed input ("Project folder is required" when blank), home-expanded,
// taken from `cwd` when relative, created with its parents (the system's
// error text when that fails), then canonical when it can be made so.
std::filesystem::path resolve_project_root_input(const std::filesystem::path& cwd, std::string_view input);

}  // namespace tamsu::desktop::chat::session_actions
