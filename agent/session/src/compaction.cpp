/*
 * Plans which part of a session path is summarized and which is kept, and turns messages into text
 * and file lists for a summary. prepare_compaction narrows the path to its disclosed part, finds
 * where the last compaction left off and lets find_cut_point choose the start of the recent tail;
 * rows before that cut are to be summarized, the rest stay. The serializing and file functions
 * work on messages alone and need no plan. The plan is only returned: no code here stores it.
 */
#include "tamsu/session/compaction.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/tokens.hpp"

namespace tamsu::session {

namespace types = core::types;

namespace {

// Tells whether the kept tail may begin at this message. A tool result may not, since the
// assistant message with its call would then be on the summarized side.
bool is_cut_message(const types::AgentMessage& m) {
  return std::holds_alternative<types::UserMessage>(m.value) ||
         std::holds_alternative<types::AssistantMessage>(m.value) ||
         std::holds_alternative<types::BashExecutionMessage>(m.value) ||
         std::holds_alternative<types::CustomMessage>(m.value) ||
         std::holds_alternative<types::BranchSummaryMessage>(m.value);
}

// The first `n` Unicode scalar values of `s` (invalid bytes count as one each).
std::string_view prefix_chars(std::string_view s, std::size_t n, bool& cut) {
  const std::string_view head = core::text::take_chars(s, n);
  // `head` is a prefix of `s`, so fewer bytes means that text was dropped.
  cut = head.size() < s.size();
  return head;
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A candidate that the sanitizer rejects is dropped silently, and the set absorbs paths found more
// than once.
void add_path(std::unordered_set<std::string>& set, std::string_view candidate) {
  if (auto cleaned = sanitize_file_operation_path(candidate)) set.insert(std::move(*cleaned));
}

void bash_targets(std::string_view command, std::unordered_set<std::string>& modified) {
  // Words that begin with ">".
  for (std::string_view word : core::text::split_white_space(command)) {
    if (word.empty() || word.front() != '>') continue;
    std::size_t k = word.find_first_not_of('>');
    // A word of nothing but ">" becomes an empty candidate, which the sanitizer refuses.
    add_path(modified, k == std::string_view::npos ? std::string_view() : word.substr(k));
  }
  // The word after every run of ">".
  for (std::size_t i = 0; i < command.size(); ++i) {
    // Acts only on the first ">" of a run, so ">>" is handled once.
    if (command[i] != '>' || (i > 0 && command[i - 1] == '>')) continue;
    std::size_t end = i;
    while (end < command.size() && command[end] == '>') ++end;
    auto words = core::text::split_white_space(command.substr(end));
    if (!words.empty()) add_path(modified, words.front());
  }
  // The file after "tee " and its options.
  if (std::size_t at = command.find("tee "); at != std::string_view::npos) {
    // Takes one file at most: `tee -a log.txt more.txt` gives log.txt.
    for (std::string_view word : core::text::split_white_space(command.substr(at + 4))) {
      if (!word.empty() && word.front() == '-') continue;
      add_path(modified, word);
      break;
    }
  }
}

// A hash set has no fixed order; sorting makes equal sets give equal lists.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Blocks are joined without a separator. Truncation applies to each text block by itself, not to
// the message as a whole.
void append_blocks(std::string& out, const std::vector<types::ContentBlock>& blocks, bool truncate) {
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) {
      out += truncate ? truncate_serialized_output(text->text) : text->text;
    } else {
      out += "[image]";
    }
  }
}

std::string compact_json(const nlohmann::json& value) { return core::json::to_text(value); }

// Writes a call as name(key=value, ...), for example read(limit=5, path="a.txt"). Arguments that
// are not an object are written as plain JSON between the parentheses.
std::string tool_call_text(const types::AssistantContent::ToolCall& call) {
  std::string out = call.name + "(";
  if (call.arguments->is_object()) {
    bool first = true;
    // The tree keeps its object keys in ascending order.
    for (const auto& [key, value] : call.arguments->items()) {
      if (!first) out += ", ";
      first = false;
      out += key + "=";
      if (value.is_string()) {
        // prefix_chars needs the flag, but it is not used here: a shortened argument gets no mark,
        // unlike shortened output.
        bool cut = false;
        out += "\"";
        out += prefix_chars(value.get_ref<const std::string&>(), kSerializedArgumentChars, cut);
        out += "\"";
      } else {
        out += compact_json(value);
      }
    }
  } else {
    out += compact_json(call.arguments);
  }
  out += ")";
  return out;
}

// Visitor that appends labelled lines for one message to `out`. std::visit needs an overload for
// each kind in the message variant, so a new kind does not build until it is handled here.
struct Serialize {
  std::string& out;

