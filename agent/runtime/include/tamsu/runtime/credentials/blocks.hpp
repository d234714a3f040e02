#pragma once
// The small pieces the browser sign-ins are built from: the PKCE pair, query
// decoding, the page the callback listener answers with, the
// Claude code-exchange body, and reading what a user pastes instead of
// waiting for the browser's redirect. Plain functions without state.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::runtime::oauth {

struct PkcePair {
  std::string verifier;   // 128 ASCII letters and digits
  std::string challenge;  // unpadded base64url of SHA-256(verifier), 43 characters
};
PkcePair generate_pkce();

// What a sign-in callback delivers.
struct CallbackParams {
  std::string code;
  std::string state;  // empty when none was given
  bool operator==(const CallbackParams&) const = default;
};

// Pieces split at "&", without "=" skipped, both sides form-decoded with
// padded escapes (core::http::BadEscape::Padded); the later of two equal
// names wins.
std::map<std::string, std::string> parse_query(std::string_view query);
std::string html_escape(std::string_view text);
// The whole HTML page of a callback answer; only the two escaped texts vary.
std::string render_auth_response_page(std::string_view title, std::string_view message);

inline constexpr std::string_view kClaudeRedirectUri = "http://localhost:53692/callback";
// The Claude code-exchange body (members sorted by name); `redirect_uri` is
// the one the sign-in address named.
nlohmann::json authorization_code_body(std::string_view code, std::string_view state, std::string_view verifier,
                                       std::string_view redirect_uri = kClaudeRedirectUri);

// Throws OAuthError("Anthropic OAuth state mismatch") unless the state is the expected one.
CallbackParams validate_callback_state(CallbackParams params, std::string_view expected_state);

// A pasted redirect URL, "code#state", a "code=…&state=…" list, or a bare
// code; the code and state it names (either may be absent).
struct AuthorizationInput {
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool operator==(const AuthorizationInput&) const = default;
};
AuthorizationInput parse_authorization_input(std::string_view input);
// The Claude reading of a paste: nothing when no code can be read; a bare
// code takes the expected state; any other form must carry that state, else
// OAuthError("Anthropic OAuth state mismatch").
std::optional<CallbackParams> validate_manual_authorization_input(std::string_view input,
                                                                  std::string_view expected_state);

}  // namespace tamsu::runtime::oauth
