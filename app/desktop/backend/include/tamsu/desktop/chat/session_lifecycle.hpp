#pragma once
// Which runtime sessions the chat engine keeps loaded and how they come in:
// the session id kinds, the retention and blank-draft rules, the existence
// check against the desktop session store, loading a session for the
// interface, loading or creating the session a message names, resuming a
// stored session and evicting idle runtimes. Failures throw ChatError with
// the sentence of the store or the runtime, unchanged.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat {

inline constexpr std::string_view kTransientDraftSessionId = "draft:local-chat";
inline constexpr std::string_view kAgentBuilderSessionPrefix = "session:agent-builder:";
inline constexpr std::string_view kCloudAgentSessionPrefix = "cloud-agent:";

bool is_agent_builder_session_id(std::string_view session_id);
bool is_cloud_agent_session_id(std::string_view session_id);
// A builder or cloud-agent runtime session: never listed, never mirrored.
bool is_internal_runtime_session_id(std::string_view session_id);

// The active session, the transient draft, a session with a running turn
// and every builder session stay loaded.
bool should_retain_desktop_session(std::string_view session_id, std::string_view active_session_id,
                                   const std::set<std::string>& running_session_ids);

// No stored entries and a draft flag or a placeholder title.
bool is_blank_draft_summary(const rd::DesktopChatSessionSummary& summary);

// Whether the desktop session store holds exactly this id (blocking).
bool session_exists_globally(std::string_view session_id);

// The session to show: the draft key, a loaded or stored requested id, else
// the most recently active stored session, else the draft key. Never creates;
// holds the session table across a resume.
asio::awaitable<std::string> ensure_loaded_session(const DesktopChatManager& manager, std::filesystem::path cwd,
                                                   std::optional<std::string> requested_session_id);

// The id itself, its runtime loaded: resumed when stored, else created under
// exactly that id ("Agent Builder session is unavailable" for an unknown
// builder id); a created one takes its canonical history, without
// `running_request` (as `seed_unwritten_session`). Resumes and creates without
// the table's lock; a runtime that another first load inserted meanwhile wins
// over the one made here.
asio::awaitable<std::string> ensure_loaded_or_create_explicit_session(const DesktopChatManager& manager,
                                                                      std::filesystem::path cwd, std::string session_id,
                                                                      std::string running_request = {});

// Before a session's first turn: a runtime loaded while nothing was stored
// for it (its chat opened before the history of its cloud copy reached the
// canonical store) takes that history now. A stored session is left alone.
// `running_request` (a cloud message id) is the request the turn answers,
// which its own entry brings: the history leaves it out.
asio::awaitable<void> seed_unwritten_session(const DesktopChatManager& manager, std::filesystem::path cwd,
                                             std::string session_id, std::string running_request = {});

// A stored session as a runtime, not yet in the table. Builder sessions
// resume in their draft's workspace under the builder profile; every other
// session gets the cloud scheduled-task runtime.
asio::awaitable<rd::DesktopRuntimeSession> resume_desktop_runtime(std::filesystem::path cwd, std::string session_id);

// Drops the loaded runtimes that should_retain_desktop_session does not keep.
asio::awaitable<void> retain_active_or_running_sessions(const DesktopChatManager& manager,
                                                        std::string active_session_id);

}  // namespace tamsu::desktop::chat
