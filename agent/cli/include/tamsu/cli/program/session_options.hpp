#pragma once
// What the command line becomes for a session: the options of the one
// preparation, as the terminal client and print mode ask for it.

#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/cli/program/cli.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/tool_registry.hpp"

namespace tamsu::cli::program {

// --no-tools wins; else --tools split at commas, parts trimmed, empty parts
// dropped (repeats kept); else the default.
runtime::ToolSelectionPreference tool_preference_from_cli(const Cli& cli);

// The terminal client's options; --api-key, --no-session and --models have
// no counterpart.
runtime::session_bootstrap::SessionBootstrapOptions session_bootstrap_options_from(const Cli& cli);

// Print mode's options for `cwd`: --session looks among the folder's sessions
// only (and --resume is not read), a new session's row is written at once, a
// resumed session's model is not carried over, the prompt names neither the
// project memory nor the tools, and nobody is there to answer. Throws
// std::runtime_error when --no-session is combined with --session or
// --continue.
runtime::session_bootstrap::SessionBootstrapOptions print_session_options_from(const Cli& cli,
                                                                               const std::filesystem::path& cwd);

}  // namespace tamsu::cli::program
