#pragma once
// Token estimates without a tokenizer: UTF-8 bytes / 4 rounded up per text,
// 1200 per image, anchored on the usage the provider last reported.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tamsu/core/types/messages.hpp"

namespace tamsu::session {

inline constexpr std::uint64_t kBytesPerToken = 4;
inline constexpr std::uint64_t kImageTokens = 1200;

struct ContextTokenEstimate {
  bool from_usage = false;
  std::size_t anchor = 0;  // index of the anchoring assistant message, when from_usage
  std::uint64_t total_tokens = 0;
  std::uint64_t usage_tokens = 0;
  std::uint64_t trailing_tokens = 0;
  bool operator==(const ContextTokenEstimate&) const = default;
};

// ceil(bytes / 4).
std::uint64_t tokens_for_bytes(std::size_t bytes);
std::uint64_t estimate_tokens_message(const core::types::AgentMessage& message);
// The reported usage of an assistant message that can anchor an estimate:
// not an error or aborted answer, and non-zero. 0 otherwise.
std::uint64_t usable_usage_tokens(const core::types::AgentMessage& message);
ContextTokenEstimate estimate_context_tokens(std::span<const core::types::AgentMessage> messages);
// The same over a context's shared messages.
ContextTokenEstimate estimate_context_tokens(
    std::span<const std::shared_ptr<const core::types::AgentMessage>> messages);

}  // namespace tamsu::session
