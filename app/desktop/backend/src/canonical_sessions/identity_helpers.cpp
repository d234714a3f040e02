/*
 * Normalises the fields of session and identity requests and derives ids, titles and avatar keys
 * from them. Blank optional text counts as absent in these derivations, which fall through a fixed
 * chain of candidates until one holds text. Database reads and JSON serialisation run inside
 * detail::guarded and report errors as a failed Result, whereas stored JSON that does not parse
 * simply reads as absent.
 */
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

using core::text::trim;
using session::sqlite::Connection;

namespace {

std::string trimmed(const std::optional<std::string>& text) { return text ? std::string(trim(*text)) : std::string(); }

std::string normalised(std::string_view text) { return core::text::to_lower_full(trim(text)); }

}  // namespace

std::optional<std::string> clean_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Any non-blank status is accepted, trimmed and lower-cased, so " Sent " gives "sent"; the
// fallback is returned as passed.
std::string validate_status(const std::optional<std::string>& status, std::string_view fallback) {
  if (!status || trim(*status).empty()) return std::string(fallback);
  return normalised(*status);
}

Result<std::string> validate_session_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kKinds{"group",        "project",      "self-agent",
                                                          "direct-agent", "relationship", "direct-person"};
  std::string k = normalised(kind);
  if (std::find(kKinds.begin(), kKinds.end(), k) == kKinds.end()) {
    return Failure{"Unsupported canonical session kind"};
  }
  return k;
}

Result<std::string> validate_identity_kind(std::string_view kind) {
  std::string k = normalised(kind);
  if (k != "human" && k != "agent") return Failure{"Identity kind must be human or agent"};
  return k;
}

// Absent parts stay as empty slots: kind "group" by "human:1" with nothing else seeds
// "group|human:1|||". Title and participant list do not enter, so they can change without changing
// the id; reordering or adding parts would give the same request another id.
std::string stable_session_id(const OpenCanonicalSessionRequest& request) {
  std::string seed = std::string(trim(request.kind)) + "|" + std::string(trim(request.created_by_identity_id)) + "|" +
                     trimmed(request.relationship_identity_id) + "|" + trimmed(request.primary_identity_id) + "|" +
                     trimmed(request.project_id);
  return "session:" + hash_hex(seed, 16);
}

// `kind` must already be normalised, since anything but "human" takes the agent branch. An
// explicit id wins and gets no prefix; otherwise an agent_id "local:ab" gives "agent:local:ab" and
// a source id "x" gives "agent:source:x".
std::string canonical_identity_id(const UpsertCanonicalIdentityRequest& request, std::string_view kind) {
  if (auto id = clean_optional(request.id)) return *id;
  const bool human = kind == "human";
  const std::string prefix = human ? "human:" : "agent:";
  if (auto own = clean_optional(human ? request.human_id : request.agent_id)) return prefix + *own;
  if (auto source = clean_optional(request.source_identity_id)) return prefix + "source:" + *source;
  // The display name as received: two spellings are two people.
  return prefix + "local:" + hash_hex(request.display_name, 8);
}

std::string canonical_avatar_key(const UpsertCanonicalIdentityRequest& request, std::string_view kind,
                                 std::string_view identity_id) {
  // Follows the same order as canonical_identity_id but keeps the bare values: agent_id "local:ab"
  // is itself the key.
  if (auto key = clean_optional(request.avatar_key)) return *key;
  if (auto own = clean_optional(kind == "human" ? request.human_id : request.agent_id)) return *own;
  if (auto source = clean_optional(request.source_identity_id)) return *source;
  return std::string(identity_id);
}

// Keeps first-seen order, with the primary identity ahead of the relationship and the
// participants. Creator "a", primary "b" and participants "a", " b ", "c" give "b", "c".
std::vector<std::string> receiver_identity_ids(const OpenCanonicalSessionRequest& request) {
  const std::string creator(trim(request.created_by_identity_id));
  std::vector<std::string> out;
  auto consider = [&](std::string_view id) {
    std::string t(trim(id));
    if (t.empty() || t == creator || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  if (request.primary_identity_id) consider(*request.primary_identity_id);
  if (request.relationship_identity_id) consider(*request.relationship_identity_id);
  for (const auto& id : request.participant_identity_ids) consider(id);
  return out;
}

Result<std::optional<std::string>> identity_display_name(Connection& conn, std::string_view identity_id) {
  return detail::guarded([&]() -> std::optional<std::string> {
    auto st = conn.cached("SELECT display_name FROM identities WHERE id = ?1");
    st.bind(1, identity_id);
    // An unknown identity is a success without a value; only a thrown error becomes a failure.
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
  });
}

Result<std::string> default_session_title(Connection& conn, const OpenCanonicalSessionRequest& request) {
  if (auto title = clean_optional(request.title)) return *title;
  if (auto project = clean_optional(request.project_name)) return *project;
  // The first receiver alone names the chat, and its id stands in when it has no usable display
  // name.
  auto receivers = receiver_identity_ids(request);
  if (receivers.empty()) return std::string("New chat");
  auto name = identity_display_name(conn, receivers.front());
  if (!name) return Failure{name.error()};
  if (auto shown = clean_optional(*name)) return *shown;
  return receivers.front();
}

Result<std::optional<std::string>> json_to_db(const OptionalTree& value) {
  if (!value) return std::optional<std::string>();
  return detail::guarded([&] {
    // Compact output. The replace handler substitutes invalid UTF-8, on which dump would otherwise
    // throw. A tree holding JSON null is stored as the text "null", unlike an absent tree.
    return std::optional<std::string>(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

OptionalTree json_from_db(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into absence.
  auto parsed = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

OptionalTree json_from_db(const std::optional<std::string>& text) {
  return text ? json_from_db(std::optional<std::string_view>(*text)) : OptionalTree();
}

bool replace_identity_in_json_value(nlohmann::json& value, std::string_view old_id, std::string_view new_id) {
  bool changed = false;
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == old_id) {
      value = std::string(new_id);
      changed = true;
    }
  } else if (value.is_array() || value.is_object()) {
    // The recursive call stands left of `||` so that it runs even after an earlier change. Only
    // whole string values match, not object keys: replacing "a" by "b" turns ["a", {"a": "a"},
    // "a-1"] into ["b", {"a": "b"}, "a-1"].
    for (auto& item : value) changed = replace_identity_in_json_value(item, old_id, new_id) || changed;
  }
  return changed;
}

}  // namespace tamsu::desktop::canonical_sessions
