#pragma once
// The context of the next request, assembled from a session's active path:
// messages to send, the model and the thinking level in force.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/session/entry.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

struct ModelInfo {
  std::string provider;
  std::string model_id;
  bool operator==(const ModelInfo&) const = default;
};

// A message of a context. A stored message that goes out as it is stays the
// entry cache's copy; one that is changed or made from an entry is its own.
using ContextMessage = std::shared_ptr<const core::types::AgentMessage>;

struct SessionContext {
  std::vector<ContextMessage> messages;  // oldest first
  std::optional<ModelInfo> model;
  ThinkingLevel thinking_level = ThinkingLevel::Off;
  // Compares what the messages hold.
  bool operator==(const SessionContext&) const;
};

struct ActivePathContextState {
  std::optional<std::uint64_t> estimated_context_tokens;
  bool has_message_entries = false;
  bool ends_with_compaction = false;
  bool operator==(const ActivePathContextState&) const = default;
};

// Custom kinds read here.
inline constexpr std::string_view kSharedContextBoundary = "shared_context_boundary";
inline constexpr std::string_view kHistoryImageVisibility = "history_image_visibility";
inline constexpr std::string_view kDesktopAttachmentContent = "desktop_attachment_content";

inline constexpr std::string_view kHistoryImagePlaceholder =
    "[The earlier image is unavailable. Retrieve current chat history before answering.]";
inline constexpr std::string_view kToolResultImagePlaceholder =
    "[Previously inspected image omitted. Retrieve the current attachment before referring to its visual contents.]";

// Reads the active path and assembles it. Entries already read on this
// connection are not read, parsed or copied again.
SessionContext build_context(sqlite::Connection& conn, std::string_view session_id);
SessionContext build_context_from_path(std::span<const EntryRef> rows);
// The part of the rows the model may see: from the last shared-context
// boundary on (that row included), or all rows.
std::span<const EntryRef> disclosed_path(std::span<const EntryRef> rows);
SessionContext build_context_from_entries(std::span<const SessionEntry> entries);

namespace image_visibility {
// The entries with the latest image visibility rules applied, or none when no
// rule can change anything (the caller's entries then stand as they are).
std::optional<std::vector<SessionEntry>> apply(std::span<const SessionEntry> entries);
}  // namespace image_visibility

// The message one entry contributes, if any (a copy of the caller's entry).
void append_message(std::vector<ContextMessage>& messages, const SessionEntry& entry);
// Model and thinking level in force after one entry.
void update_settings(const SessionEntry& entry, std::optional<ModelInfo>& model, ThinkingLevel& thinking_level);

// The last thinking-level change on the active path, if any.
std::optional<ThinkingLevel> active_path_explicit_thinking_level(sqlite::Connection& conn, std::string_view session_id);
// Never fails: rows that do not read are passed over.
ActivePathContextState active_path_context_state(std::span<const EntryRef> rows);

}  // namespace tamsu::session
