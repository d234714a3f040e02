#pragma once
// Removing things from the canonical store: a whole session (the chat engine
// calls these from any thread, each on a connection of its own), and the
// local copies of cloud messages, deleted in the cloud or no longer in the
// account's cache. The commands answer the ids of the messages they removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::commands::lifecycle {

// Dependent rows first and the session row last, each statement on its own:
// an interrupted deletion leaves the session in place. Ids are used as given.
Result<void> delete_session(std::string_view session_id);
Result<bool> session_exists(std::string_view session_id);
Result<void> archive_session(std::string_view session_id);

struct MessageRowRef {
  std::string message_id;
  std::string session_id;
};
// Deletes the rows and recomputes each session's last-message time once;
// answers every given id in order, also those that named no row.
Result<std::vector<std::string>> delete_message_rows(session::sqlite::Connection& conn,
                                                     const std::vector<MessageRowRef>& refs);

// The cloud message a canonical message copies, by its source transport.
std::optional<std::string> canonical_cloud_message_id(std::string_view source_transport,
                                                      std::string_view source_event_id);

// Records the deletion in the account's cache and deletes the local copies,
// together or not at all.
Result<std::vector<std::string>> desktop_canonical_delete_cloud_message(std::string cloud_message_id,
                                                                        std::optional<std::string> account_id);
// Deletes the local copies of the account's cloud messages that its cache no
// longer holds, within each cached conversation's cached range only.
Result<std::vector<std::string>> desktop_canonical_prune_missing_cloud_messages(std::string account_id);

}  // namespace tamsu::desktop::canonical_sessions::commands::lifecycle
