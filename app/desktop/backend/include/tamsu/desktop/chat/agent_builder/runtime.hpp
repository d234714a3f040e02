#pragma once
// A draft's builder status (what the interface shows of one draft), the
// runtime profile of a draft's builder session, the mapping from builder
// session ids to draft ids, and the smoke test that runs the candidate agent
// once in a throw-away session. Failures throw BuilderError (storage.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/agent_builder/records.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"
#include "tamsu/desktop/chat/agent_builder/validation.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::agent_builder {

namespace fs = std::filesystem;

struct DesktopAgentBuilderStatus {
  std::string draft_id{};
  std::string target_key{};
  std::string session_id{};
  std::string workspace_path{};
  std::string lifecycle{};
  std::optional<DesktopAgentBuilderDraft> draft{};
  DesktopAgentBuilderValidation validation{};
  std::optional<DesktopAgentBuilderTestReport> test_report{};
  bool publish_ready = false;
  bool operator==(const DesktopAgentBuilderStatus&) const = default;
};

void write_json(core::json::Writer& w, const DesktopAgentBuilderStatus& v);
std::string to_json_text(const DesktopAgentBuilderStatus& v);

DesktopAgentBuilderStatus status_from_metadata(const DesktopAgentBuilderMetadata& metadata);

// The builder session's system prompt: its base text and both built-in skills.
std::string builder_system_prompt();
// read, find, grep, ls, write and edit, the two built-in skills from the draft
// folder's resources/skills, the builder prompt and the safety policy.
runtime::desktop::DesktopRuntimeProfile builder_profile(const fs::path& workspace);
// The draft id a builder session id names, as written after the prefix
// (trimmed): "Tamsu Factory session id is invalid" without the prefix,
// "Tamsu Factory draft id is invalid" when the rest is no UUID.
std::string draft_id_from_session(std::string_view session_id);

inline constexpr std::string_view kSmokeTestSessionPrefix = "session:agent-builder-test:";
inline constexpr std::string_view kSmokeTestPrompt =
    "Runtime smoke test: introduce yourself in one sentence and state your primary responsibility. Do not use tools.";
inline constexpr std::size_t kSmokeTestAnswerChars = 180;

// The candidate as the draft describes it (model route, prompt, tools,
// skills from the workspace's skills folder), under the safety policy.
runtime::desktop::DesktopRuntimeProfile smoke_test_profile(const DesktopAgentBuilderDraft& draft,
                                                           const fs::path& workspace);

struct SmokeTestOutcome {
  bool passed = false;
  std::string summary;
};
// One whole turn with the fixed prompt in a fresh session that is deleted
// afterwards; never fails: every failure is a failed outcome. The candidate
// runs non-interactively with every approval denied.
asio::awaitable<SmokeTestOutcome> run_draft_smoke_test(DesktopAgentBuilderDraft draft, fs::path workspace);

}  // namespace tamsu::desktop::chat::agent_builder