  void operator()(const types::UserMessage& m) {
    out += "[User]: ";
    append_blocks(out, m.content, false);
    out += "\n";
  }
  // Texts and calls are gathered apart, so all texts come before all calls whatever their order in
  // the message. A message with neither adds nothing.
  void operator()(const types::AssistantMessage& m) {
    std::vector<std::string_view> texts;
    std::vector<std::string> calls;
    for (const auto& block : m.content) {
      if (const auto* text = std::get_if<types::AssistantContent::Text>(&block.value)) texts.push_back(text->text);
      if (const auto* call = std::get_if<types::AssistantContent::ToolCall>(&block.value)) {
        calls.push_back(tool_call_text(*call));
      }
    }
    if (!texts.empty()) {
      out += "[Assistant]: ";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += "\n";
        out += texts[i];
      }
      out += "\n";
    }
    if (!calls.empty()) {
      out += "[Assistant tool calls]: ";
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) out += "; ";
        out += calls[i];
      }
      out += "\n";
    }
  }
  void operator()(const types::ToolResultMessage& m) {
    out += "[Tool result]: ";
    append_blocks(out, m.content, true);
    out += "\n";
  }
  void operator()(const types::BashExecutionMessage& m) {
    out += "[Bash]: " + m.command + "\n";
    out += "[Bash output]: " + truncate_serialized_output(m.output) + "\n";
  }
  void operator()(const types::CustomMessage& m) {
    out += "[Custom/" + m.custom_type + "]: ";
    append_blocks(out, m.content, false);
    out += "\n";
  }
  void operator()(const types::BranchSummaryMessage& m) { out += "[Branch summary]: " + m.summary + "\n"; }
  void operator()(const types::CompactionSummaryMessage& m) { out += "[Previous summary]: " + m.summary + "\n"; }
};

}  // namespace

// The row lists hold shared pointers, which a defaulted comparison would compare by address;
// same_rows is used for them instead.
bool CompactionPreparation::operator==(const CompactionPreparation& other) const {
  return first_kept_entry_id == other.first_kept_entry_id && same_rows(rows_to_summarize, other.rows_to_summarize) &&
         same_rows(kept_rows, other.kept_rows) && previous_summary == other.previous_summary &&
         tokens_before == other.tokens_before;
}

// Returns the index of the first row to keep, or `start` when there is no cut to make. It sums
// message sizes from the end until the budget is met, then moves forward to a message that may
// begin the tail. With a budget of 100 and three messages of 200 bytes (50 tokens each), the sum
// meets it at index 1; if that is a tool result and index 2 an assistant message, the cut is 2.
std::size_t find_cut_point(std::span<const EntryRef> rows, std::size_t start, std::size_t end,
                           std::uint64_t keep_recent_tokens) {
  end = std::min(end, rows.size());
  if (start >= end) return start;
  std::uint64_t sum = 0;
  std::optional<std::size_t> reached;
  // The test comes before the decrement, so the unsigned index does not wrap when `start` is 0.
  for (std::size_t i = end; i-- > start;) {
    if (rows[i]->type() != "message") continue;
    // Measures the stored payload, JSON included, so no entry has to be parsed for the sum.
    sum += tokens_for_bytes(rows[i]->payload_size());
    if (sum >= keep_recent_tokens) {
      reached = i;
      break;
    }
  }
  if (!reached) return start;
  // Searching forward can leave the tail below the budget, but does not add rows to it. Rows that
  // do not read are passed over.
  for (std::size_t j = *reached; j < end; ++j) {
    if (rows[j]->type() != "message") continue;
    const SessionEntry* entry = rows[j]->try_entry();
    const auto* m = entry ? entry->as<SessionEntry::Message>() : nullptr;
    if (m && is_cut_message(m->message)) return j;
  }
  return start;
}

