/*
 * Decides whether a bash command a tool wants to run may go ahead, by asking the user or by
 * applying rules granted earlier in the session. The callback sends each request with a one-shot
 * reply into a channel and suspends until that reply arrives. ToolApprovals answers from its
 * stored rules where one matches, else shows one dialog at a time and queues the rest. The user's
 * submission settles the request on screen, may add a rule, and then drains the queue up to the
 * next request that still needs an answer.
 */
#include "tamsu/cli/client/approvals.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
namespace sub = ::tamsu::tui::events::sub;
using tools::ToolApprovalOutcome;

// Anything that lets one command line run or feed a second program. A
// single "|" and "&" count too: a rule granted for `cat a` must not grant
// `cat a | sh` or `cat a & rm -rf ~`.
bool is_compound(std::string_view t) {
  // Plain substring search with no regard for quoting, so `echo "a;b"` counts as compound too.
  // Single marks also cover their doubled forms: "&" finds "&&" and ">" finds ">>".
  static constexpr std::array<std::string_view, 9> kMarks = {"\n", "\r", "&", "|", ";", ">", "<", "$(", "`"};
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return t.find(m) != t.npos; });
}

bool is_env_assignment(std::string_view word) {
  auto eq = word.find('=');
  // A name and a value are both required: `A=1` passes, while `=1`, `A` and `A=` do not.
  if (eq == 0 || eq == word.npos || eq + 1 == word.size()) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// For these programs the first word alone would grant too much, so the rule takes in the second
// word as well.
bool takes_subcommand(std::string_view word) {
  static constexpr std::array<std::string_view, 15> kTools = {"go",    "uv",     "git",    "npm",     "pip",
                                                              "pnpm",  "yarn",   "make",   "pip3",    "cargo",
                                                              "cmake", "python", "docker", "python3", "kubectl"};
  return std::find(kTools.begin(), kTools.end(), word) != kTools.end();
}

std::string_view status_for(ToolApprovalOutcome outcome, bool guided) {
  switch (outcome) {
    case ToolApprovalOutcome::ApproveOnce: return "Approved bash command";
    case ToolApprovalOutcome::ApproveForSession: return "Approved bash command for this session";
    case ToolApprovalOutcome::Deny: break;
  }
  return guided ? "Denied bash command with guidance for Tamsu" : "Denied bash command";
}

// Parameters are taken by value so that they live in the coroutine frame across the wait. Both a
// failed send and a receive that yields no value end as Deny, so a command is approved only by an
// explicit answer.
asio::awaitable<ToolApprovalOutcome> request_approval(ApprovalRequestSender requests,
                                                      tools::ToolApprovalRequest request) {
  auto [reply_tx, reply_rx] = core::async::make_unbounded_channel<ToolApprovalOutcome>();
  if (!requests.send(PendingApprovalRequest{std::move(request), ApprovalReply(std::move(reply_tx))})) {
    co_return ToolApprovalOutcome::Deny;
  }
  auto answer = co_await reply_rx.receive();
  co_return answer.value_or(ToolApprovalOutcome::Deny);
}

}  // namespace

std::size_t SessionApprovalRuleHash::operator()(const SessionApprovalRule& rule) const {
  return std::hash<std::string>{}(rule.text) ^ static_cast<std::size_t>(rule.kind);
}

// Blank and compound commands get an Exact rule covering only that trimmed text. Otherwise `git
// status -s` gives the prefix `git status`, and `ls -la` gives `ls` because `ls` is not in the
// subcommand table.
SessionApprovalRule derive_session_approval_rule(std::string_view command) {
  auto t = core::text::trim(command);
  SessionApprovalRule exact{SessionApprovalRule::Kind::Exact, std::string(t)};
  if (t.empty() || is_compound(t)) return exact;
  auto words = core::text::split_white_space(t);
  std::erase_if(words, is_env_assignment);
  if (words.empty()) return exact;
  std::string prefix(words[0]);
  if (words.size() > 1 && takes_subcommand(words[0])) {
    prefix += ' ';
    prefix += words[1];
  }
  return {SessionApprovalRule::Kind::Prefix, std::move(prefix)};
}

bool approval_rule_matches(const SessionApprovalRule& rule, std::string_view command) {
  auto t = core::text::trim(command);
  if (rule.kind == SessionApprovalRule::Kind::Exact) return t == rule.text;
  // The compound check is repeated on the new command, since a prefix rule for `cat` would
  // otherwise also match `cat a | sh`.
  if (is_compound(t) || !t.starts_with(rule.text)) return false;
  if (t.size() == rule.text.size()) return true;
  std::size_t i = rule.text.size();
  // The prefix must end at a word boundary: `git status` matches `git status -s` but not `git
  // statusx`.
  return core::text::is_white_space(core::text::next_char(t, i));
}

