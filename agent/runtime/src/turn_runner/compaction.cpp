/*
 * Replaces the older part of a session with a summary written by a model.
 * execute_session_compaction plans the cut, sends the serialized conversation to the provider,
 * adds the lists of files touched, and appends a compaction entry through a connection of its own.
 * Planning, request and write each run as a blocking job off the event loop. Because the session
 * may change meanwhile, the write checks the leaf again and gives up if the planned cut no longer
 * fits. The request and the file lists are also usable on their own.
 */
#include "tamsu/runtime/turn_runner/compaction.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::turn_runner {

namespace {

constexpr std::string_view kSystemPromptText =
    "You are a conversation summarizer for a coding agent session. Your job is to create a structured context "
    "checkpoint that captures all essential information needed to continue the conversation without the original "
    "messages. Be precise, concise, and preserve technical details like file paths, function names, and error "
    "messages.";
constexpr std::string_view kInstructionText =
    "The messages above are a conversation to summarize.\n"
    "Create a structured context checkpoint:\n\n"
    "## Goal\n[What is the user trying to accomplish?]\n\n"
    "## Constraints & Preferences\n- [Requirements]\n\n"
    "## Progress\n### Done\n- [x] [Completed tasks]\n### In Progress\n- [ ] [Current work]\n\n"
    "## Key Decisions\n- **[Decision]**: [Rationale]\n\n"
    "## Next Steps\n1. [Ordered list]\n\n"
    "## Critical Context\n- [Data needed to continue]\n";
// The byte lengths of both texts are pinned at compile time, so an edit that changes a length must
// change the number here as well.
static_assert(kSystemPromptText.size() == 327);
static_assert(kInstructionText.size() == 402);

// Writes the paths as a dash list between an opening and a closing tag, set off by a blank line.
// An empty list writes nothing, not even the tags.
void append_section(std::string& out, std::string_view tag, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  out += "\n\n<";
  out += tag;
  out += ">\n";
  for (const auto& p : paths) {
    out += "- ";
    out += p;
    out += '\n';
  }
  out += "</";
  out += tag;
  out += '>';
}

// What the plan needs turned into text, off the event loop: the messages of
// the summarised rows, the user text and the file lists.
struct PlannedSummary {
  session::CompactionPreparation plan;
  std::string user_text;
  session::FileOperations files;
};

// Returns nothing when prepare_compaction finds no cut to make, and the whole run then ends as
// NothingToCompact.
std::optional<PlannedSummary> plan_summary(const SessionCompactionInput& input) {
  auto plan = session::prepare_compaction(input.path, input.config);
  if (!plan) return std::nullopt;
  std::vector<core::types::AgentMessage> messages;
  for (const auto& row : plan->rows_to_summarize) {
    const session::SessionEntry* entry = row->try_entry();
    // Rows that give no entry, and entries that are not messages, add nothing to the text, though
    // they stay in the plan's rows to summarize.
    if (entry == nullptr) continue;
    if (const auto* m = entry->as<session::SessionEntry::Message>()) messages.push_back(m->message);
  }
  PlannedSummary out;
  // Reads the previous summary out of plan, so this must come before plan is moved into the
  // result.
  out.user_text = compaction_user_text(session::serialize_conversation(messages), plan->previous_summary,
                                       input.additional_instructions);
  out.files = session::extract_file_operations(messages);
  out.plan = std::move(*plan);
  return out;
}

}  // namespace

const std::string_view kCompactionSystemPrompt = kSystemPromptText;
const std::string_view kCompactionInstruction = kInstructionText;

// The parts follow a fixed order: earlier summary, new conversation, additional context, then the
// instruction, which speaks of the messages above it and so has to come last. A missing optional
// part leaves out its heading too.
std::string compaction_user_text(std::string_view conversation, const std::optional<std::string>& previous_summary,
                                 const std::optional<std::string>& additional_instructions) {
  std::string text;
  if (previous_summary) {
    text += "Previous summary of earlier conversation:\n";
    text += *previous_summary;
    text += "\n\n---\n\nNew conversation to summarize:\n";
  }
  text += conversation;
  if (additional_instructions) {
    text += "\n\nAdditional context: ";
    text += *additional_instructions;
  }
  text += "\n\n";
  text += kInstructionText;
  return text;
}

// An error event throws away the text gathered before it, so a broken stream cannot pass as a
// short summary. An answer of only white space is an error as well.
std::string summary_from_events(std::span<const provider::StreamEvent> events) {
  std::string summary;
  for (const auto& event : events) {
    if (const auto* t = std::get_if<provider::events::TextDelta>(&event)) {
      summary += t->text;
    } else if (const auto* e = std::get_if<provider::events::Error>(&event)) {
      throw CompactionError(e->error.display());
    }
  }
  if (core::text::trim(summary).empty()) throw CompactionError(std::string(kEmptySummary));
  return summary;
}

std::string append_file_lists(std::string summary, const session::FileOperations& files) {
  append_section(summary, "read-files", files.read_files);
  append_section(summary, "modified-files", files.modified_files);
  return summary;
}

