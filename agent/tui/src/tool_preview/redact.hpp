#pragma once
// Hiding the credentials a shell command carries: assignments to sensitive
// variables and authorization headers or bearer tokens.

#include <string>
#include <string_view>

namespace tamsu::tui::tool_preview::detail {

// Whether an environment variable of this name holds a secret.
bool is_sensitive_name(std::string_view name);

// The three passes in order: sensitive assignments, authorization headers,
// bearer tokens. Bytes that are not UTF-8 become U+FFFD first, so a broken
// byte can neither stop a pass nor end a credential early.
std::string redact_shell_text(std::string_view text);

}  // namespace tamsu::tui::tool_preview::detail
