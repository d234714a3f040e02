#pragma once
// Moving a session's leaf to another entry of its tree with a summary of the
// branch left behind: the session's own model writes the summary in one
// request, and a branch-summary entry under the new leaf carries it into
// later requests.
//
// The database is touched under the connection's permit, never while the
// model answers. Moving the leaf and appending the summary entry are one
// write transaction, so a failed append leaves the leaf where it was, and a
// failure or cancellation before them leaves the session untouched.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include <vector>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/session/shared_connection.hpp"

namespace tamsu::runtime {

inline constexpr std::string_view kEmptyBranchSummary = "Branch summarization LLM returned empty summary";
inline constexpr std::string_view kNoContentToSummarize = "No content to summarize";
inline constexpr std::uint32_t kBranchSummaryMaxTokens = 2048;
inline constexpr std::string_view kTreeNavigationCancelled = "Tree navigation cancelled";

class TreeNavigationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TreeNavigationRequest {
  session::SessionConnection connection;
  std::string session_id;
  std::string target_id;
  std::optional<std::string> old_leaf_id;
  std::optional<std::string> custom_instructions;
  bool replace_instructions = false;
  provider::ProviderHandle provider;
  std::string model_id;
  std::string api_key;
  std::string base_url;
  // What every request of the session carries (`compaction_auth_options` and
  // the runtime's extra headers), so subscription and Copilot sign-ins work.
  bool oauth = false;
  std::optional<std::string> account_id;
  std::map<std::string, std::string> extra_headers;
  core::CancellationToken cancel;
};

struct TreeNavigationOutcome {
  std::optional<std::string> editor_text;
  std::optional<std::string> leaf_id;
  std::optional<std::string> summary_entry_id;
  bool operator==(const TreeNavigationOutcome&) const = default;
};

// The instructions of the summary request: the built-in ones, replaced by or
// followed by ("\n\nAdditional focus: ") the user's text.
std::string branch_summary_instructions(const std::optional<std::string>& custom, bool replace);

// The summariser's answer for the messages of a branch left behind (the
// preamble and the file lists not yet added). Throws TreeNavigationError with
// the provider's text or kEmptyBranchSummary.
asio::awaitable<std::string> generate_branch_summary(const std::vector<core::types::AgentMessage>& messages,
                                                     const std::optional<std::string>& custom_instructions,
                                                     bool replace_instructions, turn_runner::SummaryTarget target);

// Throws TreeNavigationError with the provider's text or kEmptyBranchSummary,
// and with kTreeNavigationCancelled when the token was cancelled before the
// session was changed;
// the tree operations' and the database's errors pass unchanged.
asio::awaitable<TreeNavigationOutcome> navigate_tree(TreeNavigationRequest request);

}  // namespace tamsu::runtime
