/*
 * Turns the stored entries of a session path into the block tree the terminal UI shows, plus state
 * records for the tool calls and bash runs in it. The path is first cut to the window of its last
 * compaction, then each remaining entry is dispatched by type to a helper that writes into one
 * shared TranscriptRebuild. Entries must come in path order, because last_assistant and
 * call_states tie a tool result to blocks made earlier. While entry_owner is set, texts held whole
 * in an entry are shared with it; joined or composed texts are built anew.
 */
#include "tamsu/cli/client/transcript_rebuild.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::cli::client {
namespace {

namespace tr = ::tamsu::tui::transcript;
namespace types = core::types;
using session::SessionEntry;
using tr::BlockId;
using tr::BlockKind;

tr::NewBlock block(BlockKind kind, std::string title, tr::BlockText content) {
  tr::NewBlock b;
  b.kind = kind;
  b.title = std::move(title);
  b.content = std::move(content);
  // Only tool calls open and close, as in a live turn.
  b.expandable = kind == BlockKind::ToolCall;
  return b;
}

// For children the rebuild cannot go on without: a refused append becomes a TranscriptRebuildError
// with the tree's own message and ends the rebuild. Where a child may be missing, callers use
// append_child_block directly and drop the result.
BlockId child_or_throw(tr::Transcript& t, BlockId parent, tr::NewBlock b) {
  auto id = t.append_child_block(parent, std::move(b));
  if (!id) throw TranscriptRebuildError(id.error().display());
  return *id;
}

// Parts that are not text are skipped and leave no empty line: "a", an image and "b" give "a\nb".
// The separator hangs on a flag rather than on out being empty, so an empty first text still
// counts as a line.
std::string joined_text(const std::vector<types::ContentBlock>& content) {
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    const auto* text = std::get_if<types::ContentBlock::Text>(&part.value);
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

// Used for compaction entries and compaction messages alike, so both read the same. With 1200
// tokens the first line is "[compaction: 1200 tokens summarized]", followed by a blank line and
// the summary.
std::string compaction_text(std::uint64_t tokens_before, const std::string& summary) {
  return "[compaction: " + std::to_string(tokens_before) + " tokens summarized]\n\n" + summary;
}

// Indent -1 keeps the JSON on one line. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw and one bad byte in a stored argument would stop the
// rebuild.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Clearing last_assistant keeps a later tool result of unknown call from being hung under an
// assistant block that stands above this note.
void note(TranscriptRebuild& s, std::string title, std::string content) {
  s.transcript.append_root_block(block(BlockKind::Note, std::move(title), std::move(content)));
  s.last_assistant.reset();
}

// The text of a stored entry, shared with it rather than copied when the
// entry is kept.
tr::BlockText entry_text(const TranscriptRebuild& s, const std::string& text) {
  // The text must lie inside the entry that entry_owner holds; a temporary passed here would be
  // gone while the block still pointed at it.
  if (s.entry_owner) return tr::BlockText::shared(s.entry_owner, text);
  return text;
}

// The only text part of a message, if that is all it holds.
template <class Part, class Content>
const std::string* only_text(const std::vector<Content>& content) {
  // Null for no parts, for several, and for a single part of another kind. Only a text that exists
  // as one string in the entry can be shared; the rest has to be joined into a new one.
  if (content.size() != 1) return nullptr;
  const auto* text = std::get_if<Part>(&content.front().value);
  return text ? &text->text : nullptr;
}

void append_user(const types::UserMessage& m, TranscriptRebuild& s) {
  // Done before the marker check below, so a hidden prompt also ends the previous answer's claim
  // on later results.
  s.last_assistant.reset();
  const std::string* only = only_text<types::ContentBlock::Text>(m.content);
  tr::BlockText text = only ? entry_text(s, *only) : tr::BlockText(format_user_text(m.content));
  // Hidden prompts are stored as ordinary user messages and known only by this prefix, so the
  // marker must stand at the very start of the text.
  if (text.view().starts_with(kHiddenDispatchMarker)) return;
  s.transcript.append_root_block(block(BlockKind::Prompt, "prompt", std::move(text)));
}

// The answer's text becomes a root block, and its thinking and tool calls become children of it in
// message order. The root is made even when there is no text, since the children need a parent.
void append_assistant(const types::AssistantMessage& m, TranscriptRebuild& s) {
  std::string title = m.stop_reason == types::StopReason::Error     ? "error"
                      : m.stop_reason == types::StopReason::Aborted ? "aborted"
                                                                    : "assistant";
  std::string text;
  const std::string* only = nullptr;
  std::size_t parts = 0;
  for (const auto& part : m.content) {
    const auto* t = std::get_if<types::AssistantContent::Text>(&part.value);
    if (!t) continue;
    // The count rises with each text part, so the line feed goes before every one but the first;
    // afterwards it tells whether a single stored text can be shared.
    if (parts++ > 0) text += '\n';
    text += t->text;
    only = &t->text;
  }
  // A partial answer keeps what streamed as its text; its failure follows.
  const bool failure_follows = m.stop_reason == types::StopReason::Error && m.error_message && *m.error_message != text;
  // With text "Hel" and error "timeout" the block shows "Hel\ntimeout". If the text already equals
  // the error message, it is shown once.
  if (failure_follows) {
    if (!text.empty()) text += '\n';
    text += *m.error_message;
  }
  // Sharing works only when what is shown is exactly one stored text. The test for one part also
  // guards the dereference, as the pointer is null when the message has no text.
  tr::BlockText shown = parts == 1 && !failure_follows ? entry_text(s, *only) : tr::BlockText(std::move(text));
  BlockId root = s.transcript.append_root_block(block(BlockKind::Assistant, std::move(title), std::move(shown)));
  for (const auto& part : m.content) {
    if (const auto* thinking = std::get_if<types::AssistantContent::Thinking>(&part.value)) {
      // A thinking child that cannot be placed is only left out.
      (void)s.transcript.append_child_block(root,
                                            block(BlockKind::Thinking, "thinking", entry_text(s, thinking->thinking)));
    } else if (const auto* call = std::get_if<types::AssistantContent::ToolCall>(&part.value)) {
      std::string args = compact_json(*call->arguments);
      BlockId call_block =
          child_or_throw(s.transcript, root,
                         block(BlockKind::ToolCall, s.renderer.format_tool_call_title(call->name, args),
                               s.renderer.format_tool_call_content(call->name, args, false)));
      // A reused call id takes the results that follow; the earlier call
      // keeps its own state.
      s.call_states[call->id] = s.tool_states.size();
      ::tamsu::tui::events::HistoricalToolState state;
      // The results are filled in by append_tool_result, which finds this state through the index
      // recorded above. An index stays right when tool_states grows and moves its elements; a
      // pointer would not.
      state.tool_name = call->name;
      state.arguments = std::move(args);
      state.call_block = call_block;
      s.tool_states.push_back(std::move(state));
    }
  }
  // Kept even when the answer made no calls, so that a following result with an unknown call id
  // still has a block to go under.
  s.last_assistant = root;
}

// Places a result in one of three ways: under the call with its id; failing that, under a
// substitute call block in the last assistant block; failing that, as a root note. Only the first
// way updates a tool state.
void append_tool_result(const types::ToolResultMessage& m, TranscriptRebuild& s) {
  const nlohmann::json* details = m.details ? &*m.details : nullptr;
  std::string body =
      s.renderer.format_tool_result_content(m.tool_name, m.content, details, std::nullopt, m.is_error, false);
  std::string title = m.is_error ? "error" : "output";
  if (auto known = s.call_states.find(m.tool_call_id); known != s.call_states.end()) {
    auto& state = s.tool_states[known->second];
    // A second result for the same call adds another output block, and the state then points at
    // the newest one.
    BlockId output =
        child_or_throw(s.transcript, state.call_block, block(BlockKind::ToolOutput, title, std::move(body)));
    state.result_block = output;
    // The stored entry outlives the rebuild; the state shares its content
    // and details.
    state.content = s.entry_owner ? std::shared_ptr<const std::vector<types::ContentBlock>>(s.entry_owner, &m.content)
                                  : std::make_shared<const std::vector<types::ContentBlock>>(m.content);
    // The shared_ptr points at the details but owns the whole entry, which therefore stays in
    // memory as long as the state does. Without an owner the details are copied.
    if (details) {
      state.details = s.entry_owner ? std::shared_ptr<const nlohmann::json>(s.entry_owner, details)
                                    : std::make_shared<const nlohmann::json>(*details);
    }
    state.is_error = m.is_error;
  } else if (s.last_assistant) {
    // The call is unknown, so its block carries just the tool name and no arguments, and no tool
    // state is recorded for it.
    BlockId call = child_or_throw(s.transcript, *s.last_assistant, block(BlockKind::ToolCall, m.tool_name, ""));
    (void)s.transcript.append_child_block(call, block(BlockKind::ToolOutput, title, std::move(body)));
  } else {
    s.transcript.append_root_block(block(BlockKind::Note, m.is_error ? "error" : "tool", std::move(body)));
  }
}

// One message holds both the command and its outcome, so call block, output block and finished
// state are made together. It is drawn as a call of a tool named "bash", and no call id is
// registered, so a later tool result cannot attach to it.
void append_bash(const types::BashExecutionMessage& m, TranscriptRebuild& s) {
  std::string args = compact_json(nlohmann::json{{"command", m.command}});
  BlockId call =
      s.transcript.append_root_block(block(BlockKind::ToolCall, s.renderer.format_tool_call_title("bash", args),
                                           s.renderer.format_tool_call_content("bash", args, false)));
  BlockId output =
      child_or_throw(s.transcript, call, block(BlockKind::ToolOutput, m.cancelled ? "cancelled" : "output", m.output));
  ::tamsu::tui::events::HistoricalToolState state;
  state.tool_name = "bash";
  state.arguments = std::move(args);
  state.call_block = call;
  state.result_block = output;
  // Built anew even when the entry is kept: the message holds a plain output string, not a vector
  // of content blocks that could be pointed into.
  state.content = std::make_shared<const std::vector<types::ContentBlock>>(
      1, types::ContentBlock{types::ContentBlock::Text{m.output}});
  state.details = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"exitCode", m.exit_code ? nlohmann::json(*m.exit_code) : nlohmann::json(nullptr)},
                     {"cancelled", m.cancelled},
                     {"truncated", m.truncated}});
  state.full_output_path = m.full_output_path;
  // A missing exit code is no error by itself: none and 0 both give false, 2 gives true, and a
  // cancelled run gives true whatever its code.
  state.is_error = m.cancelled || (m.exit_code && *m.exit_code != 0);
  s.tool_states.push_back(std::move(state));
  s.last_assistant.reset();
}

