/*
 * Runs the login and logout commands as whole dialogues: a test supplies the typed input, lets the
 * command talk to fake remote services, and compares everything printed with what ended up in the
 * credential store. The plain fixture covers provider choice, API keys, logout and the device
 * sign-in; the browser fixture adds a script that stands in for the user's browser and calls the
 * loopback listener. Sign-ins run as tasks on a runner, so a test waits for the task before it
 * reads the result. Replies of the fake services must be queued before the step that asks for
 * them.
 */
#include "tamsu/cli/login_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/async_runner.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/cli/credential_summaries.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::cli {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeResponse;
using Lines = std::vector<std::string>;

// An output stream that another thread may write while the test reads it.
class SharedOutput : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the writer goes on
  // appending.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    // No put area is ever set, so single characters arrive here one by one. End-of-file carries no
    // character, and the answer must be something other than end-of-file, which the stream would
    // take as a failure.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The whole run goes in under one lock, so a reader never sees half of it. Returning less than
    // `n` would set the stream's bad bit.
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Gives the login tests a scripted console, a runner for the asynchronous sign-in and a look into
// the stored keys.
class LoginCommandTest : public runtime::testing::CredentialTest {
 protected:
  // Runs `body` with `input` as standard input; returns what it printed.
  template <class F>
  std::string dialogue(const std::string& input, F&& body) {
    // The console works on these local streams, so whatever `body` starts has to be finished when
    // it returns; `login` waits for its task inside the body for this reason.
    std::istringstream in(input);
    std::ostringstream out;
    LineConsole console{in, out, -1};
    body(console);
    return out.str();
  }
  // Also records in `signed_in_` what the sign-in gave back.
  std::string login(const std::string& input, std::optional<std::string> provider) {
    return dialogue(input, [&](LineConsole& c) {
      auto done = runner_.start(handle_login(c, provider));
      // The wait has a limit so that a sign-in that hangs fails the test instead of blocking it.
      // The assertion leaves only the lambda, not the test.
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
      // An exception of the sign-in comes out here and passes through `login` to the test;
      // `signed_in_` then keeps its former value.
      signed_in_ = done.get();
    });
  }
  std::optional<std::string> stored_key(const std::string& provider) {
    // `store` is a local value, so the index below may add an empty list for an unknown provider
    // without changing the file.
    auto store = runtime::login::load_auth();
    for (const auto& p : store.profiles[provider]) {
      // An entry is one of several kinds; those that are not API keys are passed over, and the
      // first API key found is returned.
      if (const auto* k = std::get_if<runtime::login::ApiKeyEntry>(&p.entry)) return k->key;
    }
    return std::nullopt;
  }
  runtime::testing::AsyncRunner runner_;
  // Empty until a sign-in has ended without an exception; false means it ended with nothing
  // stored.
  std::optional<bool> signed_in_;
};

TEST_F(LoginCommandTest, ProviderSelection) {
  const std::vector<std::string> ids{"anthropic", "openai-codex", "github-copilot", "openai", "lm-studio",
                                     "ollama",    "google",       "groq",           "xai",    "openrouter"};
  struct Case {
    std::string answer, id;
  };
  // A number counts from 1 in the order of `ids`, so "2" gives "openai-codex"; blanks around it
  // and one plus sign are accepted. Text that is no number, or one too long for an integer, is
  // taken as a provider name with its case kept.
  for (const Case& c : std::vector<Case>{{"2", "openai-codex"},
                                         {" +3 ", "github-copilot"},
                                         {"10", "openrouter"},
                                         {"groq", "groq"},
                                         {"  Custom ", "Custom"},
                                         {"99999999999999999999999", "99999999999999999999999"},
                                         {"++1", "++1"}}) {
    EXPECT_EQ(resolve_provider_selection(c.answer, ids), c.id) << c.answer;
  }
  // Numbers outside 1 to 10 are refused and not taken as names. Here `id` holds the expected
  // message.
  for (const Case& bad : std::vector<Case>{{"0", "Invalid selection"},
                                           {"11", "Invalid selection"},
                                           {"+0", "Invalid selection"},
                                           {"   ", "No provider selected"},
                                           {"", "No provider selected"}}) {
    try {
      resolve_provider_selection(bad.answer, ids);
      ADD_FAILURE() << bad.answer;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), bad.id) << bad.answer;
    }
  }
}

