#pragma once
// The folder a desktop turn runs in: the session's own folder, or one its
// messages named with an @-reference, remembered in the session's entries;
// and the environment section of the turn's system prompt that tells the
// model where and under which policy its tools run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {

class DesktopRuntimeSession;

inline constexpr std::string_view kExecutionWorkspaceType = "desktop_execution_workspace";

// Shared requests and profiled sessions run in the session's folder as it
// is. Otherwise the remembered folder (else the session's) or the folder the
// message names: an existing directory, canonical, inside the session's
// folder under the safety policy. A named folder other than the base is
// remembered. Failures are DesktopRuntimeError sentences.
std::filesystem::path execution_workspace(DesktopRuntimeSession& session, std::string_view message,
                                          tools::ToolExecutionPolicy policy);
// None for shared requests and profiled sessions.
std::optional<std::filesystem::path> saved_execution_workspace(DesktopRuntimeSession& session);

// The system prompt with the local execution section (compact JSON, keys
// sorted) and the workspace's project instructions; for a shared request
// only the sentence that local tools are unavailable.
std::string environment_prompt(std::string_view system_prompt, const std::filesystem::path& workspace,
                               tools::ToolExecutionPolicy policy, bool chat_history_available);

}  // namespace tamsu::runtime::desktop
