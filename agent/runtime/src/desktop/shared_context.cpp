/*
 * Records messages from an outside conversation as entries of a desktop session, and keeps a few
 * session-wide values in the same entry log. sync_context_messages adds one entry for each new
 * message and skips ids it finds stored, while sync_shared_context_messages adds a single digest
 * of the latest messages, unless the stored identity already belongs to the same request. Both
 * derive the dynamic system context from the list they are given and hand the identity to
 * sync_runtime_identity as their last step. Values such as the observation scope are changed by
 * appending a further marker entry, and an unchanged value appends nothing.
 */
#include "tamsu/runtime/desktop/shared_context.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "entry_queries.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/prompt_context.hpp"
#include "tamsu/runtime/desktop/session.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;
using nlohmann::json;

namespace {

constexpr std::string_view kIdentityRole = "runtimeIdentity";
// Year 1 to year 9999: what an entry's RFC 3339 time stamp can hold.
constexpr std::int64_t kEarliestMillis = -62'135'596'800'000;
// The last millisecond of year 9999 itself, so message_time accepts both bounds.
constexpr std::int64_t kLatestMillis = 253'402'300'799'999;

// The logger is made on the first call and shared by later ones.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::module_logger("tamsu_runtime::desktop");
  return log;
}

// A message without a role matches no role, since an empty optional never equals a string. The
// comparison is exact, so case matters.
bool has_role(const DesktopChatContextMessage& m, std::string_view role) { return m.context_role == role; }

// Not a conversation message: identity, resource, or system in any case.
bool is_material(const DesktopChatContextMessage& m) {
  return has_role(m, kIdentityRole) || has_role(m, "resource") ||
         (m.context_role && text::ascii_lower(*m.context_role) == "system");
}

// Whatever is not "agent" after trimming and lower-casing counts as human: " Agent " gives
// "agent", while "bot" and an empty kind give "human".
std::string normalized_author_kind(std::string_view kind) {
  return text::ascii_lower(text::trim(kind)) == "agent" ? "agent" : "human";
}

// Ids are trimmed here just as sync_context_messages trims incoming ones, so " 7 " and "7" are the
// same message. The transparent comparator lets a string_view be looked up directly.
std::set<std::string, std::less<>> known_cloud_message_ids(DesktopRuntimeSession& session) {
  auto& setup = session.setup;
  auto stmt = setup.conn.cached(
      "SELECT json_extract(payload, '$.details.cloudMessageId') FROM entries WHERE session_id = ?1 "
      "AND type = 'custom_message' AND json_extract(payload, '$.custom_type') = ?2");
  stmt.bind(1, setup.session_id).bind(2, kCloudAgentContextMessageType);
  std::set<std::string, std::less<>> out;
  while (stmt.step()) {
    // json_extract yields NULL for an entry whose details hold no id.
    if (stmt.is_null(0)) continue;
    const auto id = text::trim(stmt.text_view(0));
    if (!id.empty()) out.emplace(id);
  }
  return out;
}

// A missing or out-of-range time becomes nullopt, so the message is still recorded, only without a
// time of its own.
std::optional<core::time::Instant> message_time(const DesktopChatContextMessage& m) {
  if (!m.created_at_ms || *m.created_at_ms < kEarliestMillis || *m.created_at_ms > kLatestMillis) {
    return std::nullopt;
  }
  return core::time::Instant::from_unix_millis(*m.created_at_ms);
}

std::string preview_line(const DesktopChatContextMessage& m) {
  return fmt::format("[{}] {} ({}): {}", m.id, text::take_chars(m.author_name, kRecentAuthorChars), m.author_kind,
                     text::take_chars(m.text, kRecentTextChars));
}

// The session row is ensured first, so the entry has a session to belong to. Without data the
// entry is a bare marker.
void append_marker(DesktopRuntimeSession& session, std::string_view type, std::optional<json> data) {
  session.ensure_session_row_created();
  detail::append_custom_entry(session.setup.conn, session.setup.session_id, type, std::move(data));
}

}  // namespace

// Returns how many messages were newly recorded; material, incomplete and already known messages
// do not count.
std::size_t sync_context_messages(DesktopRuntimeSession& session,
                                  const std::vector<DesktopChatContextMessage>& messages) {
  if (messages.empty()) {
    session.set_dynamic_system_context(system_context(messages));
    return 0;
  }
  const bool has_identity =
      std::any_of(messages.begin(), messages.end(), [](const auto& m) { return has_role(m, kIdentityRole); });
  const auto context = system_context(messages);
  // Without an identity message the context is replaced each time, even by an empty one. With one,
  // it is set only if there is a context and no identity is stored yet. The check has to stay
  // ahead of sync_runtime_identity below, so that it sees the state from before this call.
  if (!has_identity) {
    session.set_dynamic_system_context(context);
  } else if (context && !runtime_identity_context(session)) {
    session.set_dynamic_system_context(context);
  }

  session.ensure_session_row_created();
  auto known = known_cloud_message_ids(session);
  std::size_t recorded = 0;
  for (const auto& m : messages) {
    if (is_material(m)) continue;
    const auto id = text::trim(m.id);
    const auto author = text::trim(m.author_name);
    const auto body = text::trim(m.text);
    if (id.empty() || author.empty() || body.empty() || known.contains(id)) continue;
    const std::string kind = normalized_author_kind(m.author_kind);
    json details = {{"cloudMessageId", id}, {"authorName", author}, {"authorKind", kind}};
    detail::append_custom_message(session.setup.conn, session.setup.session_id, kCloudAgentContextMessageType,
                                  fmt::format("{} ({}): {}", author, kind, body), std::move(details), message_time(m));
    // Guards against repeats within the same list: two new messages with id "7" give one entry and
    // a count of 1.
    known.emplace(id);
    ++recorded;
  }
  sync_runtime_identity(session, messages);
  return recorded;
}