// Dropping the sender after the first answer makes later calls do nothing, so a request is
// answered at most once.
void ApprovalReply::send(ToolApprovalOutcome outcome) {
  if (!sender_) return;
  sender_->send(outcome);
  sender_.reset();
}

tools::HostCallback<tools::ToolApprovalRequest, ToolApprovalOutcome> make_tool_approval_callback(
    ApprovalRequestSender requests) {
  // The coroutine gets its own copy of the sender, so it never depends on
  // this function object staying alive while it waits.
  using Fn = std::function<asio::awaitable<ToolApprovalOutcome>(tools::ToolApprovalRequest)>;
  return std::make_shared<const Fn>([requests = std::move(requests)](tools::ToolApprovalRequest request) {
    return request_approval(requests, std::move(request));
  });
}

bool ToolApprovals::answer_from_rules(PendingApprovalRequest& request, const CommandSink& send) {
  for (const auto& rule : rules_) {
    if (approval_rule_matches(rule, request.request.command)) {
      request.reply.send(ToolApprovalOutcome::ApproveForSession);
      send(cmd::SetStatus{"Approved bash command from session permission"});
      return true;
    }
  }
  return false;
}

void ToolApprovals::present(PendingApprovalRequest request, const CommandSink& send) {
  if (answer_from_rules(request, send)) return;
  // Another tool call of the same answer may be waiting on the dialog: this
  // one waits its turn instead of denying that one unasked.
  if (pending_) {
    waiting_.push_back(std::move(request));
    return;
  }
  pending_.emplace(std::move(request));
  show(send);
}

// Requires pending_ to be set. The scope shown comes from the same derivation that
// handle_submission stores, so the user sees exactly the rule that a session approval grants.
void ToolApprovals::show(const CommandSink& send) {
  auto rule = derive_session_approval_rule(pending_->request.command);
  ::tamsu::tui::events::TuiApprovalDialog dialog;
  dialog.title = pending_->request.title;
  dialog.command = pending_->request.command;
  dialog.reason = pending_->request.reason;
  dialog.session_scope = rule.kind == SessionApprovalRule::Kind::Prefix ? "commands that start with `" + rule.text + "`"
                                                                        : "`" + rule.text + "`";
  dialog.feedback_placeholder = "Tell Tamsu what to do differently";
  dialog.allow_session = true;
  dialog.selected = ::tamsu::tui::events::TuiApprovalChoice::ApproveOnce;
  send(cmd::SetBusy{true});
  send(cmd::OpenApprovalDialog{std::move(dialog)});
  send(cmd::SetStatus{"Approval required for bash command"});
}

std::optional<ApprovalDecisionTaken> ToolApprovals::handle_submission(
    const ::tamsu::tui::events::TuiSubmission& submission, const CommandSink& send) {
  using Choice = ::tamsu::tui::events::TuiApprovalChoice;
  ApprovalDecisionTaken taken;
  if (const auto* decision = std::get_if<sub::ApprovalDecision>(&submission)) {
    switch (decision->choice) {
      case Choice::ApproveOnce: taken.outcome = ToolApprovalOutcome::ApproveOnce; break;
      case Choice::ApproveForSession:
        taken.outcome = ToolApprovalOutcome::ApproveForSession;
        // Must run while pending_ still holds the command; the rule is then in place when the
        // waiting queue is checked below.
        if (pending_) rules_.insert(derive_session_approval_rule(pending_->request.command));
        break;
      case Choice::Deny:
        taken.outcome = ToolApprovalOutcome::Deny;
        if (decision->feedback && !core::text::is_blank(*decision->feedback)) {
          taken.guidance = std::string(core::text::trim(*decision->feedback));
        }
        break;
    }
  } else if (!std::holds_alternative<sub::Cancel>(submission)) {
    // Other submissions leave the dialog, the pending request and the queue untouched. Cancel goes
    // on with the outcome that taken was initialised with.
    return std::nullopt;
  }

  if (pending_) {
    auto request = std::move(*pending_);
    pending_.reset();
    request.reply.send(taken.outcome);
  }
  // The closing commands go out before the queue is drained, because sent later they would close
  // the next dialog and clear its busy state.
  send(cmd::CloseApprovalDialog{});
  send(cmd::SetBusy{false});
  send(cmd::SetInput{""});
  send(cmd::SetStatus{std::string(status_for(taken.outcome, taken.guidance.has_value()))});
  // The next waiting request, unless a rule granted just now answers it.
  while (!waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    // After a session grant for `git status`, a queued `git status -s` is answered here without a
    // dialog, and the first request that no rule matches is shown while those behind it keep
    // waiting.
    if (answer_from_rules(next, send)) continue;
    pending_.emplace(std::move(next));
    show(send);
    break;
  }
  return taken;
}

}  // namespace tamsu::cli::client
