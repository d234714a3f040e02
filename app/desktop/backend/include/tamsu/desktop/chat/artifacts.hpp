#pragma once
// Artifacts of a conversation by path: a text preview of a file (at most
// 64 KiB read, 400 lines answered) and a listing of a folder (folders first,
// at most 500 entries). Both resolve their path against a base root (the
// project root the interface sends) and, with one, refuse paths outside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::artifacts {

inline constexpr std::size_t kPreviewBytes = 65'536;
inline constexpr std::size_t kPreviewLines = 400;
inline constexpr std::size_t kDirectoryEntries = 500;

struct DesktopChatArtifactPreview {
  std::string path;
  std::vector<DesktopChatArtifactPreviewLine> lines;
  bool truncated = false;
  bool operator==(const DesktopChatArtifactPreview&) const = default;
};

struct DesktopArtifactDirectory {
  std::string path;
  std::optional<std::string> parent_path;
  std::vector<DesktopArtifactDirectoryEntry> entries;
  bool operator==(const DesktopArtifactDirectory&) const = default;
};

void write_json(core::json::Writer& w, const DesktopChatArtifactPreview& v);
void write_json(core::json::Writer& w, const DesktopArtifactDirectory& v);

// "/" for a root, "." skipped, ".." removing the last component (or kept
// when there is none).
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);
// "code", "document" or "file" by the path's extension.
std::string artifact_file_kind(const std::filesystem::path& path);

Checked<std::filesystem::path> resolve_artifact_preview_path(std::string_view path,
                                                             const std::optional<std::string>& base_root);
Checked<std::filesystem::path> resolve_artifact_directory_path(const std::optional<std::string>& path,
                                                               const std::optional<std::string>& base_root);

Checked<DesktopChatArtifactPreview> desktop_chat_artifact_preview(std::string_view path,
                                                                  const std::optional<std::string>& base_root);
Checked<DesktopArtifactDirectory> desktop_chat_artifact_directory(const std::optional<std::string>& path,
                                                                  const std::optional<std::string>& base_root);

void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat::artifacts
