/*
 * Turns model responses and errors into session entries, appends responses at the session's leaf,
 * and reads the active path back to tell whether a user request is still open. Entries get a fresh
 * id and the current time when they are built, and the store supplies the parent at the moment of
 * the append. Two small helpers wrap a database connection for sharing.
 */
#include "tamsu/runtime/turn_persistence.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/time.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime {

using core::types::AgentMessage;
using core::types::AssistantContent;
using core::types::AssistantMessage;
using core::types::StopReason;
using session::EntryId;
using session::SessionEntry;

namespace {

std::int64_t now_millis() {
  return core::time::Instant::now().unix_millis();
}

// The callers here pass an empty message and fill it in afterwards, so that the message's own
// timestamp is taken after the entry's.
SessionEntry message_entry(std::optional<EntryId> parent, AgentMessage message) {
  SessionEntry::Message m;
  m.base.id = EntryId::generate();
  m.base.parent_id = std::move(parent);
  m.base.timestamp = core::time::Instant::now();
  m.message = std::move(message);
  return SessionEntry{std::move(m)};
}

// Text that is not valid JSON, the empty string included, becomes an empty object instead of an
// exception. Valid JSON of another type, such as a list, is returned unchanged.
nlohmann::json parse_arguments(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace

session::SessionConnection wrap_conn(session::sqlite::Connection conn) {
  return session::SharedConnection::make(std::move(conn));
}

session::SessionConnection open_sibling_conn(const session::sqlite::Connection& conn) {
  return wrap_conn(session::open_like(conn));
}

// The error text is stored twice, as visible content and as error_message, so it shows up in the
// conversation and can also be read as an error. The entry is returned, not written.
SessionEntry assistant_error_entry(std::optional<EntryId> parent_id, const provider::Model& model,
                                   std::string_view error_text) {
  AssistantMessage message;
  message.content.push_back(AssistantContent::Text{std::string(error_text)});
  message.provider = model.provider;
  message.model = model.id;
  message.stop_reason = StopReason::Error;
  message.error_message = std::string(error_text);
  SessionEntry entry = message_entry(std::move(parent_id), AgentMessage{});
  message.timestamp = now_millis();
  std::get<SessionEntry::Message>(entry.value).message = AgentMessage{std::move(message)};
  return entry;
}

// Content goes in as thinking, text, then tool calls, and empty thinking or text is left out. A
// response with none of these is still stored, with its usage and stop reason.
void append_assistant_message(session::sqlite::Connection& conn, std::string_view session_id,
                              const provider::Model& model, const provider::CollectedResponse& response,
                              const monitor::ResolvedCacheUsage& usage, StopReason stop_reason) {
  AssistantMessage message;
  if (!response.thinking.empty()) message.content.push_back(AssistantContent::Thinking{response.thinking});
  if (!response.text.empty()) message.content.push_back(AssistantContent::Text{response.text});
  for (const auto& call : response.tool_calls) {
    message.content.push_back(AssistantContent::ToolCall{call.id, call.name, parse_arguments(call.arguments)});
  }
  message.provider = model.provider;
  message.model = model.id;

  auto& u = message.usage;
  u.input = usage.input_tokens;
  u.output = usage.output_tokens;
  u.cache_read = usage.cache_read_tokens;
  u.cache_write = usage.cache_write_tokens;
  u.total_tokens = u.input + u.output + u.cache_read + u.cache_write;
  // Prices are per million tokens: at 3.0 per million, 2000 tokens cost 0.006.
  const auto priced = [](double per_million, std::uint64_t tokens) {
    return per_million / 1'000'000.0 * static_cast<double>(tokens);
  };
  u.cost.input = priced(model.cost.input, u.input);
  u.cost.output = priced(model.cost.output, u.output);
  u.cost.cache_read = priced(model.cost.cache_read, u.cache_read);
  u.cost.cache_write = priced(model.cost.cache_write, u.cache_write);
  u.cost.total = u.cost.input + u.cost.output + u.cost.cache_read + u.cost.cache_write;
  u.cache_metrics_source = usage.cache_metrics_source;
  message.stop_reason = stop_reason;

  // The parent is known only inside the append, so the entry is built in this callback. It works
  // on a copy of message and leaves the original whole.
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<EntryId> parent) {
    SessionEntry entry = message_entry(std::move(parent), AgentMessage{});
    AssistantMessage stored = message;
    stored.timestamp = now_millis();
    std::get<SessionEntry::Message>(entry.value).message = AgentMessage{std::move(stored)};
    return entry;
  });
}

// Walks the path and lets the last deciding message win, which relies on the path running from
// oldest to newest. A user message opens a request, and an assistant message closes it unless it
// stopped for tool use. User, assistant with ToolUse, tool result gives true; a further assistant
// message with another stop reason, Error included, gives false.
bool active_path_has_unanswered_user_request(session::sqlite::Connection& conn, std::string_view session_id) {
  bool unanswered = false;
  for (const auto& stored : session::active_path(conn, session_id)) {
    const SessionEntry& entry = stored->entry();  // throws the read error
    const auto* m = std::get_if<SessionEntry::Message>(&entry.value);
    if (!m) continue;
    if (std::holds_alternative<core::types::UserMessage>(m->message.value)) {
      unanswered = true;
    } else if (const auto* a = std::get_if<AssistantMessage>(&m->message.value)) {
      if (a->stop_reason != StopReason::ToolUse) unanswered = false;
    }
  }
  return unanswered;
}

}  // namespace tamsu::runtime
