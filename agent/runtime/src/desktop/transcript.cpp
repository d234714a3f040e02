/*
 * Turns the stored entries of a session into the messages a chat view shows. load_session_messages
 * walks the active path in order, and append_agent_message folds assistant messages and tool
 * results into one pending turn, which flush_historical_turn turns into a single assistant
 * message. User messages, shell runs, summaries and entries that are not messages flush the
 * pending turn first, which keeps the output in path order. The message list and the pending turn
 * are shared by reference between these functions, so whoever appends messages must flush once
 * more at the end.
 */
#include "tamsu/runtime/desktop/transcript.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::runtime::desktop {

namespace types = core::types;
namespace text = core::text;
using session::SessionEntry;

namespace {

constexpr std::string_view kSeparator = " \u2022 ";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// Builds a "system" line for events that are not part of the dialogue; the detail names the kind
// of event.
DesktopChatMessage status_message(std::string text, std::string detail, std::int64_t millis) {
  DesktopChatMessage m;
  m.role = "system";
  m.text = std::move(text);
  m.detail = std::move(detail);
  m.time_label = format_utc_timestamp(millis);
  m.timestamp_ms = millis;
  return m;
}

std::string_view stop_label(types::StopReason reason) {
  switch (reason) {
    case types::StopReason::Stop: return "completed";
    case types::StopReason::Length: return "length limit";
    case types::StopReason::ToolUse: return "tool use";
    case types::StopReason::Error: return "error";
    case types::StopReason::Aborted: return "aborted";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when an enumerator is added but not handled.
  return "completed";
}

std::string compressed_detail(std::uint64_t tokens_before) {
  return fmt::format("Conversation compressed \u2022 {} tokens before", tokens_before);
}

// The upper-case part of a MIME type after its first "/" up to the next one.
std::optional<std::string> format_label_of_mime(std::string_view mime) {
  // "image/png" gives "PNG" and "a/b/c" gives "B", while "image" and "image/" give nothing. Only
  // ASCII letters are raised, whatever the locale.
  std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = mime.substr(slash + 1);
  rest = rest.substr(0, rest.find('/'));
  std::string label(text::trim(rest));
  if (label.empty()) return std::nullopt;
  for (char& c : label) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return label;
}

// Text blocks are joined by a blank line and images become attachments. A message with images
// alone keeps an empty text, without the placeholder that text_from_blocks would give.
DesktopChatMessage user_message(const types::UserMessage& user, std::string_view entry_id) {
  DesktopChatMessage m;
  m.role = "user";
  m.sender = "You";
  std::vector<std::string> texts;
  for (const auto& block : user.content) {
    if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) {
      texts.push_back(t->text);
    } else if (const auto* image = std::get_if<types::ContentBlock::Image>(&block.value)) {
      DesktopChatAttachment a;
      a.kind = "image";
      a.name = "Image attachment";
      a.format_label = format_label_of_mime(image->mime_type);
      // The image data goes into the URL as it is, so it has to be base64 text already.
      a.preview_url = "data:" + image->mime_type + ";base64," + image->data;
      a.mime_type = image->mime_type;
      m.attachments.push_back(std::move(a));
    }
  }
  m.text = join(texts, "\n\n");
  m.time_label = format_utc_timestamp(user.timestamp);
  m.timestamp_ms = user.timestamp;
  m.entry_id = std::string(entry_id);
  return m;
}

// Starts a turn if none is pending. The time only moves forward, while the entry id is that of the
// last entry folded in: times 1000, 3000, 2000 leave 3000 with the id of the third entry.
HistoricalTurnBuilder& open_turn(std::optional<HistoricalTurnBuilder>& pending, std::string_view entry_id,
                                 std::int64_t timestamp) {
  if (!pending) pending.emplace();
  pending->timestamp_ms = std::max(pending->timestamp_ms, timestamp);
  pending->entry_id = std::string(entry_id);
  return *pending;
}

// One turn can take in several assistant messages. The detail and stopped_for_tools are
// overwritten by each, so the last one decides, but failed and cancelled stay set once any message
// has set them.
void fold_assistant(HistoricalTurnBuilder& turn, const types::AssistantMessage& message) {
  turn.detail = fmt::format("{}/{}{}{}", message.provider, message.model, kSeparator, stop_label(message.stop_reason));
  turn.stopped_for_tools = message.stop_reason == types::StopReason::ToolUse;
  if (message.stop_reason == types::StopReason::Aborted) turn.cancelled = true;
  if (message.stop_reason == types::StopReason::Error) {
    turn.failed = true;
    if (message.error_message) turn.error = *message.error_message;
  }
  for (const auto& part : message.content) {
    if (const auto* t = std::get_if<types::AssistantContent::Text>(&part.value)) {
      // Blank parts are dropped so that they leave no empty paragraphs when the turn is joined.
      if (!text::is_blank(t->text)) turn.texts.push_back(t->text);
    } else if (const auto* th = std::get_if<types::AssistantContent::Thinking>(&part.value)) {
      if (!text::is_blank(th->thinking)) turn.thinking.push_back(th->thinking);
    } else if (const auto* call = std::get_if<types::AssistantContent::ToolCall>(&part.value)) {
      DesktopChatStoredTool tool;
      tool.id = call->id;
      tool.name = call->name;
      // Stays "running" in the finished message if no result for this call follows.
      tool.status = "running";
      tool.arguments = core::json::to_text(*call->arguments);
      // Must come before the push_back, while size() is still the position the new tool will get.
      // If an id occurs twice, later results go to the newer call.
      turn.tool_index.insert_or_assign(call->id, turn.tools.size());
      turn.tools.push_back(std::move(tool));
    }
  }
}

// Completes the tool that its call opened. A result whose call is not in this turn gets a tool of
// its own, with the name from the result and no arguments.
void fold_tool_result(HistoricalTurnBuilder& turn, const types::ToolResultMessage& result) {
  const nlohmann::json* details = result.details ? &*result.details : nullptr;
  if (details && details->is_object()) {
    auto it = details->find("cancelled");
    // A cancelled tool marks the whole turn as cancelled. The type is tested first because
    // get<bool> throws on other JSON types.
    if (it != details->end() && it->is_boolean() && it->get<bool>()) turn.cancelled = true;
  }
  std::size_t position;
  if (auto found = turn.tool_index.find(result.tool_call_id); found != turn.tool_index.end()) {
    position = found->second;
  } else {
    DesktopChatStoredTool tool;
    tool.id = result.tool_call_id;
    tool.name = result.tool_name;
    position = turn.tools.size();
    turn.tool_index.emplace(result.tool_call_id, position);
    turn.tools.push_back(std::move(tool));
  }
  // The reference is taken only now, since the push_back above may move the elements.
  DesktopChatStoredTool& tool = turn.tools[position];
  tool.status = result.is_error ? "error" : "done";
  tool.result_text = text_from_blocks(result.content);
  tool.detail = tool_detail_label(details);
  tool.artifact_path = tool_artifact_path(details);
  tool.tool_layer = tool_layer(details);
  tool.is_error = result.is_error;
}

// A shell run becomes an assistant message of its own holding a single tool. The flush before it
// closes the earlier turn, and the one at the end emits this one, so nothing is pending on return.
void fold_bash(std::vector<DesktopChatMessage>& messages, std::optional<HistoricalTurnBuilder>& pending,
               std::string_view entry_id, const types::BashExecutionMessage& bash) {
  flush_historical_turn(messages, pending);
  DesktopChatStoredTool tool;
  // A direct run carries no tool call id, so one is built from its time: 1000 gives
  // "bash-exec-1000".
  tool.id = fmt::format("bash-exec-{}", bash.timestamp);
  tool.name = "bash";
  tool.status = bash.cancelled ? "error" : "done";
  tool.arguments = core::json::to_text(nlohmann::json{{"command", bash.command}});
  tool.result_text = text::is_blank(bash.output) ? std::string("(no output)") : bash.output;
  // Exit code 1 with cut output reads "exit 1 • truncated"; with nothing to tell, the detail stays
  // unset.
  std::vector<std::string> parts;
  if (bash.exit_code) parts.push_back(fmt::format("exit {}", *bash.exit_code));
  if (bash.truncated) parts.emplace_back("truncated");
  if (bash.cancelled) parts.emplace_back("cancelled");
  if (!parts.empty()) tool.detail = join(parts, kSeparator);
  tool.artifact_path = bash.full_output_path;
  tool.tool_layer = "execution";
  // A missing exit code alone does not count as an error.
  tool.is_error = bash.cancelled || (bash.exit_code && *bash.exit_code != 0);

  HistoricalTurnBuilder& turn = pending.emplace();
  turn.tool_index.emplace(tool.id, 0);
  turn.tools.push_back(std::move(tool));
  turn.detail = "bash";
  turn.entry_id = std::string(entry_id);
  turn.timestamp_ms = bash.timestamp;
  turn.cancelled = bash.cancelled;
  flush_historical_turn(messages, pending);
}

// A "desktop_attachment_context" entry: its records merge into the last user message.
void merge_attachment_context(std::vector<DesktopChatMessage>& messages, const SessionEntry::CustomMessage& entry) {
  // Searches from the end for the nearest user message; if there is none, the records are dropped.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    const nlohmann::json* details = entry.details ? &*entry.details : nullptr;
    it->attachments = merge_attachment_metadata(it->attachments, attachments_from_details(details));
    return;
  }
}

