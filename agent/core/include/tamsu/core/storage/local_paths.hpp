#pragma once
// Paths that a user or the model typed: "@src/a.rs", "~/notes", "docs/x.md".

#include <filesystem>
#include <optional>
#include <string_view>

namespace tamsu::core::local_paths {

// HOME, else USERPROFILE. An empty value gives none and does not fall back:
// an empty HOME means "no home", not "ask USERPROFILE".
std::optional<std::filesystem::path> home_directory();

// Drops one leading '@', expands "~" and "~/..." against home_directory()
// (extra slashes after "~/" stay inside the home folder), and joins a relative
// result to `base`. Without a home folder "~" stays literal.
std::filesystem::path resolve_local_path(const std::filesystem::path& base, std::string_view text);

}  // namespace tamsu::core::local_paths
