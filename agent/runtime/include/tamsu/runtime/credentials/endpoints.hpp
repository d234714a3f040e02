#pragma once
// The remote origins of the credential requests and the loopback ports of the
// browser sign-ins, in one record so tests can point them all at fake servers
// on 127.0.0.1 and free ports. An enterprise GitHub authority
// is never looked up here: its origins are built from the authority itself
// (github_copilot.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "tamsu/provider/registry.hpp"

namespace tamsu::runtime::oauth {

inline constexpr std::string_view kClaudeAuthOrigin = "https://console.anthropic.com";
inline constexpr std::string_view kChatgptAuthOrigin = "https://auth.openai.com";
inline constexpr std::string_view kClaudeAuthorizeOrigin = "https://claude.ai";
// The loopback ports of the browser sign-ins; the providers know these
// redirect addresses, so they are fixed.
inline constexpr std::uint16_t kChatgptCallbackPort = 1455;
inline constexpr std::uint16_t kClaudeCallbackPort = 53692;
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kGithubWebOrigin = "https://github.com";
inline constexpr std::string_view kGithubApiOrigin = "https://api.github.com";
inline constexpr std::string_view kCopilotApiOrigin = provider::kGithubCopilotBaseUrl;

struct OAuthEndpoints {
  // The Claude and ChatGPT OAuth servers; their token endpoints are
  // "/v1/oauth/token" and "/oauth/token" below them.
  std::string claude_auth_origin{kClaudeAuthOrigin};
  std::string chatgpt_auth_origin{kChatgptAuthOrigin};
  // The public GitHub authority and its web and REST API origins.
  std::string github_host{kGithubHost};
  std::string github_web_origin{kGithubWebOrigin};
  std::string github_api_origin{kGithubApiOrigin};
  // Used when a Copilot token reply names no API endpoint.
  std::string copilot_api_origin{kCopilotApiOrigin};
  // The Claude sign-in page (its token endpoint is on claude_auth_origin).
  std::string claude_authorize_origin{kClaudeAuthorizeOrigin};
  // Where the browser sign-ins listen for the redirect, on 127.0.0.1.
  std::uint16_t chatgpt_callback_port = kChatgptCallbackPort;
  std::uint16_t claude_callback_port = kClaudeCallbackPort;
};

// The record in force (a copy; safe from any thread).
OAuthEndpoints endpoints();

// Puts `replacement` in force for its lifetime, then restores the previous one. For tests.
class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(OAuthEndpoints replacement);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

 private:
  OAuthEndpoints previous_;
};

}  // namespace tamsu::runtime::oauth