// The last branch takes whatever type is left, so a new message type compiles there only if it has
// tokens_before and summary, and would then be shown as a compaction.
void append_message(const types::AgentMessage& message, TranscriptRebuild& s) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, types::UserMessage>) {
          append_user(m, s);
        } else if constexpr (std::is_same_v<M, types::AssistantMessage>) {
          append_assistant(m, s);
        } else if constexpr (std::is_same_v<M, types::ToolResultMessage>) {
          append_tool_result(m, s);
        } else if constexpr (std::is_same_v<M, types::BashExecutionMessage>) {
          append_bash(m, s);
        } else if constexpr (std::is_same_v<M, types::CustomMessage>) {
          if (m.display) {
            note(s, m.custom_type, joined_text(m.content));
          } else {
            // Nothing is shown, but the message still separates the answer before it from results
            // after it.
            s.last_assistant.reset();
          }
        } else if constexpr (std::is_same_v<M, types::BranchSummaryMessage>) {
          note(s, "branch summary", m.summary);
        } else {
          note(s, "compaction", compaction_text(m.tokens_before, m.summary));
        }
      },
      message.value);
}

}  // namespace

// Unlike joined_text, parts that are not text get a line too: "look" with a PNG gives
// "look\n[image/png attachment]". std::get throws if a part is neither text nor image.
std::string format_user_text(const std::vector<types::ContentBlock>& content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i) out += '\n';
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&content[i].value)) {
      out += text->text;
    } else {
      out += "[" + std::get<types::ContentBlock::Image>(content[i].value).mime_type + " attachment]";
    }
  }
  return out;
}

