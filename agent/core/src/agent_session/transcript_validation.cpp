/*
 * Converts a transcript into the JSON messages sent to a provider and repairs it on the way.
 * Messages pass one by one, in order, through a Repairer, which tracks the tool calls of the last
 * sent assistant message until each has a result. Missing results are made up, stray or repeated
 * ones dropped, and failed answers replaced by a note or left out. The output is gathered in the
 * result or handed to a sink, while counters record the repairs.
 */
#include "tamsu/core/agent_session/transcript_validation.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::core::agent_session {

namespace utf8 = ::tamsu::core::text;

namespace {

using nlohmann::json;
using types::AgentMessage;
using types::AssistantContent;
using types::ContentBlock;
using types::StopReason;

// Counts characters, not bytes, and includes the ellipsis.
constexpr std::size_t kMaxDetailChars = 500;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kDoNotRetry =
    "Do not retry or continue that failed request unless the user explicitly asks for it.";

json text_part(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

json image_part(const ContentBlock::Image& image) {
  return json{{"type", "image"},
              {"source", json{{"type", "base64"}, {"media_type", image.mime_type}, {"data", image.data}}}};
}

// A plain text when every block is a text (joined by line feeds); otherwise
// every block in order as a part.
json content_from_blocks(const std::vector<ContentBlock>& blocks) {
  bool has_image = false;
  for (const auto& block : blocks) {
    if (std::holds_alternative<ContentBlock::Image>(block.value)) has_image = true;
  }
  // No blocks at all also take this path and give an empty string, not an empty array.
  if (!has_image) {
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += std::get<ContentBlock::Text>(blocks[i].value).text;
    }
    return json(std::move(joined));
  }
  json parts = json::array();
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      parts.push_back(text_part(text->text));
    } else {
      parts.push_back(image_part(std::get<ContentBlock::Image>(block.value)));
    }
  }
  return parts;
}

// Joins the text blocks with nothing between them and skips other content such as tool calls.
std::string assistant_text(const types::AssistantMessage& message) {
  std::string text;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<AssistantContent::Text>(&block.value)) text += t->text;
  }
  return text;
}

std::string arguments_text(const json& arguments) {
  try {
    // Arguments travel as JSON text inside a string, not as a nested object. If they cannot be
    // written, the call is still sent, with an empty string.
    return core::json::to_text(arguments);
  } catch (...) {
    return {};
  }
}

std::string failed_answer_note(const types::AssistantMessage& message) {
  std::string head = message.stop_reason == StopReason::Aborted
                         ? "Previous request was stopped before an answer was produced"
                         : "Previous request failed before an answer was produced";
  std::string reason;
  // The recorded error wins; without one, whatever text the answer had reached serves as the
  // reason. When both are blank the note has no reason and no colon.
  if (message.error_message && !utf8::is_blank(*message.error_message)) {
    reason = compact_error_detail(*message.error_message);
  } else if (const std::string text = assistant_text(message); !utf8::is_blank(text)) {
    reason = compact_error_detail(text);
  }
  if (!reason.empty()) {
    head += ": ";
    head += reason;
  }
  head += "\n\n";
  head += kDoNotRetry;
  return head;
}

// Holds the state of one pass over a transcript. A round opens when an assistant message with tool
// calls is sent and closes at the next user, sent assistant, custom or summary message, or at the
// end. Feed messages in transcript order and call finish once, last.
class Repairer {
 public:
  // Without a sink the messages are gathered into the result.
  explicit Repairer(const MessageSink* sink = nullptr) : sink_(sink) {}

  void user(const types::UserMessage& message) {
    // Closing comes first so that made-up results stand directly after their round and before this
    // message.
    close_round();
    put(json{{"role", "user"}, {"content", content_from_blocks(message.content)}});
  }