// The fallback key is tried only if the first key is absent. A first key that holds a number or a
// blank string gives nullopt, even if the fallback has a usable value.
std::optional<std::string> detail_text(const nlohmann::json* details, const char* key, const char* fallback) {
  if (details == nullptr || !details->is_object()) return std::nullopt;
  auto it = details->find(key);
  if (it == details->end()) it = details->find(fallback);
  if (it == details->end() || !it->is_string()) return std::nullopt;
  std::string_view value = text::trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string text_from_blocks(const std::vector<types::ContentBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<types::ContentBlock::Text>(&block.value)) texts.push_back(t->text);
  }
  std::string joined = join(texts, "\n\n");
  // Keeps a result made up only of images or blank text from showing as empty.
  if (text::is_blank(joined)) return "(non-text content)";
  return joined;
}

std::optional<std::string> tool_layer(const nlohmann::json* details) {
  return detail_text(details, "toolLayer", "tool_layer");
}

std::optional<std::string> tool_artifact_path(const nlohmann::json* details) {
  return detail_text(details, "artifactPath", "artifact_path");
}

// Builds labels such as "120ms • exit 0 • truncated". Fields of an unexpected type are skipped,
// and nullopt means that no part was usable.
std::optional<std::string> tool_detail_label(const nlohmann::json* details) {
  if (details == nullptr || !details->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  if (auto it = details->find("durationMs"); it != details->end()) {
    // Both tests are needed because JSON built from a signed C++ integer is not stored as
    // unsigned, even when positive. Negative durations are left out.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      parts.push_back(fmt::format("{}ms", it->get<std::uint64_t>()));
    }
  }
  if (auto it = details->find("exitCode"); it != details->end()) {
    // Tested first because is_number_integer is also true for unsigned values. Codes above the
    // signed 64-bit maximum are left out, and negative ones are kept by the branch below.
    if (it->is_number_unsigned()) {
      auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        parts.push_back(fmt::format("exit {}", value));
      }
    } else if (it->is_number_integer()) {
      parts.push_back(fmt::format("exit {}", it->get<std::int64_t>()));
    }
  }
  for (const char* flag : {"truncated", "cancelled"}) {
    auto it = details->find(flag);
    if (it != details->end() && it->is_boolean() && it->get<bool>()) parts.emplace_back(flag);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, kSeparator);
}