TEST_F(LoginCommandTest, TheProviderListShowsNamesMethodsMarksAndHints) {
  runtime::login::save_api_key("groq", "gsk-stored");
  set_env("OPENAI_API_KEY", "sk-env");
  std::string chosen;
  std::string out = dialogue("8\n", [&](LineConsole& c) { chosen = prompt_for_provider_login(c); });
  EXPECT_EQ(chosen, "groq");
  std::istringstream lines(out);
  Lines got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // A heading, two lines for each of the ten providers, a blank line and the prompt make 1 + 20 +
  // 1 + 1 = 23. Provider n has its name at index 2n - 1 and its hint at 2n, so Groq, the eighth,
  // is at 15.
  ASSERT_EQ(got.size(), 23u) << out;
  EXPECT_EQ(got[0], "Available providers:");
  EXPECT_EQ(got[1], "  1. Claude Pro/Max (OAuth) ✗");
  EXPECT_EQ(got[2], "     Requires Claude Pro or Max subscription. Uses browser OAuth, not Anthropic API keys.");
  EXPECT_EQ(got[7], "  4. OpenAI (API key) ✓ (env)");
  EXPECT_EQ(got[9], "  5. LM Studio (API key) ✓ (local)");
  EXPECT_EQ(got[15], "  8. Groq (API key) ✓");
  EXPECT_EQ(got[21], "");
  EXPECT_EQ(got[22], "Select provider (number or name): ");
}

TEST_F(LoginCommandTest, ApiKeyEntryStoresTheKeyWithoutShowingIt) {
  std::string out = login("  sk-typed-secret \n", std::string("groq"));
  // The result follows the prompt on the same line because the typed text, line break included, is
  // never written to the output. The stored key has lost the blanks around it.
  EXPECT_EQ(out, "\nGet your API key from: " + std::string(runtime::login::provider_meta("groq").key_page) +
                     "\n(Tip: you can also set GROQ_API_KEY environment variable instead)\n\n"
                     "Enter API key for groq: ✓ API key saved for groq\n  Stored in: " +
                     auth_file().string() + "\n");
  EXPECT_EQ(stored_key("groq"), "sk-typed-secret");
  runtime::testing::expect_no_secret(out, {"sk-typed-secret"});
}

TEST_F(LoginCommandTest, AnIdOutsideTheTableTakesTheApiKeyRoadAsTyped) {
  // Ids are case-sensitive: "Anthropic" is not the known "anthropic". It gets no key page line and
  // the general variable name API_KEY, and the key is stored under the name as typed.
  std::string out = login("key-1\n", std::string("Anthropic"));
  EXPECT_EQ(out,
            "(Tip: you can also set API_KEY environment variable instead)\n\nEnter API key for Anthropic: "
            "✓ API key saved for Anthropic\n  Stored in: " +
                auth_file().string() + "\n");
  EXPECT_EQ(stored_key("Anthropic"), "key-1");
}

TEST_F(LoginCommandTest, AKeyInTheEnvironmentAsksBeforeOverriding) {
  set_env("OPENAI_API_KEY", "sk-env");
  const std::string asked =
      "✓ openai is already set via environment variable OPENAI_API_KEY\nOverride with manual key? [y/N]: ";
  // Only "y", with blanks around it allowed, means yes. After "yes" the command ends at the
  // question, and the next line is not read as a key.
  EXPECT_EQ(login("yes\nsk-new\n", std::string("openai")), asked);
  EXPECT_EQ(login("\n", std::string("openai")), asked);
  EXPECT_EQ(stored_key("openai"), std::nullopt);
  std::string out = login(" y \nsk-new\n", std::string("openai"));
  EXPECT_TRUE(out.starts_with(asked + "\nGet your API key from: ")) << out;
  EXPECT_EQ(stored_key("openai"), "sk-new");
}

