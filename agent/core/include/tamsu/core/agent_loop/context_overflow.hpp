#pragma once

#include <string_view>

namespace tamsu::core::agent_loop {

// Whether a provider's error text says the conversation no longer fits the
// model's context window; such a failure makes the next round compact first.
bool is_context_overflow(std::string_view error_text);

}  // namespace tamsu::core::agent_loop
