// Moving in the session's entry tree from the terminal client: the tree and
// fork menus, plain navigation, forking from a user message, and navigation
// with a summary of the branch left behind, which the user can cancel.
//
// The turn runner hangs each entry under the session's current leaf, so the
// leaf never moves while a turn runs: the menus open, the moves are refused.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/local_commands.hpp"
#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/runtime/provider_config.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/tree_navigation.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/tree_navigation.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
namespace sub = ::tamsu::tui::events::sub;
using ::tamsu::tui::events::SelectItem;

using NavigationResult = std::variant<runtime::TreeNavigationOutcome, std::exception_ptr>;

// The text parts of a user message joined by line feeds; none for anything else.
std::optional<std::string> user_message_text(const session::SessionEntry& entry) {
  // Answers and tool results are message entries too, so the entry type alone is not enough and
  // the message inside is checked as well.
  const auto* message = entry.as<session::SessionEntry::Message>();
  if (message == nullptr) return std::nullopt;
  const auto* user = std::get_if<core::types::UserMessage>(&message->message.value);
  if (user == nullptr) return std::nullopt;
  return text_from_blocks(user->content, "\n");
}

}  // namespace

// On true the status already tells the user why, and the caller just returns. Each move asks for
// itself, because a turn may have begun after the menu was opened.
bool TuiController::refuse_tree_move_during_turn() {
  if (!turn_active) return false;
  set_status(std::string(kTreeMoveDuringTurn));
  return true;
}

// The menu needs awaits that this plain function cannot do. The coroutine is only stored here; an
// asio awaitable does not run until it is awaited.
void TuiController::slash_tree() { slash_followup_.emplace(open_tree_menu()); }

asio::awaitable<void> TuiController::open_tree_menu() {
  // The session id is copied into the closure, so the read does not touch the controller.
  auto read = [id = setup.session_id](session::sqlite::Connection& conn) {
    cmd::OpenTreeMenu menu{"tree-entry", session::get_tree(conn, id), {}, std::nullopt, std::nullopt};
    // Rows and active leaf are not read for an empty tree; the caller looks at the nodes alone to
    // tell that there is nothing to open.
    if (menu.nodes.empty()) return menu;
    menu.rows = session::get_entries(conn, id);
    auto row = session::get_session(conn, id);
    // Without a session row, or without a leaf in it, no entry is marked as active.
    menu.active_id = row ? row->leaf_id : std::nullopt;
    return menu;
  };
  auto menu = co_await with_store(std::move(read));
  if (menu.nodes.empty()) {
    set_status("No entries in session");
    co_return;
  }
  send_command(std::move(menu));
}

void TuiController::slash_fork() { slash_followup_.emplace(open_fork_menu()); }

asio::awaitable<void> TuiController::open_fork_menu() {
  auto read = [id = setup.session_id](session::sqlite::Connection& conn) { return session::get_entries(conn, id); };
  auto menu = menus::fork_menu(co_await with_store(std::move(read)));
  if (!menu) {
    set_status("No messages to fork from");
    co_return;
  }
  send_command(std::move(*menu));
}

// The menu's answer carries only "none", "summarize" or "custom", so the entry it is about is
// remembered here for handle_tree_summary_selection. Clearing the instructions target drops an
// earlier "custom" choice still waiting for its text.
void TuiController::open_tree_summary_menu(std::string entry_id) {
  tree_summary_target = std::move(entry_id);
  tree_summary_instructions_target.reset();
  send_command(cmd::OpenSelectMenu{
      "tree-summary",
      "Branch summary",
      {
          SelectItem{"No summary", "none", "Jump directly to the selected point"},
          SelectItem{"Summarize", "summarize", "Summarize abandoned branch context"},
          SelectItem{"Summarize with custom prompt", "custom", "Type custom branch-summary instructions"},
      },
      std::nullopt});
}