  void assistant(const types::AssistantMessage& message) {
    if (message.stop_reason == StopReason::Error || message.stop_reason == StopReason::Aborted) {
      failed_assistant(message);
      return;
    }
    // Must run before the new calls are recorded, as it clears pending_.
    close_round();
    json sent{{"role", "assistant"}};
    std::string text = assistant_text(message);
    if (!text.empty()) sent["content"] = std::move(text);
    json calls = json::array();
    for (const auto& block : message.content) {
      const auto* call = std::get_if<AssistantContent::ToolCall>(&block.value);
      if (call == nullptr) continue;
      calls.push_back(json{{"id", call->id},
                           {"type", "function"},
                           {"function", json{{"name", call->name}, {"arguments", arguments_text(call->arguments)}}}});
      // Both lists grow together, so an index into one is valid in the other.
      pending_.push_back(PendingToolCall{call->id, base_tool_call_id(call->id), call->name});
      answered_.push_back(false);
    }
    if (!calls.empty()) sent["tool_calls"] = std::move(calls);
    put(std::move(sent));
  }

  // The whole id picks the call first; the base id only when no call has the
  // whole id, so calls sharing a base ("call_1|fc_a", "call_1|fc_b") each get
  // their own result. Among calls that match equally the first unanswered one
  // takes the result; when all of them are answered it is a duplicate.
  void tool_result(const types::ToolResultMessage& result) {
    // With calls "call_1|fc_a" and "call_1|fc_b" open, a result for "call_1" has no whole match
    // and goes to the first by base; a second one goes to the other, and a third is a duplicate.
    const std::string base = base_tool_call_id(result.tool_call_id);
    auto pick = [&](auto matches) -> std::optional<std::size_t> {
      std::optional<std::size_t> first_answered;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!matches(pending_[i])) continue;
        if (!answered_[i]) return i;
        if (!first_answered) first_answered = i;
      }
      return first_answered;
    };
    std::optional<std::size_t> match =
        pick([&](const PendingToolCall& call) { return call.id == result.tool_call_id; });
    if (!match) match = pick([&](const PendingToolCall& call) { return call.base_id == base; });
    // Also catches a result that arrives after its round was closed, because pending_ is empty by
    // then.
    if (!match) {
      ++out_.orphan_tool_results_dropped;
      return;
    }
    if (answered_[*match]) {
      ++out_.duplicate_tool_results_dropped;
      return;
    }
    answered_[*match] = true;
    // Sends the id of the recorded call, not of the result, so both sides of the exchange carry
    // the same id even after a match by base.
    json sent{
        {"role", "tool"}, {"tool_call_id", pending_[*match].id}, {"content", content_from_blocks(result.content)}};
    if (result.is_error) sent["is_error"] = true;
    put(std::move(sent));
  }

  void custom(const types::CustomMessage& message) {
    // The round closes even if the message turns out to have no text and is not sent.
    close_round();
    std::string joined;
    bool first = true;
    for (const auto& block : message.content) {
      const auto* text = std::get_if<ContentBlock::Text>(&block.value);
      // Blocks that are not text are left out.
      if (text == nullptr) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    if (joined.empty()) return;
    // A developer message does not count as a user one in put, so a failed answer right after it
    // leaves no note.
    const char* role = message.custom_type == "runtime_identity" ? "developer" : "user";
    put(json{{"role", role}, {"content", std::move(joined)}});
  }

  void summary(std::string_view heading, const std::string& text) {
    close_round();
    std::string content(heading);
    content += "\n\n";
    content += text;
    put(json{{"role", "user"}, {"content", std::move(content)}});
  }

  TranscriptRepair finish() {
    // Calls still open at the end of the transcript get their results here.
    close_round();
    // Moves the result out, which leaves the object spent. With a sink only the counters are
    // filled.
    return std::move(out_);
  }

 private:
  // A failed or stopped answer is never sent. It leaves the open round as it
  // is: the calls of the last sent assistant message keep waiting for their
  // results and get synthetic ones when the round closes, so no request ever
  // carries an unanswered call.
  void failed_assistant(const types::AssistantMessage& message) {
    ++out_.failed_assistant_messages_dropped;
    // The note answers an otherwise unanswered user message. Whatever put a user message closed
    // the round first, so the note cannot fall between a call and its result. Once it is put the
    // last role is assistant, so a second failure in a row adds nothing.
    if (!last_is_user_) return;
    put(json{{"role", "assistant"}, {"content", failed_answer_note(message)}});
  }

  // Answers the remaining calls in call order, after the real results already sent, then forgets
  // the round. With no open calls it does nothing.
  void close_round() {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (answered_[i]) continue;
      const PendingToolCall& call = pending_[i];
      put(json{{"role", "tool"},
               {"tool_call_id", call.id},
               {"content", std::string(kSyntheticToolResultText)},
               {"synthetic", true},
               {"tool_name", call.name}});
      ++out_.synthetic_tool_results;
    }
    pending_.clear();
    answered_.clear();
  }

  void put(json message) {
    const auto role = message.find("role");
    // Must be read before the message is moved away below.
    last_is_user_ = role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
    if (sink_ != nullptr) {
      (*sink_)(std::move(message));
    } else {
      out_.messages.push_back(std::move(message));
    }
  }

  // Not owned; the sink has to outlive the pass.
  const MessageSink* sink_;
  bool last_is_user_ = false;  // the message put last has the user role
  TranscriptRepair out_;
  std::vector<PendingToolCall> pending_;
  std::vector<bool> answered_;  // beside pending_, one flag per call
};

}  // namespace