std::string format_utc_timestamp(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  // Division truncates toward zero, so times before 1970 need rounding down: -1 ms becomes second
  // -1 instead of 0, while -1000 ms has no remainder and stays at -1.
  if (millis % 1000 < 0) --seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  // The date range of the interface's clock: years -262143 to 262142.
  std::tm utc{};
  // The UTC fields serve only the year check; the label itself shows the hour and minute in local
  // time. A time that cannot be converted gives "--:--".
  if (::gmtime_r(&t, &utc) == nullptr) return "--:--";
  const std::int64_t year = std::int64_t{utc.tm_year} + 1900;
  if (year < -262143 || year > 262142) return "--:--";
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "--:--";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

// A level that does not parse is shown just as it was given.
std::string thinking_label(std::string_view level) {
  auto parsed = core::parse_thinking_level(level);
  if (!parsed) return std::string(level);
  switch (*parsed) {
    case core::ThinkingLevel::Off: return "Off";
    case core::ThinkingLevel::Default: return "Default";
    case core::ThinkingLevel::Minimal: return "Minimal";
    case core::ThinkingLevel::Low: return "Low";
    case core::ThinkingLevel::Medium: return "Medium";
    case core::ThinkingLevel::High: return "High";
    case core::ThinkingLevel::XHigh: return "Extra High";
    case core::ThinkingLevel::Max: return "Max";
  }
  return std::string(level);
}

// Ends the pending turn, if there is one, and appends it as one assistant message. The turn is
// moved out and reset first, so nothing is pending afterwards even when the turn is dropped for
// having nothing to show.
void flush_historical_turn(std::vector<DesktopChatMessage>& messages, std::optional<HistoricalTurnBuilder>& pending) {
  if (!pending) return;
  HistoricalTurnBuilder turn = std::move(*pending);
  pending.reset();
  if (turn.texts.empty() && turn.thinking.empty() && turn.tools.empty() && !turn.error && !turn.cancelled) return;
  std::string answer = join(turn.texts, "\n\n");
  std::string reasoning = join(turn.thinking, "\n\n");
  // True if the last assistant message asked for tools and no later one followed. A call and its
  // result at the end of the path count as interrupted; a further "completed" message clears that,
  // and a cancelled turn is reported as cancelled instead.
  const bool interrupted = turn.stopped_for_tools && !turn.cancelled;
  const bool failed = turn.failed || interrupted;

  DesktopChatMessage m;
  m.role = "assistant";
  m.sender = "Tamsu";
  // The notice replaces any text the interrupted turn had. Otherwise the answer wins, and the
  // error text appears only if the turn failed without an answer; a turn cancelled before any text
  // gets an empty one.
  if (interrupted) {
    m.text = "Background task interrupted before producing a final result.";
  } else if (!failed || !text::is_blank(answer)) {
    m.text = std::move(answer);
  } else {
    m.text = turn.error.value_or("");
  }
  m.detail = std::move(turn.detail);
  m.time_label = format_utc_timestamp(turn.timestamp_ms);
  m.timestamp_ms = turn.timestamp_ms;
  m.failed = failed;
  m.cancelled = turn.cancelled;
  // Left unset when blank, so that a turn without reasoning differs from one with empty reasoning.
  if (!text::is_blank(reasoning)) m.thinking_text = std::move(reasoning);
  m.tools = std::move(turn.tools);
  m.entry_id = std::move(turn.entry_id);
  messages.push_back(std::move(m));
}

// Assistant messages and tool results only extend the pending turn, so they appear in the list
// after a later flush. The other kinds handled here flush first and are appended at once.
void append_agent_message(std::vector<DesktopChatMessage>& messages, std::optional<HistoricalTurnBuilder>& pending,
                          std::string_view entry_id, const types::AgentMessage& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, types::UserMessage>) {
          flush_historical_turn(messages, pending);
          messages.push_back(user_message(m, entry_id));
        } else if constexpr (std::is_same_v<T, types::AssistantMessage>) {
          fold_assistant(open_turn(pending, entry_id, m.timestamp), m);
        } else if constexpr (std::is_same_v<T, types::ToolResultMessage>) {
          fold_tool_result(open_turn(pending, entry_id, m.timestamp), m);
        } else if constexpr (std::is_same_v<T, types::BashExecutionMessage>) {
          fold_bash(messages, pending, entry_id, m);
        } else if constexpr (std::is_same_v<T, types::CustomMessage>) {
          flush_historical_turn(messages, pending);
          // A hidden custom message adds no line, yet it has already ended the turn before it.
          if (m.display) messages.push_back(status_message(text_from_blocks(m.content), m.custom_type, m.timestamp));
        } else if constexpr (std::is_same_v<T, types::BranchSummaryMessage>) {
          flush_historical_turn(messages, pending);
          messages.push_back(status_message(m.summary, "Branch summary", m.timestamp));
        } else if constexpr (std::is_same_v<T, types::CompactionSummaryMessage>) {
          flush_historical_turn(messages, pending);
          messages.push_back(status_message(m.summary, compressed_detail(m.tokens_before), m.timestamp));
        }
      },
      message.value);
}

