#pragma once
// The two ends of a draft: publishing a publish-ready draft, and installing
// one skill of it into the skill library (global or project), first time
// disabled, after which every loaded chat session reloads its skills. The
// caller holds builder_mutation_lock. Failures throw BuilderError, or the
// library's own error with its sentence.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"
#include "tamsu/runtime/skills/bundle.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxBuiltSkillFiles = 64;
inline constexpr std::uint64_t kMaxBuiltSkillFileBytes = 524288;
inline constexpr std::uint64_t kMaxBuiltSkillBytes = 2097152;

DesktopAgentBuilderStatus mark_published(std::string_view draft_id, std::string_view expected_fingerprint,
                                         const core::Clock& clock);

// Re-prepares the skills of every loaded chat session.
using SkillReload = std::function<asio::awaitable<void>()>;

// `cwd` is the library's working folder (its project).
asio::awaitable<runtime::skills::SkillLibraryEntry> install_skill(SkillReload reload, fs::path cwd,
                                                                  std::string draft_id, std::string skill_name,
                                                                  std::string scope, std::string expected_fingerprint);

// Appends every regular file below `dir` (paths relative to `root`) within
// the bundle limits; `total` counts the bytes, saturating.
void collect_skill_bundle_files(const fs::path& root, const fs::path& dir,
                                std::vector<runtime::skills::SkillBundleFile>& files, std::uint64_t& total);

}  // namespace tamsu::desktop::chat::agent_builder
