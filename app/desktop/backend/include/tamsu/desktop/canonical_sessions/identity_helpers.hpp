#pragma once
// The small rules every writer of the store shares: cleaning request texts,
// checking kinds, deriving session and identity ids, the default title, and
// the JSON text of `_json` columns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions {

// Trimmed; absent when missing or blank.
std::optional<std::string> clean_optional(const std::optional<std::string>& text);
// Trimmed and lower-cased; the fallback when missing or blank. Any word is accepted.
std::string validate_status(const std::optional<std::string>& status, std::string_view fallback);
// One of the six session kinds, trimmed and lower-cased, or "Unsupported canonical session kind".
Result<std::string> validate_session_kind(std::string_view kind);
// "human" or "agent", trimmed and lower-cased, or "Identity kind must be human or agent".
Result<std::string> validate_identity_kind(std::string_view kind);

// "session:" + 32 hexadecimal digits of kind|creator|relationship|primary|project, each trimmed.
std::string stable_session_id(const OpenCanonicalSessionRequest& request);
// The id an identity request names or derives, for an already checked kind.
std::string canonical_identity_id(const UpsertCanonicalIdentityRequest& request, std::string_view kind);
std::string canonical_avatar_key(const UpsertCanonicalIdentityRequest& request, std::string_view kind,
                                 std::string_view identity_id);
// Primary, relationship, then the listed identities: trimmed, without blanks,
// the creator and repeats.
std::vector<std::string> receiver_identity_ids(const OpenCanonicalSessionRequest& request);

Result<std::optional<std::string>> identity_display_name(session::sqlite::Connection& conn,
                                                         std::string_view identity_id);
Result<std::string> default_session_title(session::sqlite::Connection& conn,
                                          const OpenCanonicalSessionRequest& request);

// Compact text with the keys of every object ascending; absent stays absent
// (SQL NULL) and a JSON null is the text "null".
Result<std::optional<std::string>> json_to_db(const OptionalTree& value);
// Absent for NULL and for text that is not JSON; never fails.
OptionalTree json_from_db(const std::optional<std::string>& text);
OptionalTree json_from_db(std::optional<std::string_view> text);

// Replaces every string value equal to `old_id`, at any depth (member names
// untouched); whether anything changed.
bool replace_identity_in_json_value(nlohmann::json& value, std::string_view old_id, std::string_view new_id);

}  // namespace tamsu::desktop::canonical_sessions