// Message entries bring their own time stamps, while the lines for other entries use the time of
// the entry itself.
std::vector<DesktopChatMessage> load_session_messages(session::sqlite::Connection& conn, std::string_view session_id) {
  std::vector<DesktopChatMessage> messages;
  std::optional<HistoricalTurnBuilder> pending;
  for (const auto& ref : session::active_path(conn, session_id)) {
    const SessionEntry& entry = ref->entry();
    if (const auto* m = entry.as<SessionEntry::Message>()) {
      append_agent_message(messages, pending, m->base.id.str(), m->message);
      // Skips the flush below, so that a turn can run on across several message entries.
      continue;
    }
    // Each entry that is not a message ends the turn, even one that adds no line, such as a blank
    // label.
    flush_historical_turn(messages, pending);
    const std::int64_t millis = entry.base().timestamp.unix_millis();
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, SessionEntry::Compaction>) {
            messages.push_back(status_message(e.summary, compressed_detail(e.tokens_before), millis));
          } else if constexpr (std::is_same_v<T, SessionEntry::BranchSummary>) {
            messages.push_back(status_message(e.summary, "Branch summary", millis));
          } else if constexpr (std::is_same_v<T, SessionEntry::ModelChange>) {
            messages.push_back(status_message(fmt::format("Switched model to {}/{}", e.provider, e.model_id),
                                              "Model updated", millis));
          } else if constexpr (std::is_same_v<T, SessionEntry::ThinkingLevelChange>) {
            std::string label = thinking_label(core::thinking_level_name(e.thinking_level));
            messages.push_back(status_message("Thinking set to " + label, "Thinking updated", millis));
          } else if constexpr (std::is_same_v<T, SessionEntry::CustomMessage>) {
            // Tested before the display flag, so attachment records never show up as a line of
            // their own.
            if (e.custom_type == kAttachmentContextType) {
              merge_attachment_context(messages, e);
            } else if (e.display) {
              messages.push_back(status_message(text_from_blocks(e.content), e.custom_type, millis));
            }
          } else if constexpr (std::is_same_v<T, SessionEntry::SessionInfo>) {
            if (e.name && !text::is_blank(*e.name)) {
              messages.push_back(status_message("Renamed session to " + *e.name, "Session updated", millis));
            }
          } else if constexpr (std::is_same_v<T, SessionEntry::Label>) {
            if (e.label && !text::is_blank(*e.label)) {
              messages.push_back(status_message("Added label: " + *e.label, "Label updated", millis));
            }
          }
        },
        entry.value);
  }
  // A path often ends with an assistant message, whose turn would be lost without this flush.
  flush_historical_turn(messages, pending);
  return messages;
}

}  // namespace tamsu::runtime::desktop