// The leaf is stored before the transcript is rebuilt, because the screen is to show the path that
// ends at the new leaf.
asio::awaitable<void> TuiController::handle_tree_navigate(std::string entry_id) {
  if (refuse_tree_move_during_turn()) co_return;
  auto move = [id = setup.session_id, entry_id](session::sqlite::Connection& conn) {
    session::set_leaf(conn, id, entry_id);
  };
  co_await with_store(std::move(move));
  co_await rebuild_current_transcript();
  co_await refresh_footer();
  set_status("Navigated to selected point");
}

// Moves the leaf to the parent of the chosen entry and puts the entry's text back into the input.
// With A, B, C in a row, forking at B makes A the leaf; the edited text then becomes a second
// child of A, and B and C remain as the other branch.
asio::awaitable<void> TuiController::handle_fork_from_entry(std::string entry_id) {
  if (refuse_tree_move_during_turn()) co_return;
  auto move = [id = setup.session_id, entry_id](session::sqlite::Connection& conn) {
    auto row = session::get_entry(conn, id, entry_id);
    // Thrown before set_leaf, so an unknown id leaves the leaf where it was.
    if (!row) throw std::runtime_error("Entry not found");
    const auto entry = session::parse_entry(*row);
    // An entry that is not a user message still moves the leaf to its parent, but leaves the input
    // empty.
    std::string text = user_message_text(entry).value_or("");
    session::set_leaf(conn, id, row->parent_id);
    return text;
  };
  std::string text = co_await with_store(std::move(move));
  co_await rebuild_current_transcript();
  co_await refresh_footer();
  send_command(cmd::SetInput{std::move(text)});
  set_status("Forked — edit and send to create a new branch");
}

asio::awaitable<void> TuiController::handle_tree_summary_selection(std::string value, SubmissionReceiver& submissions) {
  // The target is taken out at once, so it serves one answer: a second one, even after an unknown
  // value, finds no target.
  auto target = std::exchange(tree_summary_target, std::nullopt);
  if (!target) {
    set_status("No tree target selected");
    co_return;
  }
  if (value == "none") {
    co_await handle_tree_navigate(std::move(*target));
  } else if (value == "custom") {
    // Asked already here, so the user does not type instructions for a move that would be refused;
    // the summary itself asks again.
    if (refuse_tree_move_during_turn()) co_return;
    tree_summary_instructions_target = std::move(*target);
    send_command(cmd::SetInput{""});
    set_status("Branch summary instructions (Enter submit, Esc/empty cancels)");
  } else if (value == "summarize") {
    std::optional<std::string> no_instructions;
    co_await summarize_tree_navigation(std::move(*target), std::move(no_instructions), false, submissions);
  } else {
    set_status(fmt::format("Unknown tree summary action: {}", value));
  }
}