namespace {

void add(Repairer& repair, const AgentMessage& message) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, types::UserMessage>) {
          repair.user(m);
        } else if constexpr (std::is_same_v<T, types::AssistantMessage>) {
          repair.assistant(m);
        } else if constexpr (std::is_same_v<T, types::ToolResultMessage>) {
          repair.tool_result(m);
        } else if constexpr (std::is_same_v<T, types::BashExecutionMessage>) {
          // Shell runs of the user are never sent and leave the round open.
        } else if constexpr (std::is_same_v<T, types::CustomMessage>) {
          repair.custom(m);
        } else if constexpr (std::is_same_v<T, types::BranchSummaryMessage>) {
          repair.summary("[Branch summary]", m.summary);
        } else {
          // A new message kind in the variant fails to compile here until it gets a branch of its
          // own.
          static_assert(std::is_same_v<T, types::CompactionSummaryMessage>);
          repair.summary("[Previous conversation summary]", m.summary);
        }
      },
      message.value);
}

}  // namespace

TranscriptRepair validate_and_repair_messages_for_provider(std::span<const types::AgentMessage> messages) {
  Repairer repair;
  for (const AgentMessage& message : messages) add(repair, message);
  return repair.finish();
}

TranscriptRepair validate_and_repair_messages_for_provider(std::span<const SharedMessage> messages) {
  Repairer repair;
  // Each pointer is dereferenced unchecked, so none may be null.
  for (const SharedMessage& message : messages) add(repair, *message);
  return repair.finish();
}

// Hands over each message as soon as it is ready, so the sink sees made-up results before the
// message that closed their round. The returned messages list stays empty.
TranscriptRepair each_message_for_provider(std::span<const SharedMessage> messages, const MessageSink& sink) {
  Repairer repair(&sink);
  for (const SharedMessage& message : messages) add(repair, *message);
  return repair.finish();
}

// "call_1|fc_a" gives "call_1". Without a bar find returns npos, and substr then takes the whole
// id.
std::string base_tool_call_id(std::string_view id) { return std::string(id.substr(0, id.find('|'))); }

// Folds each run of white space into one space and limits the length, working by whole characters
// so that none is split.
std::string compact_error_detail(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  // Byte length of `out` after its first 499 characters, for the cut.
  std::size_t cut = std::string::npos;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    const bool space = utf8::is_white_space(utf8::next_char(text, next));
    const std::size_t n = next - i;
    if (space) {
      in_word = false;
    } else {
      // The space is written only when another word follows, so white space at either end
      // disappears.
      if (!in_word && !out.empty()) {
        out += ' ';
        if (++chars == kMaxDetailChars - 1) cut = out.size();
      }
      in_word = true;
      out.append(text.substr(i, n));
      if (++chars == kMaxDetailChars - 1) cut = out.size();
    }
    i += n;
  }
  // Exactly 500 characters pass unchanged; 501 are cut to 499 plus the ellipsis, 500 again. The
  // count rises by one at a time, so cut has been set by now.
  if (chars > kMaxDetailChars) {
    out.resize(cut);
    out += kEllipsis;
  }
  return out;
}

}  // namespace tamsu::core::agent_session
