/*
 * Writes what happens in a turn, such as user input, answers, errors, cancellations and tool
 * results, as entries at the session's leaf. The coroutines prepare a builder and hand it to
 * append_at_leaf, which runs it inside a store call with the parent found there and the
 * connection's clock. Parent and timestamps therefore belong to the moment of the append, not to
 * the moment the coroutine was called. Two functions work directly on a connection instead: one
 * appends a full response, the other scans the active path for an open request.
 */
#include "tamsu/runtime/turn_runner/persistence.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "store_call.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/session/deferred_sync.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/result_cap.hpp"

namespace tamsu::runtime::turn_runner {

namespace {

// Builds the entry under `parent`, stamped with the connection's clock.
using BuildEntry =
    std::function<session::SessionEntry(std::optional<session::EntryId> parent, const core::Clock& clock)>;

// One append under one hold of the permit.
asio::awaitable<void> append_at_leaf(const session::SessionConnection& conn, const std::string& session_id,
                                     BuildEntry build, AppendSync sync = AppendSync::AtCommit) {
  auto calls = [&session_id, &build, sync](session::sqlite::Connection& c) {
    std::optional<session::sqlite::DeferredSync> deferred;
    // The guard is made before the append and lasts until the lambda returns, so it covers the
    // whole write. The default mode creates none.
    if (sync == AppendSync::WithNextCommit) deferred.emplace(c);
    session::append_entry_at_leaf(
        c, session_id, [&](std::optional<session::EntryId> parent) { return build(std::move(parent), c.clock()); });
  };
  co_await detail::store_call(conn, std::move(calls));
}

// The default id is generated anew on each call; a caller passes one only when the entry must
// carry a known id.
session::EntryBase base_for(std::optional<session::EntryId> parent, const core::Clock& clock,
                            session::EntryId id = session::EntryId::generate()) {
  return session::EntryBase{std::move(id), std::move(parent), clock.wall()};
}

session::SessionEntry message_entry(std::optional<session::EntryId> parent, const core::Clock& clock,
                                    core::types::AgentMessage message) {
  session::SessionEntry::Message m;
  m.base = base_for(std::move(parent), clock);
  m.message = std::move(message);
  return session::SessionEntry(std::move(m));
}

// Arguments that do not parse, an empty string among them, are stored as an empty object, so one
// malformed tool call does not stop the response from being saved.
nlohmann::json parse_arguments(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace

// Puts the error text into the content and into error_message, with the stop reason Error. It only
// builds the entry; writing is left to the caller.
session::SessionEntry assistant_error_entry(std::optional<session::EntryId> parent_id, const provider::Model& model,
                                            std::string_view error_text, const core::Clock& clock) {
  core::types::AssistantMessage message;
  message.content.push_back(core::types::AssistantContent::Text{std::string(error_text)});
  message.provider = model.provider;
  message.model = model.id;
  message.stop_reason = core::types::StopReason::Error;
  message.error_message = std::string(error_text);
  // The message is stamped after its entry, never before it.
  session::SessionEntry entry = message_entry(std::move(parent_id), clock, core::types::AgentMessage{});
  message.timestamp = core::now_ms(clock);
  // Replaces the empty placeholder. The std::get relies on message_entry producing a Message
  // entry.
  std::get<session::SessionEntry::Message>(entry.value).message = core::types::AgentMessage{std::move(message)};
  return entry;
}

// Stores a finished response with its token usage and cost. Thinking comes first, then text, then
// the tool calls in their given order; empty thinking and empty text are skipped.
void append_assistant_message(session::sqlite::Connection& conn, std::string_view session_id,
                              const provider::Model& model, const provider::CollectedResponse& response,
                              const monitor::ResolvedCacheUsage& usage, core::types::StopReason stop_reason) {
  core::types::AssistantMessage message;
  if (!response.thinking.empty()) message.content.push_back(core::types::AssistantContent::Thinking{response.thinking});
  if (!response.text.empty()) message.content.push_back(core::types::AssistantContent::Text{response.text});
  for (const auto& call : response.tool_calls) {
    message.content.push_back(
        core::types::AssistantContent::ToolCall{call.id, call.name, parse_arguments(call.arguments)});
  }
  message.provider = model.provider;
  message.model = model.id;

  auto& u = message.usage;
  u.input = usage.input_tokens;
  u.output = usage.output_tokens;
  u.cache_read = usage.cache_read_tokens;
  u.cache_write = usage.cache_write_tokens;
  // Cached tokens are added to the plain input and output: 1000 in, 200 out, 300 read and 50
  // written give 1550.
  u.total_tokens = u.input + u.output + u.cache_read + u.cache_write;
  // Model prices are per million tokens, so 4000 tokens at 15.0 cost 0.06.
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

  // The entry is stamped first and the message second, both by the connection's clock. The message
  // is copied, so the captured one stays complete.
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry entry = message_entry(std::move(parent), conn.clock(), core::types::AgentMessage{});
    core::types::AssistantMessage stored = message;
    stored.timestamp = core::now_ms(conn.clock());
    std::get<session::SessionEntry::Message>(entry.value).message = core::types::AgentMessage{std::move(stored)};
    return entry;
  });
}

// The last deciding message on the path settles the result, so the path must run from oldest to
// newest. With no user message the result is false.
bool active_path_has_unanswered_user_request(session::sqlite::Connection& conn, std::string_view session_id) {
  bool unanswered = false;
  for (const auto& stored : session::active_path(conn, session_id)) {
    const session::SessionEntry& entry = stored->entry();  // throws the read error
    const auto* m = std::get_if<session::SessionEntry::Message>(&entry.value);
    if (!m) continue;
    if (std::holds_alternative<core::types::UserMessage>(m->message.value)) {
      unanswered = true;
    } else if (const auto* a = std::get_if<core::types::AssistantMessage>(&m->message.value)) {
      // A stop for tool use means the model is still working on the request, so the request stays
      // open. Other stop reasons close it, Error and Aborted included.
      if (a->stop_reason != core::types::StopReason::ToolUse) unanswered = false;
    }
  }
  return unanswered;
}

// Stores the text as the first content block and the images after it in their given order. The
// entry takes the caller's id when one is given, so the caller can refer to the message by it.
asio::awaitable<void> append_user_message_with_id(session::SessionConnection conn, std::string session_id,
                                                  std::string text, std::vector<core::types::ContentBlock> images,
                                                  std::optional<std::string> entry_id, AppendSync sync) {
  core::types::UserMessage user;
  user.content.push_back(core::types::ContentBlock::Text{std::move(text)});
  for (auto& image : images) user.content.push_back(std::move(image));
  // An id of only white space counts as not given, and a fresh one is generated.
  const bool given = entry_id && !core::text::trim(*entry_id).empty();
  // The builder captures by reference; what it uses lives in this coroutine's frame, which lasts
  // through the await below.
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    session::SessionEntry::Message m;
    m.base =
        given ? base_for(std::move(parent), clock, session::EntryId(*entry_id)) : base_for(std::move(parent), clock);
    user.timestamp = core::now_ms(clock);
    m.message = core::types::AgentMessage(user);
    return session::SessionEntry(std::move(m));
  };
  co_await append_at_leaf(conn, session_id, std::move(build), sync);
}

