/*
 * Answers the desktop shell's chat-sync commands by turning each call into a job on the chat-sync
 * store. A body decodes its arguments first, moves them into a closure by value, and awaits
 * `answer` on that closure for the reply text. Reads through `account_read` or `conversation_read`
 * check their ids before the database is opened, so a blank id costs no file access, while the
 * outbox and unsent commands hand their decoded ids or request to the store functions as given.
 * Failures travel as `Result` values up to `answer`. `register_commands` ties the command names to
 * the bodies.
 */
#include "tamsu/desktop/canonical_sessions/commands/chat_sync.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/outbox.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"
#include "tamsu/desktop/canonical_sessions/command.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::chat_sync {

namespace cs = canonical_sessions::chat_sync;
using command::answer;
using command::decode_optional_integer;
using command::decode_request;
using command::decode_text;
using nlohmann::json;
using nlohmann::ordered_json;
using session::sqlite::Connection;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// The identifier trimmed, or the "... is required" sentence when blank.
Result<std::string> required_id(std::string_view id, std::string_view sentence) {
  // Returns an owned string, so the result doesn't depend on the argument staying alive. For
  // example, "  acct_1 " gives "acct_1", while "   " trims to nothing and gives the caller's
  // sentence as the failure.
  auto trimmed = core::text::trim(id);
  if (trimmed.empty()) return Failure{std::string(sentence)};
  return std::string(trimmed);
}

Result<std::string> required_account(std::string_view id) { return required_id(id, cs::kAccountIdRequired); }

// The job of the reads on the store's file: the account checked, the
// database opened, then `read(conn, account)`.
template <class Read>
auto account_read(std::string account_id, Read read) {
  // The id and the read are moved into the closure, so the job holds no reference to the caller's
  // locals. The trailing return type is the read's own result type; it is needed because the early
  // exits return `Failure` and the last line returns a `Result`, which a lambda could not deduce
  // as one type.
  return [account_id = std::move(account_id),
          read = std::move(read)]() mutable -> decltype(read(std::declval<Connection&>(), std::string())) {
    auto account = required_account(account_id);
    if (!account) return Failure{account.error()};
    // The opened connection is owned by this local and ends with the job. A read must therefore
    // return owned values, not anything that still refers to the connection.
    auto conn = open_db();
    if (!conn) return Failure{conn.error()};
    return read(conn->get(), *account);
  };
}

// The same for one conversation: the account, then the conversation id.
template <class Read>
auto conversation_read(std::string account_id, std::string conversation_id, Read read) {
  return
      [account_id = std::move(account_id), conversation_id = std::move(conversation_id),
       read = std::move(read)]() mutable -> decltype(read(std::declval<Connection&>(), std::string(), std::string())) {
        // The account is checked before the conversation, so when both ids are blank the caller
        // gets the account sentence. The read receives the trimmed form of both ids.
        auto account = required_account(account_id);
        if (!account) return Failure{account.error()};
        auto conversation = required_id(conversation_id, "Chat sync conversation id is required");
        if (!conversation) return Failure{conversation.error()};
        auto conn = open_db();
        if (!conn) return Failure{conn.error()};
        return read(conn->get(), *account, *conversation);
      };
}

// The call is taken by reference and the coroutine decodes from it, so the call must outlive the
// await. The job built from it carries only its own copies. Any function or lambda taking a
// connection and an account can serve as the read, provided its result type can be built from
// `Failure`.
template <class Read>
asio::awaitable<std::string> answer_account_read(const CommandCall& call, Read read) {
  auto account_id = decode_text(call, "accountId");
  auto job = account_read(std::move(account_id), std::move(read));
  co_return co_await answer(std::move(job));
}

template <class T>
ordered_json json_list(const std::vector<T>& values) {
  // Starting from an explicit array matters for an empty list: a default JSON value is null, so
  // without it no elements would give null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& v : values) out.push_back(ordered_json(v));
  return out;
}

// The answer of the commands without a value.
Result<ordered_json> null_on_success(const Result<void>& done) {
  // On success the reply is JSON null. The error text is carried over unchanged, because the
  // failed `Result<void>` can't be returned as a result of another type.
  if (!done) return Failure{done.error()};
  return ordered_json(nullptr);
}

