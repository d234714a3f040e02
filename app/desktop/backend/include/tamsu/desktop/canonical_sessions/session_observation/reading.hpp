#pragma once
// The message reads behind an observation: windows by sequence number, single
// messages by id, and the session's sequence bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::session::sqlite {
class Connection;
class Statement;
}  // namespace tamsu::session::sqlite

namespace tamsu::desktop::canonical_sessions::session_observation::reading {

struct ObservedMessageRow {
  std::string message_id;
  std::string sender;  // the sender's display name, else the sender role
  std::string sender_role;
  std::string text;        // empty in index reads
  std::string time_label;  // created_at_ms in decimal
  std::int64_t sequence_num = 0;

  // Without text, as the index lists it.
  tools::SessionObservationMessage into_index_message() &&;
  // With the page of text that starts `offset` characters in.
  tools::SessionObservationMessage into_detail_message(std::uint64_t offset) &&;
};

// The `limit` messages below `before_sequence` (all when absent) with the
// highest numbers, ascending.
Result<std::vector<ObservedMessageRow>> read_latest_messages(session::sqlite::Connection& conn,
                                                             std::string_view session_id, std::uint64_t limit,
                                                             std::optional<std::int64_t> before_sequence);
// At most `limit` messages from `first_sequence` on, ascending.
Result<std::vector<ObservedMessageRow>> read_messages_from_sequence(session::sqlite::Connection& conn,
                                                                    std::string_view session_id,
                                                                    std::int64_t first_sequence, std::uint64_t limit);
// With their texts; unknown ids skipped; ascending by sequence, each id once.
Result<std::vector<ObservedMessageRow>> read_messages_by_ids(session::sqlite::Connection& conn,
                                                             std::string_view session_id,
                                                             const std::vector<std::string>& ids);
// The smallest and largest sequence number; none without messages.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> message_sequence_bounds(session::sqlite::Connection& conn,
                                                                                     std::string_view session_id);
// Columns: id, sender label, sender role, text, created_at_ms, sequence_num, content JSON.
ObservedMessageRow read_message_row(const session::sqlite::Statement& row);

}  // namespace tamsu::desktop::canonical_sessions::session_observation::reading