// Only the entry gets a timestamp here; the custom message's fields are copied over as they are.
asio::awaitable<void> append_custom_message(session::SessionConnection conn, std::string session_id,
                                            core::types::CustomMessage message) {
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    session::SessionEntry::CustomMessage m;
    m.base = base_for(std::move(parent), clock);
    m.custom_type = message.custom_type;
    m.content = message.content;
    m.display = message.display;
    m.details = message.details;
    return session::SessionEntry(std::move(m));
  };
  co_await append_at_leaf(conn, session_id, std::move(build));
}

asio::awaitable<void> append_assistant_error_message(session::SessionConnection conn, std::string session_id,
                                                     provider::Model model, std::string error_text) {
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    return assistant_error_entry(std::move(parent), model, error_text, clock);
  };
  co_await append_at_leaf(conn, session_id, std::move(build));
}

// Keeps what the model had produced before an answer failed. It starts from an error entry, so the
// stop reason and error_message are set, and then swaps the visible content for the partial
// thinking and text.
asio::awaitable<void> append_partial_answer_message(session::SessionConnection conn, std::string session_id,
                                                    provider::Model model, std::string error_text, std::string thinking,
                                                    std::string text) {
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    session::SessionEntry entry = assistant_error_entry(std::move(parent), model, error_text, clock);
    auto& message =
        std::get<core::types::AssistantMessage>(std::get<session::SessionEntry::Message>(entry.value).message.value);
    // With nothing produced, the error text remains as the content, so the message is not empty.
    if (!thinking.empty() || !text.empty()) message.content.clear();
    // The texts are moved out of the captured strings, so this builder is meant to run once per
    // append.
    if (!thinking.empty()) message.content.push_back(core::types::AssistantContent::Thinking{std::move(thinking)});
    if (!text.empty()) message.content.push_back(core::types::AssistantContent::Text{std::move(text)});
    return entry;
  };
  co_await append_at_leaf(conn, session_id, std::move(build));
}

// Stores an assistant message without content and with the stop reason Aborted. It marks the
// request as closed for active_path_has_unanswered_user_request, which treats only ToolUse as
// unfinished.
asio::awaitable<void> append_assistant_cancelled_message(session::SessionConnection conn, std::string session_id,
                                                         provider::Model model) {
  core::types::AssistantMessage assistant;
  assistant.provider = model.provider;
  assistant.model = model.id;
  assistant.stop_reason = core::types::StopReason::Aborted;
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    assistant.timestamp = core::now_ms(clock);
    return message_entry(std::move(parent), clock, core::types::AgentMessage(assistant));
  };
  co_await append_at_leaf(conn, session_id, std::move(build));
}

// Caps the result, announces it, then stores it. The event and the stored message carry the same
// capped content and details, so what is shown matches what later turns read.
asio::awaitable<void> persist_tool_result(const TurnConfig& config, const TurnEventSender& events,
                                          std::string tool_call_id, std::string tool_name, tools::ToolResult result) {
  auto capped = tools::cap_tool_result_content(std::move(result.content), std::move(result.details));
  std::optional<std::string> shown;
  // The artifact path goes into the event only; the stored message has no field set from it.
  if (result.artifact_path) shown = result.artifact_path->string();
  // Must come before the moves below, which empty the id, the name and the capped content that the
  // event still needs.
  events.send(events::ToolResult{tool_call_id, tool_name, capped.content, shown, capped.details, result.is_error});

  core::types::ToolResultMessage message;
  message.tool_call_id = std::move(tool_call_id);
  message.tool_name = std::move(tool_name);
  message.content = std::move(capped.content);
  message.details = std::move(capped.details);
  message.is_error = result.is_error;
  // The message is stamped when the append runs, which is after the event was sent.
  BuildEntry build = [&](std::optional<session::EntryId> parent, const core::Clock& clock) {
    message.timestamp = core::now_ms(clock);
    return message_entry(std::move(parent), clock, core::types::AgentMessage(message));
  };
  co_await append_at_leaf(config.conn, config.session_id, std::move(build));
}

}  // namespace tamsu::runtime::turn_runner
