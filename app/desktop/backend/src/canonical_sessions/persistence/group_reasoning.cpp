/*
 * Adjusts the reasoning and tool details of a cloud group agent turn before it is stored.
 * normalize picks the messages concerned and asks the database whether the sending agent belongs
 * to the local user. For an own agent, details the stored version already had are carried over if
 * the update lacks them; for a foreign agent they are removed. Both paths edit the incoming
 * request in place and share thinking and public_tool as their measure of what is private.
 */
#include "tamsu/desktop/canonical_sessions/persistence/group_reasoning.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning {

using nlohmann::json;
using session::sqlite::Connection;

namespace {

std::optional<std::string> non_blank_thinking(const json& holder) {
  if (!holder.is_object()) return std::nullopt;
  auto it = holder.find("thinkingText");
  if (it == holder.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (core::text::is_blank(text)) return std::nullopt;
  return text;
}

// The result points into content, so it is valid only while that tree is alive and unchanged.
const json* tools_of(const OptionalTree& content) {
  if (!content || !content->is_object()) return nullptr;
  auto it = content->find("tools");
  return it != content->end() && it->is_array() ? &*it : nullptr;
}

bool has_private_tool(const json* tools) {
  if (!tools) return false;
  for (const auto& tool : *tools) {
    if (!public_tool(tool)) return true;
  }
  return false;
}

bool owned_by_local_user(Connection& conn, const std::string& sender) {
  const std::string profile_id = stable_profile_id(core::config::preferred_global_settings_dir());
  // Without a matching local_profile row the subquery yields NULL, the comparison fails, and the
  // agent is treated as foreign.
  auto st = conn.cached(R"sql(
    SELECT EXISTS(SELECT 1 FROM identities WHERE id = ?1 AND kind = 'agent'
      AND owner_identity_id = (SELECT human_identity_id FROM local_profile WHERE id = ?2))
  )sql");
  st.bind(1, sender).bind(2, profile_id);
  return st.step() && st.integer(0) != 0;
}

// Both parent ids must be present; two missing ones do not count as equal. A true result also
// guarantees that stored and its content can be dereferenced.
bool same_turn(const std::optional<CanonicalSessionMessage>& stored, const AppendCanonicalMessageRequest& incoming) {
  return stored && stored->session_id == incoming.session_id &&
         stored->sender_identity_id == incoming.sender_identity_id && stored->message_kind == "agent-turn" &&
         stored->parent_message_id && incoming.parent_message_id &&
         *stored->parent_message_id == *incoming.parent_message_id && stored->content;
}

void keep_own_reasoning(const std::optional<CanonicalSessionMessage>& stored, AppendCanonicalMessageRequest& incoming) {
  const bool turn = same_turn(stored, incoming);
  const std::optional<std::string> old_thinking = turn ? thinking(stored->content) : std::nullopt;
  std::optional<std::string> chosen = thinking(incoming.content);
  // The longer text wins, measured in bytes: 120 stored against 80 incoming keeps the stored one,
  // and a tie keeps the incoming one.
  if (!chosen || (old_thinking && chosen->size() < old_thinking->size())) chosen = old_thinking ? old_thinking : chosen;

  std::optional<json> copied_tools;
  // The stored list replaces the incoming one as a whole, without merging, and only if the update
  // has no private tool while the stored turn has.
  if (turn && !has_private_tool(tools_of(incoming.content))) {
    const json* old_tools = tools_of(stored->content);
    if (has_private_tool(old_tools)) copied_tools = *old_tools;
  }
  if (!chosen && !copied_tools) return;
  if (!incoming.content) incoming.content = json::object();
  if (!incoming.content->is_object()) return;
  // Written at the top level even if the text was found under "execution".
  if (chosen) (*incoming.content)["thinkingText"] = *chosen;
  if (copied_tools) (*incoming.content)["tools"] = std::move(*copied_tools);
}

void strip_foreign_reasoning(AppendCanonicalMessageRequest& incoming) {
  if (!incoming.content || !incoming.content->is_object()) return;
  json& content = *incoming.content;
  content.erase("thinkingText");
  // Goes as well because thinking() also looks for reasoning inside it.
  content.erase("execution");
  auto tools = content.find("tools");
  if (tools == content.end() || !tools->is_array()) return;
  // If no tool is public, an empty array remains under the key.
  json kept = json::array();
  for (auto& tool : *tools) {
    if (public_tool(tool)) kept.push_back(std::move(tool));
  }
  *tools = std::move(kept);
}

}  // namespace

std::optional<std::string> thinking(const OptionalTree& content) {
  if (!content || !content->is_object()) return std::nullopt;
  // A blank top-level text does not end the search; the one inside "execution" is tried next.
  if (auto top = non_blank_thinking(*content)) return top;
  auto execution = content->find("execution");
  if (execution == content->end()) return std::nullopt;
  return non_blank_thinking(*execution);
}

// Private is the default: {"name":"task_operator","id":"background-session:42"} is public, while
// the same name with id "call-1" is not.
bool public_tool(const json& tool) {
  if (!tool.is_object()) return false;
  auto name = tool.find("name");
  auto id = tool.find("id");
  return name != tool.end() && name->is_string() && *name == "task_operator" && id != tool.end() && id->is_string() &&
         id->get_ref<const std::string&>().starts_with("background-session:");
}

Result<void> normalize(Connection& conn, const std::optional<CanonicalSessionMessage>& stored,
                       AppendCanonicalMessageRequest& incoming) {
  if (incoming.message_kind != "agent-turn" || !incoming.source_transport ||
      !incoming.source_transport->starts_with("cloud-group-agent")) {
    return {};
  }
  return detail::guarded([&] {
    if (owned_by_local_user(conn, incoming.sender_identity_id)) {
      keep_own_reasoning(stored, incoming);
    } else {
      strip_foreign_reasoning(incoming);
    }
  });
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning
