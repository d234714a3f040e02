// The ChatGPT and Claude browser sign-ins against fake token servers, the
// loopback listener reached over raw TCP or by a fake browser, pasted input,
// and run_oauth_login's dispatch and store.

#include "tamsu/runtime/credentials/sign_in.hpp"

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/async_runner.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/blocks.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::oauth {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeResponse;
using testing::CredentialTest;
namespace fs = std::filesystem;

using core::now_ms;

std::string b64url(std::string_view s) { return core::text::encode_base64url(s); }

// A port that was free a moment ago (the listener must name its port in the
// sign-in address before it binds).
// The value of `name` in the query of `url`, undecoded.
std::string query_value(const std::string& url, const std::string& name) {
  // Without a question mark, find gives npos and adding 1 wraps to 0, so the whole text is
  // searched as a query.
  std::string query = url.substr(url.find('?') + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // The match is tied to the start of the piece. Looking for b in "ab=1&b=2" therefore skips
    // "ab=1" and gives "2".
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  // A missing name and an empty value look the same to the caller.
  return "";
}

// What a flow handed to the front end.
struct Seen {
  // The callbacks run while the test thread waits or reads, so this guards the progress list and
  // the call count. The address travels through the promise, which does its own locking.
  std::mutex mutex;
  std::promise<std::string> url_promise;
  // Built from the promise above, so the two must stay in this order. Being shared, it can be read
  // more than once and from a const method.
  std::shared_future<std::string> url = url_promise.get_future().share();
  // A flow is expected to give its address at most once; a second call would make set_value throw.
  int url_calls = 0;
  std::vector<std::string> progress;

  // The callbacks hold a pointer to this object, so it must outlive the flow they are given to.
  // Passing false leaves on_progress empty, which a flow has to cope with.
  OAuthCallbacks callbacks(bool with_progress = true) {
    OAuthCallbacks out;
    out.on_auth_url = [this](std::string u) {
      std::lock_guard lock(mutex);
      ++url_calls;
      url_promise.set_value(std::move(u));
    };
    if (with_progress) {
      out.on_progress = [this](std::string line) {
        std::lock_guard lock(mutex);
        progress.push_back(std::move(line));
      };
    }
    return out;
  }
  // Returns a copy made under the lock, so the caller can look through it while the flow still
  // reports.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return progress;
  }
  // The sign-in address, or "" when the flow gave none in time (a flow that
  // failed before it must fail the test, not hang it).
  std::string url_or_empty() const {
    if (url.wait_for(10s) != std::future_status::ready) return "";
    return url.get();
  }
};

// Tests compare the two progress lines as whole texts and in this order, so a change of wording in
// the flows has to be made here too.
constexpr const char* kWaiting = "Waiting for browser authentication\u2026";
constexpr const char* kExchanging = "Exchanging authorization code for tokens\u2026";

// Points both flows at fake servers and at two freshly found ports, and gives tests the means to
// start a flow, act as its browser and read what it stored.
class OAuthLoginTest : public CredentialTest {
 protected:
  // Members are initialized in the order of their declaration, not of this list. with_ports()
  // reads the fake page and both ports, so those three must be declared before ports_.
  OAuthLoginTest() : chatgpt_port_(testing::free_port()), claude_port_(testing::free_port()), ports_(with_ports()) {}

  // Keeps the addresses of the base fixture and replaces three. Claude's authorize page gets its
  // own server, apart from the one that answers its token requests, so their queued replies cannot
  // mix.
  OAuthEndpoints with_ports() {
    OAuthEndpoints e = endpoints();
    e.claude_authorize_origin = claude_page_.base_url();
    e.chatgpt_callback_port = chatgpt_port_;
    e.claude_callback_port = claude_port_;
    return e;
  }

  std::future<void> run(std::string provider, OAuthCallbacks callbacks) {
    return runner_.start(run_oauth_login(std::move(provider), std::move(callbacks)));
  }

  // Waits for the flow's end and returns its error text ("" on success).
  static std::string outcome(std::future<void>& flow) {
    // A flow that hangs gives a text that matches no expected error, so the test fails after ten
    // seconds instead of blocking.
    if (flow.wait_for(10s) != std::future_status::ready) return "<still running>";
    try {
      // Getting the result uses up the future, so this works once for each flow.
      flow.get();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The listener closes on its own executor just after the flow's answer,
  // so give it a moment before calling it still open.
  static bool listener_gone(std::uint16_t port) {
    // Up to 100 probes with 20 ms between them, about two seconds at least. A refused connection
    // is the success here; a listener that is still open just receives a callback request without
    // a state.
    for (int i = 0; i < 100; ++i) {
      if (testing::tcp_exchange(port, {"GET /auth/callback?code=x HTTP/1.1\r\n\r\n"}) == "<connect failed>")
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The browser's redirect, sent straight to the listener.
  // The ChatGPT flow hands out its address before its listener binds, so
  // connecting is retried for a while, as a browser's slower start would.
  std::string redirect(std::uint16_t port, const std::string& path, const std::string& query) {
    // The query goes in as it is, so the caller must have escaped it the way a browser would.
    std::string request = "GET " + path + "?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    // 500 tries with 10 ms between them make about five seconds. Just a failed connection is tried
    // again: once the listener was reached, its answer is returned even if it is empty, so the
    // redirect is not delivered twice.
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::string answer = testing::tcp_exchange(port, {request});
      if (answer != "<connect failed>") return answer;
      std::this_thread::sleep_for(10ms);
    }
    return "<connect failed>";
  }

  // The stored OAuth credentials of the provider key, in profile order.
  std::vector<login::OAuthEntry> stored_profiles(const std::string& key) {
    // The key is the one used in the file, so ChatGPT sign-ins are found under openai and not
    // under openai-codex. Entries that are not OAuth, such as API keys, are left out of the result
    // and of its size.
    std::vector<login::OAuthEntry> out;
    login::AuthStore store = login::load_auth();
    for (const auto& profile : store.profiles[key]) {
      if (const auto* entry = std::get_if<login::OAuthEntry>(&profile.entry)) out.push_back(*entry);
    }
    return out;
  }

  tamsu::testing::FakeHttpServer claude_page_;
  std::uint16_t chatgpt_port_;
  std::uint16_t claude_port_;
  ScopedEndpoints ports_;
  // Declared last and therefore destroyed first, while the endpoints and the fake page that a flow
  // may still use exist.
  testing::AsyncRunner runner_;
};

// Provider ids are matched exactly: neither a different case nor the file's key openai names a
// flow.
TEST_F(OAuthLoginTest, UnknownProvidersFailWithoutAnyCallback) {
  for (const char* id : {"OpenAI-Codex", "claude", "openai", ""}) {
    bool called = false;
    OAuthCallbacks callbacks;
    callbacks.on_auth_url = [&](std::string) { called = true; };
    callbacks.on_progress = [&](std::string) { called = true; };
    callbacks.manual_input = make_manual_input_channel(runner_.io().get_executor());
    // A second handle on the channel, since the callbacks are moved into the flow on the next
    // line.
    auto manual = callbacks.manual_input;
    auto flow = run(id, std::move(callbacks));
    EXPECT_EQ(outcome(flow), std::string("No OAuth flow for provider: ") + id);
    EXPECT_FALSE(called);
    // The channel must be closed even though no flow ever read it, so that a front end learns that
    // its input goes nowhere.
    EXPECT_FALSE(manual->try_send(asio::error_code{}, std::string("late")));
  }
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(remotes_.total_requests(), 0u);
}

TEST_F(OAuthLoginTest, ChatgptAddressFormBodyAndStoredProfile) {
  // The token has the three dotted parts of a JWT, and the middle one carries the account id that
  // the stored profile must show at the end.
  std::string token = "h." + b64url(R"({"chatgpt_account_id":"acct-7"})") + ".s";
  remotes_.chatgpt.enqueue(FakeResponse::json(
      200, R"({"access_token":")" + token + R"(","refresh_token":"rt-1","expires_in":3600,"id_token":"x"})"));
  Seen seen;
  auto flow = run("openai-codex", seen.callbacks());
  std::string url = seen.url_or_empty();
  // Both values are random, so they are taken from the address and put back into the expected
  // text. The comparison then covers everything else, including the order of the parameters; the
  // challenge is checked against the verifier further down.
  std::string state = query_value(url, "state"), challenge = query_value(url, "code_challenge");
  std::string redirect_uri = "http%3A%2F%2Flocalhost%3A" + std::to_string(chatgpt_port_) + "%2Fauth%2Fcallback";
  EXPECT_EQ(url, remotes_.chatgpt.base_url() +
                     "/oauth/authorize?response_type=code&client_id=app_Qw3rTy8UvB2nLp6sDk9HjXcZ&redirect_uri=" +
                     redirect_uri + "&scope=openid%20profile%20email%20offline_access&code_challenge=" + challenge +
                     "&code_challenge_method=S256&state=" + state +
                     "&id_token_add_organizations=true&codex_cli_simplified_flow=true&originator=tamsu");
  // A UUID is 36 characters long in text form, and the digit at index 14, just after the second
  // dash, is its version: 4 for a random one.
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(state[14], '4');

  // Taken before the redirect, so the token exchange lies between the two clock readings and the
  // stored expiry can be bounded from both sides.
  std::int64_t before = now_ms();
  // The escaped code stands for "c+d". It must be decoded once and escaped once again, giving
  // c%2Bd in the form body; without the decoding it would arrive as c%252Bd.
  std::string answer = redirect(chatgpt_port_, "/auth/callback", "code=c%2Bd&state=" + state);
  EXPECT_EQ(testing::status_line(answer), "HTTP/1.1 200 OK");
  ASSERT_EQ(outcome(flow), "");
  std::int64_t after = now_ms();

  auto requests = remotes_.chatgpt.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // 14 is the length of "code_verifier=". The field is the last in the body, so the rest of the
  // text is the verifier.
  std::string verifier = requests[0].body.substr(requests[0].body.find("code_verifier=") + 14);
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&client_id=app_Qw3rTy8UvB2nLp6sDk9HjXcZ&code=c%2Bd"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                std::to_string(chatgpt_port_) + "%2Fauth%2Fcallback&code_verifier=" + verifier);
  // The S256 rule of PKCE: the challenge in the address must be the base64url form of the SHA-256
  // digest of the verifier, which first appears in the token request.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(challenge, b64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{kWaiting, kExchanging}));

  auto profiles = stored_profiles("openai");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].access, token);
  EXPECT_EQ(profiles[0].refresh, "rt-1");
  // The whole extras object is compared, so the id_token of the reply must not have been stored.
  EXPECT_EQ(profiles[0].extras, (nlohmann::json{{"accountId", "acct-7"}}));
  // The ChatGPT expiry is the full 3600 s from the reply, with no margin taken off, unlike the
  // Claude one.
  EXPECT_GE(profiles[0].expires, before + 3'600'000);
  EXPECT_LE(profiles[0].expires, after + 3'600'000);
}

TEST_F(OAuthLoginTest, ClaudeStateIsItsOwnUuidAndTheJsonBodyCarriesIt) {
  remotes_.claude.enqueue(
      FakeResponse::json(200, R"({"access_token":"at-c","refresh_token":"rt-c","expires_in":3600})"));
  Seen seen;
  // Runs without a progress callback, so the flow has to work when nobody listens for progress.
  auto flow = run("anthropic", seen.callbacks(false));
  std::string url = seen.url_or_empty();
  std::string state = query_value(url, "state"), challenge = query_value(url, "code_challenge");
  EXPECT_EQ(url, claude_page_.base_url() +
                     "/oauth/authorize?code=true&client_id=4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38&response_type=code"
                     "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                     std::to_string(claude_port_) +
                     "%2Fcallback&scope=org%3Acreate_api_key%20user%3Aprofile%20user%3Ainference%20user%3Asessions%3A"
                     "claude_code%20user%3Amcp_servers%20user%3Afile_upload&code_challenge=" +
                     challenge + "&code_challenge_method=S256&state=" + state);
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(state[14], '4');

  std::int64_t before = now_ms();
  redirect(claude_port_, "/callback", "code=cc&state=" + state);
  ASSERT_EQ(outcome(flow), "");
  std::int64_t after = now_ms();
  auto requests = remotes_.claude.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/oauth/token");
  auto body = nlohmann::json::parse(requests[0].body);
  std::string verifier = body["code_verifier"];
  // 128 characters is the longest verifier that PKCE allows.
  EXPECT_EQ(verifier.size(), 128u);
  // The state and the verifier must be separate values. The address passes through the browser and
  // may show the state, but the verifier has to stay out of it until the token request.
  EXPECT_NE(verifier, state);
  EXPECT_EQ(url.find(verifier), std::string::npos);
  // Compared as text rather than as parsed JSON, so the exact key order and the absence of spaces
  // are part of the check.
  EXPECT_EQ(requests[0].body, R"({"client_id":"4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38","code":"cc","code_verifier":")" +
                                  verifier +
                                  R"(","grant_type":"authorization_code","redirect_uri":"http://localhost:)" +
                                  std::to_string(claude_port_) + R"(/callback","state":")" + state + R"("})");
  const std::pair<const char*, const char*> headers[] = {{"Content-Type", "application/json"},
                                                         {"Accept", "application/json"},
                                                         {"User-Agent", "claude-cli/2.1.75"},
                                                         {"x-app", "cli"}};
  for (const auto& [name, value] : headers) EXPECT_EQ(requests[0].header(name), value) << name;

  auto profiles = stored_profiles("anthropic");
  ASSERT_EQ(profiles.size(), 1u) << auth_text();
  EXPECT_EQ(profiles[0].access, "at-c");
  EXPECT_EQ(profiles[0].refresh, "rt-c");
  // The reply grants 3600 s, and five minutes are taken off before storing: 3600 - 300 = 3300 s.
  EXPECT_GE(profiles[0].expires, before + 3'300'000);
  EXPECT_LE(profiles[0].expires, after + 3'300'000);
}

