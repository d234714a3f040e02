/*
 * Runs the interactive OAuth sign-ins and stores what they yield. run_oauth_login picks the flow
 * by provider id; the two browser flows build an authorization address with a PKCE challenge and a
 * random state, then wait for a code from either the local callback listener or text pasted by the
 * user. The state is checked before the code, together with the PKCE verifier, is exchanged for
 * tokens on the blocking pool. A failure throws out of the flow, so the saving step at the end is
 * reached only with finished credentials.
 */
#include "tamsu/runtime/credentials/sign_in.hpp"

#include <functional>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "credential_http.hpp"
#include "credential_text.hpp"
#include "pool_call.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/blocks.hpp"
#include "tamsu/runtime/credentials/callback_server.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/token_refresh.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::oauth {

namespace {

// Makes an awaited receive return its error code as a value instead of throwing, so a closed
// channel can be turned into a worded OAuthError.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kOperation = "token exchange";
constexpr std::string_view kChatgptScope = "openid profile email offline_access";
constexpr std::string_view kClaudeScope =
    "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload";
constexpr std::string_view kWaiting = "Waiting for browser authentication\u2026";
constexpr std::string_view kExchanging = "Exchanging authorization code for tokens\u2026";
constexpr std::string_view kUnreadablePaste =
    "Could not parse the pasted callback yet. Paste the full redirect URL or the authorization code.";

void progress(const OAuthCallbacks& callbacks, std::string_view text) {
  // The progress callback is optional; without one the text is dropped.
  if (callbacks.on_progress) callbacks.on_progress(std::string(text));
}

// Closes the pasted-text channel when the flow stops reading it, however it
// ends, so the front end's later sends fail.
struct ManualInputCloser {
  explicit ManualInputCloser(std::shared_ptr<ManualInputChannel> c) : channel(std::move(c)) {}
  std::shared_ptr<ManualInputChannel> channel;
  // Runs on a normal return and on an exception alike, which is why each flow creates its closer
  // before doing anything that can throw.
  ~ManualInputCloser() {
    if (channel) channel->close();
  }
};

std::string redirect_uri(std::uint16_t port, std::string_view path) {
  return "http://localhost:" + std::to_string(port) + std::string(path);
}

// Checks the channel first and the outcome second: an error code means no outcome was delivered,
// while an outcome without params carries the listener's own error text.
CallbackParams listener_result(const asio::error_code& ec, CallbackOutcome outcome) {
  if (ec) throw OAuthError("Callback channel closed");
  if (!outcome.params) throw OAuthError(outcome.error);
  return std::move(*outcome.params);
}

// Reads one pasted text: the code with its state, or nothing when no code can be read.
using PasteReader = std::function<std::optional<CallbackParams>(std::string_view)>;

// The first of the listener's redirect and a readable pasted text. A pasted
// code stops the listener.
asio::awaitable<CallbackParams> wait_for_code(CallbackServer& server, const OAuthCallbacks& callbacks,
                                              const PasteReader& read_paste) {
  using namespace asio::experimental::awaitable_operators;
  // With no paste channel there is nothing to race, so the listener's single result decides the
  // sign-in.
  if (!callbacks.manual_input) {
    auto [ec, outcome] = co_await server.result->async_receive(kTuple);
    co_return listener_result(ec, std::move(outcome));
  }
  // Each pass starts both receives afresh, because the || operator cancels the one that loses. An
  // unreadable paste therefore costs only one pass, and the listener is waited on again in the
  // next.
  for (;;) {
    auto from_listener = server.result->async_receive(kTuple);
    auto from_paste = callbacks.manual_input->async_receive(kTuple);
    auto first = co_await (std::move(from_listener) || std::move(from_paste));
    // The variant index follows the operand order of the || above: 0 is the listener, 1 the pasted
    // text. Swapping the operands means swapping the two branches.
    if (first.index() == 0) {
      auto [ec, outcome] = std::get<0>(std::move(first));
      co_return listener_result(ec, std::move(outcome));
    }
    auto [ec, text] = std::get<1>(std::move(first));
    // A closed channel and a blank paste both count as the user giving up. This ends the sign-in,
    // unlike text that is present but unreadable, which only asks again.
    if (ec || core::text::is_blank(text)) throw OAuthError("Manual input cancelled");
    std::optional<CallbackParams> params = read_paste(text);
    if (!params) {
      progress(callbacks, kUnreadablePaste);
      continue;
    }
    if (server.shutdown) server.shutdown->send();
    co_return std::move(*params);
  }
}

// The code exchanges, as jobs for the blocking pool. Requests and records are
// built in these plain functions: g++ 12 mishandles braced lists in coroutines.
auto chatgpt_exchange_job(std::string code, std::string redirect, std::string verifier) {
  // The closure owns its strings, so the job does not depend on the coroutine's locals while it
  // runs on a pool thread.
  return [code = std::move(code), redirect = std::move(redirect), verifier = std::move(verifier)] {
    auto request = detail::chatgpt_token_request();
    request.body = detail::form_body({{"grant_type", "authorization_code"},
                                      {"client_id", kChatgptClientId},
                                      {"code", code},
                                      {"redirect_uri", redirect},
                                      {"code_verifier", verifier}});
    const std::string secrets[] = {code, verifier};
    TokenResponse reply =
        detail::request_token("openai", kOperation, std::move(request), secrets, RefreshTokenRule::Optional);
    // The extra data stays null unless an account id can be read from the access token.
    nlohmann::json extra = nullptr;
    if (auto account = extract_account_id(reply.access_token)) extra = nlohmann::json{{"accountId", *account}};
    std::int64_t expires = runtime::detail::after_seconds(core::now_ms(), reply.expires_in);
    return OAuthCredentials{std::move(reply.access_token), std::move(reply.refresh_token), expires, std::move(extra)};
  };
}

auto claude_exchange_job(CallbackParams params, std::string redirect, std::string verifier) {
  // Unlike the ChatGPT job, this one sends the state along with the code, uses a JSON body and
  // asks for RefreshTokenRule::Required.
  return [params = std::move(params), redirect = std::move(redirect), verifier = std::move(verifier)] {
    auto request = detail::claude_token_request();
    request.body = core::json::to_text(authorization_code_body(params.code, params.state, verifier, redirect));
    const std::string secrets[] = {params.code, params.state, verifier};
    TokenResponse reply =
        detail::request_token("anthropic", kOperation, std::move(request), secrets, RefreshTokenRule::Required);
    // The expiry is set five minutes early by buffered_expiry_ms, the same rule that
    // refresh_anthropic_token applies later.
    std::int64_t expires = buffered_expiry_ms(core::now_ms(), reply.expires_in);
    return OAuthCredentials{std::move(reply.access_token), std::move(reply.refresh_token), expires, {}};
  };
}

// The origin's "/oauth/authorize" with the query pairs in order, each value as given.
std::string authorization_url(std::string_view origin,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> query) {
  std::string url(detail::without_trailing_slashes(origin));
  url += "/oauth/authorize";
  // The first pair follows '?' and the later ones '&', so code=true and state=abc give
  // "/oauth/authorize?code=true&state=abc".
  char separator = '?';
  for (const auto& [name, value] : query) {
    url.push_back(separator);
    url.append(name).append("=").append(value);
    separator = '&';
  }
  return url;
}

std::string chatgpt_authorization_url(const PkcePair& pkce, std::string_view state, std::string_view redirect) {
  // The redirect and the scope are percent-encoded here because authorization_url appends values
  // unchanged, and these contain colons, slashes or spaces. Only the PKCE challenge goes into the
  // address; the verifier is kept for the exchange.
  return authorization_url(endpoints().chatgpt_auth_origin, {{"response_type", "code"},
                                                             {"client_id", kChatgptClientId},
                                                             {"redirect_uri", core::http::percent_encode(redirect)},
                                                             {"scope", core::http::percent_encode(kChatgptScope)},
                                                             {"code_challenge", pkce.challenge},
                                                             {"code_challenge_method", "S256"},
                                                             {"state", state},
                                                             {"id_token_add_organizations", "true"},
                                                             {"codex_cli_simplified_flow", "true"},
                                                             {"originator", "tamsu"}});
}

std::string claude_authorization_url(const PkcePair& pkce, std::string_view state, std::string_view redirect) {
  // Any value added here that may hold reserved characters must be encoded first, as the redirect
  // and the scope are.
  return authorization_url(endpoints().claude_authorize_origin, {{"code", "true"},
                                                                 {"client_id", kClaudeClientId},
                                                                 {"response_type", "code"},
                                                                 {"redirect_uri", core::http::percent_encode(redirect)},
                                                                 {"scope", core::http::percent_encode(kClaudeScope)},
                                                                 {"code_challenge", pkce.challenge},
                                                                 {"code_challenge_method", "S256"},
                                                                 {"state", state}});
}

// A pasted text read the ChatGPT way; an empty code cannot be exchanged, so
// the user is asked again.
std::optional<CallbackParams> read_chatgpt_paste(std::string_view text, const std::string& state) {
  AuthorizationInput input = parse_authorization_input(text);
  if (!input.code || input.code->empty()) return std::nullopt;
  // A bare code brings no state, so the expected one is filled in and the caller's comparison
  // passes. A paste that has its own state keeps it and can still fail that comparison.
  return CallbackParams{std::move(*input.code), input.state.value_or(state)};
}

}  // namespace

