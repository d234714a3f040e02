#pragma once
// The browser sign-ins of the ChatGPT ("openai-codex") and Claude
// ("anthropic") subscriptions: an authorization address with PKCE handed to
// the front end, then whichever comes first of the browser's redirect to the
// loopback listener and a text the user pastes, then the code exchange.
// `run_oauth_login` runs the provider's sign-in (GitHub Copilot: the device
// sign-in) and stores the credentials as the provider's active profile.
//
// Token requests and the store write run on the blocking pool; nothing is
// written unless the whole sign-in succeeds. Failures are OAuthErrors (the
// store's AuthStoreError for the write) whose texts hold no code, state or
// verifier.

#include <string>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/credentials/callbacks.hpp"
#include "tamsu/runtime/credentials/device_flow.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {

// "anthropic", "openai-codex" or "github-copilot", exactly; any other id
// fails with "No OAuth flow for provider: {id}" and calls no callback.
// `device_clock` times the Copilot device poll.
asio::awaitable<void> run_oauth_login(std::string provider_id, OAuthCallbacks callbacks,
                                      DevicePollClock device_clock = DevicePollClock::system());

asio::awaitable<OAuthCredentials> login_openai_codex(OAuthCallbacks callbacks);
asio::awaitable<OAuthCredentials> login_anthropic(OAuthCallbacks callbacks);

}  // namespace tamsu::runtime::oauth
