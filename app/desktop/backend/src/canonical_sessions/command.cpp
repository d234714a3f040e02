/*
 * Connects named shell commands to the functions that carry them out. Each wrapper decodes the
 * arguments of its call into typed values, binds them into a job and awaits answer, whose text is
 * the reply. Commands with a single `request` argument share with_request; those with loose
 * arguments, a list or no arguments build their job by hand. The wrappers keep no state between
 * calls, and register_commands ties each one to the name it is called by.
 */
#include "tamsu/desktop/canonical_sessions/command.hpp"

#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_page.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_sources.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/session_catalog.hpp"
#include "tamsu/desktop/canonical_sessions/commands/delivery.hpp"
#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"
#include "tamsu/desktop/canonical_sessions/commands/message_mirror.hpp"
#include "tamsu/desktop/canonical_sessions/commands/sessions.hpp"

namespace tamsu::desktop::canonical_sessions::command {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

// For arguments a command cannot do without; the optional variants below are for those that may be
// left out.
std::string decode_text(const CommandCall& call, std::string_view key) { return call.args().string(key); }

// Gives an optional instead of a default value, so that the command itself can tell an argument
// that was left out from one that was sent.
std::optional<std::string> decode_optional_text(const CommandCall& call, std::string_view key) {
  return call.args().optional(key, json::read_string);
}

// An absent number stays apart from 0, which matters for cursors and limits where 0 is a value of
// its own.
std::optional<std::int64_t> decode_optional_integer(const CommandCall& call, std::string_view key) {
  return call.args().optional(key, json::read_i64);
}

// Three outcomes are possible: true, false and not given. Folding the last into false would take
// the choice of a default away from the command.
std::optional<bool> decode_optional_flag(const CommandCall& call, std::string_view key) {
  return call.args().optional(key, json::read_bool);
}

// Takes no arguments, but keeps the CommandCall parameter because the registry is given handlers
// of one common shape.
asio::awaitable<std::string> desktop_canonical_session_state(const CommandCall&) {
  auto body = [] { return commands::catalog::full_state::desktop_canonical_session_state(); };
  co_return co_await answer(std::move(body));
}

// The job has nothing to capture, so the call is ignored here as well; the catalog function gets
// no filter or page from the caller.
asio::awaitable<std::string> desktop_canonical_session_catalog(const CommandCall&) {
  auto body = [] { return commands::catalog::session_catalog::desktop_canonical_session_catalog(); };
  co_return co_await answer(std::move(body));
}

// The paging values arrive as separate arguments and not inside a `request` object, so the query
// is filled field by field. The key strings are part of the interface with the caller: changing
// one here means changing it there.
asio::awaitable<std::string> desktop_canonical_session_messages(const CommandCall& call) {
  commands::catalog::message_page::MessagePageQuery query;
  // The session id is the one field here that is read as required; the rest may be absent.
  query.session_id = decode_text(call, "sessionId");
  // Number and limit go on as decoded. No default or range is applied at this level, so both are
  // up to the page function.
  query.before_sequence_num = decode_optional_integer(call, "beforeSequenceNum");
  query.limit = decode_optional_integer(call, "limit");
  query.timeline_order = decode_optional_flag(call, "timelineOrder");
  // This cursor is a structure, unlike the plain sequence number above. Both are passed on if both
  // are sent; the wrapper does not choose between them.
  query.before_timeline = decode_optional_request<CanonicalTimelineCursor>(call, "beforeTimeline");
  // The job owns the query and does not refer to `call`. It must be mutable, as otherwise the
  // captured query would be const and could not be moved out.
  auto body = [query = std::move(query)]() mutable {
    return commands::catalog::message_page::desktop_canonical_session_messages(std::move(query));
  };
  co_return co_await answer(std::move(body));
}

// The argument is a list under its own key, "sources", which is why with_request does not fit. The
// whole list is handed over in one job and not one job per entry.
asio::awaitable<std::string> desktop_canonical_existing_message_sources(const CommandCall& call) {
  auto sources = decode_request_list<CanonicalMessageSourceRef>(call, "sources");
  auto body = [sources = std::move(sources)]() mutable {
    return commands::catalog::message_sources::desktop_canonical_existing_message_sources(std::move(sources));
  };
  co_return co_await answer(std::move(body));
}

namespace {

// A wrapper whose one argument is `request`.
template <class Request, class Body>
asio::awaitable<std::string> with_request(const CommandCall& call, Body body) {
  // Decoding comes before the job is built, so a request that cannot be decoded never reaches the
  // command function. An asio awaitable starts only when awaited, so `call` has to stay alive
  // until then; the wrappers see to that by awaiting at once.
  auto request = decode_request<Request>(call, "request");
  // The request moves twice, into the job and then into the command function, so the job is good
  // for a single run: a second one would pass on a moved-from request. The body is a plain
  // function here, so copying it costs nothing.
  auto job = [request = std::move(request), body]() mutable { return body(std::move(request)); };
  co_return co_await answer(std::move(job));
}

}  // namespace

// Only the request type has to be spelled out; the type of the body is deduced from the function.
// A type that does not fit the function's parameter fails to compile.
asio::awaitable<std::string> desktop_canonical_add_session_participants(const CommandCall& call) {
  co_return co_await with_request<AddCanonicalSessionParticipantsRequest>(
      call, commands::groups::desktop_canonical_add_session_participants);
}

// Uses a request type of its own, separate from the one for adding, so the two can change
// independently.
asio::awaitable<std::string> desktop_canonical_remove_session_participant(const CommandCall& call) {
  co_return co_await with_request<RemoveCanonicalSessionParticipantRequest>(
      call, commands::groups::desktop_canonical_remove_session_participant);
}

asio::awaitable<std::string> desktop_canonical_set_session_participant_role(const CommandCall& call) {
  co_return co_await with_request<SetCanonicalSessionParticipantRoleRequest>(
      call, commands::groups::desktop_canonical_set_session_participant_role);
}

// Shares its request type with the fast variant below, so the caller can send the same arguments
// to either. The difference lies wholly in the function that is called.
asio::awaitable<std::string> desktop_canonical_open_or_create_session(const CommandCall& call) {
  co_return co_await with_request<OpenCanonicalSessionRequest>(
      call, commands::sessions::desktop_canonical_open_or_create_session);
}

asio::awaitable<std::string> desktop_canonical_open_or_create_session_fast(const CommandCall& call) {
  co_return co_await with_request<OpenCanonicalSessionRequest>(
      call, commands::sessions::desktop_canonical_open_or_create_session_fast);
}

// Here too the plain and the fast command decode the same type; a field added to it is seen by
// both.
asio::awaitable<std::string> desktop_canonical_upsert_identity(const CommandCall& call) {
  co_return co_await with_request<UpsertCanonicalIdentityRequest>(
      call, commands::sessions::desktop_canonical_upsert_identity);
}

asio::awaitable<std::string> desktop_canonical_upsert_identity_fast(const CommandCall& call) {
  co_return co_await with_request<UpsertCanonicalIdentityRequest>(
      call, commands::sessions::desktop_canonical_upsert_identity_fast);
}

asio::awaitable<std::string> desktop_canonical_update_presence(const CommandCall& call) {
  co_return co_await with_request<UpdateCanonicalPresenceRequest>(
      call, commands::sessions::desktop_canonical_update_presence);
}

asio::awaitable<std::string> desktop_canonical_mark_session_read(const CommandCall& call) {
  co_return co_await with_request<MarkCanonicalSessionReadRequest>(
      call, commands::sessions::desktop_canonical_mark_session_read);
}

// Only decodes. The rules on account id and display name are kept by the adoption code, so they
// need not be repeated here.
asio::awaitable<std::string> desktop_canonical_adopt_cloud_profile_identity(const CommandCall& call) {
  co_return co_await with_request<AdoptCloudProfileIdentityRequest>(
      call, commands::sessions::desktop_canonical_adopt_cloud_profile_identity);
}

// The append and upsert commands, plain and fast, all decode AppendCanonicalMessageRequest. A
// change to that type therefore reaches four commands at once.
asio::awaitable<std::string> desktop_canonical_append_message(const CommandCall& call) {
  co_return co_await with_request<AppendCanonicalMessageRequest>(call,
                                                                 commands::delivery::desktop_canonical_append_message);
}

asio::awaitable<std::string> desktop_canonical_append_message_fast(const CommandCall& call) {
  co_return co_await with_request<AppendCanonicalMessageRequest>(
      call, commands::delivery::desktop_canonical_append_message_fast);
}

// Since the request type is the same as for appending, the compiler would not notice if the append
// function were passed here by mistake.
asio::awaitable<std::string> desktop_canonical_upsert_message(const CommandCall& call) {
  co_return co_await with_request<AppendCanonicalMessageRequest>(call,
                                                                 commands::delivery::desktop_canonical_upsert_message);
}

asio::awaitable<std::string> desktop_canonical_upsert_message_fast(const CommandCall& call) {
  co_return co_await with_request<AppendCanonicalMessageRequest>(
      call, commands::delivery::desktop_canonical_upsert_message_fast);
}

// Has a narrower request type than the message commands above, so a delivery update need not send
// a whole message.
asio::awaitable<std::string> desktop_canonical_update_message_delivery(const CommandCall& call) {
  co_return co_await with_request<UpdateCanonicalMessageDeliveryRequest>(
      call, commands::delivery::desktop_canonical_update_message_delivery);
}

asio::awaitable<std::string> desktop_canonical_create_delegated_exchange(const CommandCall& call) {
  co_return co_await with_request<CreateCanonicalDelegatedExchangeRequest>(
      call, commands::delivery::desktop_canonical_create_delegated_exchange);
}

// Renaming, like the metadata update below, is found under commands::groups and not under
// commands::sessions.
asio::awaitable<std::string> desktop_canonical_rename_session(const CommandCall& call) {
  co_return co_await with_request<RenameCanonicalSessionRequest>(call,
                                                                 commands::groups::desktop_canonical_rename_session);
}

asio::awaitable<std::string> desktop_canonical_update_session_metadata(const CommandCall& call) {
  co_return co_await with_request<UpdateCanonicalSessionMetadataRequest>(
      call, commands::groups::desktop_canonical_update_session_metadata);
}

asio::awaitable<std::string> desktop_canonical_add_group_members_fast(const CommandCall& call) {
  co_return co_await with_request<AddCanonicalGroupMembersRequest>(
      call, commands::groups::desktop_canonical_add_group_members_fast);
}

// Gives the ids on which the classify command below can work; nothing is decoded, as the listing
// takes no arguments.
asio::awaitable<std::string> desktop_canonical_list_legacy_cloud_group_title_notice_ids(const CommandCall&) {
  auto body = [] { return commands::delivery::desktop_canonical_list_legacy_cloud_group_title_notice_ids(); };
  co_return co_await answer(std::move(body));
}

// Takes a batch under the plural key "requests", not the `request` key that with_request reads.
// The list is moved into one job, so the command function sees the entries together.
asio::awaitable<std::string> desktop_canonical_classify_legacy_cloud_group_title_notices(const CommandCall& call) {
  auto requests = decode_request_list<ClassifyLegacyCloudGroupTitleNoticeRequest>(call, "requests");
  auto body = [requests = std::move(requests)]() mutable {
    return commands::delivery::desktop_canonical_classify_legacy_cloud_group_title_notices(std::move(requests));
  };
  co_return co_await answer(std::move(body));
}

asio::awaitable<std::string> desktop_canonical_reconcile_message_mirror(const CommandCall& call) {
  // Both ids are plain strings, so swapping them would compile and reverse which message is
  // preferred. The order must match through the decoding, the captures and the final call.
  auto preferred = decode_text(call, "preferredMessageId");
  auto duplicate = decode_text(call, "duplicateMessageId");
  auto body = [preferred = std::move(preferred), duplicate = std::move(duplicate)]() mutable {
    return commands::message_mirror::desktop_canonical_reconcile_message_mirror(std::move(preferred),
                                                                                std::move(duplicate));
  };
  co_return co_await answer(std::move(body));
}

asio::awaitable<std::string> desktop_canonical_delete_cloud_message(const CommandCall& call) {
  auto cloud_message_id = decode_text(call, "cloudMessageId");
  // The account may be left out here, whereas the prune command below requires it. An absent one
  // is passed on as an empty optional, and its meaning is settled by the command function.
  auto account_id = decode_optional_text(call, "accountId");
  auto body = [cloud_message_id = std::move(cloud_message_id), account_id = std::move(account_id)]() mutable {
    return commands::lifecycle::desktop_canonical_delete_cloud_message(std::move(cloud_message_id),
                                                                       std::move(account_id));
  };
  co_return co_await answer(std::move(body));
}

// Requires the account, as there is no other argument that could say which messages are meant.
asio::awaitable<std::string> desktop_canonical_prune_missing_cloud_messages(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto body = [account_id = std::move(account_id)]() mutable {
    return commands::lifecycle::desktop_canonical_prune_missing_cloud_messages(std::move(account_id));
  };
  co_return co_await answer(std::move(body));
}

// Pairs each public name with its wrapper. A new wrapper cannot be reached by name until it has a
// line here, and the name must be the exact string that callers use.
void register_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_session_state",
                          desktop_canonical_session_state);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_session_catalog",
                          desktop_canonical_session_catalog);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_session_messages",
                          desktop_canonical_session_messages);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_existing_message_sources",
                          desktop_canonical_existing_message_sources);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_add_session_participants",
                          desktop_canonical_add_session_participants);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_remove_session_participant",
                          desktop_canonical_remove_session_participant);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_set_session_participant_role",
                          desktop_canonical_set_session_participant_role);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_open_or_create_session",
                          desktop_canonical_open_or_create_session);
  // The handlers can be exchanged without a compile error, as they share one signature. Check for
  // each line that name and function agree, above all for the pairs that differ only in "_fast".
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_open_or_create_session_fast",
                          desktop_canonical_open_or_create_session_fast);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_upsert_identity",
                          desktop_canonical_upsert_identity);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_upsert_identity_fast",
                          desktop_canonical_upsert_identity_fast);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_update_presence",
                          desktop_canonical_update_presence);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_mark_session_read",
                          desktop_canonical_mark_session_read);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_adopt_cloud_profile_identity",
                          desktop_canonical_adopt_cloud_profile_identity);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_append_message",
                          desktop_canonical_append_message);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_append_message_fast",
                          desktop_canonical_append_message_fast);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_upsert_message",
                          desktop_canonical_upsert_message);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_upsert_message_fast",
                          desktop_canonical_upsert_message_fast);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_update_message_delivery",
                          desktop_canonical_update_message_delivery);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_create_delegated_exchange",
                          desktop_canonical_create_delegated_exchange);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_rename_session",
                          desktop_canonical_rename_session);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_update_session_metadata",
                          desktop_canonical_update_session_metadata);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_add_group_members_fast",
                          desktop_canonical_add_group_members_fast);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_list_legacy_cloud_group_title_notice_ids",
                          desktop_canonical_list_legacy_cloud_group_title_notice_ids);
  registry.add_async_text(CommandOwner::CanonicalSessions,
                          "desktop_canonical_classify_legacy_cloud_group_title_notices",
                          desktop_canonical_classify_legacy_cloud_group_title_notices);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_reconcile_message_mirror",
                          desktop_canonical_reconcile_message_mirror);
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_delete_cloud_message",
                          desktop_canonical_delete_cloud_message);
  // The entries do not depend on each other, so a new one may be added at any place in the list.
  // All use the CanonicalSessions owner.
  registry.add_async_text(CommandOwner::CanonicalSessions, "desktop_canonical_prune_missing_cloud_messages",
                          desktop_canonical_prune_missing_cloud_messages);
}

}  // namespace tamsu::desktop::canonical_sessions::command
