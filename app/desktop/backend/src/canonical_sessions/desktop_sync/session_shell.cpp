/*
 * Decides whether the desktop may write a session's shell and prepares the metadata for it.
 * should_update_desktop_session_shell rules out sessions whose shell belongs to another flow,
 * judged by id, metadata and kind. The metadata functions take a JSON value and return it extended
 * with title or fork keys, and hand it back unchanged when there is nothing to add. Fork message
 * ids are resolved through the lookup that also serves message sync.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/session_shell.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {

namespace text = core::text;
using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

// Entries must be lower case, since the title is lowered before it is compared.
constexpr std::array<std::string_view, 9> kPlaceholderTitles = {
    "new chat", "new session", "untitled session", "session",         "tamsu",
    "my tamsu", "my agent",    "my tamsu session", "my agent session"};

// The pointer leads into the metadata itself, so it is valid only while that object lives and is
// not changed. Missing keys and values that are not strings give null.
const std::string* string_key(const OptionalTree& metadata, const char* key) {
  if (!metadata || !metadata->is_object()) return nullptr;
  auto it = metadata->find(key);
  return it != metadata->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag_key(const OptionalTree& metadata, const char* key) {
  if (!metadata || !metadata->is_object()) return false;
  auto it = metadata->find(key);
  return it != metadata->end() && it->is_boolean() && it->get<bool>();
}

// Keeps the order of first appearance and compares after trimming, so [" a ", "b", "a"] adds a and
// b. Anything but an array is ignored, as are blank items and items that are not strings.
void push_unique(std::vector<std::string>& list, const json& texts) {
  if (!texts.is_array()) return;
  for (const auto& t : texts) {
    if (!t.is_string()) continue;
    auto trimmed = text::trim(t.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    if (std::find(list.begin(), list.end(), trimmed) == list.end()) list.emplace_back(trimmed);
  }
}

}  // namespace

// Compares the whole title and not a prefix: " New Chat " is a placeholder, "New chat 2" is not. A
// blank title counts as one too.
bool is_placeholder_or_default_agent_session_title(std::string_view title) {
  const std::string t = text::ascii_lower(text::trim(title));
  if (t.empty()) return true;
  return std::find(kPlaceholderTitles.begin(), kPlaceholderTitles.end(), t) != kPlaceholderTitles.end();
}

// A session that is not stored yet may be written. For a stored one, any single sign of another
// owner is enough to answer false, and a failed read is returned as a Failure and not as a no.
Result<bool> should_update_desktop_session_shell(Connection& conn, std::string_view session_id) {
  auto stored = persistence::sessions::select_session(conn, session_id);
  if (!stored.ok()) return Failure{stored.error()};
  if (!*stored) return true;
  const CanonicalSession& s = **stored;
  if (s.id.starts_with("session:bridge:")) return false;
  // The cloud copy of an own-agent chat keeps the shell its sync wrote, as its agent chats do: a request
  // of it answered here must not make it a desktop shell, which the rail leaves to the chat state.
  if (flag_key(s.metadata, "cloudSelfAgentSession")) return false;
  if (const auto* created_from = string_key(s.metadata, "createdFrom");
      created_from && *created_from == "chat-create-flow") {
    return false;
  }
  if (const auto* source = string_key(s.metadata, "source")) {
    if (*source == kForkSnapshotTransport || source->starts_with("desktop-bridge") || source->starts_with("bridge-")) {
      return false;
    }
  }
  // These kinds are refused even if their metadata carries none of the marks tested above.
  return !(s.kind == "direct-person" || s.kind == "direct-agent" || s.kind == "relationship");
}

// The join finds a row only if the session exists, its primary identity exists and that identity
// is an agent. In all other cases the fallback is returned, without a check that it exists.
Result<std::string> desktop_session_agent_identity(Connection& conn, std::string_view session_id,
                                                   std::string_view fallback_agent_identity_id) {
  return detail::guarded([&] {
    auto st = conn.cached(
        "SELECT i.id FROM sessions s JOIN identities i ON i.id = s.primary_identity_id "
        "WHERE s.id = ?1 AND i.kind = 'agent'");
    st.bind(1, session_id);
    if (st.step()) return st.text(0);
    return std::string(fallback_agent_identity_id);
  });
}

// Fetches the title row and passes it to the overload below. The row lives in this function, which
// is enough because the overload copies what it needs before returning.
json metadata_with_runtime_title(json metadata, Connection* store, std::string_view session_id) {
  if (!store || !metadata.is_object()) return metadata;
  std::optional<session::SessionRow> row;
  try {
    row = session::get_session(*store, session_id);
  } catch (const std::exception&) {
    return metadata;  // the title keys are a refinement; the shell goes on without them
  }
  return metadata_with_runtime_title(std::move(metadata), row ? &*row : nullptr);
}

// The source goes under two keys, which have to stay equal. The message id and the update time are
// optional in the row; when they are absent, or the time does not parse, whatever the metadata
// already held under those keys remains.
json metadata_with_runtime_title(json metadata, const session::SessionRow* row) {
  if (!row || !metadata.is_object()) return metadata;
  const std::string source(session::session_title_source_db_text(row->title_source));
  metadata["sessionTitleSource"] = source;
  metadata["titleSource"] = source;
  metadata["sessionTitleRevision"] = row->title_revision;
  metadata["sessionTitlePolicyVersion"] = row->title_policy_version;
  if (row->title_generated_from_entry_id) {
    metadata["sessionTitleGeneratedFromMessageId"] = *row->title_generated_from_entry_id;
  }
  if (row->title_updated_at) {
    if (auto at = core::time::parse_rfc3339(*row->title_updated_at)) {
      // Nanoseconds are cut to whole milliseconds: 12 seconds and 345678901 nanoseconds give
      // 12345.
      metadata["sessionTitleUpdatedAtMs"] = at->seconds * 1000 + at->nanos / 1'000'000;
    }
  }
  return metadata;
}

// Builds the fork object from the arguments and then fills it up from the fork already stored for
// this session. A blank source session means no fork, and the metadata comes back untouched.
Result<json> metadata_with_fork(Connection& conn, std::string_view session_id, json metadata,
                                const std::optional<std::string>& forked_from_session_id,
                                const std::optional<std::string>& forked_from_message_id) {
  if (!forked_from_session_id || text::is_blank(*forked_from_session_id)) return metadata;
  return detail::guarded([&] {
    const std::string source_id(text::trim(*forked_from_session_id));
    json fork = {{"forkedFromSessionId", source_id},
                 {"forkMode", "private-local"},
                 {"contextPolicy", "prefix-through-message"},
                 {"boundary", "inherited-history-reference-only"}};
    if (forked_from_message_id && !text::is_blank(*forked_from_message_id)) {
      const std::string given(text::trim(*forked_from_message_id));
      std::string message_id = given;
      // An id starting with msg: is taken as canonical; any other is looked up in the source
      // session, not in the fork. If the lookup finds nothing, the given id is kept.
      if (!given.starts_with("msg:")) {
        if (auto resolved = unwrap(resolve_desktop_entry_to_canonical_message_id(conn, source_id, given))) {
          message_id = *resolved;
        }
      }
      // The canonical id comes first and the given one follows if it differs: an entry e7 that
      // resolves to msg:12 gives the aliases msg:12 and e7.
      json aliases = json::array({message_id});
      if (given != message_id) aliases.push_back(given);
      fork["forkedFromMessageId"] = message_id;
      fork["forkedFromMessageAliases"] = std::move(aliases);
    }
    const std::string shelled(text::trim(session_id));
    if (!shelled.empty()) {
      if (auto stored = unwrap(persistence::sessions::select_session(conn, shelled))) {
        const json* stored_fork = nullptr;
        if (stored->metadata && stored->metadata->is_object()) {
          auto it = stored->metadata->find("fork");
          if (it != stored->metadata->end() && it->is_object()) stored_fork = &*it;
        }
        if (stored_fork) {
          // New values win, and stored keys only fill gaps, so writing the shell again does not
          // lose fork details that this call was not given.
          for (const auto& [key, value] : stored_fork->items()) {
            if (!fork.contains(key)) fork[key] = value;
          }
          // Aliases are the exception to that rule: both lists are joined, new ones first and
          // without repeats, so ids by which the message was known earlier still lead to it.
          std::vector<std::string> merged;
          if (auto it = fork.find("forkedFromMessageAliases"); it != fork.end()) push_unique(merged, *it);
          if (auto it = stored_fork->find("forkedFromMessageAliases"); it != stored_fork->end()) {
            push_unique(merged, *it);
          }
          if (!merged.empty()) fork["forkedFromMessageAliases"] = merged;
        }
      }
    }
    // Metadata that is not an object has no place for the key and is returned without the fork.
    if (metadata.is_object()) metadata["fork"] = std::move(fork);
    return metadata;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