// A fake browser on PATH: it opens the provider's page (the fake server),
// then follows the redirect the provider would send, with the address's own
// state, to the listener.
class BrowserSignInTest : public OAuthLoginTest {
 protected:
  BrowserSignInTest() {
    fs::create_directories(bin_.path());
    fs::path script = bin_.path() / "xdg-open";
    // The script first fetches the authorize page, which uses up one queued reply, and stops if
    // that fails. It then splits the query at each ampersand, picks out redirect_uri and state,
    // and decodes the former by turning %3A into \x3A for printf. The last curl retries refused
    // connections, because a listener may bind after its address was given out.
    testing::write_text(script, R"(#!/bin/bash
url="$1"
curl -s -o /dev/null "$url" || exit 1
query="${url#*\?}"
IFS='&' read -ra pairs <<< "$query"
for pair in "${pairs[@]}"; do
  case "$pair" in
    redirect_uri=*) redirect="${pair#redirect_uri=}" ;;
    state=*) state="${pair#state=}" ;;
  esac
done
redirect=$(printf '%b' "${redirect//%/\\x}")
curl -s -o /dev/null --retry 100 --retry-connrefused --retry-delay 0 --retry-max-time 10 "$redirect?code=browser-code&state=$state"
)");
    ::chmod(script.c_str(), 0755);
    // The script's folder comes first so that it is found before a real xdg-open, while the system
    // folders supply bash and curl.
    set_env("PATH", bin_.path().string() + ":/usr/bin:/bin");
  }

  OAuthCallbacks browser_callbacks() {
    OAuthCallbacks callbacks;
    // The address goes through the real code for opening a browser, so these tests cover that step
    // as well.
    callbacks.on_auth_url = [](std::string url) { login::try_open_browser(url); };
    return callbacks;
  }

  testing::TempDir bin_;
};

