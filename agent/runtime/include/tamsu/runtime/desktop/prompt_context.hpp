#pragma once
// The tagged sections the desktop keeps in a session's system prompt: the
// owner's agent persona at the head, the session context and the dynamic
// system context at the end. Each setter removes its old block first, so
// applying one twice leaves one block. Also the system context taken from the
// interface's context messages and the folder a prompt names with an
// @-reference.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::runtime::desktop {

inline constexpr std::string_view kPersonaOpen = "<desktop_owner_agent_persona>";
inline constexpr std::string_view kPersonaClose = "</desktop_owner_agent_persona>";
inline constexpr std::string_view kSessionContextOpen = "\n\n<desktop_session_context>";
inline constexpr std::string_view kSessionContextClose = "</desktop_session_context>";
inline constexpr std::string_view kDynamicContextOpen = "<desktop_dynamic_system_context>";
inline constexpr std::string_view kDynamicContextClose = "</desktop_dynamic_system_context>";
inline constexpr std::string_view kBridgeOutreachOpen = "\n\n<desktop_bridge_outreach_context>";
inline constexpr std::string_view kBridgeOutreachClose = "</desktop_bridge_outreach_context>";

// The first block from `open` to the next `close`, removed, with the white
// space before it trimmed; the text unchanged without a complete block.
std::string strip_tagged(std::string_view text, std::string_view open, std::string_view close);

std::string with_session_context(std::string_view prompt, const std::optional<std::string>& context);

// The persona names the folder's merged `agent_name` ("Tamsu" when blank).
// A dynamic system context in the prompt replaces the persona.
std::string with_saved_agent_persona(std::string_view prompt, const std::filesystem::path& cwd, bool persona);

std::string with_dynamic_system_context(std::string_view prompt, const std::filesystem::path& cwd, bool persona,
                                        const std::optional<std::string>& context);

// The trimmed texts of the messages whose role is "system" (any case), joined
// by blank lines; none when there are none.
std::optional<std::string> system_context(const std::vector<DesktopChatContextMessage>& messages);

// The one existing folder the prompt's @-references name (only references
// with a "/" or "~" alone), canonical; none when none or several.
std::optional<std::filesystem::path> referenced_workspace(std::string_view prompt, const std::filesystem::path& base);

}  // namespace tamsu::runtime::desktop
