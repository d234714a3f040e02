#pragma once
// What context assembly needs to know of one entry, worked out once when the
// entry is first read. The entry cache keeps these side by side for a
// session's rows, so assembling a long path again reads one small record per
// entry instead of following each entry through memory.

#include <cstdint>
#include <memory>

#include "tamsu/session/context.hpp"

namespace tamsu::session::detail {

struct EntryFacts {
  enum class Kind : std::uint8_t {
    Unknown,     // not worked out yet
    Unreadable,  // the payload does not read
    UserMessage,
    ToolResult,
    OtherMessage,  // a message entry of any other role
    Compaction,
    Derived,  // branch summary or custom message: contributes `derived`
    ThinkingLevelChange,
    Other,  // contributes nothing
  };
  Kind kind = Kind::Unknown;
  bool sets_model = false;                             // model change, or a message holding an assistant message
  bool boundary = false;                               // custom "shared_context_boundary"
  bool visibility_rules = false;                       // custom "history_image_visibility" with an array of rules
  bool attachment = false;                             // contributes a "desktop_attachment_content" custom message
  bool has_images = false;                             // a tool result with image blocks
  const core::types::AgentMessage* message = nullptr;  // in the entry, for message entries
  ContextMessage derived;                              // for Derived
};

// Never fails.
EntryFacts facts_of(const SessionEntry& entry);

}  // namespace tamsu::session::detail