// The same fake server gives the page and the token, so the replies must be queued in that order:
// the first goes to the browser's visit, the second to the flow's token request.
TEST_F(BrowserSignInTest, ChatgptSignInAsANewUserStoresOneProfile) {
  remotes_.chatgpt.enqueue(FakeResponse::text(200, "<html>sign in</html>"));
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at-browser","expires_in":60})"));
  auto flow = run("openai-codex", browser_callbacks());
  ASSERT_EQ(outcome(flow), "");
  auto requests = remotes_.chatgpt.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth/authorize");
  EXPECT_NE(requests[1].body.find("&code=browser-code&"), std::string::npos);
  auto profiles = stored_profiles("openai");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].access, "at-browser");
  // The reply had no refresh token. The ChatGPT flow accepts that and stores an empty one, whereas
  // the Claude flow treats it as a reply it cannot parse.
  EXPECT_EQ(profiles[0].refresh, "");
}

TEST_F(BrowserSignInTest, ClaudeSignInAsANewUserStoresOneProfile) {
  claude_page_.enqueue(FakeResponse::text(200, "<html>sign in</html>"));
  remotes_.claude.enqueue(
      FakeResponse::json(200, R"({"access_token":"at-claude","refresh_token":"rt","expires_in":600})"));
  auto flow = run("anthropic", browser_callbacks());
  ASSERT_EQ(outcome(flow), "");
  // Claude's page visit is counted on its own server, so index 0 is the browser's request whatever
  // the token server received.
  EXPECT_EQ(claude_page_.requests().at(0).path, "/oauth/authorize");
  auto profiles = stored_profiles("anthropic");
  ASSERT_EQ(profiles.size(), 1u) << auth_text();
  EXPECT_EQ(profiles[0].access, "at-claude");
  EXPECT_EQ(login::load_auth().last_provider, "anthropic");
}

TEST_F(OAuthLoginTest, PastedInputToTheChatgptFlow) {
  // One round of pasting: the texts sent in turn, and either the error the flow ends with or the
  // code it must exchange.
  struct Case {
    std::string name;
    // The pasted texts; "{state}" is replaced by the address's state.
    std::vector<std::string> pastes;
    std::string error;       // "" when the exchange runs
    std::string code_field;  // the code as the form body carries it
  };
  // The escapes show which form was recognized. In bare pairs a%2Bb is taken literally, so its
  // percent sign is escaped again as a%252Bb. In a redirect URL it is decoded to "a+b" first and
  // ends up as a%2Bb. A URL without a code is taken as the code itself, whole.
  const Case cases[] = {
      {"blank", {"   "}, "Manual input cancelled", ""},
      {"bare code", {"  bare-code \n"}, "", "code=bare-code&"},
      {"code#state", {"hc#{state}"}, "", "code=hc&"},
      {"code#other state", {"hc#not-the-state"}, "OpenAI OAuth state mismatch", ""},
      {"raw pairs keep escapes", {"code=a%2Bb&state={state}"}, "", "code=a%252Bb&"},
      {"redirect URL is decoded", {"http://localhost:1455/auth/callback?code=a%2Bb&state={state}"}, "", "code=a%2Bb&"},
      {"URL without code is the code",
       {"https://example.test/x?y=1"},
       "",
       "code=https%3A%2F%2Fexample.test%2Fx%3Fy%3D1&"},
      {"unreadable, then a code", {"#{state}", "later#{state}"}, "", "code=later&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its requests across rows, so each row counts from where the last one
    // stopped.
    std::size_t before = remotes_.chatgpt.request_count();
    // Queued just for rows that reach the exchange. A reply left over from a failing row would be
    // served to the next one.
    if (c.error.empty()) remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at","expires_in":1})"));
    Seen seen;
    OAuthCallbacks callbacks = seen.callbacks();
    auto manual = make_manual_input_channel(runner_.io().get_executor());
    callbacks.manual_input = manual;
    auto flow = run("openai-codex", std::move(callbacks));
    // Waiting for the address comes first, since the pasted texts need the state that this sign-in
    // made up.
    std::string state = query_value(seen.url_or_empty(), "state");
    for (std::string paste : c.pastes) {
      // 7 is the length of "{state}". The loop works on a copy of each text, so the table stays as
      // it is.
      if (auto at = paste.find("{state}"); at != std::string::npos) paste.replace(at, 7, state);
      // Both texts of the last row go out without waiting for an answer, so the channel has to
      // accept the second even if the first is still unread.
      ASSERT_TRUE(manual->try_send(asio::error_code{}, paste));
    }
    EXPECT_EQ(outcome(flow), c.error);
    // The flow stopped reading: later sends fail, and the listener is gone.
    EXPECT_FALSE(manual->try_send(asio::error_code{}, std::string("late")));
    // The next row binds the same port, so this wait also keeps a slow close from failing that
    // row.
    EXPECT_TRUE(listener_gone(chatgpt_port_));
    if (c.error.empty()) {
      auto requests = remotes_.chatgpt.requests();
      ASSERT_EQ(requests.size(), before + 1);
      // The leading ampersand ties the match to the start of a field, so a longer name ending in
      // "code" would not count.
      EXPECT_NE(requests.back().body.find("&" + c.code_field), std::string::npos) << requests.back().body;
    } else {
      EXPECT_EQ(remotes_.chatgpt.request_count(), before);
    }
    // In the row with two texts the first has a state but no code. It must not end the flow, just
    // produce this hint while the flow goes on reading.
    if (c.pastes.size() > 1) {
      auto lines = seen.lines();
      EXPECT_NE(
          std::find(lines.begin(), lines.end(),
                    "Could not parse the pasted callback yet. Paste the full redirect URL or the authorization code."),
          lines.end());
    }
  }
}

