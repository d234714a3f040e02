#pragma once
// Model-created subsessions of desktop chats and the runtime profile a
// subsession runs under: the store side (creation under a parent, activation,
// listing), the profile's JSON form, the profile saved in the subsession so a
// resume runs the same way, and how a profile turns into bootstrap options
// and trims the host runtimes of a prepared session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/task_operator/runner.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {

inline constexpr std::string_view kSubsessionRuntimeProfileType = "subsession_runtime_profile";

struct DesktopRuntimeProfile {
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> thinking{};
  std::optional<std::string> system_prompt{};
  std::optional<std::vector<std::string>> tool_names{};
  std::optional<std::vector<std::string>> skill_names{};
  std::vector<std::string> skill_paths{};
  // Kept beside the JSON form, never in it.
  std::optional<tools::ToolExecutionPolicy> execution_policy{};
  bool operator==(const DesktopRuntimeProfile&) const = default;
};

// The seven keys in order, absent values as null.
nlohmann::ordered_json profile_to_json(const DesktopRuntimeProfile& profile);
// An object (`skill_paths` required) or an array of exactly seven values;
// anything else fails (DesktopRuntimeError). No execution policy.
DesktopRuntimeProfile profile_from_json(const nlohmann::json& value);

// Saved profiles: the newest entry; none when none is saved.
std::optional<DesktopRuntimeProfile> saved_runtime_profile_from_store(session::sqlite::Connection& conn,
                                                                      std::string_view session_id);
std::optional<DesktopRuntimeProfile> saved_runtime_profile(std::string_view session_id);
// Only for a subsession without one; the first saved profile stays. A
// profile without a policy is saved under the setup's current one.
void save_runtime_profile(session_bootstrap::SessionRuntimeSetup& setup, const DesktopRuntimeProfile& profile);

void apply_runtime_profile(session_bootstrap::SessionRuntimeSetup& setup, const DesktopRuntimeProfile& profile);
session_bootstrap::SessionBootstrapOptions profile_bootstrap_options(const DesktopRuntimeProfile& profile,
                                                                     std::optional<std::string> session_id);

std::string create_background_session(const std::string& cwd, std::string_view parent_session_id,
                                      std::optional<std::string> parent_message_id, std::string_view title);
void activate_background_runtime_session(std::string_view session_id);
bool is_background_runtime_session(std::string_view session_id);
bool is_background_runtime_session(session::sqlite::Connection& conn, std::string_view session_id);
std::vector<std::string> background_runtime_session_ids();
bool session_exists(std::string_view session_id);

// What a child-agent runner inspects of an activated subsession.
struct BackgroundSessionSnapshot {
  std::string session_id{};
  std::string parent_session_id{};
  // The parent's request that started it (the message the parent's turn answered), when it had one.
  std::optional<std::string> parent_request_id{};
  std::string title{};  // "Agent task" without a name
  // The user and assistant messages that say something, in order.
  std::vector<BackgroundSessionMessage> messages{};
  task_operator::BackgroundSessionInspection inspection{};
  core::json::Tree details{};  // an empty object
  bool has_runtime_profile = false;
};

BackgroundSessionSnapshot background_runtime_snapshot(std::string_view session_id);

}  // namespace tamsu::runtime::desktop