// Signs in to ChatGPT and returns the credentials without saving them. The caller must set
// on_auth_url, which is called without a check, whereas on_progress and manual_input may be left
// empty.
asio::awaitable<OAuthCredentials> login_openai_codex(OAuthCallbacks callbacks) {
  ManualInputCloser closer(callbacks.manual_input);
  PkcePair pkce = generate_pkce();
  std::string state = session::generate_uuid();
  OAuthEndpoints config = endpoints();
  // The path and port here must match those given to start_callback_server, or the browser's
  // redirect finds no listener. The same string is sent again in the exchange, where OAuth
  // requires the redirect_uri to equal the one in the authorization request.
  std::string redirect = redirect_uri(config.chatgpt_callback_port, "/auth/callback");
  callbacks.on_auth_url(chatgpt_authorization_url(pkce, state, redirect));
  progress(callbacks, kWaiting);

  CallbackServer server = co_await start_callback_server("/auth/callback", config.chatgpt_callback_port);
  // The lambda holds state by reference, which works because state lives in this coroutine's frame
  // until the wait has ended.
  PasteReader read_paste = [&state](std::string_view text) { return read_chatgpt_paste(text, state); };
  CallbackParams params = co_await wait_for_code(server, callbacks, read_paste);
  // Closed now rather than when the function ends, so pastes are already refused while the
  // exchange is running.
  if (callbacks.manual_input) callbacks.manual_input->close();
  // Compared before the exchange, so a redirect belonging to another sign-in attempt never leads
  // to a token request.
  if (params.state != state) throw OAuthError("OpenAI OAuth state mismatch");
  progress(callbacks, kExchanging);
  auto exchange = chatgpt_exchange_job(std::move(params.code), std::move(redirect), std::move(pkce.verifier));
  OAuthCredentials credentials = co_await detail::on_blocking_pool(std::move(exchange));
  co_return credentials;
}

