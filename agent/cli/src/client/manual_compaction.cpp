// "/compact [instructions]" in the terminal client: the start on the
// controller task, then a detached task that plans the cut of the active
// path, has the session's model write the summary and appends the
// compaction entry through a connection of its own. It reports exactly one
// ManualCompactionEvent; the run loop shows the outcome.
//
// The entry is stored only while the session's leaf is still the one read at
// the start, so a move in the tree made meanwhile is never undone.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/local_commands.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
namespace tr = runtime::turn_runner;

// Everything the task needs, copied: it shares nothing with the controller.
asio::awaitable<void> run_manual_compaction(tr::SessionCompactionInput input, std::uint64_t generation,
                                            core::async::UnboundedSender<ManualCompactionEvent> events) {
  ManualCompactionEvent event{generation, std::string()};
  try {
    auto run = tr::execute_session_compaction(std::move(input));
    auto outcome = co_await std::move(run);
    if (const auto* counts = std::get_if<tr::CompactionCounts>(&outcome)) {
      event.result = ManualCompactionEvent::Done{counts->tokens_before, counts->summarized, counts->kept};
    } else {
      switch (std::get<tr::NotCompacted>(outcome)) {
        case tr::NotCompacted::NothingToCompact: event.result = std::string(tr::kNothingToCompact); break;
        case tr::NotCompacted::LeafMoved: event.result = std::string(kSessionChangedDuringCompaction); break;
        case tr::NotCompacted::Cancelled: event.result = std::string("Compaction cancelled"); break;
      }
    }
  } catch (const std::exception& e) {
    event.result = std::string(e.what());
  }
  // A closed channel (the controller is gone) drops the event.
  events.send(std::move(event));
}

}  // namespace

asio::awaitable<void> TuiController::handle_compact_command(std::optional<std::string> instructions) {
  core::CancellationToken token;
  operation_token = token;
  compacting = true;
  const std::uint64_t generation = ++compaction_generation;
  send_command(cmd::SetBusy{true});
  set_status("Compacting session... (Esc to cancel)");
  publish_status();
  publish_footer();

  tr::SessionCompactionInput input;
  auto read = [&input, id = setup.session_id](session::sqlite::Connection& conn) {
    input.path = session::active_path(conn, id);
    auto row = session::get_session(conn, id);
    input.parent_id = row ? row->leaf_id : std::nullopt;
    // The entry is written through a connection of its own on the file.
    const std::string file = conn.filename();
    if (file.empty() || !core::text::is_valid_utf8(file)) {
      throw std::runtime_error("Compaction requires a file-backed session database");
    }
    input.db_path = file;
  };
  std::exception_ptr failed;
  try {
    co_await with_store(std::move(read));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    operation_token.reset();
    compacting = false;
    send_command(cmd::SetBusy{false});
    std::rethrow_exception(failed);
  }
  input.session_id = setup.session_id;
  input.model_id = setup.model.id;
  input.provider = setup.provider;
  input.credential = setup.credential;
  input.base_url = setup.base_url;
  std::tie(input.oauth, input.account_id) = runtime::compaction_auth_options(setup.auth);
  input.extra_headers = setup.extra_headers;
  input.config = setup.compaction;
  input.additional_instructions = std::move(instructions);
  input.cancel = std::move(token);
  input.count_messages = true;
  input.accept_grown_path = false;

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_manual_compaction(std::move(input), generation, compaction_events_tx), asio::detached);
}

void TuiController::slash_compact(std::optional<std::string>) { set_status(std::string(menus::kRunningCompact)); }

}  // namespace tamsu::cli::client