// Starts the navigation as a coroutine of its own and keeps reading submissions meanwhile, so that
// Esc can reach it. If it brings no outcome there are three ends: silent when the UI is gone, back
// to the summary menu when cancelled, and otherwise the error is rethrown.
asio::awaitable<void> TuiController::summarize_tree_navigation(std::string target_id,
                                                               std::optional<std::string> instructions, bool replace,
                                                               SubmissionReceiver& submissions) {
  if (refuse_tree_move_during_turn()) co_return;
  core::CancellationToken token;
  // Copies of a token share one cancel state: the request gets this one as well, so a cancel
  // through operation_token ends the same navigation.
  operation_token = token;
  set_status("Summarizing branch... (Esc to cancel)");

  struct Read {
    session::SessionConnection sibling;
    std::optional<std::string> leaf;
  };
  auto read = [sibling = setup.sibling_conn, id = setup.session_id](session::sqlite::Connection& conn) {
    // An existing sibling connection is used again; a new one is opened from the connection of
    // this visit.
    Read out{sibling ? sibling : runtime::open_sibling_conn(conn), std::nullopt};
    auto row = session::get_session(conn, id);
    if (row) out.leaf = row->leaf_id;
    return out;
  };
  auto visited = co_await with_store(std::move(read));
  // Kept in setup, where build_turn_config also finds it instead of opening another.
  setup.sibling_conn = std::move(visited.sibling);
  runtime::TreeNavigationRequest request;
  request.connection = setup.sibling_conn;
  request.session_id = setup.session_id;
  // Copied rather than moved, since a cancelled navigation needs the id again to reopen the menu.
  request.target_id = target_id;
  request.old_leaf_id = std::move(visited.leaf);
  request.custom_instructions = std::move(instructions);
  request.replace_instructions = replace;
  request.provider = setup.provider;
  request.model_id = setup.model.id;
  request.api_key = setup.credential;
  request.base_url = setup.base_url;
  std::tie(request.oauth, request.account_id) = runtime::compaction_auth_options(setup.auth);
  request.extra_headers = setup.extra_headers;
  request.cancel = token;

  // The navigation runs beside this wait, which watches the user's input,
  // and reports its result on a channel of its own.
  auto executor = co_await asio::this_coro::executor;
  auto [result_tx, result_rx] = core::async::make_unbounded_channel<NavigationResult>();
  // The lambda captures nothing and gets all it needs as parameters. Parameters live in the
  // coroutine's own frame, while captures would live in this local closure object.
  auto navigation = [](runtime::TreeNavigationRequest r,
                       core::async::UnboundedSender<NavigationResult> out) -> asio::awaitable<void> {
    // asio::detached drops an exception that leaves the coroutine, so it is sent as a result and
    // rethrown by the waiting side.
    try {
      auto outcome = co_await runtime::navigate_tree(std::move(r));
      out.send(NavigationResult(std::move(outcome)));
    } catch (...) {
      out.send(NavigationResult(std::current_exception()));
    }
  };
  asio::co_spawn(executor, navigation(std::move(request), std::move(result_tx)), asio::detached);

  bool cancelled = false;
  bool ui_closed = false;
  std::optional<NavigationResult> result;
  core::async::FanIn sources(result_rx, submissions);
  while (!result) {
    auto picked = co_await sources.next();
    if (picked.index() == 0) {
      auto& ended = std::get<0>(picked);
      // A channel that closes without a value becomes an error, so the loop ends in that case too.
      result = ended
                   ? std::move(*ended)
                   : NavigationResult(std::make_exception_ptr(std::runtime_error("navigation ended without a result")));
      continue;
    }
    // An empty submission means the channel has closed and counts as a cancel. After either,
    // submissions are no longer watched: a closed channel has nothing more to give, and a second
    // cancel would change nothing.
    auto& submission = std::get<1>(picked);
    if (!submission || std::holds_alternative<sub::Cancel>(*submission)) {
      // The request ends through its token; its end is awaited, so nothing
      // of it touches the session after this action.
      ui_closed = !submission;
      cancelled = true;
      token.cancel();
      sources.stop_watching<1>();
    }
    // Anything else typed or picked meanwhile is dropped.
  }
  operation_token.reset();

  // The outcome is looked at before the cancelled flag: a navigation that got through despite the
  // cancel has moved the leaf, and the screen must follow.
  auto* outcome = std::get_if<runtime::TreeNavigationOutcome>(&*result);
  if (!outcome) {
    if (ui_closed) co_return;
    // After a cancel, whatever error ended the request is taken as its result and not reported.
    // The menu comes back for the same target, so the user can choose differently.
    if (cancelled) {
      send_command(cmd::SetInput{""});
      set_status(std::string(runtime::kTreeNavigationCancelled));
      open_tree_summary_menu(std::move(target_id));
      co_return;
    }
    std::rethrow_exception(std::get<std::exception_ptr>(*result));
  }
  // Finished, also when the cancel came after the session was changed.
  co_await rebuild_current_transcript();
  co_await refresh_footer();
  // Without editor text the input is emptied, so no earlier draft stays behind.
  send_command(cmd::SetInput{outcome->editor_text.value_or("")});
  set_status(outcome->summary_entry_id ? "Summarized branch and navigated" : "Navigated to selected point");
}

}  // namespace tamsu::cli::client
