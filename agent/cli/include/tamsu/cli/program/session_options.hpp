#pragma once
// What the command line becomes for a session: the terminal client's
// bootstrap options, and print mode's session id, images and tool selection.

#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/cli/program/cli.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/core/types/content.hpp"

namespace tamsu::core::settings {
struct Settings;
}
namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::cli::program {

// --no-tools wins; else --tools split at commas, parts trimmed, empty parts
// dropped (repeats kept); else the default.
runtime::ToolSelectionPreference tool_preference_from_cli(const Cli& cli);

// The terminal client's options; --api-key, --no-session and --models have
// no counterpart.
runtime::session_bootstrap::SessionBootstrapOptions session_bootstrap_options_from(const Cli& cli);

// The command line over the settings' tool list over the built-in default.
runtime::ToolSelection tool_selection_from_cli_and_settings(const Cli& cli, const core::settings::Settings& settings);

// --session (exact id, else a unique prefix among the folder's sessions),
// else --continue (the folder's most recent session), else a new session row.
// Throws std::runtime_error "No session matching '{}'" or "{} sessions match
// '{}', be more specific", and the store's errors.
std::string resolve_session_id(session::sqlite::Connection& conn, const std::filesystem::path& cwd, const Cli& cli);

// Each file read whole first ("Could not read image {}: {}"), then kept when
// its extension names png, jpg/jpeg, gif or webp; others are skipped.
std::vector<core::types::ContentBlock::Image> load_images_from_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace tamsu::cli::program
