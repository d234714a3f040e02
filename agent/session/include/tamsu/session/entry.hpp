#pragma once
// Session entries: every step of a conversation and every event in a
// session's history, linked into a tree by parent ids.
//
// JSON form (the stored payload and the export line): one compact object,
// members in the order `type`, `id`, `parent_id`, `timestamp`, then the
// variant's own members in declaration order. Reading is strict: `type` may
// stand anywhere, unknown members are skipped (and dropped), a repeated member,
// a missing required member or a wrong JSON type fails the whole entry.

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::session {

using core::ThinkingLevel;

// An entry's id. Generated ids are 8 lower-case hex digits; ids read back are
// taken as they are, whatever their form.
class EntryId {
 public:
  EntryId() = default;
  explicit EntryId(std::string text) : text_(std::move(text)) {}

  // 32 random bits from a version-4 UUID of the system's random source.
  static EntryId generate();

  const std::string& str() const { return text_; }
  bool operator==(const EntryId&) const = default;
  auto operator<=>(const EntryId&) const = default;

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const EntryId& id);

struct EntryBase {
  EntryId id;
  std::optional<EntryId> parent_id;  // none for a root entry
  core::time::Instant timestamp;
  bool operator==(const EntryBase&) const = default;
};

struct SessionEntry {
  struct Message {
    EntryBase base;
    core::types::AgentMessage message;
    bool operator==(const Message&) const = default;
  };
  // The conversation before `first_kept_entry_id` is represented by `summary`.
  struct Compaction {
    EntryBase base;
    std::string summary;
    EntryId first_kept_entry_id;
    std::uint64_t tokens_before = 0;
    core::json::OptionalTree details;
    bool from_plugin = false;
    bool operator==(const Compaction&) const = default;
  };
  struct BranchSummary {
    EntryBase base;
    EntryId from_id;
    std::string summary;
    core::json::OptionalTree details;
    bool from_plugin = false;
    bool operator==(const BranchSummary&) const = default;
  };
  struct ModelChange {
    EntryBase base;
    std::string provider;
    std::string model_id;
    bool operator==(const ModelChange&) const = default;
  };
  struct ThinkingLevelChange {
    EntryBase base;
    ThinkingLevel thinking_level = ThinkingLevel::Off;
    bool operator==(const ThinkingLevelChange&) const = default;
  };
  // State of the kind `custom_type`; not a conversation message.
  struct Custom {
    EntryBase base;
    std::string custom_type;
    core::json::OptionalTree data;
    bool operator==(const Custom&) const = default;
  };
  // A message of the kind `custom_type` that joins the conversation context.
  struct CustomMessage {
    EntryBase base;
    std::string custom_type;
    std::vector<core::types::ContentBlock> content;
    bool display = false;
    core::json::OptionalTree details;
    bool operator==(const CustomMessage&) const = default;
  };
  struct SessionInfo {
    EntryBase base;
    std::optional<std::string> name;
    bool operator==(const SessionInfo&) const = default;
  };
  // Attaches `label` to `target_id`; none removes the target's label.
  struct Label {
    EntryBase base;
    EntryId target_id;
    std::optional<std::string> label;
    bool operator==(const Label&) const = default;
  };

  using Variant = std::variant<Message, Compaction, BranchSummary, ModelChange, ThinkingLevelChange, Custom,
                               CustomMessage, SessionInfo, Label>;
  Variant value;

  SessionEntry() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, SessionEntry>>>
  SessionEntry(T&& v) : value(std::forward<T>(v)) {}

  // "message", "compaction", "branch_summary", "model_change",
  // "thinking_level_change", "custom", "custom_message", "session_info", "label".
  std::string_view tag() const;
  const EntryBase& base() const;
  EntryBase& base();

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const SessionEntry&) const = default;
};

// The nine tags, in declaration order.
extern const std::string_view kEntryTags[9];

void write_json(core::json::Writer& w, const SessionEntry& entry);
// Free-form values (tool-call arguments, details, data) nested so deep that the
// entry would not read back are written as their compact JSON text, a string.
std::string to_json_text(const SessionEntry& entry);
// Generic-value form: same members, keys sorted when printed.
nlohmann::json to_json_value(const SessionEntry& entry);

// Strict readers; throw core::json::ReadError.
SessionEntry read_session_entry(const core::json::Value& v);
SessionEntry parse_session_entry(std::string_view text);
SessionEntry read_session_entry_from_tree(const nlohmann::json& tree);

}  // namespace tamsu::session
