#pragma once
// One turn can reach the store twice: as the desktop chat's local copy and as
// the copy mirrored back from the cloud self-agent. Reconciling proves that
// two stored messages are such a pair and merges them into the preferred
// one: the duplicate goes and every reference to it in the store follows,
// all in one immediate transaction.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::commands::message_mirror {

// True when the pair is merged (now, or the duplicate is gone already);
// false when the preferred message does not exist. The connection must not
// be inside a transaction.
Result<bool> reconcile_canonical_message_mirror_in_db(session::sqlite::Connection& conn,
                                                      std::string_view preferred_message_id,
                                                      std::string_view duplicate_message_id);
Result<bool> desktop_canonical_reconcile_message_mirror(std::string preferred_message_id,
                                                        std::string duplicate_message_id);

// Equal texts, and a cached exported history copy of the cloud message that
// names the local copy within the local copy's session.
Result<bool> exported_agent_intent_matches(session::sqlite::Connection& conn, const CanonicalSessionMessage& local,
                                           const CanonicalSessionMessage& cloud);

// Replaces `old_id` by `new_id` where a message reference key holds it
// exactly, at any depth; whether anything changed.
bool replace_json_message_reference(nlohmann::json& value, std::string_view old_id, std::string_view new_id);

}  // namespace tamsu::desktop::canonical_sessions::commands::message_mirror
