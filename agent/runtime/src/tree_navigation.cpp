/*
 * Moves a session's leaf to another entry of its tree and, when that leaves entries behind, stores
 * a summary of them under the new position. navigate_tree visits the database twice: the first
 * visit plans the move, and the second sets the leaf and appends the summary entry. The connection
 * is free in between, while the model writes the summary. If there is nothing to summarize, the
 * first visit already moves the leaf and the second is not needed.
 */
#include "tamsu/runtime/tree_navigation.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/session/branch_summary.hpp"
#include "tamsu/session/tree_navigation.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime {

namespace {

// What the first database visit found.
struct Planned {
  session::TreeTargetResolution target;
  // True when plan has already moved the leaf; preparation then keeps its default value and there
  // is nothing more to write.
  bool nothing_left = false;
  session::BranchSummaryPreparation preparation;
};

Planned plan(session::sqlite::Connection& conn, const TreeNavigationRequest& request) {
  Planned out;
  out.target = session::resolve_tree_target(conn, request.session_id, request.target_id);
  auto collected =
      session::collect_entries_for_branch_summary(conn, request.session_id, request.old_leaf_id, request.target_id);
  if (collected.entries.empty()) {
    // With no entries to summarize, the move is finished here under the same hold of the
    // connection.
    session::set_leaf(conn, request.session_id, out.target.leaf_id);
    out.nothing_left = true;
    return out;
  }
  out.preparation = session::prepare_branch_summary_entries(collected.entries, conn.clock());
  return out;
}

// Joins the text deltas in order and ignores other kinds of event. An error event or an answer of
// nothing but white space throws, so a returned summary has visible text.
std::string answer_text(const std::vector<provider::StreamEvent>& events) {
  std::string answer;
  for (const auto& event : events) {
    if (const auto* t = std::get_if<provider::events::TextDelta>(&event)) {
      answer += t->text;
    } else if (const auto* e = std::get_if<provider::events::Error>(&event)) {
      // A stream that broke off must not leave half a summary behind as a success.
      throw TreeNavigationError(e->error.display());
    }
  }
  if (core::text::trim(answer).empty()) throw TreeNavigationError(std::string(kEmptyBranchSummary));
  return answer;
}

}  // namespace

// With replace set, the custom text is used exactly as given, even if blank, and the standard text
// serves only when there is none. Without replace, the standard text comes first and the custom
// text is added unless it is blank.
std::string branch_summary_instructions(const std::optional<std::string>& custom, bool replace) {
  if (replace) return custom ? *custom : std::string(session::kBranchSummaryInstructions);
  std::string out(session::kBranchSummaryInstructions);
  if (custom && !core::text::trim(*custom).empty()) {
    out += "\n\nAdditional focus: ";
    out += *custom;
  }
  return out;
}

// The messages and custom instructions are taken by reference and read once the coroutine runs, so
// the caller must keep them alive until it has been awaited.
asio::awaitable<std::string> generate_branch_summary(const std::vector<core::types::AgentMessage>& messages,
                                                     const std::optional<std::string>& custom_instructions,
                                                     bool replace_instructions, turn_runner::SummaryTarget target) {
  std::string user = "<conversation>\n";
  user += session::serialize_conversation(messages);
  user += "\n</conversation>\n\n";
  user += branch_summary_instructions(custom_instructions, replace_instructions);
  auto answer = co_await turn_runner::request_summary(target, std::move(user), kBranchSummaryMaxTokens);
  // The answer holds either an error or the event list; the error is handled first because the
  // std::get below expects the list.
  if (auto* failure = std::get_if<core::TamsuError>(&answer)) throw TreeNavigationError(failure->display());
  co_return answer_text(std::get<std::vector<provider::StreamEvent>>(answer));
}

asio::awaitable<TreeNavigationOutcome> navigate_tree(TreeNavigationRequest request) {
  Planned planned;
  {
    // The guard ends with this block, so the connection is not held during the model request,
    // which can take long.
    auto guard = co_await request.connection->lock();
    auto job = [&conn = guard.conn(), &request] { return plan(conn, request); };
    planned = co_await tools::run_blocking(std::move(job));
  }
  if (planned.nothing_left) {
    co_return TreeNavigationOutcome{std::move(planned.target.editor_text), planned.target.leaf_id, std::nullopt};
  }

  std::string summary(session::kBranchSummaryPreamble);
  const auto& files = planned.preparation.files;
  // Entries were left behind but gave no messages: a fixed text takes the place of the model's
  // answer and no request is sent. The file lists then appear only in the entry's details.
  if (planned.preparation.messages.empty()) {
    summary += kNoContentToSummarize;
  } else {
    turn_runner::SummaryTarget target{request.provider, request.model_id,   request.api_key,       request.base_url,
                                      request.oauth,    request.account_id, request.extra_headers, request.cancel};
    auto generated = generate_branch_summary(planned.preparation.messages, request.custom_instructions,
                                             request.replace_instructions, std::move(target));
    summary += co_await std::move(generated);
    summary = turn_runner::append_file_lists(std::move(summary), files);
  }

  session::SessionEntry::BranchSummary entry;
  entry.base.id = session::EntryId::generate();
  // The summary hangs below the new leaf. Without a target leaf it gets no parent.
  if (planned.target.leaf_id) entry.base.parent_id = session::EntryId(*planned.target.leaf_id);
  entry.from_id = session::EntryId(request.old_leaf_id.value_or("root"));
  entry.summary = std::move(summary);
  entry.details = nlohmann::json{{"read_files", files.read_files}, {"modified_files", files.modified_files}};
  entry.from_plugin = false;
  // Copied now because entry is moved into the job below, while the outcome still needs the id.
  const std::string entry_id = entry.base.id.str();
  // A cancel that came while the summary was written keeps the session as it was.
  if (request.cancel.is_cancelled()) throw TreeNavigationError(std::string(kTreeNavigationCancelled));
  {
    auto guard = co_await request.connection->lock();
    auto job = [&conn = guard.conn(), &request, &planned, entry = std::move(entry)]() mutable {
      // Stamped with the store's clock, as the store's own writes are.
      entry.base.timestamp = conn.clock().wall();
      const session::SessionEntry stored(std::move(entry));
      // Both writes share one transaction, so the leaf does not move without its summary being
      // stored. The leaf is set first, then the entry is appended beneath it.
      session::sqlite::with_write_transaction(conn, [&] {
        session::set_leaf(conn, request.session_id, planned.target.leaf_id);
        session::append_entry(conn, request.session_id, stored);
      });
    };
    co_await tools::run_blocking(std::move(job));
  }
  // The new summary entry is also the leaf reported to the caller, in contrast to the early return
  // above, which reports the target's leaf and no summary.
  co_return TreeNavigationOutcome{std::move(planned.target.editor_text), entry_id, entry_id};
}

}  // namespace tamsu::runtime
