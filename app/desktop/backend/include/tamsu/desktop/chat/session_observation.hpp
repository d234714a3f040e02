#pragma once
// The desktop's answers to the agent's session tools (search_sessions,
// read_session): the local runtime over the canonical store, which hands a
// cloud-synchronized conversation to the cloud, and the cloud runtime, which
// forwards each call to the cloud API's agent-run context endpoint. Every
// failure of a callback is a core::TamsuError with the sentence to show.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::desktop::chat::session_observation {

namespace rd = runtime::desktop;

using SharedObservationRuntime = std::shared_ptr<const tools::SessionObservationRuntime>;
using CalendarReader = tools::HostCallback<tools::calendar::ReadCalendarRequest, nlohmann::json>;

inline constexpr std::string_view kUnavailable =
    "Conversation retrieval is unavailable or access expired. Do not claim that earlier messages were never sent.";
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{20'000};

// One conversation reached through the cloud; never changes once built.
struct CloudObservation {
  // The only session read_session may name.
  std::string session_id;
  // The absolute URL of the context endpoint; empty when it cannot be formed.
  std::string endpoint;
  core::http::HttpClient client;
  // Merged into every request body.
  nlohmann::json base_payload = nlohmann::json::object();
  // Blocking: the signed-in account's token while it is the expected
  // account; throws the unavailable sentence otherwise.
  std::function<std::string()> token_source;

  // POSTs {...base, "tool", "arguments"} with the bearer token and answers the
  // reply's JSON (blocking; run it on the pool). The token goes only over
  // https or to a loopback host.
  nlohmann::json query(std::string_view tool, nlohmann::json arguments) const;
};

namespace cloud {

// The token of the stored session while its account is `expected_account_id`.
std::function<std::string()> token_source_for(std::string expected_account_id);

// The run-bound runtime of a message under a cloud execution lease.
SharedObservationRuntime build(const rd::DesktopCloudExecutionLease& lease, std::string session_id,
                               CalendarReader calendar);
// The runtime of one cloud-synchronized conversation of the signed-in
// account; none when nobody is signed in or the chat-sync cache does not know
// it (blocking).
std::optional<SharedObservationRuntime> member_runtime(std::string session_id,
                                                       const std::optional<rd::DesktopChatContextMessage>& identity);
SharedObservationRuntime runtime(std::shared_ptr<const CloudObservation> observation, CalendarReader calendar);

// The cloud API origin without trailing slashes; empty when it cannot be read.
std::string api_origin();

}  // namespace cloud

// The local runtime, scoped to one group conversation when one is given.
SharedObservationRuntime build_with_identity(std::optional<std::string> group_session_id,
                                             std::optional<std::string> group_directory, CalendarReader calendar,
                                             std::optional<rd::DesktopChatContextMessage> identity);

}  // namespace tamsu::desktop::chat::session_observation

namespace tamsu::desktop::chat::session_observation::image_visibility {

inline constexpr std::size_t kChunkSize = 80;
inline constexpr std::string_view kDeletedText = "[This earlier message is deleted or no longer accessible.]";

// The "messageId" of element `index` when it is a text.
std::optional<std::string> element_message_id(const nlohmann::json& list, std::size_t index);

// Refreshes which of the session's history images may still be shown to the
// model: every image of a signed-out user is blocked; for the signed-in
// account the synchronized messages are looked up and read again through the
// observation runtime, 80 ids per read. Runs under the caller's session lock.
// Throws ChatError with the failure's text.
asio::awaitable<void> refresh(rd::DesktopRuntimeSession& session, const tools::SessionObservationRuntime& runtime);

}  // namespace tamsu::desktop::chat::session_observation::image_visibility