TEST_F(OAuthLoginTest, PastedInputToTheClaudeFlow) {
  // One reply serves both rounds, because the mismatched one must stop before any token request.
  remotes_.claude.enqueue(FakeResponse::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":100})"));
  // The failing round comes first, so the check for a missing credential file runs before the good
  // round creates it.
  for (bool matching : {false, true}) {
    Seen seen;
    OAuthCallbacks callbacks = seen.callbacks();
    auto manual = make_manual_input_channel(runner_.io().get_executor());
    callbacks.manual_input = manual;
    std::int64_t before = now_ms();
    auto flow = run("anthropic", std::move(callbacks));
    std::string state = query_value(seen.url_or_empty(), "state");
    manual->try_send(asio::error_code{}, "pasted-code#" + (matching ? state : std::string("other")));
    if (!matching) {
      EXPECT_EQ(outcome(flow), "Anthropic OAuth state mismatch");
      EXPECT_FALSE(fs::exists(auth_file()));
      // The next sign-in binds the same port.
      EXPECT_TRUE(listener_gone(claude_port_));
      continue;
    }
    ASSERT_EQ(outcome(flow), "");
    auto body = nlohmann::json::parse(remotes_.claude.requests().at(0).body);
    EXPECT_EQ(body["code"], "pasted-code");
    EXPECT_EQ(body["state"], state);
    // 100 s is less than the five-minute margin: due now.
    std::int64_t expires = stored_profiles("anthropic").at(0).expires;
    EXPECT_GE(expires, before);
    EXPECT_LE(expires, now_ms());
  }
}

