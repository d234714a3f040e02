#pragma once
// Tool approvals in the terminal client: the callback a tool waits on, the
// rules the user grants for the rest of the session, and the dialog state of
// the controller.
//
// The callback runs in the turn task; the controller reads the requests from
// an unbounded channel and answers each on its own one-shot reply. A reply
// that is dropped, or a controller that is gone, is a denial.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/tools/tool.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::cli::client {

// Exact: the trimmed command equals the text. Prefix: the trimmed command is
// the text, or the text followed by white space, and is a simple command
// (nothing that chains, pipes, redirects or substitutes another command).
struct SessionApprovalRule {
  enum class Kind : std::uint8_t { Exact, Prefix };
  Kind kind = Kind::Exact;
  std::string text;
  bool operator==(const SessionApprovalRule&) const = default;
};

struct SessionApprovalRuleHash {
  std::size_t operator()(const SessionApprovalRule& rule) const;
};

// A compound command (a line feed, a chain, a pipe, a redirection, a command
// substitution or a background job) only ever gets an Exact rule.
SessionApprovalRule derive_session_approval_rule(std::string_view command);
bool approval_rule_matches(const SessionApprovalRule& rule, std::string_view command);

// The answer end of one request: the first answer counts, later ones and a
// dropped reply (a denial for the waiting tool) change nothing.
class ApprovalReply {
 public:
  explicit ApprovalReply(core::async::UnboundedSender<tools::ToolApprovalOutcome> sender)
      : sender_(std::move(sender)) {}
  void send(tools::ToolApprovalOutcome outcome);

 private:
  std::optional<core::async::UnboundedSender<tools::ToolApprovalOutcome>> sender_;
};

struct PendingApprovalRequest {
  tools::ToolApprovalRequest request;
  ApprovalReply reply;
};

using ApprovalRequestSender = core::async::UnboundedSender<PendingApprovalRequest>;
using ApprovalRequestReceiver = core::async::UnboundedReceiver<PendingApprovalRequest>;

// The tool-approval callback of the client's tool context: sends each request
// to the controller and waits for its answer without a time limit.
tools::HostCallback<tools::ToolApprovalRequest, tools::ToolApprovalOutcome> make_tool_approval_callback(
    ApprovalRequestSender requests);

using CommandSink = std::function<void(::tamsu::tui::events::TuiCommand)>;

struct ApprovalDecisionTaken {
  tools::ToolApprovalOutcome outcome = tools::ToolApprovalOutcome::Deny;
  // A denial's guidance, trimmed; none when blank.
  std::optional<std::string> guidance;
};

// The controller's pending approval and its session rules (which last as
// long as the controller).
class ToolApprovals {
 public:
  // Answers at once from a session rule, or shows the dialog; while one is
  // shown, later requests wait in arrival order.
  void present(PendingApprovalRequest request, const CommandSink& send);

  // Applies a decision or a cancel (with or without a pending request: the
  // dialog is closed either way). A rule granted here answers the waiting
  // requests it matches; the next waiting one is shown. Any other submission
  // is ignored: nullopt.
  std::optional<ApprovalDecisionTaken> handle_submission(const ::tamsu::tui::events::TuiSubmission& submission,
                                                         const CommandSink& send);

  bool pending() const { return pending_.has_value(); }
  std::size_t waiting() const { return waiting_.size(); }
  const std::unordered_set<SessionApprovalRule, SessionApprovalRuleHash>& rules() const { return rules_; }

 private:
  void show(const CommandSink& send);
  bool answer_from_rules(PendingApprovalRequest& request, const CommandSink& send);

  std::optional<PendingApprovalRequest> pending_;
  std::deque<PendingApprovalRequest> waiting_;
  std::unordered_set<SessionApprovalRule, SessionApprovalRuleHash> rules_;
};

}  // namespace tamsu::cli::client
