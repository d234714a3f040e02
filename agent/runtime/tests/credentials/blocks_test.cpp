// The small sign-in pieces: PKCE, query decoding, the answer
// page, the Claude code-exchange body, pasted input, and the browser opener.

#include "tamsu/runtime/credentials/blocks.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/credential_fixture.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/records.hpp"

namespace tamsu::runtime::oauth {
namespace {

using namespace std::chrono_literals;

// Checks the sign-in helpers one by one, mostly as text in and exact text or parsed values out,
// with no server involved. The two readers of pasted input are tested apart because they disagree:
// one returns whatever code and state it finds, the other also compares the state and throws when
// it differs. The last test is the exception and starts real processes, with a shell script in the
// place of the browser opener. The tests share no state and can run in any order.
TEST(OAuthBlocks, PkcePairsAreFreshAndTheChallengeIsTheVerifiersDigest) {
  PkcePair a = generate_pkce(), b = generate_pkce();
  EXPECT_NE(a.verifier, b.verifier);
  for (const PkcePair& pair : {a, b}) {
    // 128 characters is the longest verifier PKCE allows.
    ASSERT_EQ(pair.verifier.size(), 128u);
    for (char c : pair.verifier) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // A SHA-256 digest has 32 bytes, which is 44 characters of base64 with one "=" at the end;
    // without the padding 43 remain.
    ASSERT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.challenge.find_first_of("=+/"), std::string::npos);
  }
  // The challenge is worked out a second time with OpenSSL's own encoder, so the code under test
  // is not compared with itself.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.verifier.data()), a.verifier.size(), digest);
  // 44 characters and the terminating zero that EVP_EncodeBlock writes. Its return value leaves
  // the zero out, so the resize trims the string to 44.
  std::string standard(45, '\0');
  standard.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(standard.data()), digest, sizeof digest));
  ASSERT_EQ(standard.back(), '=');
  standard.pop_back();
  // Standard base64 differs from the URL form in two characters only, + for - and / for _.
  for (char& c : standard) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(a.challenge, standard);
}

TEST(OAuthBlocks, ParseQuery) {
  using Map = std::map<std::string, std::string>;
  // The last of two equal names wins, so a is 2. The empty piece and the bare "b" are dropped,
  // only the first "=" splits, and names are decoded like values. In "x%4" the missing second
  // digit counts as zero, which gives 0x40, the character @.
  EXPECT_EQ(parse_query("a=1&&b&a=2&k=v=w&x%3Dy=x%3Dy&s=a+b&t=x%4"),
            (Map{{"a", "2"}, {"k", "v=w"}, {"x=y", "x=y"}, {"s", "a b"}, {"t", "x@"}}));
  EXPECT_EQ(parse_query(""), Map{});
}