// The two flows differ in their order of steps. ChatGPT gives out its address and first progress
// line before it binds, so both are seen although it fails; Claude binds first and fails without
// calling back.
TEST_F(OAuthLoginTest, PortsInUse) {
  asio::io_context io;
  // Constructing the acceptors already binds both ports, and they hold them until the test ends.
  // The context does not need to run for that.
  asio::ip::tcp::acceptor chatgpt(io, {asio::ip::make_address_v4("127.0.0.1"), chatgpt_port_});
  asio::ip::tcp::acceptor claude(io, {asio::ip::make_address_v4("127.0.0.1"), claude_port_});
  {
    Seen seen;
    auto flow = run("openai-codex", seen.callbacks());
    EXPECT_EQ(outcome(flow), "Failed to bind callback server on port " + std::to_string(chatgpt_port_));
    EXPECT_EQ(seen.url_calls, 1);
    EXPECT_EQ(seen.lines(), std::vector<std::string>{kWaiting});
  }
  {
    Seen seen;
    auto flow = run("anthropic", seen.callbacks());
    EXPECT_EQ(outcome(flow), "Failed to bind callback server on port " + std::to_string(claude_port_));
    EXPECT_EQ(seen.url_calls, 0);
    EXPECT_TRUE(seen.lines().empty());
  }
  EXPECT_FALSE(fs::exists(auth_file()));
}

