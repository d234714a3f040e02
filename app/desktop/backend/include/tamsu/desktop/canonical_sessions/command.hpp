#pragma once
// The frame every `desktop_canonical_` command runs in: its arguments are
// decoded first (a failure answers "invalid args ..." before any job slot is
// taken), then its body runs as one database job (database_jobs.hpp) and the
// value is answered as JSON text, or the body's sentence as the error.
//
// Use (a wrapper):
//   auto request = decode_request<RenameCanonicalSessionRequest>(call, "request");
//   co_return co_await answer([request = std::move(request)]() mutable { return body(std::move(request)); });

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::canonical_sessions::command {

// The canonical commands in their declared order.
inline constexpr std::array<std::string_view, 28> kCanonicalCommands{
    "desktop_canonical_session_state",
    "desktop_canonical_session_catalog",
    "desktop_canonical_session_messages",
    "desktop_canonical_existing_message_sources",
    "desktop_canonical_delete_cloud_message",
    "desktop_canonical_prune_missing_cloud_messages",
    "desktop_canonical_upsert_identity",
    "desktop_canonical_adopt_cloud_profile_identity",
    "desktop_canonical_upsert_identity_fast",
    "desktop_canonical_open_or_create_session_fast",
    "desktop_canonical_open_or_create_session",
    "desktop_canonical_append_message",
    "desktop_canonical_upsert_message",
    "desktop_canonical_upsert_message_fast",
    "desktop_canonical_list_legacy_cloud_group_title_notice_ids",
    "desktop_canonical_classify_legacy_cloud_group_title_notices",
    "desktop_canonical_update_message_delivery",
    "desktop_canonical_append_message_fast",
    "desktop_canonical_create_delegated_exchange",
    "desktop_canonical_update_presence",
    "desktop_canonical_rename_session",
    "desktop_canonical_update_session_metadata",
    "desktop_canonical_add_session_participants",
    "desktop_canonical_add_group_members_fast",
    "desktop_canonical_remove_session_participant",
    "desktop_canonical_set_session_participant_role",
    "desktop_canonical_mark_session_read",
    "desktop_canonical_reconcile_message_mirror",
};

// A body's sentence on its way to the interface, unchanged.
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Argument readers, in the kinds the commands use.
template <class Request>
Request decode_request(const shell::CommandCall& call, std::string_view key) {
  return call.args().get(key, [](const core::json::Value& v) {
    Request out;
    read_request(v, out);
    return out;
  });
}
template <class Request>
std::vector<Request> decode_request_list(const shell::CommandCall& call, std::string_view key) {
  return call.args().get(key, [](const core::json::Value& v) {
    return core::json::read_seq(v, [](const core::json::Value& item) {
      Request out;
      read_request(item, out);
      return out;
    });
  });
}
template <class Request>
std::optional<Request> decode_optional_request(const shell::CommandCall& call, std::string_view key) {
  return call.args().optional(key, [](const core::json::Value& v) {
    Request out;
    read_request(v, out);
    return out;
  });
}
std::string decode_text(const shell::CommandCall& call, std::string_view key);
std::optional<std::string> decode_optional_text(const shell::CommandCall& call, std::string_view key);
std::optional<std::int64_t> decode_optional_integer(const shell::CommandCall& call, std::string_view key);
std::optional<bool> decode_optional_flag(const shell::CommandCall& call, std::string_view key);

namespace detail {
inline nlohmann::ordered_json answer_json(const std::string& text) { return text; }
inline nlohmann::ordered_json answer_json(const nlohmann::ordered_json& value) { return value; }
template <class T>
nlohmann::ordered_json answer_json(const T& value) {
  return to_json(value);
}
template <class T>
nlohmann::ordered_json answer_json(const std::optional<T>& value) {
  return value ? answer_json(*value) : nlohmann::ordered_json(nullptr);
}
template <class T>
nlohmann::ordered_json answer_json(const std::vector<T>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back(answer_json(v));
  return out;
}
template <class T>
std::string answer_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return dump_compact(answer_json(value));
  }
}
}  // namespace detail

// Runs `body` (returning a `Result`) as one job and answers its value as
// JSON text, written on the pool thread; a failure throws `CommandFailed`.
template <class Body>
asio::awaitable<std::string> answer(Body body) {
  auto job = [body = std::move(body)]() mutable -> Result<std::string> {
    auto result = body();
    if (!result.ok()) return Failure{result.error()};
    return detail::answer_text(*result);
  };
  Result<std::string> text = co_await database_jobs::run_canonical_blocking(std::move(job));
  if (!text.ok()) throw CommandFailed(text.error());
  co_return std::move(text).value();
}

// Registers the canonical commands whose bodies this build has.
void register_commands(shell::CommandRegistry& registry);

// The wrappers.
asio::awaitable<std::string> desktop_canonical_session_state(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_session_catalog(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_session_messages(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_existing_message_sources(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_add_session_participants(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_remove_session_participant(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_set_session_participant_role(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_open_or_create_session(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_open_or_create_session_fast(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_upsert_identity(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_upsert_identity_fast(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_update_presence(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_mark_session_read(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_adopt_cloud_profile_identity(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_append_message(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_append_message_fast(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_upsert_message(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_upsert_message_fast(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_update_message_delivery(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_create_delegated_exchange(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_rename_session(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_update_session_metadata(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_add_group_members_fast(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_list_legacy_cloud_group_title_notice_ids(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_classify_legacy_cloud_group_title_notices(
    const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_reconcile_message_mirror(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_delete_cloud_message(const shell::CommandCall& call);
asio::awaitable<std::string> desktop_canonical_prune_missing_cloud_messages(const shell::CommandCall& call);

}  // namespace tamsu::desktop::canonical_sessions::command
