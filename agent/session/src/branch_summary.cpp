/*
 * Turns the stored rows of a conversation branch into the messages and file lists a summary is
 * made from, and holds the fixed texts that go with it. Rows are parsed one by one in the order
 * given, and entry kinds without a branch in the loop add nothing. File paths come from two
 * sources that are merged at the end: tool calls in the collected messages, and lists kept in the
 * details of earlier branch summaries.
 */
#include "tamsu/session/branch_summary.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tamsu/core/stamp.hpp"

namespace tamsu::session {

namespace {

constexpr std::string_view kPreambleText =
    "The user explored a different conversation branch before returning here.\nSummary of that exploration:\n\n";
constexpr std::string_view kInstructionsText =
    "Create a structured summary of this conversation branch for context when returning later.\n"
    "\n"
    "Use this EXACT format:\n"
    "\n"
    "## Goal\n"
    "[What was the user trying to accomplish in this branch?]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [Any constraints, preferences, or requirements mentioned]\n"
    "- [Or \"(none)\" if none were mentioned]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [x] [Completed tasks/changes]\n"
    "\n"
    "### In Progress\n"
    "- [ ] [Work that was started but not finished]\n"
    "\n"
    "### Blocked\n"
    "- [Issues preventing progress, if any]\n"
    "\n"
    "## Key Decisions\n"
    "- **[Decision]**: [Brief rationale]\n"
    "\n"
    "## Next Steps\n"
    "1. [What should happen next to continue this work]\n"
    "\n"
    "Keep each section concise. Preserve exact file paths, function names, and error messages.";
// The sizes are in bytes, with each \n escape counting as one. A change to either text must change
// its number too, or the build stops.
static_assert(kPreambleText.size() == 103);
static_assert(kInstructionsText.size() == 689);

void add_strings(std::vector<std::string>& out, const nlohmann::json& details, const char* key) {
  if (!details.is_object()) return;
  auto it = details.find(key);
  if (it == details.end() || !it->is_array()) return;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

const std::string_view kBranchSummaryPreamble = kPreambleText;
const std::string_view kBranchSummaryInstructions = kInstructionsText;

BranchSummaryPreparation prepare_branch_summary_entries(std::span<const EntryRow> entries, const core::Clock& clock) {
  BranchSummaryPreparation out;
  std::vector<std::string> read;
  std::vector<std::string> modified;
  // Read once, so all messages made from summaries and custom entries in one run carry the same
  // time. Stored messages keep their own.
  const std::int64_t now = core::now_ms(clock);
  for (const auto& row : entries) {
    const SessionEntry entry = parse_entry(row);
    if (const auto* m = entry.as<SessionEntry::Message>()) {
      // Tool results are left out, but the assistant messages holding the calls stay, and those
      // are what extract_file_operations reads.
      if (!std::holds_alternative<core::types::ToolResultMessage>(m->message.value)) out.messages.push_back(m->message);
    } else if (const auto* c = entry.as<SessionEntry::Compaction>()) {
      out.messages.push_back(core::types::CompactionSummaryMessage{c->summary, c->tokens_before, now});
    } else if (const auto* b = entry.as<SessionEntry::BranchSummary>()) {
      out.messages.push_back(core::types::BranchSummaryMessage{b->summary, b->from_id.str(), now});
      // The summary message carries only text, so the files of that earlier branch have to be
      // carried over from its details.
      if (b->details) {
        add_strings(read, *b->details, "read_files");
        add_strings(modified, *b->details, "modified_files");
      }
    } else if (const auto* cm = entry.as<SessionEntry::CustomMessage>()) {
      core::types::CustomMessage msg;
      msg.custom_type = cm->custom_type;
      msg.content = cm->content;
      msg.display = cm->display;
      msg.details = cm->details;
      msg.timestamp = now;
      out.messages.push_back(std::move(msg));
    }
  }
  out.files = extract_file_operations(out.messages);
  out.files.read_files.insert(out.files.read_files.end(), read.begin(), read.end());
  out.files.modified_files.insert(out.files.modified_files.end(), modified.begin(), modified.end());
  // Duplicates go within a list only; a path both read and modified stays in both.
  sort_unique(out.files.read_files);
  sort_unique(out.files.modified_files);
  return out;
}

}  // namespace tamsu::session
