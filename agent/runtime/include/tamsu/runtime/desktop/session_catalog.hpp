#pragma once
// What the desktop's sidebar shows of the stored sessions: project groups with
// their sessions, the chat sessions of a folder, and per session its title,
// subtitle, activity time and label; also project registration, hiding a
// session and the folder a stored session runs in. No state of its own: the
// operations without a connection open the store (open_sessions_db) for the
// call. Store failures are thrown as the store throws them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::desktop {

// The session database named by the global settings.
session::sqlite::Connection open_sessions_db();
// `use(conn)` on that database through a connection kept between calls (one
// whose file is still the one at the store's path), else a new one; kept
// again unless `use` threw or left a transaction open.
void use_sessions_db(const std::function<void(session::sqlite::Connection&)>& use);

// A path as the interface shows it: its text, invalid UTF-8 as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// "project:" followed by the displayed root.
std::string project_group_id(std::string_view root);

// settings.json in the root's ".tamsu", else in ".ovra-agent" when only that
// one exists, else the first.
std::filesystem::path exact_project_settings_path(const std::filesystem::path& root);
// That file's settings, never merged with the global ones (defaults when missing).
core::settings::Settings exact_project_settings(const std::filesystem::path& root);

// Records the folder in the store's project list and returns its group.
DesktopChatProjectGroup register_project(session::sqlite::Connection& conn, const std::filesystem::path& folder,
                                         std::optional<std::string_view> name);
DesktopChatProjectGroup register_project(const std::filesystem::path& folder, std::optional<std::string_view> name);

// The trimmed project name of the settings, else the folder's name (valid
// UTF-8), else "Project".
std::string project_display_name(const core::settings::Settings& settings, const std::filesystem::path& root);

DesktopChatProjectInfo load_project_info(const std::filesystem::path& root);
// A group without sessions; named by the project settings, else `name`, else the folder.
DesktopChatProjectGroup project_group_from_root(const std::filesystem::path& root,
                                                std::optional<std::string_view> name);

// Projects (most recent activity first, then by name), each with its sessions
// of scope "project" (most recent first). `rows`, when given, receives the
// store rows of the listed sessions as the listing leaves them (a row whose
// title it repaired is read again), for a caller that needs them too.
std::vector<DesktopChatProjectGroup> list_project_groups(session::sqlite::Connection& conn,
                                                         std::vector<session::SessionRow>* rows = nullptr);
std::vector<DesktopChatProjectGroup> list_project_groups();

// The "chat" sessions of the folder, most recent activity first; `rows` as
// in `list_project_groups`.
std::vector<DesktopChatSessionSummary> list_session_summaries(session::sqlite::Connection& conn,
                                                              const std::filesystem::path& cwd,
                                                              std::vector<session::SessionRow>* rows = nullptr);
std::vector<DesktopChatSessionSummary> list_session_summaries(const std::filesystem::path& cwd);

DesktopChatSessionSummary session_summary_from_row(session::sqlite::Connection& conn, const session::SessionRow& row);

// The stored project folder of a project session, else its working folder,
// else the fallback (also for an unknown session).
std::string runtime_cwd_for_session(const std::filesystem::path& fallback, std::string_view session_id);

// Gives the session the scope "hidden"; "Session not found: {id}" without a row.
void hide_session(std::string_view session_id);

// The time text of the last message entry, else of the last entry, else the
// row's creation time.
std::string session_last_activity_timestamp(session::sqlite::Connection& conn, const session::SessionRow& row);
std::int64_t session_activity_timestamp_ms(session::sqlite::Connection& conn, const session::SessionRow& row);
std::string session_activity_label(session::sqlite::Connection& conn, const session::SessionRow& row);

// A stored time text: RFC 3339, else "%Y-%m-%d %H:%M:%S" in local time when
// that local time exists exactly once.
std::optional<core::time::Instant> parse_activity_time(std::string_view text);
// Milliseconds of parse_activity_time, 0 when it does not parse.
std::int64_t activity_time_ms(std::string_view text);
// "%H:%M" on the local date of `today`, else "%b %-d" (English month names);
// the text itself when it does not parse.
std::string activity_label(std::string_view text, core::time::Instant today);
// "%b %-d" in local time.
std::string month_day_label(core::time::Instant t);

// The stored name when it is a real title, else one derived from the history
// (and stored as the automatic name); "New fork" for a fork without one. A
// store write that fails is logged and the derived title still returned.
std::optional<std::string> repair_session_title_from_history(session::sqlite::Connection& conn,
                                                             const session::SessionRow& row);
// From the first user message that gives one: its text, else its attachments.
std::optional<std::string> session_title_from_messages(const std::vector<DesktopChatMessage>& messages);
// "New chat" without entries, else "Chat with Tamsu · {Mon d}" (or "recently").
std::string fallback_session_display_title(const session::SessionRow& row);

// The first n Unicode scalar values and "…" when the text is longer.
std::string truncate_chars(std::string_view text, std::size_t n);

}  // namespace tamsu::runtime::desktop
