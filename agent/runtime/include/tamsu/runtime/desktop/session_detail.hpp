#pragma once
// What the desktop shows of an open session, built from its prepared runtime
// and the store: the detail (title, subtitle, model, thinking, activity,
// context window, prompt-cache line, project, pinned lessons, transcript),
// its summary, and the agent profile.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::runtime::session_bootstrap {
struct SessionRuntimeSetup;
}
namespace tamsu::runtime::login {
struct AuthStore;
}

namespace tamsu::runtime::desktop {

// What a detail read of the store for a session (its row, transcript, last
// activity and context estimate), kept for the next detail while the
// connection's database is as those reads found it.
struct DetailReads;
std::shared_ptr<DetailReads> make_detail_reads();

// Fails only when the session's row, its transcript or its title repair fails.
// A session without a credential of its own has it looked up in `store` when
// given, else in the credential file read now. With `reads`, the store's
// reads are taken from there while the database is unchanged (its data
// version and the connection's own changes), and kept there otherwise.
DesktopChatSessionDetail build_detail_from_setup(session_bootstrap::SessionRuntimeSetup& setup,
                                                 const login::AuthStore* store = nullptr, DetailReads* reads = nullptr);
DesktopChatSessionSummary build_summary_from_setup(session_bootstrap::SessionRuntimeSetup& setup);
// Never fails; unreadable files count as missing.
DesktopChatAgentProfile build_agent_profile_from_setup(const session_bootstrap::SessionRuntimeSetup& setup);

// The pinned lessons file of a scope ("conversation" or "project"), when it exists.
std::optional<DesktopSessionArtifact> scoped_lesson_artifact(const std::filesystem::path& artifacts_dir,
                                                             std::string_view scope, std::string_view scope_id);
// The path below `root`, component-wise, as displayed; none outside it.
std::optional<std::string> repo_relative_display_path(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

}  // namespace tamsu::runtime::desktop
