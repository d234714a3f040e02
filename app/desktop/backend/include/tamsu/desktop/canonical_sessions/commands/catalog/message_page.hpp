#pragma once
// One page of a session's history, newest first from the store and handed
// back oldest first, in sequence or timeline order; the local user's own
// cloud group messages carry what the cached chat stream knows of them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page {

inline constexpr std::int64_t kDefaultPageLimit = 100;
inline constexpr std::int64_t kMinPageLimit = 25;
inline constexpr std::int64_t kMaxPageLimit = 200;

struct MessagePageQuery {
  std::string session_id{};
  std::optional<std::int64_t> before_sequence_num{};
  std::optional<std::int64_t> limit{};
  std::optional<bool> timeline_order{};
  std::optional<CanonicalTimelineCursor> before_timeline{};
};

Result<CanonicalMessagePage> message_page_in_db(session::sqlite::Connection& conn, const MessagePageQuery& query);
Result<CanonicalMessagePage> desktop_canonical_session_messages(MessagePageQuery query);

// Sets the cloud version, edit time, delivery state and read receipts in the
// content of the local user's cloud group messages; writes nothing.
Result<void> attach_cloud_group_read_receipts(session::sqlite::Connection& conn,
                                              std::vector<CanonicalSessionMessage>& messages);

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page
