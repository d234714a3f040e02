/*
 * Checks before or during a turn's work whether the session needs compacting and, if so, runs it
 * and reports the result. The decision is read from the database in one store call; the summary is
 * then requested under the local server lock, when there is one, and within a time limit. The
 * coroutine returns true after a compaction, false when none took place, and a TurnFailure when
 * reading or compacting failed.
 */
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "local_lock.hpp"
#include "store_call.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/local_inference_lock.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/turn_runner/auto_compaction.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/tokens.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime::turn_runner {

namespace {

// What the decision read under one hold of the connection.
struct Plan {
  // Stays false when the limit is not reached or the database has no usable file; the caller then
  // ends without sending an event.
  bool due = false;
  std::vector<session::EntryRef> path;
  // The leaf as seen by the decision. The write step compares it with the leaf at that time to
  // notice a session that has moved on.
  std::optional<std::string> leaf;
  std::filesystem::path db_path;
};

// A forced run skips the estimate and the limits, but still needs a database file.
Plan plan_compaction(session::sqlite::Connection& conn, const TurnConfig& config, bool forced) {
  Plan plan;
  plan.path = session::active_path(conn, config.session_id);
  if (!forced) {
    std::uint64_t estimate = 0;
    try {
      auto context = session::build_context_from_path(plan.path);
      estimate = session::estimate_context_tokens(context.messages).total_tokens;
    } catch (const std::exception&) {
      estimate = 0;  // a context that cannot be assembled compacts nothing unless it must
    }
    // An estimate of 0 is never due, since the threshold is at least 1 and the free limit at least
    // 0.
    if (!compaction_due(estimate, config.model.context_window, config.compaction)) return plan;
  }
  if (auto row = session::get_session(conn, config.session_id)) plan.leaf = row->leaf_id;
  // The summary's entry is written through a connection of its own on the
  // file, so a database without one (in memory) cannot be compacted.
  const std::string file = conn.filename();
  if (file.empty() || !core::text::is_valid_utf8(file)) return plan;
  plan.db_path = file;
  plan.due = true;
  return plan;
}

}  // namespace

asio::awaitable<AutoCompactionOutcome> maybe_execute_auto_compaction(const TurnConfig& config,
                                                                     const TurnEventSender& events, bool forced) {
  Plan plan;
  std::optional<std::string> read_failure;
  try {
    auto calls = [&config, forced](session::sqlite::Connection& c) { return plan_compaction(c, config, forced); };
    plan = co_await detail::store_call(config.conn, std::move(calls));
  } catch (const core::TamsuError& e) {
    read_failure = e.display();
  }
  if (read_failure) co_return TurnFailure{*read_failure};
  if (!plan.due) co_return false;

  events.send(events::CompactionStarted{});
  auto [oauth, account_id] = compaction_auth_options(config.auth);

  std::optional<std::string> failure;
  std::optional<CompactionOutcome> outcome;
  {
    // An empty lock has two meanings: with failure set the server could not be locked, without it
    // the server is remote and needs no lock.
    auto lock = detail::take_local_lock(config, failure);
    if (!failure) {
      SessionCompactionInput input;
      input.path = std::move(plan.path);
      input.session_id = config.session_id;
      input.db_path = plan.db_path;
      input.parent_id = plan.leaf;
      input.model_id = config.model.id;
      input.provider = config.provider;
      input.credential = config.credential;
      input.base_url = config.base_url;
      input.oauth = oauth;
      input.account_id = account_id;
      input.extra_headers = config.extra_headers;
      input.config = config.compaction;
      // A child token lets the time limit end the summary request without cancelling the whole
      // turn.
      input.cancel = config.cancel.child();

      // On a local server the summary has the overload limit in all; the
      // limit ends the request through its token.
      auto timed_out = std::make_shared<bool>(false);
      std::optional<asio::steady_timer> limit;
      const auto seconds = local_model_overload_timeout();
      // Only a held lock, and so a local server, starts the timer; a remote request has no limit
      // from here.
      if (lock) {
        limit.emplace(co_await asio::this_coro::executor, seconds);
        // The handler may run after this block has ended, so it owns the flag and a copy of the
        // token. An error code means the timer was cancelled, and then nothing must be marked or
        // cancelled.
        auto expire = [timed_out, cancel = input.cancel](const asio::error_code& ec) {
          if (ec) return;
          *timed_out = true;
          cancel.cancel();
        };
        limit->async_wait(std::move(expire));
      }
      try {
        auto run = execute_session_compaction(std::move(input));
        outcome = co_await std::move(run);
      } catch (const CompactionError& e) {
        failure = e.what();
      }
      if (limit) limit->cancel();
      // A compaction written before the limit took effect stands as a success. Otherwise the
      // timeout message replaces whatever the cancelled request led to, be it an error or a
      // Cancelled outcome.
      const bool written = outcome && std::holds_alternative<CompactionCounts>(*outcome);
      if (*timed_out && !written) {
        auto label = local_request_label(config.model.provider, config.model.id, config.base_url);
        failure =
            local_model_overload_message(label ? *label : fmt::format("local model `{}`", config.model.id), seconds);
      }
    }
  }  // the local model server lock is released here, whatever the outcome

  if (!failure) {
    // Without a failure the run returned normally, so outcome holds a value here.
    if (const auto* counts = std::get_if<CompactionCounts>(&*outcome)) {
      events.send(events::Notice{fmt::format("Auto-compacted session: {} summarized, {} kept, {} tokens before",
                                             counts->summarized, counts->kept, counts->tokens_before)});
      co_return true;
    }
    co_return false;  // nothing to compact, the leaf moved on, or the turn was cancelled
  }

  // The failure goes to the user as a notice and into the session as an assistant error message
  // before it ends the turn. If storing that message fails too, the store's failure is returned in
  // its place.
  std::string text = "Auto-compaction failed: " + *failure;
  events.send(events::Notice{text});
  auto store = append_assistant_error_message(config.conn, config.session_id, config.model, text);
  if (auto store_failure = co_await detail::failure_of(std::move(store))) co_return TurnFailure{*store_failure};
  co_return TurnFailure{std::move(text)};
}

}  // namespace tamsu::runtime::turn_runner
