#pragma once
// Whether a workspace is a valid agent definition, and why not: every
// problem becomes one sentence of the result, every examined file a status.
// The fingerprint, a SHA-256 over every file (path, 0x00, content, 0x00, in
// component order), is the draft's version. The file count and total size
// are bounded before any content is read. Reads only; no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/chat/agent_builder/records.hpp"

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::agent_builder {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxWorkspaceFiles = 128;
inline constexpr std::uint64_t kMaxWorkspaceBytes = 2097152;
inline constexpr std::uint64_t kMaxAgentFileBytes = 131072;
inline constexpr std::uint64_t kMaxPromptBytes = 98304;
inline constexpr std::uint64_t kMaxSkillFileBytes = 98304;
inline constexpr std::uint64_t kMaxSupportFileBytes = 524288;
inline constexpr std::size_t kMaxSupportFilesPerSkill = 64;
inline constexpr std::size_t kMaxAgentNameChars = 120;
inline constexpr std::size_t kMaxTools = 48;
inline constexpr std::size_t kMaxPlugins = 24;
inline constexpr std::size_t kMaxNamedValueBytes = 96;

struct DesktopAgentBuilderFileStatus {
  std::string path{};
  std::string kind{};  // "agent", "prompt", "skill", "skill-support", "unsupported"
  bool valid = false;
  bool operator==(const DesktopAgentBuilderFileStatus&) const = default;
};

struct DesktopAgentBuilderValidation {
  bool valid = false;
  std::string fingerprint{};  // "" when it could not be computed
  std::vector<std::string> errors{};
  std::vector<DesktopAgentBuilderFileStatus> files{};
  bool operator==(const DesktopAgentBuilderValidation&) const = default;
};

void write_json(core::json::Writer& w, const DesktopAgentBuilderValidation& v);

struct WorkspaceFingerprint {
  std::string digest;              // 64 lowercase hexadecimal characters
  std::vector<std::string> files;  // relative, "/"-separated, in component order
};

// Throws BuilderError with the first collection or digest failure.
WorkspaceFingerprint workspace_fingerprint(const fs::path& workspace);
// Appends the regular files below `dir` (relative to `root`); fails on a
// symbolic link or the 129th file.
void collect_fingerprint_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& files);

// The whole file as UTF-8 text, refused above `limit` bytes before reading.
std::string read_limited(const fs::path& path, std::uint64_t limit);
// The same for a relative path that resolves inside the workspace.
std::string read_limited_inside(const fs::path& workspace, std::string_view relative, std::uint64_t limit);

// A field of a SKILL.md frontmatter by the line rule: "name:" with no space
// before the colon, the value trimmed and stripped of quote runs at its ends.
std::optional<std::string> frontmatter_field(std::string_view text, std::string_view field);
void validate_named_values(std::string_view kind, const std::vector<std::string>& values,
                           std::vector<std::string>& errors);

struct WorkspaceValidation {
  std::optional<DesktopAgentBuilderDraft> draft;  // the draft read back
  DesktopAgentBuilderValidation validation;
};
WorkspaceValidation validate_workspace(const fs::path& workspace);

}  // namespace tamsu::desktop::chat::agent_builder