// Returns false and writes nothing when the session's leaf no longer fits the plan. The check and
// the append share one write transaction, so no other writer can move the leaf between them.
bool append_compaction_entry(session::sqlite::Connection& conn, std::string_view session_id,
                             session::SessionEntry entry, const std::optional<std::string>& planned_parent,
                             bool accept_grown_path) {
  return session::sqlite::with_write_transaction(conn, [&] {
    auto row = session::get_session(conn, session_id);
    std::optional<std::string> leaf = row ? row->leaf_id : std::nullopt;
    if (leaf != planned_parent) {
      // Only a path that grew past the planned leaf keeps the cut meaningful.
      if (!accept_grown_path || !leaf || !planned_parent) return false;
      bool grown = false;
      // With B planned and the path now A, B, C, D, the walk from D meets B and the entry is
      // accepted. After a jump to a branch that does not contain B, the walk reaches the root
      // without it and the entry is refused.
      for (const auto& e : session::walk_to_root(conn, session_id, *leaf)) {
        if (e->entry_id() == *planned_parent) {
          grown = true;
          break;
        }
      }
      if (!grown) return false;
    }
    if (leaf) {
      // The parent is the current leaf, not the planned one: in a path grown from B to D, the
      // entry goes below D.
      entry.base().parent_id = session::EntryId(*leaf);
    } else {
      entry.base().parent_id.reset();
    }
    session::append_entry(conn, session_id, entry);
    return true;
  });
}

// Sends one user message, without streaming, under the summarizer's system prompt. A provider
// error comes back inside the result, and each caller turns it into its own exception type.
asio::awaitable<provider::CompleteResult> request_summary(const SummaryTarget& target, std::string user_text,
                                                          std::uint32_t max_tokens) {
  provider::CompletionRequest request;
  request.system_prompt = std::string(kSystemPromptText);
  request.messages.push_back(nlohmann::json{{"role", "user"}, {"content", std::move(user_text)}});
  request.model = target.model_id;
  request.max_tokens = max_tokens;
  request.stream = false;

  provider::RequestOptions options;
  options.provider = std::string(target.provider->name());
  options.api_key = target.credential;
  options.base_url = target.base_url;
  options.account_id = target.account_id;
  options.oauth = target.oauth;
  options.headers = target.extra_headers;
  options.cancel = target.cancel;
  options.base_delay_ms = 1000;
  options.max_delay_ms = 60000;
  // A single attempt is asked for, so a failed request goes back to the caller instead of being
  // repeated.
  options.max_attempts = 1;

  // The job owns what it uses: a cancelled wait never leaves it pointing into this frame.
  auto complete_job = [provider = target.provider, request = std::move(request), options = std::move(options)] {
    return provider->complete(request, options);
  };
  co_return co_await tools::run_blocking(std::move(complete_job));
}

asio::awaitable<CompactionOutcome> execute_session_compaction(SessionCompactionInput input) {
  auto plan_job = [&input] { return plan_summary(input); };
  auto planned = co_await tools::run_blocking(std::move(plan_job));
  if (!planned) co_return NotCompacted::NothingToCompact;

  SummaryTarget target{input.provider, input.model_id,   input.credential,    input.base_url,
                       input.oauth,    input.account_id, input.extra_headers, input.cancel};
  auto answer = co_await request_summary(target, planned->user_text, kCompactionMaxTokens);
  // Checked before the answer is examined, since a cancelled request may come back as an error and
  // should count as Cancelled, not as a failed compaction.
  if (input.cancel.is_cancelled()) co_return NotCompacted::Cancelled;
  if (auto* failure = std::get_if<core::TamsuError>(&answer)) throw CompactionError(failure->display());
  auto& events = std::get<std::vector<provider::StreamEvent>>(answer);
  std::string summary = append_file_lists(summary_from_events(events), planned->files);

  const auto& plan = planned->plan;
  // Counts either all rows or only those that hold a message: five rows with three messages give
  // 5, or 3 with count_messages set. The counts go to the caller and into the entry's details.
  auto count = [&input](const std::vector<session::EntryRef>& rows) -> std::uint64_t {
    if (!input.count_messages) return rows.size();
    std::uint64_t messages = 0;
    for (const auto& row : rows) {
      const session::SessionEntry* entry = row->try_entry();
      if (entry != nullptr && entry->as<session::SessionEntry::Message>() != nullptr) ++messages;
    }
    return messages;
  };
  CompactionCounts counts{count(plan.rows_to_summarize), count(plan.kept_rows), plan.tokens_before};
  nlohmann::json details = {{"keptCount", counts.kept},
                            {"modifiedFiles", planned->files.modified_files},
                            {"readFiles", planned->files.read_files},
                            {"summarizedCount", counts.summarized}};
  session::SessionEntry::Compaction compaction;
  compaction.base.id = session::EntryId::generate();
  compaction.summary = std::move(summary);
  // Names the first entry that stays in full, which marks where the summary's coverage ends.
  compaction.first_kept_entry_id = session::EntryId(plan.first_kept_entry_id);
  compaction.tokens_before = plan.tokens_before;
  compaction.details = std::move(details);
  compaction.from_plugin = false;

  // Opens its own connection on the file, so the write does not wait for the turn's shared one.
  // Standard exceptions become a database TamsuError here and a CompactionError below, which lets
  // callers catch one type.
  auto write_job = [&input, compaction = std::move(compaction)]() mutable {
    try {
      auto conn = session::open_db(input.db_path);
      compaction.base.timestamp = conn.clock().wall();
      return append_compaction_entry(conn, input.session_id, session::SessionEntry(std::move(compaction)),
                                     input.parent_id, input.accept_grown_path);
    } catch (const std::exception& e) {
      throw core::TamsuError::database(e.what());
    }
  };
  bool written = false;
  try {
    written = co_await tools::run_blocking(std::move(write_job));
  } catch (const core::TamsuError& e) {
    throw CompactionError(e.display());
  }
  // The leaf had moved away from the plan, so the finished summary is dropped and the session
  // stays as it was.
  if (!written) co_return NotCompacted::LeafMoved;
  co_return counts;
}

}  // namespace tamsu::runtime::turn_runner