// The caller sets entry_owner to the holder of this same entry, or leaves it empty to have the
// texts copied.
void append_entry_to_tui_transcript(const SessionEntry& entry, TranscriptRebuild& s) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionEntry::Message>) {
          append_message(e.message, s);
        } else if constexpr (std::is_same_v<E, SessionEntry::Compaction>) {
          note(s, "compaction", compaction_text(e.tokens_before, e.summary));
        } else if constexpr (std::is_same_v<E, SessionEntry::BranchSummary>) {
          note(s, "branch summary", e.summary);
        } else if constexpr (std::is_same_v<E, SessionEntry::CustomMessage>) {
          if (e.display) {
            note(s, e.custom_type, joined_text(e.content));
          } else {
            s.last_assistant.reset();
          }
        }
        // Model and thinking changes, custom state, session info and labels
        // show nothing and keep the last assistant block.
      },
      entry.value);
}

std::pair<tr::Transcript, ToolStates> build_tui_transcript(session::sqlite::Connection& conn,
                                                           std::string_view session_id,
                                                           const ::tamsu::tui::ContentRenderer& renderer) {
  const auto path = session::active_path(conn, session_id);
  return build_tui_transcript(path, renderer);
}

std::pair<tr::Transcript, ToolStates> build_tui_transcript(std::span<const session::EntryRef> path,
                                                           const ::tamsu::tui::ContentRenderer& renderer) {
  std::vector<const SessionEntry*> entries;
  entries.reserve(path.size());
  for (const auto& stored : path) entries.push_back(&stored->entry());

  // Only the window of the last compaction: its kept entries, itself, and
  // what follows.
  std::size_t from = 0;
  // Searched from the end, so the latest compaction decides. The index is tested before it is
  // lowered, which ends the loop after 0 without wrapping around.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const auto* compaction = entries[i]->as<SessionEntry::Compaction>();
    if (!compaction) continue;
    // The compaction itself is the fallback start when its first kept entry is not found before
    // it. With six entries, a compaction at 4 and entry 2 as first kept, the window is 2 to 5 and
    // entries 0 and 1 are left out.
    from = i;
    for (std::size_t k = 0; k < i; ++k) {
      if (entries[k]->base().id == compaction->first_kept_entry_id) {
        from = k;
        break;
      }
    }
    break;
  }

  TranscriptRebuild state{renderer, {}, {}, {}, {}, {}};
  for (std::size_t i = from; i < entries.size(); ++i) {
    // Must change together with the entry: texts shared under the previous owner would not keep
    // this one alive.
    state.entry_owner = path[i];
    append_entry_to_tui_transcript(*entries[i], state);
  }
  state.entry_owner.reset();
  // Kept as long as the history is shown: no room for calls that never come.
  state.tool_states.shrink_to_fit();
  return {std::move(state.transcript), std::move(state.tool_states)};
}

}  // namespace tamsu::cli::client
