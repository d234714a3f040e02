/*
 * Makes entries and messages with fixed filler values, so a test names only what it depends on.
 * The functions build on each other: `base` supplies id, parent and time, the `_msg` functions
 * supply a message, and `message` joins the two into an entry. Nothing here checks that ids are
 * unique or that a parent exists; tests rely on this to refer to missing entries.
 */
#pragma once
// Short ways to make entries and messages in tests.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/session/entry.hpp"

namespace tamsu::session::testing {

namespace types = core::types;

// Time stamps one second apart from a fixed start, by a counter.
inline core::time::Instant at(int second) { return core::time::Instant{1'740'820'000 + second, 0}; }

// Unless `second` is given, entries share one time stamp, so a test that depends on time has to
// pass it.
inline EntryBase base(const std::string& id, std::optional<std::string> parent, int second = 0) {
  EntryBase b;
  b.id = EntryId(id);
  if (parent) b.parent_id = EntryId(*parent);
  b.timestamp = at(second);
  return b;
}

inline types::AgentMessage user_msg(const std::string& text) {
  types::UserMessage m;
  m.content.push_back(types::ContentBlock::Text{text});
  return m;
}

inline types::ContentBlock image_block() { return types::ContentBlock::Image{"QUJD", "image/png"}; }
inline types::ContentBlock text_block(const std::string& text) { return types::ContentBlock::Text{text}; }

// Of the usage only the total is set. The default of 0 suits tests that do not look at token
// counts; pass a total to make the answer usable as an anchor for estimates.
inline types::AgentMessage assistant_msg(const std::string& text, std::uint64_t total_tokens = 0,
                                         types::StopReason stop = types::StopReason::Stop,
                                         const std::string& model = "model-a") {
  types::AssistantMessage m;
  m.content.push_back(types::AssistantContent::Text{text});
  m.provider = "prov";
  m.model = model;
  m.usage.total_tokens = total_tokens;
  m.stop_reason = stop;
  return m;
}

// The call id is fixed and matches the one in `tool_result_msg`, so a call and a result made here
// belong together. Several calls in one session share that id.
inline types::AgentMessage tool_call_msg(const std::string& name, nlohmann::json arguments) {
  types::AssistantMessage m;
  m.content.push_back(types::AssistantContent::ToolCall{"call-1", name, std::move(arguments)});
  m.provider = "prov";
  m.model = "model-a";
  m.stop_reason = types::StopReason::ToolUse;
  return m;
}

inline types::AgentMessage tool_result_msg(std::vector<types::ContentBlock> content) {
  types::ToolResultMessage m;
  m.tool_call_id = "call-1";
  m.tool_name = "read";
  m.content = std::move(content);
  return m;
}

inline SessionEntry message(const std::string& id, std::optional<std::string> parent, types::AgentMessage m,
                            int second = 0) {
  return SessionEntry::Message{base(id, std::move(parent), second), std::move(m)};
}

inline SessionEntry user(const std::string& id, std::optional<std::string> parent, const std::string& text,
                         int second = 0) {
  return message(id, std::move(parent), user_msg(text), second);
}

// `parent` places the label in the tree, while `target` names the entry it refers to; the two can
// differ.
inline SessionEntry label(const std::string& id, std::optional<std::string> parent, const std::string& target,
                          std::optional<std::string> text, int second = 0) {
  return SessionEntry::Label{base(id, std::move(parent), second), EntryId(target), std::move(text)};
}

inline SessionEntry custom(const std::string& id, std::optional<std::string> parent, const std::string& type,
                           std::optional<nlohmann::json> data = std::nullopt) {
  return SessionEntry::Custom{base(id, std::move(parent)), type, std::move(data)};
}

// `first_kept` is taken as given and may name an entry that is not there. The default of 100
// tokens shows up in expected texts such as `summary:S:100`.
inline SessionEntry compaction(const std::string& id, std::optional<std::string> parent, const std::string& summary,
                               const std::string& first_kept, std::uint64_t tokens_before = 100) {
  return SessionEntry::Compaction{
      base(id, std::move(parent)), summary, EntryId(first_kept), tokens_before, std::nullopt, false};
}

}  // namespace tamsu::session::testing