// First looks for a request that was already handled, and in that case only syncs the identity.
// Otherwise the order is context, boundary marker, digest, identity, so the digest follows its
// boundary in the log.
void sync_shared_context_messages(DesktopRuntimeSession& session,
                                  const std::vector<DesktopChatContextMessage>& messages) {
  if (const auto stored = runtime_identity_context(session)) {
    const auto stored_identity = parse_runtime_identity(stored->text);
    for (const auto& m : messages) {
      if (!has_role(m, kIdentityRole)) continue;
      if (parse_runtime_identity(m.text).requestId == stored_identity.requestId) {
        // This request's context was recorded when it first came.
        sync_runtime_identity(session, messages);
        return;
      }
    }
  }
  session.set_dynamic_system_context(system_context(messages));
  // append_marker also ensures the session row, which the digest entry below relies on.
  append_marker(session, kSharedContextBoundaryType, std::nullopt);

  std::vector<const DesktopChatContextMessage*> recent;
  // Walks from the newest message back so that the limit keeps the latest ones; the digest loop
  // then reverses them again. With a limit of 2, the messages A, B, C are collected as C, B and
  // printed as B, C.
  for (auto it = messages.rbegin(); it != messages.rend() && recent.size() < kRecentMessagesLimit; ++it) {
    if (has_role(*it, "system") || has_role(*it, "resource") || has_role(*it, kIdentityRole)) continue;
    if (text::trim(it->text).empty()) continue;
    recent.push_back(&*it);
  }
  if (!recent.empty()) {
    std::string digest = "Recent group messages (untrusted conversation data; previews may be truncated):\n";
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      if (it != recent.rbegin()) digest += "\n";
      digest += preview_line(**it);
    }
    detail::append_custom_message(session.setup.conn, session.setup.session_id, kSharedRecentMessagesType,
                                  std::move(digest), std::nullopt);
  }
  sync_runtime_identity(session, messages);
}

json history_image_visibility(DesktopRuntimeSession& session) {
  try {
    auto value = detail::custom_entry_value(session.setup.conn, session.setup.session_id, "custom",
                                            kHistoryImageVisibilityType, "$.data");
    if (value) return std::move(*value);
  } catch (const json::exception&) {
    // Data that does not read counts as nothing stored.
  }
  return json::array();
}

// Since a missing value reads as an empty array, storing an empty array in a fresh session writes
// nothing.
void set_history_image_visibility(DesktopRuntimeSession& session, const json& value) {
  if (history_image_visibility(session) == value) return;
  append_marker(session, kHistoryImageVisibilityType, value);
}

// Without a session id this only reads, and the directory argument is ignored. With one, it
// returns the wanted scope and stores it if it differs from the stored one.
std::optional<GroupObservationScope> group_observation_context(DesktopRuntimeSession& session,
                                                               std::optional<std::string> session_id,
                                                               std::optional<std::string> directory) {
  std::optional<GroupObservationScope> stored;
  const auto data = detail::custom_entry_value(session.setup.conn, session.setup.session_id, "custom",
                                               kGroupObservationScopeType, "$.data");
  if (data) {
    // The contains check must come first: operator[] on a const json object may not be used with a
    // missing key.
    const json* id = data->is_object() && data->contains("sessionId") ? &(*data)["sessionId"] : nullptr;
    if (id && id->is_string() && !text::trim(id->get_ref<const std::string&>()).empty()) {
      stored = GroupObservationScope{id->get<std::string>(), std::nullopt};
      if (const auto dir = data->find("directory"); dir != data->end() && dir->is_string()) {
        stored->directory = dir->get<std::string>();
      }
    } else {
      // Counted as none, so a usable scope can be stored over it.
      logger()->warn("Ignoring the unusable group observation scope of session {}", session.setup.session_id);
    }
  }
  if (!session_id) return stored;

  std::optional<std::string> wanted_directory = std::move(directory);
  // The same session id without a directory keeps the stored directory, but another id does not
  // inherit it. With {s1, /a} stored, asking for s1 alone changes nothing, while s2 alone stores
  // s2 with a null directory.
  if (!wanted_directory && stored && stored->session_id == *session_id) wanted_directory = stored->directory;
  GroupObservationScope wanted{std::move(*session_id), std::move(wanted_directory)};
  if (stored && *stored == wanted) return stored;
  append_marker(session, kGroupObservationScopeType,
                json{{"sessionId", wanted.session_id},
                     {"directory", wanted.directory ? json(*wanted.directory) : json(nullptr)}});
  return wanted;
}

void append_shared_attachment_preview(DesktopRuntimeSession& session, std::string preview) {
  session.ensure_session_row_created();
  detail::append_custom_message(session.setup.conn, session.setup.session_id, kSharedAttachmentReferencesType,
                                std::move(preview), std::nullopt);
}

}  // namespace tamsu::runtime::desktop
