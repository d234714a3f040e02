#pragma once
// Merging the global settings with a project's.
//
// A project value wins when it is set. The numbers of compaction, retry and
// update_check win only when they differ from the built-in default, their
// `enabled` switches only when the project file gives them; agent_name is the
// global's alone; compatibility mode holds when either asks for it, skill
// commands only when both allow them. Resource lists are united, custom
// models by id, provider overrides by name and packages by identity, a
// project entry replacing the matching one in its place.

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::core::settings {

Settings merge_settings(const Settings& global, const Settings& project);

// Global entries, then the project's new ones: trimmed of Unicode white
// space, empty and repeated texts dropped.
std::vector<std::string> merge_string_lists(const std::vector<std::string>& global,
                                            const std::vector<std::string>& project);

// What makes two package sources the same package: "npm:<name>" without a
// version, "git:<location>" without a trailing branch or tag, else
// "local:<source>". `source` is expected trimmed.
std::string package_entry_identity(std::string_view source);

// The execution mode a session runs with (unset counts as yolo). A trusted
// project's mode wins when it sets one. A project the user has not trusted is
// outside input and may only tighten the mode: safety when either file says
// safety, otherwise the global file's mode.
ExecutionMode merge_execution_mode(const Settings& global, const Settings& project, bool project_trusted);

}  // namespace tamsu::core::settings