TEST_F(LoginCommandTest, AnEmptyKeyOrEndOfInputStoresNothing) {
  // The first input is empty once trimmed, the second ends before any line; both must take the
  // same way out.
  for (const char* input : {"   \n", ""}) {
    std::string out = login(input, std::string("xai"));
    EXPECT_TRUE(out.ends_with("Enter API key for xai: No key entered, aborting.\n")) << out;
    EXPECT_EQ(signed_in_, std::optional<bool>(false)) << input;
  }
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
  // The same command with a real key shows that the false above came from the missing key.
  login("key-2\n", std::string("xai"));
  EXPECT_EQ(signed_in_, std::optional<bool>(true));
}

TEST_F(LoginCommandTest, NoProviderChosenEndsBeforeAnyKeyIsAsked) {
  // An empty answer to the provider list, the end of the input, or a blank name.
  struct Case {
    std::string input;
    std::optional<std::string> provider;
  };
  // The last case has a key waiting in the input, which shows that a blank provider name is
  // refused before anything is read as a key.
  for (const Case& c : std::vector<Case>{{"\n", std::nullopt}, {"", std::nullopt}, {"key\n", std::string(" ")}}) {
    std::string out = dialogue(c.input, [&](LineConsole& console) {
      auto done = runner_.start(handle_login(console, c.provider));
      ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
      try {
        // The error arrives through the task's result, so the call that starts the sign-in does
        // not need to be inside the try block.
        done.get();
        ADD_FAILURE() << "signed in";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No provider selected");
      }
    });
    EXPECT_EQ(out.find("Enter API key"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(LoginCommandTest, AFailedFlushIsAnError) {
  std::istringstream in("key\n");
  std::ostringstream out;
  // The stream is broken before the first prompt, while a usable key waits in the input: a prompt
  // the user could not see must not lead to a stored key.
  out.setstate(std::ios::badbit);
  LineConsole console{in, out, -1};
  EXPECT_THROW(handle_api_key_login_cli(console, "groq"), std::runtime_error);
  EXPECT_EQ(stored_key("groq"), std::nullopt);
}

TEST_F(LoginCommandTest, Logout) {
  // With nothing stored, both forms print a message and return normally instead of throwing.
  EXPECT_EQ(dialogue("", [](LineConsole& c) { handle_logout(c, std::nullopt); }), "No providers logged in.\n");
  EXPECT_EQ(dialogue("", [](LineConsole& c) { handle_logout(c, std::string("groq")); }),
            "Provider groq not found in auth store.\n");
  runtime::login::save_api_key("openai", "sk-1");
  runtime::login::save_api_key("groq", "gsk-1");
  // Saving the target alone, without any sign-in, is enough for "github-copilot" to count as
  // configured.
  runtime::login::save_github_copilot_config("ghe.example.com");
  EXPECT_EQ(configured_providers(), (Lines{"github-copilot", "groq", "openai"}));
  // The number refers to the printed list, so "2" is "groq" here although it was saved after
  // "openai".
  std::string out = dialogue("2\n", [](LineConsole& c) { handle_logout(c, std::nullopt); });
  EXPECT_EQ(out,
            "Logged-in providers:\n  1. github-copilot\n  2. groq\n  3. openai\n\nSelect provider to logout: "
            "✓ Logged out from groq\n");
  EXPECT_EQ(configured_providers(), (Lines{"github-copilot", "openai"}));
}

TEST_F(LoginCommandTest, TheCopilotRoadAsksForTheTargetThenSignsInOnTheDevice) {
  testing::TempDir empty_bin;
  set_env("PATH", empty_bin.path().string());  // no browser to start
  // Each fake service hands out its replies in the order queued. The web service first gives the
  // device code and then, when polled, the token; the zero interval keeps the poll from waiting.
  remotes_.github_web.enqueue(FakeResponse::json(
      200, R"({"device_code":"dc-1","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device",)"
           R"("expires_in":900,"interval":0})"));
  remotes_.github_web.enqueue(FakeResponse::json(200, R"({"access_token":"gho_TOKEN","scope":"repo"})"));
  // The account is asked for first and the runtime token second, so these two must stay in this
  // order.
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
  remotes_.github_api.enqueue(FakeResponse::json(200, R"({"token": "cop_TOKEN", "expires_at": 1900000000})"));
  remotes_.copilot_api.enqueue(FakeResponse::json(200, R"({"data": [{"id": "m1"}]})"));
  std::string out = login("\n", std::string("github-copilot"));
  EXPECT_EQ(out,
            "GitHub Copilot sign-in target:\n"
            "  Press Enter for github.com, or enter your GitHub Enterprise Server domain.\n"
            "Domain [github.com]: ✓ Saved GitHub Copilot target: github.com\n"
            "Starting OAuth login for github-copilot…\n"
            "\nOpen this URL to continue authentication:\n  https://github.com/login/device\n\n"
            "No local browser launcher detected. Open the URL manually.\n"
            "Device verification URL: https://github.com/login/device\n"
            "tamsu generated this device code for you: ABCD-1234\n"
            "Enter that code on the GitHub device page above.\n"
            "  Open https://github.com/login/device and enter code ABCD-1234\n"
            "  Fetching Copilot account and runtime token…\n"
            "✓ Logged in to github-copilot\n  Authority: github.com\n  GitHub user: octo\n"
            "  Refreshed Copilot models: 1\n  Stored in: " +
                auth_file().string() + "\n");
  // The user code has to be shown, but the device code and both tokens must not appear in the
  // output.
  runtime::testing::expect_no_secret(out, {"gho_TOKEN", "cop_TOKEN", "dc-1"});
}

TEST_F(LoginCommandTest, AnInvalidCopilotTargetEndsTheCommand) {
  // The bad domain comes out as an exception before the target is saved or any service is asked,
  // which the next two checks confirm.
  EXPECT_THROW(login("has space\n", std::string("github-copilot")), std::exception);
  EXPECT_EQ(remotes_.total_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

// A fake browser on PATH that follows the provider's redirect to the
// loopback listener with the address's own state.
class BrowserLoginTest : public LoginCommandTest {
 protected:
  // `with_port` reads `port_`, so `port_` has to be declared, and thereby initialised, before
  // `ports_`.
  BrowserLoginTest() : port_(testing::free_port()), ports_(with_port()) {
    // The script notes each address it is given in "opened" beside itself, then picks
    // `redirect_uri` and `state` out of the query. It decodes the redirect by turning every "%"
    // into "\x" for printf, so "%3A" becomes ":". Curl then calls it with a fixed code and the
    // same state, retrying refused connections for up to 10 seconds.
    testing::write_text(bin_.path() / "xdg-open", R"(#!/bin/bash
url="$1"
echo "$url" >> "$(dirname "$0")/opened"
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
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
    // The script's folder comes first so that it is found as the launcher; the system folders stay
    // because the script itself needs dirname and curl.
    set_env("PATH", bin_.path().string() + ":/usr/bin:/bin");
  }
  runtime::oauth::OAuthEndpoints with_port() {
    // Copies the endpoints in force and changes the callback port only, so the other addresses
    // stay as they are. The free port keeps the listener off the usual fixed one.
    auto e = runtime::oauth::endpoints();
    e.chatgpt_callback_port = port_;
    return e;
  }
  testing::TempDir bin_;
  std::uint16_t port_;
  runtime::oauth::ScopedEndpoints ports_;
};

TEST_F(BrowserLoginTest, ASubscriptionSignInPrintsTheAddressAndStoresTheProfile) {
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at-browser","expires_in":60})"));
  // This sign-in reads nothing from the console, so the input can be empty.
  std::string out = login("", std::string("openai-codex"));
  // The script adds one line for each start, so the comparison below also fails if the browser was
  // started twice.
  const std::string url = testing::read_text(bin_.path() / "opened");
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(out, "Starting OAuth login for openai-codex…\n\nOpen this URL to continue authentication:\n  " + url +
                     "\n  Waiting for browser authentication…\n  Exchanging authorization code for tokens…\n"
                     "✓ Logged in to openai-codex\n  Stored in: " +
                     auth_file().string() + "\n");
  EXPECT_EQ(get_provider_status("openai-codex"), "✓");
  runtime::testing::expect_no_secret(out, {"at-browser", "browser-code"});
}

TEST_F(BrowserLoginTest, WithoutABrowserTheAddressIsStillPrinted) {
  // A folder that does not exist, so no launcher can be found.
  set_env("PATH", bin_.path().string() + "/none");
  std::istringstream in;
  // The sign-in prints from the runner's thread while this thread polls, which a plain string
  // stream would not allow.
  SharedOutput shared;
  std::ostream out(&shared);
  LineConsole console{in, out, -1};
  auto done = runner_.start(handle_login(console, std::string("openai-codex")));
  // Nothing follows the redirect: the flow waits with the address and the notice printed.
  for (int i = 0; i < 1000 && shared.text().find("manually") == std::string::npos; ++i) {
    // At most 1000 rounds of 10 ms, about 10 seconds. "manually" is in the last sentence waited
    // for, so the address above it has been printed by then.
    std::this_thread::sleep_for(10ms);
  }
  // Then the user's own browser answers the listener.
  const std::string text = shared.text();
  EXPECT_NE(text.find("Open this URL to continue authentication:\n  http"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNo local browser launcher detected. Open the URL manually.\n"), std::string::npos) << text;
  const auto at = text.find("state=");
  ASSERT_NE(at, std::string::npos);
  // The value begins 6 characters after `at`, past "state=", and ends at the next "&" or line
  // break: with `at` 100 and "&" at 109, the length is 109 - 100 - 6 = 3. The listener must get
  // back exactly this state.
  std::string state = text.substr(at + 6, text.find_first_of("&\n", at) - at - 6);
  // Queued before the callback is sent, because the code is exchanged for tokens as soon as the
  // listener has it.
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at","expires_in":60})"));
  std::string request = "GET /auth/callback?code=c&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Tries again only while the connection fails, for at most 500 rounds of 10 ms; the first other
  // answer ends the loop, so the callback is delivered once.
  for (int i = 0; i < 500 && runtime::testing::tcp_exchange(port_, {request}) == "<connect failed>"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
}

TEST_F(BrowserLoginTest, TheClientsBrowserStepRecordsTheAttemptAndPostsTheDialog) {
  struct Case {
    std::string path;
    std::string_view status;
  };
  // Without the system folders the script starts but finds neither dirname nor curl. The step
  // reports the browser as opened all the same, since that depends on the start alone.
  const std::string with_browser = bin_.path().string();
  for (const Case& c : {Case{with_browser, kBrowserOpened}, Case{with_browser + "/none", kNoBrowser}}) {
    set_env("PATH", c.path);
    SignInAttemptState state;
    // Left over from an earlier device sign-in; the browser step must clear it so that no old code
    // stays with the new address.
    state.device_code = "OLD-CODE";
    std::vector<std::string> shown;
    client_browser_step("http://127.0.0.1:9/x", state,
                        [&](std::string_view waiting, const std::string& url, std::string_view status) {
                          shown = {std::string(waiting), url, std::string(status)};
                        });
    EXPECT_EQ(state.url, "http://127.0.0.1:9/x");
    EXPECT_EQ(state.status, std::string(c.status));
    EXPECT_EQ(state.device_code, std::nullopt);
    // Stops here if the dialog was never posted, before the indexes below read an empty list.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "Waiting for browser authentication…");
    EXPECT_EQ(shown[2], c.status);
  }
}

}  // namespace
}  // namespace tamsu::cli
