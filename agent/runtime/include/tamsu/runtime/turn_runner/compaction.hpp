#pragma once
// One compaction of a session: plan the cut of the active path, have the
// session's own model write a structured summary of the part before it, and
// append a compaction entry, so that later requests carry the summary in
// place of the summarised messages.
//
// The summary request holds no database lock; the entry is written last,
// through a connection of its own on the database file, and its parent is
// read inside the write transaction: a path that only grew since the plan
// takes the entry under its current leaf, a leaf that moved to another branch
// gets nothing written. So every failure leaves the session as it was.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/session/compaction.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::turn_runner {

// The summariser's system prompt and the instruction that ends its one user message.
extern const std::string_view kCompactionSystemPrompt;
extern const std::string_view kCompactionInstruction;
inline constexpr std::uint32_t kCompactionMaxTokens = 4096;

// Where a one-shot summary request goes: the session's model and sign-in.
struct SummaryTarget {
  provider::ProviderHandle provider;
  std::string model_id;
  std::string credential;
  std::string base_url;
  bool oauth = false;
  std::optional<std::string> account_id;
  std::map<std::string, std::string> extra_headers;
  core::CancellationToken cancel;
};

// One non-streamed request of a single user text under the summariser's
// system prompt, with one attempt, run on the blocking pool.
asio::awaitable<provider::CompleteResult> request_summary(const SummaryTarget& target, std::string user_text,
                                                          std::uint32_t max_tokens);
inline constexpr std::string_view kNothingToCompact = "Nothing to compact";
inline constexpr std::string_view kEmptySummary = "Compaction LLM returned empty summary";

// A failed compaction; the text is what the turn reports and stores.
class CompactionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionCompactionInput {
  std::vector<session::EntryRef> path;  // the active path, root first
  std::string session_id;
  std::filesystem::path db_path;
  // The leaf the plan was made for (the last entry of `path`).
  std::optional<std::string> parent_id;
  std::string model_id;
  provider::ProviderHandle provider;
  std::string credential;
  std::string base_url;
  bool oauth = false;
  std::optional<std::string> account_id;
  std::map<std::string, std::string> extra_headers;
  core::settings::CompactionConfig config;
  std::optional<std::string> additional_instructions;
  core::CancellationToken cancel;
  // The counts of stored entries (the automatic compaction) or of the
  // messages among them (the manual one).
  bool count_messages = false;
  // Whether a path that grew past the planned leaf still takes the entry
  // (the automatic compaction inside its turn); otherwise only that leaf does.
  bool accept_grown_path = true;
};

struct CompactionCounts {
  std::uint64_t summarized = 0;
  std::uint64_t kept = 0;
  std::uint64_t tokens_before = 0;
  bool operator==(const CompactionCounts&) const = default;
};

// Why nothing was written without anything having failed.
enum class NotCompacted {
  NothingToCompact,  // the plan found nothing before the cut
  LeafMoved,         // the session's leaf left the planned path meanwhile
  Cancelled,         // the request's token was cancelled
};

using CompactionOutcome = std::variant<CompactionCounts, NotCompacted>;

// Throws CompactionError with the provider's text, kEmptySummary or the
// database error.
asio::awaitable<CompactionOutcome> execute_session_compaction(SessionCompactionInput input);

// The user text of the summary request: the conversation, quoted under the
// previous summary when there is one, the additional instructions and the
// instruction text.
std::string compaction_user_text(std::string_view conversation, const std::optional<std::string>& previous_summary,
                                 const std::optional<std::string>& additional_instructions);

// The summary in an answer: its text pieces joined. An error event fails with
// that error's text, a text that is blank after trimming with kEmptySummary:
// a cut or empty summary must never replace the history.
std::string summary_from_events(std::span<const provider::StreamEvent> events);

// Appends the "<read-files>" and "<modified-files>" sections for the lists that are not empty.
std::string append_file_lists(std::string summary, const session::FileOperations& files);

// Writes `entry` (its parent left for this call to choose) after
// `planned_parent` inside one write transaction: under the current leaf when
// it is the planned parent or (when accepted) descends from it; false and
// nothing written when the leaf is elsewhere.
bool append_compaction_entry(session::sqlite::Connection& conn, std::string_view session_id,
                             session::SessionEntry entry, const std::optional<std::string>& planned_parent,
                             bool accept_grown_path = true);

}  // namespace tamsu::runtime::turn_runner