TEST_F(OAuthLoginTest, FailuresLeaveTheCredentialFileAlone) {
  // Puts an unrelated key into the file, so the check can show that a failed sign-in keeps
  // existing content and not merely that no file appears.
  login::save_api_key("groq", "gsk-kept");
  const std::string existing = auth_text();
  struct Case {
    std::string provider;
    FakeResponse reply;
    std::string error_part;
  };
  // Two of the error replies repeat the authorization code, as a server might. The flow's error
  // must name the status without quoting the body. The third row is a Claude reply that lacks a
  // refresh token.
  const Case cases[] = {
      {"openai-codex", FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"code SECRET-CODE"})"),
       "unexpected status 400"},
      {"anthropic", FakeResponse::json(401, R"({"error":{"message":"bad SECRET-CODE"}})"), "unexpected status 401"},
      {"anthropic", FakeResponse::json(200, R"({"access_token":"at","expires_in":5})"),
       "Failed to parse token response"},
      {"openai-codex", FakeResponse::json(200, R"(not json)"), "Failed to parse token response"},
  };
  for (const Case& c : cases) {
    bool chatgpt = c.provider == "openai-codex";
    (chatgpt ? remotes_.chatgpt : remotes_.claude).enqueue(c.reply);
    Seen seen;
    auto flow = run(c.provider, seen.callbacks());
    std::string state = query_value(seen.url_or_empty(), "state");
    redirect(chatgpt ? chatgpt_port_ : claude_port_, chatgpt ? "/auth/callback" : "/callback",
             "code=SECRET-CODE&state=" + state);
    std::string error = outcome(flow);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    auto& server = chatgpt ? remotes_.chatgpt : remotes_.claude;
    // The verifier is random and is not shown in the address, so it has to be read from the token
    // request, which is a form for ChatGPT and JSON for Claude.
    auto body = server.requests().back().body;
    std::string verifier = chatgpt ? body.substr(body.find("code_verifier=") + 14)
                                   : nlohmann::json::parse(body)["code_verifier"].get<std::string>();
    // The state is looked for just in the Claude error, where it is part of the token request. For
    // ChatGPT the verifier takes its place in the list.
    testing::expect_no_secret(error, {"SECRET-CODE", verifier, chatgpt ? verifier : state});
    EXPECT_EQ(auth_text(), existing);
  }
}

// The lifetime is the largest 64-bit number of seconds. Turning it into milliseconds and adding
// the current time would overflow, so the stored expiry must stop at the maximum instead of
// wrapping to a date in the past.
TEST_F(OAuthLoginTest, ChatgptExpirySaturates) {
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at","expires_in":9223372036854775807})"));
  Seen seen;
  auto flow = run("openai-codex", seen.callbacks());
  redirect(chatgpt_port_, "/auth/callback", "code=c&state=" + query_value(seen.url_or_empty(), "state"));
  ASSERT_EQ(outcome(flow), "");
  EXPECT_EQ(stored_profiles("openai").at(0).expires, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tamsu::runtime::oauth