asio::awaitable<std::string> apply(const CommandCall& call) {
  auto request = decode_request<cs::ChatSyncApplyRequest>(call, "request");
  // The lambda is mutable because it moves the captured request into the store; in a const lambda
  // the move would quietly become a copy. It also means the job can be run only once.
  auto job = [request = std::move(request)]() mutable { return cs::apply(std::move(request)); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> load(const CommandCall& call) {
  // The store function itself is the read: `account_read` calls it with the open connection and
  // the trimmed account.
  co_return co_await answer_account_read(call, cs::load_state);
}

asio::awaitable<std::string> cursor(const CommandCall& call) {
  co_return co_await answer_account_read(call, cs::load_cursor_state);
}

asio::awaitable<std::string> conversations(const CommandCall& call) {
  // The store returns a vector here, so the read converts it to a JSON array inside the job. The
  // explicit return type lets the failure and the array leave through the same `Result`.
  auto read = [](Connection& conn, const std::string& account) -> Result<ordered_json> {
    auto snapshots = cs::load_conversations(conn, account);
    if (!snapshots) return Failure{snapshots.error()};
    return json_list(*snapshots);
  };
  co_return co_await answer_account_read(call, read);
}

asio::awaitable<std::string> coverage(const CommandCall& call) {
  co_return co_await answer_account_read(call, cs::load_coverage);
}

asio::awaitable<std::string> message_refs(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  // The ids are decoded while the call is at hand and then travel by value inside the read, so the
  // job doesn't reach back into the call's arguments.
  auto ids = call.args().get("conversationIds", core::json::read_string_list);
  auto read = [ids = std::move(ids)](Connection& conn, const std::string& account) {
    return cs::load_message_refs(conn, account, ids);
  };
  auto job = account_read(std::move(account_id), std::move(read));
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> messages_page(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto conversation_id = decode_text(call, "conversationId");
  // A missing `afterSequence` stays an empty optional and reaches the store that way, which keeps
  // "no position given" distinct from position 0. A missing limit becomes
  // `kDefaultMessagePageLimit`; a given one is passed on unchanged.
  auto after = decode_optional_integer(call, "afterSequence");
  auto limit = decode_optional_integer(call, "limit").value_or(kDefaultMessagePageLimit);
  auto read = [after, limit](Connection& conn, const std::string& account, const std::string& conversation) {
    return cs::load_message_page(conn, account, conversation, after, limit);
  };
  auto job = conversation_read(std::move(account_id), std::move(conversation_id), std::move(read));
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> recovery_message_ids(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto conversation_id = decode_text(call, "conversationId");
  auto job = conversation_read(std::move(account_id), std::move(conversation_id), cs::load_recovery_message_ids);
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> unread_counts(const CommandCall& call) {
  // The reply is whatever `load_all_conversation_heads` returns for the account. No count is
  // computed here.
  co_return co_await answer_account_read(call, cs::load_all_conversation_heads);
}

asio::awaitable<std::string> deleted_message_ids(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  // This read opens the database through `cs::open_account_db`, which takes the account, instead
  // of going through `account_read`. A blank account therefore reaches that function as empty text
  // rather than being turned away by `required_account`.
  auto job = [account_id = std::move(account_id)]() -> Result<std::vector<std::string>> {
    // The view points into the string captured by the lambda, so it stays valid for both store
    // calls below but must not leave the job.
    const std::string_view account = core::text::trim(account_id);
    auto conn = cs::open_account_db(account);
    if (!conn) return Failure{conn.error()};
    return cs::load_deleted_message_ids(conn->get(), account);
  };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> outbox_enqueue(const CommandCall& call) {
  auto request = decode_request<cs::ChatSyncOutboxEnqueueRequest>(call, "request");
  // The store's `Result<void>` is mapped by `null_on_success`, so callers see null or an error and
  // get no stored row back.
  auto job = [request = std::move(request)] { return null_on_success(cs::enqueue_outbox(request)); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> outbox_due(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  // The account is passed as decoded, without trimming or a blank check at this level.
  auto job = [account_id = std::move(account_id)] { return cs::list_due_outbox(account_id); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> outbox_complete(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto operation_id = decode_text(call, "operationId");
  auto job = [account_id = std::move(account_id), operation_id = std::move(operation_id)] {
    return null_on_success(cs::complete_outbox(account_id, operation_id));
  };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> outbox_fail(const CommandCall& call) {
  auto request = decode_request<cs::ChatSyncOutboxFailureRequest>(call, "request");
  auto job = [request = std::move(request)] { return null_on_success(cs::record_outbox_failure(request)); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> unsent_keep(const CommandCall& call) {
  // Keeping an unsent entry takes the same request type as `outbox_enqueue`, so a change to that
  // type's decoding affects both commands.
  auto request = decode_request<cs::ChatSyncOutboxEnqueueRequest>(call, "request");
  auto job = [request = std::move(request)] { return null_on_success(cs::keep_unsent(request)); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> unsent_list(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto job = [account_id = std::move(account_id)] { return cs::list_unsent(account_id); };
  co_return co_await answer(std::move(job));
}

asio::awaitable<std::string> unsent_drop(const CommandCall& call) {
  auto account_id = decode_text(call, "accountId");
  auto operation_id = decode_text(call, "operationId");
  // Both ids are owned by the closure and the entry is addressed by the pair, so an operation id
  // is always given together with its account.
  auto job = [account_id = std::move(account_id), operation_id = std::move(operation_id)] {
    return null_on_success(cs::drop_unsent(account_id, operation_id));
  };
  co_return co_await answer(std::move(job));
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  // The names are the contract with whoever calls the commands: renaming one here breaks its
  // callers, while renaming a body does not. A new command needs a row in this table to be
  // reachable, and the loop below registers every row under the same owner.
  const std::pair<std::string_view, shell::AsyncTextBody> bodies[] = {
      {"desktop_chat_sync_apply", apply},
      {"desktop_chat_sync_load", load},
      {"desktop_chat_sync_cursor", cursor},
      {"desktop_chat_sync_conversations", conversations},
      {"desktop_chat_sync_coverage", coverage},
      {"desktop_chat_sync_message_refs", message_refs},
      {"desktop_chat_sync_messages_page", messages_page},
      {"desktop_chat_sync_recovery_message_ids", recovery_message_ids},
      {"desktop_chat_sync_unread_counts", unread_counts},
      {"desktop_chat_sync_deleted_message_ids", deleted_message_ids},
      {"desktop_chat_sync_outbox_enqueue", outbox_enqueue},
      {"desktop_chat_sync_outbox_due", outbox_due},
      {"desktop_chat_sync_outbox_complete", outbox_complete},
      {"desktop_chat_sync_outbox_fail", outbox_fail},
      {"desktop_chat_sync_unsent_keep", unsent_keep},
      {"desktop_chat_sync_unsent_list", unsent_list},
      {"desktop_chat_sync_unsent_drop", unsent_drop},
  };
  for (const auto& [name, body] : bodies) registry.add_async_text(CommandOwner::ChatSync, name, body);
}

}  // namespace tamsu::desktop::canonical_sessions::commands::chat_sync
