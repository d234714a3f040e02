/*
 * Records which runtime identity a session works for and derives the turn's rights and prompt from
 * it. Identities arrive as chat context messages; sync_runtime_identity checks them and appends
 * each new one to the session store as a hidden custom message. Everything later reads the newest
 * stored one through runtime_identity_context, so a sync has to come first for the policy and the
 * frozen prompt to see it.
 */
#include "tamsu/runtime/desktop/identity.hpp"

#include <nlohmann/json.hpp>

#include "entry_queries.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/session.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using core::types::RuntimeIdentity;
using nlohmann::json;

namespace {

constexpr std::string_view kIdentityRole = "runtimeIdentity";

bool blank(std::string_view value) { return text::trim(value).empty(); }

std::optional<json> admitted_with_request_id(DesktopRuntimeSession& session, std::string_view request_id) {
  auto& setup = session.setup;
  auto stmt = setup.conn.cached(
      "SELECT json_quote(json_extract(payload, '$.details')) FROM entries WHERE session_id = ?1 "
      "AND type = 'custom_message' AND json_extract(payload, '$.custom_type') = ?2 "
      "AND json_extract(payload, '$.details.requestId') = ?3 ORDER BY seq LIMIT 1");
  stmt.bind(1, setup.session_id).bind(2, kRuntimeIdentityType).bind(3, request_id);
  if (!stmt.step() || stmt.is_null(0)) return std::nullopt;
  json details = json::parse(stmt.text_view(0));
  // json_quote turns a SQL NULL into the text "null", which passes the column check above and
  // parses to a JSON null.
  if (details.is_null()) return std::nullopt;
  return details;
}

}  // namespace

RuntimeIdentity parse_runtime_identity(std::string_view identity_text) {
  return core::types::read_runtime_identity(core::json::parse(identity_text));
}

// Messages are handled in order and the store is read again for each, so an identity appended by
// one message already binds the next. If request r1 comes twice with equal content, the first is
// appended and the second skipped.
void sync_runtime_identity(DesktopRuntimeSession& session, const std::vector<DesktopChatContextMessage>& messages) {
  for (const auto& message : messages) {
    if (message.context_role != kIdentityRole) continue;
    const RuntimeIdentity identity = parse_runtime_identity(message.text);
    if (blank(identity.requestId) || blank(identity.agentId) || blank(identity.ownerAccountId) ||
        blank(identity.requesterAccountId)) {
      throw DesktopRuntimeError("Runtime identity requires an Agent, owner, requester and request ID");
    }
    if (const auto stored = runtime_identity_context(session)) {
      if (!parse_runtime_identity(stored->text).same_agent(identity)) {
        throw DesktopRuntimeError("Runtime Agent ownership cannot change within a session");
      }
    }
    if (const auto admitted = admitted_with_request_id(session, identity.requestId)) {
      if (parse_runtime_identity(admitted->dump()) != identity) {
        throw DesktopRuntimeError("Admitted request identity is immutable");
      }
      continue;
    }
    // Runs after the checks, so an identity that is refused creates no session row on its own
    // account.
    session.ensure_session_row_created();
    // The prompt is the message's text; the JSON in the details is what the lookups here read
    // back.
    detail::append_custom_message(session.setup.conn, session.setup.session_id, kRuntimeIdentityType, identity.prompt(),
                                  core::types::to_json_value(identity));
  }
}

std::optional<DesktopChatContextMessage> runtime_identity_context(DesktopRuntimeSession& session) {
  auto& setup = session.setup;
  const auto details =
      detail::custom_entry_value(setup.conn, setup.session_id, "custom_message", kRuntimeIdentityType, "$.details");
  // A stored JSON null comes back as a value rather than nullopt, because json_type reports it as
  // the text 'null'.
  if (!details || details->is_null()) return std::nullopt;
  DesktopChatContextMessage out;
  out.id = "runtime_identity";
  out.text = details->dump();
  out.author_name = "Tamsu runtime";
  out.author_kind = "agent";
  out.context_role = std::string(kIdentityRole);
  return out;
}

// Without an identity the session keeps its own policy. With owner a and requester b the turn is
// Shared; with a and a it keeps its own policy only if a is also the signed-in account.
tools::ToolExecutionPolicy turn_execution_policy(DesktopRuntimeSession& session) {
  const auto own = session.setup.tool_context.execution_policy;
  const auto context = runtime_identity_context(session);
  if (!context) return own;
  const RuntimeIdentity identity = parse_runtime_identity(context->text);
  // Two empty ids would compare equal, hence the blank test.
  const bool owner_asks = !blank(identity.ownerAccountId) && identity.ownerAccountId == identity.requesterAccountId;
  // The identity comes from the interface; only the account signed in here
  // vouches that the requester really is the owner.
  const bool owner_signed_in = session.signed_in_account && *session.signed_in_account == identity.ownerAccountId;
  return owner_asks && owner_signed_in ? own : tools::ToolExecutionPolicy::Shared;
}

// The first call with an identity stores the current system prompt; later calls put that text
// back, so changes made to the prompt in between have no effect. Picking the oldest entry keeps
// the first text in force.
void freeze_identity_prompt(DesktopRuntimeSession& session) {
  if (!runtime_identity_context(session)) return;
  auto& setup = session.setup;
  const auto frozen = detail::custom_entry_value(setup.conn, setup.session_id, "custom", kRuntimeIdentityPromptType,
                                                 "$.data.systemPrompt", detail::Pick::Oldest);
  if (frozen && frozen->is_string()) {
    setup.system_prompt = frozen->get<std::string>();
    return;
  }
  detail::append_custom_entry(setup.conn, setup.session_id, kRuntimeIdentityPromptType,
                              json{{"systemPrompt", setup.system_prompt}});
}

bool has_shared_observation_scope(DesktopRuntimeSession& session) {
  return detail::has_custom_entry(session.setup.conn, session.setup.session_id, "custom", kGroupObservationScopeType);
}

}  // namespace tamsu::runtime::desktop
