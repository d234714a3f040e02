#pragma once
// Answers to the controller's pending questions.

#include <string_view>

namespace tamsu::cli::client {

// An empty (trimmed) text or a lone "/" cancels a pending question.
inline bool is_cancel_text(std::string_view trimmed) { return trimmed.empty() || trimmed == "/"; }

}  // namespace tamsu::cli::client