TEST(OAuthBlocks, HtmlEscapeAndPage) {
  EXPECT_EQ(html_escape(R"(a"b'c<d>e&f)"), "a&quot;b&#39;c&lt;d&gt;e&amp;f");
  // Text that looks escaped already is escaped again, so the page shows exactly the characters
  // passed in.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  std::string page = render_auth_response_page("<script>", "x & y");
  EXPECT_NE(page.find("<h1>&lt;script&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>x &amp; y</p>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<title>Tamsu sign-in</title>"), std::string::npos);
  // Only the two texts vary.
  std::string other = render_auth_response_page("T", "M");
  // The lengths are those of the escaped texts: 14 for the script tag and 9 for "x &amp; y". With
  // both put back to T and M the pages must be equal, which also shows that each text appears just
  // once.
  std::string a = page, b = other;
  a.replace(a.find("&lt;script&gt;"), 14, "T");
  a.replace(a.find("x &amp; y"), 9, "M");
  EXPECT_EQ(a, b);
}

// The body is compared as text, so the alphabetical order of its keys is part of what is fixed
// here.
TEST(OAuthBlocks, AuthorizationCodeBodyIsSorted) {
  EXPECT_EQ(core::json::to_text(authorization_code_body("c", "s", "v")),
            R"({"client_id":"4f7b8e21-0c3a-4d6e-9b15-a7e2c0d94b38","code":"c","code_verifier":"v",)"
            R"("grant_type":"authorization_code","redirect_uri":"http://localhost:53692/callback","state":"s"})");
}

// In a URL the first code wins and is decoded; in a bare query the last one wins. A URL without a
// code is taken whole as the code. Other text is split at its first "#", so "c#S#x" has the state
// "S#x". "xcode=1" is read as a query because it contains "code=", but no parameter has that name,
// so nothing is found.
TEST(OAuthBlocks, PastedInputAsTheChatgptFlowReadsIt) {
  using In = AuthorizationInput;
  struct Case {
    const char* pasted;
    In expected;
  };
  const Case cases[] = {
      {"  ", In{}},
      {"http://localhost:1455/auth/callback?code=c%2B1&state=S&code=2", In{"c+1", "S"}},
      {"http://localhost:1455/auth/callback?state=S", In{"http://localhost:1455/auth/callback?state=S", std::nullopt}},
      {"c#S#x", In{"c", "S#x"}},
      {"#S", In{"", "S"}},
      {"code=c%2B&state=S&code=d", In{"d", "S"}},
      {"xcode=1", In{std::nullopt, std::nullopt}},
      {" plain-code ", In{"plain-code", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_authorization_input(c.pasted), c.expected) << c.pasted;
}

// A missing state counts as a mismatch in a URL or a query, while a plain code is given the
// expected state. Decoding depends on the form: "c%2B" becomes "c+" out of a URL but stays as it
// is in a bare query.
TEST(OAuthBlocks, PastedInputAsTheClaudeFlowReadsIt) {
  const std::string S = "expected-state";
  struct Case {
    std::string pasted;
    std::optional<CallbackParams> expected;
    // When set, the call must throw, and expected is not looked at.
    bool mismatch = false;
  };
  const Case cases[] = {
      {" ", std::nullopt},
      {"http://localhost:53692/callback?code=c&state=" + S, CallbackParams{"c", S}},
      {"http://localhost:53692/callback?code=c&state=T", std::nullopt, true},
      {"http://localhost:53692/callback?code=c", std::nullopt, true},
      {"c#" + S, CallbackParams{"c", S}},
      {"#" + S, CallbackParams{"", S}},
      {"c#" + S + "#x", std::nullopt, true},
      {"code=c&state=" + S, CallbackParams{"c", S}},
      {"code=c%2B&state=" + S, CallbackParams{"c%2B", S}},
      {"http://localhost:53692/callback?code=c%2B&state=" + S, CallbackParams{"c+", S}},
      {"code=c", std::nullopt, true},
      {"xcode=1", std::nullopt},
      {"  c  ", CallbackParams{"c", S}},
  };
  for (const Case& c : cases) {
    if (c.mismatch) {
      try {
        validate_manual_authorization_input(c.pasted, S);
        ADD_FAILURE() << "no mismatch for " << c.pasted;
      } catch (const OAuthError& e) {
        EXPECT_STREQ(e.what(), "Anthropic OAuth state mismatch");
      }
    } else {
      EXPECT_EQ(validate_manual_authorization_input(c.pasted, S), c.expected) << c.pasted;
    }
  }
  EXPECT_EQ(validate_callback_state(CallbackParams{"c", S}, S), (CallbackParams{"c", S}));
  EXPECT_THROW(validate_callback_state(CallbackParams{"c", "T"}, S), OAuthError);
}

// Polls until the file has content. Existence is not enough, because a shell redirection creates
// the file before the command has written to it. Gives false once the time is up.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(OAuthBlocks, TryOpenBrowserStartsTheOpenerAndLetsItsGroupLive) {
  testing::TempDir dir;
  auto opener = dir.path() / "xdg-open";
  auto args = dir.path() / "args";
  auto child_pid = dir.path() / "child";
  // The fake opener records its arguments, leaves a process behind in its
  // group (as a browser would) and exits.
  testing::write_text(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\nsleep 30 & echo $! > '" +
                                  child_pid.string() + "'\nexit 0\n");
  // A newly written file is not executable, and the opener could not be started without this.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  {
    login::ScopedBrowserOpener scoped(opener.string());
    EXPECT_TRUE(login::try_open_browser("https://example.test/a?b=c&d=e"));
  }
  ASSERT_TRUE(wait_for_file(args, 5s));
  ASSERT_TRUE(wait_for_file(child_pid, 5s));
  // The script prints one line per argument, so a single line shows that the URL arrived as one
  // argument and that no shell split it at the "&".
  EXPECT_EQ(testing::read_text(args), "https://example.test/a?b=c&d=e\n");
  int left_behind = std::stoi(testing::read_text(child_pid));
  std::this_thread::sleep_for(200ms);  // the opener has exited and been reaped by now
  // Signal 0 sends nothing and only asks whether the process exists. The sleeper must have
  // outlived the opener that started it.
  EXPECT_EQ(::kill(left_behind, 0), 0);
  ::kill(left_behind, SIGKILL);

  // An opener that cannot be started is reported as false and not as an exception, so a caller can
  // still show the link.
  login::ScopedBrowserOpener missing((dir.path() / "no-such-opener").string());
  EXPECT_FALSE(login::try_open_browser("https://example.test"));
}

}  // namespace
}  // namespace tamsu::runtime::oauth
