/*
 * Estimates how many tokens a list of messages occupies by combining reported usage with a guess
 * from byte lengths. A search from the end finds the newest assistant message with usable counts,
 * and the messages after it are estimated and added. Without such an anchor the whole figure is a
 * guess. The latest compaction summary bounds both ways: no message before it is estimated or used
 * as an anchor.
 */
#include "tamsu/session/tokens.hpp"

#include "tamsu/core/json/writer.hpp"

namespace tamsu::session {

namespace types = core::types;

// Rounds up, so non-empty text costs at least one token and empty text none. With a ratio of 4, 9
// bytes would give (9 + 3) / 4 = 3.
std::uint64_t tokens_for_bytes(std::size_t bytes) { return (bytes + kBytesPerToken - 1) / kBytesPerToken; }

namespace {

std::uint64_t blocks_tokens(const std::vector<types::ContentBlock>& blocks) {
  std::uint64_t total = 0;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<types::ContentBlock::Text>(&block.value)) {
      total += tokens_for_bytes(text->text.size());
    } else {
      total += kImageTokens;
    }
  }
  return total;
}

// Arguments that fail to serialise count as 0, so one bad tool call does not stop the whole
// estimate.
std::uint64_t arguments_tokens(const nlohmann::json& arguments) {
  try {
    return tokens_for_bytes(core::json::to_text(arguments).size());
  } catch (const std::exception&) {
    return 0;
  }
}

// Visitor for std::visit, which needs a matching overload for every type the message variant can
// hold.
struct Estimate {
  std::uint64_t operator()(const types::UserMessage& m) const { return blocks_tokens(m.content); }
  std::uint64_t operator()(const types::ToolResultMessage& m) const { return blocks_tokens(m.content); }
  std::uint64_t operator()(const types::CustomMessage& m) const { return blocks_tokens(m.content); }
  std::uint64_t operator()(const types::AssistantMessage& m) const {
    std::uint64_t total = 0;
    for (const auto& block : m.content) {
      if (const auto* text = std::get_if<types::AssistantContent::Text>(&block.value)) {
        total += tokens_for_bytes(text->text.size());
      } else if (const auto* thinking = std::get_if<types::AssistantContent::Thinking>(&block.value)) {
        total += tokens_for_bytes(thinking->thinking.size());
      } else if (const auto* call = std::get_if<types::AssistantContent::ToolCall>(&block.value)) {
        total += tokens_for_bytes(call->name.size()) + arguments_tokens(call->arguments);
      }
    }
    return total;
  }
  std::uint64_t operator()(const types::BashExecutionMessage& m) const {
    return tokens_for_bytes(m.command.size()) + tokens_for_bytes(m.output.size());
  }
  std::uint64_t operator()(const types::BranchSummaryMessage& m) const { return tokens_for_bytes(m.summary.size()); }
  std::uint64_t operator()(const types::CompactionSummaryMessage& m) const {
    return tokens_for_bytes(m.summary.size());
  }
};

}  // namespace

std::uint64_t estimate_tokens_message(const types::AgentMessage& message) {
  return std::visit(Estimate{}, message.value);
}

// A result of 0 means there is no usable count, and estimate() then looks further back. When
// total_tokens is 0 the parts are summed: 100 input, 20 output and 30 cache_read give 150.
std::uint64_t usable_usage_tokens(const types::AgentMessage& message) {
  const auto* assistant = std::get_if<types::AssistantMessage>(&message.value);
  if (!assistant) return 0;
  if (assistant->stop_reason == types::StopReason::Error || assistant->stop_reason == types::StopReason::Aborted) {
    return 0;
  }
  const auto& u = assistant->usage;
  if (u.total_tokens != 0) return u.total_tokens;
  return u.input + u.output + u.cache_read + u.cache_write;
}

namespace {

// Over values or shared messages; `at(i)` is the message at i.
template <class At>
ContextTokenEstimate estimate(std::size_t count, At at) {
  std::optional<std::size_t> summary;
  for (std::size_t i = count; i-- > 0;) {
    if (std::holds_alternative<types::CompactionSummaryMessage>(at(i).value)) {
      summary = i;
      break;
    }
  }
  // Usage at or before the summary is ignored. With five messages, a summary at 1 and usage 900 at
  // 3, floor is 2, the anchor is 3 and only message 4 is estimated; at 20 tokens the total is 920.
  const std::size_t floor = summary ? *summary + 1 : 0;
  ContextTokenEstimate result;
  for (std::size_t i = count; i-- > floor;) {
    std::uint64_t usage = usable_usage_tokens(at(i));
    if (usage == 0) continue;
    result.from_usage = true;
    result.anchor = i;
    result.usage_tokens = usage;
    for (std::size_t k = i + 1; k < count; ++k) result.trailing_tokens += estimate_tokens_message(at(k));
    result.total_tokens = usage + result.trailing_tokens;
    return result;
  }
  // Without an anchor the summary itself is included, since no reported count covers its text.
  for (std::size_t k = summary.value_or(0); k < count; ++k) {
    result.trailing_tokens += estimate_tokens_message(at(k));
  }
  result.total_tokens = result.trailing_tokens;
  return result;
}

}  // namespace

ContextTokenEstimate estimate_context_tokens(std::span<const types::AgentMessage> messages) {
  return estimate(messages.size(), [&](std::size_t i) -> const types::AgentMessage& { return messages[i]; });
}

// Pointers must not be null, as they are dereferenced. The lambda's explicit return type avoids
// copying a message on each access.
ContextTokenEstimate estimate_context_tokens(std::span<const std::shared_ptr<const types::AgentMessage>> messages) {
  return estimate(messages.size(), [&](std::size_t i) -> const types::AgentMessage& { return *messages[i]; });
}

}  // namespace tamsu::session
