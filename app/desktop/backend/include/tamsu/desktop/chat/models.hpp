#pragma once
// The chat engine's records for the web interface besides the turn
// snapshots and the chat screen's state (the runtime's, which the canonical
// store mirrors): artifact folder entries and preview lines, and a stored
// local attachment. Written only, camelCase keys in declaration order, every
// key always written and an absent value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::desktop::chat {

namespace rd = runtime::desktop;

using rd::DesktopChatState;

struct DesktopArtifactDirectoryEntry {
  std::string name{};
  std::string path{};
  std::string kind{};
  bool is_directory = false;
  std::optional<std::uint64_t> size_bytes{};
  bool operator==(const DesktopArtifactDirectoryEntry&) const = default;
};

struct DesktopChatArtifactPreviewLine {
  std::uint64_t number = 0;
  std::string text{};
  bool operator==(const DesktopChatArtifactPreviewLine&) const = default;
};

struct DesktopStoredChatAttachment {
  std::string path{};
  std::string name{};
  std::string kind{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> format_label{};
  std::optional<std::uint64_t> size_bytes{};
  bool operator==(const DesktopStoredChatAttachment&) const = default;
};

void write_json(core::json::Writer& w, const DesktopArtifactDirectoryEntry& v);
void write_json(core::json::Writer& w, const DesktopChatArtifactPreviewLine& v);
void write_json(core::json::Writer& w, const DesktopStoredChatAttachment& v);

using rd::to_json_text;
using rd::write_json;

}  // namespace tamsu::desktop::chat