// Signs in to Claude in the same steps as the ChatGPT flow, with its own callback path and port
// and with shared helpers to check the state. As there, on_auth_url must be set and saving is left
// to the caller.
asio::awaitable<OAuthCredentials> login_anthropic(OAuthCallbacks callbacks) {
  ManualInputCloser closer(callbacks.manual_input);
  PkcePair pkce = generate_pkce();
  // Its own random value: the verifier never travels in the browser address.
  std::string state = session::generate_uuid();
  OAuthEndpoints config = endpoints();
  std::string redirect = redirect_uri(config.claude_callback_port, "/callback");
  std::string url = claude_authorization_url(pkce, state, redirect);

  // The listener is started before the address is handed out, so even an immediate redirect finds
  // it listening.
  CallbackServer server = co_await start_callback_server("/callback", config.claude_callback_port);
  callbacks.on_auth_url(std::move(url));
  progress(callbacks, kWaiting);
  PasteReader read_paste = [&state](std::string_view text) { return validate_manual_authorization_input(text, state); };
  CallbackParams params = co_await wait_for_code(server, callbacks, read_paste);
  if (callbacks.manual_input) callbacks.manual_input->close();
  // Must come before the job is built, since the exchange sends params.state as well as the code.
  params = validate_callback_state(std::move(params), state);
  progress(callbacks, kExchanging);
  auto exchange = claude_exchange_job(std::move(params), std::move(redirect), std::move(pkce.verifier));
  OAuthCredentials credentials = co_await detail::on_blocking_pool(std::move(exchange));
  co_return credentials;
}

// Provider ids are matched exactly: "openai" or "anthropic-oauth", which do_refresh accepts, end
// in the error branch here.
asio::awaitable<void> run_oauth_login(std::string provider_id, OAuthCallbacks callbacks, DevicePollClock device_clock) {
  OAuthCredentials credentials;
  if (provider_id == "anthropic") {
    credentials = co_await login_anthropic(std::move(callbacks));
  } else if (provider_id == "openai-codex") {
    credentials = co_await login_openai_codex(std::move(callbacks));
  } else if (provider_id == "github-copilot") {
    auto read_domain = [] { return login::github_copilot_domain(); };
    std::optional<std::string> domain = co_await detail::on_blocking_pool(std::move(read_domain));
    // Without a configured domain, the default GitHub host from the endpoints is used.
    std::string authority = domain.value_or(endpoints().github_host);
    credentials = co_await login_github_copilot(std::move(authority), std::move(callbacks), std::move(device_clock));
  } else {
    // No flow has taken over the callbacks in this branch, so the paste channel has to be closed
    // here before the throw.
    ManualInputCloser closer(callbacks.manual_input);
    throw OAuthError("No OAuth flow for provider: " + provider_id);
  }
  // The closure takes its own copy of the id and the moved credentials, so the write on the pool
  // does not refer back to this frame.
  auto save = [provider_id, credentials = std::move(credentials)] { save_oauth_credentials(provider_id, credentials); };
  co_await detail::on_blocking_pool(std::move(save));
}

}  // namespace tamsu::runtime::oauth
