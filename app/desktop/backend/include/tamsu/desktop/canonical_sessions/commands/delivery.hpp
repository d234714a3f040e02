#pragma once
// The commands that store messages and what hangs on them: the append and
// upsert of one message, the delivery of an outgoing one to its recipients,
// a delegated exchange, and the classification of old cloud group title
// notices. Each body opens one connection for all its steps.

#include <optional>
#include <string>
#include <vector>

#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::commands::delivery {

// The append takes the write lock before it reads the session's highest
// sequence number, so concurrent appends never share one.
Result<CanonicalSessionState> desktop_canonical_append_message(AppendCanonicalMessageRequest request);
Result<CanonicalSessionMessage> desktop_canonical_append_message_fast(AppendCanonicalMessageRequest request);
Result<CanonicalSessionState> desktop_canonical_upsert_message(AppendCanonicalMessageRequest request);
Result<CanonicalSessionMessage> desktop_canonical_upsert_message_fast(AppendCanonicalMessageRequest request);

// Checks the request in its fixed order, then writes the status and the four
// delivery keys of the content in one immediate transaction. None when no
// message has the id.
Result<std::optional<CanonicalMessageDeliveryDelta>> update_canonical_message_delivery_in_db(
    session::sqlite::Connection& conn, UpdateCanonicalMessageDeliveryRequest request);
Result<std::optional<CanonicalMessageDeliveryDelta>> desktop_canonical_update_message_delivery(
    UpdateCanonicalMessageDeliveryRequest request);

Result<CanonicalSessionState> desktop_canonical_create_delegated_exchange(
    CreateCanonicalDelegatedExchangeRequest request);

// Cloud group title notices that do not yet say which control event they
// stem from, by the cloud message id after their id's prefix.
Result<std::vector<std::string>> desktop_canonical_list_legacy_cloud_group_title_notice_ids();
// At most 500 at once, in one immediate transaction.
Result<ClassifyLegacyCloudGroupTitleNoticesResponse> desktop_canonical_classify_legacy_cloud_group_title_notices(
    std::vector<ClassifyLegacyCloudGroupTitleNoticeRequest> requests);

}  // namespace tamsu::desktop::canonical_sessions::commands::delivery