// Gives no plan when the disclosed path is empty, already ends with a compaction, or leaves
// nothing to summarize before the cut.
std::optional<CompactionPreparation> prepare_compaction(std::span<const EntryRef> path,
                                                        const core::settings::CompactionConfig& config) {
  std::span<const EntryRef> rows = disclosed_path(path);
  if (rows.empty() || rows.back()->type() == "compaction") return std::nullopt;

  std::size_t start = 0;
  std::optional<std::string> previous_summary;
  std::optional<std::size_t> compaction;
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (rows[i]->type() == "compaction") {
      compaction = i;
      break;
    }
  }
  if (compaction) {
    // Without a usable first kept id, work resumes right after the compaction. With one it resumes
    // at that row, because the earlier summary does not cover the tail kept then: if row 4 is the
    // compaction and it kept from row 2, `start` is 2.
    start = *compaction + 1;
    // Parsing without exceptions turns bad JSON into a value that is no object, so the plan goes
    // on without a previous summary.
    auto payload = nlohmann::json::parse(rows[*compaction]->payload(), nullptr, false);
    if (payload.is_object()) {
      if (auto it = payload.find("summary"); it != payload.end() && it->is_string()) {
        previous_summary = it->get<std::string>();
      }
      if (auto it = payload.find("first_kept_entry_id"); it != payload.end() && it->is_string()) {
        const auto& kept = it->get_ref<const std::string&>();
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (rows[i]->entry_id() == kept) {
            start = i;
            break;
          }
        }
      }
    }
  }

  std::uint64_t tokens_before = 0;
  // The count only describes the plan, so a context that cannot be built leaves it at 0 and does
  // not stop the compaction.
  try {
    tokens_before = estimate_context_tokens(build_context_from_path(rows).messages).total_tokens;
  } catch (const std::exception&) {
  }

  std::size_t cut = find_cut_point(rows, start, rows.size(), config.keep_recent_tokens);
  if (cut <= start) return std::nullopt;

  CompactionPreparation plan;
  plan.first_kept_entry_id = std::string(rows[cut]->entry_id());
  // The two ranges meet at `cut` without overlap. Rows before `start` are in neither.
  plan.rows_to_summarize.assign(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                rows.begin() + static_cast<std::ptrdiff_t>(cut));
  plan.kept_rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
  plan.previous_summary = std::move(previous_summary);
  plan.tokens_before = tokens_before;
  return plan;
}

std::optional<std::string> sanitize_file_operation_path(std::string_view text) {
  std::string_view s = core::text::trim(text);
  // Quotes, then trailing separators; again while that uncovers more, so
  // `"out.txt";` (quoted, then a statement separator) gives the bare path too.
  for (std::size_t before = std::string_view::npos; before != s.size();) {
    // Ends after a pass that removes nothing. `"out.txt";` loses its first quote and the semicolon
    // in pass one and the last quote in pass two; pass three changes nothing.
    before = s.size();
    s = trim_chars(s, "\"'`");
    while (!s.empty() && (s.back() == ';' || s.back() == ',')) s.remove_suffix(1);
  }
  if (s.empty() || s.size() > kMaxFileOperationPathBytes) return std::nullopt;
  // "&" turns up in descriptor redirections: `2>&1` yields the candidate "&1". A leading "-" marks
  // an option.
  if (s.front() == '&' || s.front() == ',' || s.front() == '-') return std::nullopt;
  if (s.find('\n') != std::string_view::npos || s.find("://") != std::string_view::npos) return std::nullopt;
  // Wildcards and substitutions do not name one literal file: "$(date).log" is refused for its
  // parentheses.
  if (s.find_first_of("()*<>?{|}") != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

// Looks only at what assistant messages asked for, not at results, so a call that failed counts as
// well. Bash commands add to the modified files only.
FileOperations extract_file_operations(std::span<const types::AgentMessage> messages) {
  std::unordered_set<std::string> read, modified;
  for (const auto& message : messages) {
    const auto* assistant = std::get_if<types::AssistantMessage>(&message.value);
    if (!assistant) continue;
    for (const auto& block : assistant->content) {
      const auto* call = std::get_if<types::AssistantContent::ToolCall>(&block.value);
      if (!call || !call->arguments->is_object()) continue;
      // The pointer leads into the call's own arguments, so nothing is copied; null means missing
      // or not a string.
      auto argument = [&](const char* key) -> const std::string* {
        auto it = call->arguments->find(key);
        return it != call->arguments->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
      };
      if (call->name == "read") {
        if (const auto* path = argument("path")) add_path(read, *path);
      } else if (call->name == "edit" || call->name == "write") {
        if (const auto* path = argument("path")) add_path(modified, *path);
      } else if (call->name == "bash") {
        if (const auto* command = argument("command")) bash_targets(*command, modified);
      }
    }
  }
  return {sorted(read), sorted(modified)};
}

std::string serialize_conversation(std::span<const types::AgentMessage> messages) {
  std::string out;
  for (const auto& message : messages) std::visit(Serialize{out}, message.value);
  return out;
}

// The limit counts characters, not bytes. A text of exactly that length is returned unmarked; a
// longer one ends up longer than the limit by the 14 characters of the marker.
std::string truncate_serialized_output(std::string_view text) {
  bool cut = false;
  std::string_view head = prefix_chars(text, kSerializedOutputChars, cut);
  if (!cut) return std::string(text);
  std::string out(head);
  out += "...(truncated)";
  return out;
}

}  // namespace tamsu::session
