// browser_fetch: finding the browser, its arguments, the rendered-document
// checks and the tool run against fake browser scripts, and once against a
// real Chromium on a local page where one is installed.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/tools/browser_fetch/browser.hpp"
#include "tamsu/tools/browser_fetch/content.hpp"
#include "tamsu/tools/browser_fetch/tool.hpp"
#include "tool_test_support.hpp"

using namespace std::chrono_literals;
using tamsu::core::env::ScopedOverride;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::tools::BrowserFetchTool;
using tamsu::tools::ToolContext;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::FakeBin;
using tamsu::tools::testing::read_text;
using tamsu::tools::testing::run_sync;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::TempDir;
using tamsu::tools::testing::text_of;
namespace browser = tamsu::tools::browser_fetch::browser;
namespace content = tamsu::tools::browser_fetch::content;

namespace {

// The page is built so that one run can tell several things apart: "menu" sits outside the main
// element and must not reach the extracted text, and the canonical link is relative, so a final
// address of "/canonical/path" shows it was taken as written and not joined to the requested URL.
const std::string kArticle =
    "<html><head><title>Rendered Page</title><link rel=\"canonical\" href=\"/canonical/path\"></head>"
    "<body><nav>menu</nav><main><p>The rendered article text is long enough to count as the main part.</p></main>"
    "</body></html>";

using tamsu::testing::process_alive;

// A killed process may still be running its signal for a moment after kill() returns.
bool ends_soon(int pid) {
  // Polls up to 100 times with 20 ms between, so about two seconds pass before a process still
  // alive counts as a failure.
  for (int i = 0; i < 100; ++i) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int read_pid(const std::filesystem::path& file) {
  // The wait covers a script that has not yet reached its echo, for about two seconds. After that,
  // anything thrown while reading or parsing turns into -1, so a missing or non-numeric file does
  // not raise an exception in the caller, which may be a helper thread.
  for (int i = 0; i < 100 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(20ms);
  try {
    return std::stoi(read_text(file));
  } catch (...) {
    return -1;
  }
}

// A fake browser: a shell script named by TAMSU_BROWSER that records its
// arguments, then runs `body`.
class FakeBrowser : public ::testing::Test {
 protected:
  // The default script prints DOC, which the doc_var member has already put in the environment by
  // the time SetUp runs, so a test that does not call use() gets kArticle as its rendered page.
  void SetUp() override {
    bin = std::make_unique<FakeBin>(dir / "bin");
    use("printf '%s' \"$DOC\"");
  }

  // Can be called again within a test to swap the browser's behaviour. The recording uses ">" and
  // so starts the args file afresh on each launch, which means recorded_args() shows the latest
  // run only. emplace destroys the earlier override before it makes the new one, so the two do not
  // overlap.
  void use(const std::string& body) {
    bin->script("fake-browser",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (dir / "args").string() + "\n" + body);
    browser_var.emplace("TAMSU_BROWSER", bin->path() + "/fake-browser");
  }

  // Reads one argument per line, in the order the browser received them, so tests may index into
  // the result. If no browser was started the file does not exist and the list is empty.
  std::vector<std::string> recorded_args() {
    std::vector<std::string> out;
    std::ifstream in(dir / "args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // 16 is the length of "--user-data-dir=", so the rest of the argument is the folder. An empty
  // path means that no such argument was recorded.
  std::filesystem::path profile_of(const std::vector<std::string>& args) {
    for (const auto& a : args) {
      if (a.rfind("--user-data-dir=", 0) == 0) return a.substr(16);
    }
    return {};
  }

  // Members are destroyed in reverse order, so the environment overrides and the script folder go
  // before the temporary directory that holds the script.
  TempDir dir;
  std::unique_ptr<FakeBin> bin;
  std::optional<ScopedOverride> browser_var;
  ScopedOverride doc_var{"DOC", kArticle};
  // Unset for every test of the fixture, because a value of "1" in the developer's environment
  // would insert an argument and shift the positions the tests index.
  ScopedOverride sandbox_var{"TAMSU_BROWSER_NO_SANDBOX", std::nullopt};
  BrowserFetchTool tool;
  ToolContext ctx;
};

}  // namespace

// The outer wait is how long the tool waits for the process itself. 1.2341 s is 1234.1 ms, which
// rounds up to 1235, and the margin of 5000 makes 6235. The optional second argument replaces the
// margin, giving 1000 + 200 = 1200, which the hung-browser test relies on to stay short.
TEST(BrowserSettings, OuterWaitIsTheTimeOutPlusFiveSeconds) {
  EXPECT_EQ(browser::kOuterWaitMargin, 5s);
  EXPECT_EQ(browser::outer_wait(1.0), 6000ms);
  EXPECT_EQ(browser::outer_wait(25.0), 30000ms);
  EXPECT_EQ(browser::outer_wait(1.2341), 6235ms);  // rounded up
  EXPECT_EQ(browser::outer_wait(1.0, 200ms), 1200ms);
}

// The budget is the time-out in milliseconds held between 5000 and 20000: 25.0 s would be 25000
// and is cut to 20000, 2.0 s would be 2000 and is raised to 5000. In between it is rounded to the
// nearest, so 12345.6 and 12345.5 both give 12346.
TEST(BrowserSettings, VirtualTimeBudgetAndArguments) {
  EXPECT_EQ(browser::virtual_time_budget_ms(25.0), 20000);
  EXPECT_EQ(browser::virtual_time_budget_ms(2.0), 5000);
  EXPECT_EQ(browser::virtual_time_budget_ms(12.3456), 12346);
  EXPECT_EQ(browser::virtual_time_budget_ms(12.3455), 12346);  // halves away from zero

  ScopedOverride unset("TAMSU_BROWSER_NO_SANDBOX", std::nullopt);
  // The executable's own path is not part of the returned list, and the URL comes last, after the
  // switches.
  auto args = browser::build_browser_args("/x/chrome", "https://a.test/", "/tmp/prof", 2.0);
  std::vector<std::string> expected = {"--headless=new",
                                       "--disable-gpu",
                                       "--disable-dev-shm-usage",
                                       "--hide-scrollbars",
                                       "--mute-audio",
                                       "--no-first-run",
                                       "--no-default-browser-check",
                                       "--user-data-dir=/tmp/prof",
                                       "--virtual-time-budget=5000",
                                       "--dump-dom",
                                       "https://a.test/"};
  EXPECT_EQ(args, expected);
  // Only the exact text "1" turns the sandbox off. Padding is not trimmed here, unlike in
  // TAMSU_BROWSER, and words such as "true" count as unset, so the list keeps its 11 entries.
  for (const char* value : {"true", " 1", "1 ", "yes"}) {
    ScopedOverride set("TAMSU_BROWSER_NO_SANDBOX", value);
    EXPECT_EQ(browser::build_browser_args("/x", "u", "/p", 2.0).size(), 11u) << value;
  }
  // The extra switch goes in after "--mute-audio", at index 5, and pushes everything from
  // "--no-first-run" on one place back.
  ScopedOverride one("TAMSU_BROWSER_NO_SANDBOX", "1");
  auto sandboxless = browser::build_browser_args("/x", "u", "/p", 2.0);
  ASSERT_EQ(sandboxless.size(), 12u);
  EXPECT_EQ(sandboxless[5], "--no-sandbox");
  EXPECT_EQ(sandboxless[6], "--no-first-run");
}

// The search goes by name first and by folder second: google-chrome is looked for along the whole
// PATH before chromium is tried. That is why the browser in the second folder is chosen although
// the first folder holds a chromium.
TEST(BrowserSettings, ExecutableSearchOrder) {
  TempDir dir;
  FakeBin first(dir / "first");
  FakeBin second(dir / "second");
  first.script("chromium", "exit 0");
  second.script("google-chrome", "exit 0");
  ScopedOverride path("PATH", first.path() + ":" + second.path());
  {
    // A setting that names nothing is passed over.
    ScopedOverride setting("TAMSU_BROWSER", "  /no/such/browser  ");
    EXPECT_EQ(browser::resolve_browser_executable(), std::filesystem::path(second.path()) / "google-chrome");
  }
  {
    // A setting that names a real program wins over the search, even though google-chrome is still
    // on PATH, and the blanks around it are trimmed first.
    ScopedOverride setting("TAMSU_BROWSER", " " + first.path() + "/chromium ");
    EXPECT_EQ(browser::resolve_browser_executable(), std::filesystem::path(first.path()) / "chromium");
  }
  // With PATH pointing at a folder that does not exist and a setting that names nothing, neither
  // source yields a browser. These overrides shadow the outer PATH and last to the end of the
  // test, so the tool run below sees the same state.
  ScopedOverride empty_path("PATH", (dir / "none").string());
  ScopedOverride setting("TAMSU_BROWSER", " /no/such/browser ");
  EXPECT_EQ(browser::resolve_browser_executable(), std::nullopt);
  // Only the beginning and the end of the message are fixed, so what stands between them may vary.
  // The setting is quoted in its trimmed form.
  std::string message = browser::missing_browser_error_message();
  EXPECT_EQ(message.rfind("No supported Chrome/Chromium browser executable found. Set TAMSU_BROWSER to a "
                          "Chrome/Chromium binary path or install Google Chrome / Chromium. TAMSU_BROWSER is "
                          "currently set to: /no/such/browser Checked PATH/common candidates: google-chrome, "
                          "google-chrome-stable, chromium, chromium-browser, chrome, Google Chrome, microsoft-edge, "
                          "microsoft-edge-stable, msedge, /Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                          0),
            0u)
      << message;
  EXPECT_TRUE(
      message.ends_with(" macOS hint: Google Chrome is commonly at /Applications/Google "
                        "Chrome.app/Contents/MacOS/Google Chrome ."));
  // The missing browser must surface as an ordinary tool error carrying this same message, not as
  // a failed process launch.
  auto tool_error = error_of([] {
    BrowserFetchTool tool;
    ToolContext ctx;
    run_tool(tool, {{"url", "https://a.test/"}}, ctx);
  });
  EXPECT_EQ(tool_error, "Tool error: " + message);
}

// Matching ignores case and also looks inside scripts, as the 'unauthorized' case shows. A main
// element clears the page even when it holds the suspicious phrase, so an article that merely
// mentions JavaScript is not rejected.
TEST(BrowserContent, ProtectionPagesAndDeclaredUrls) {
  EXPECT_TRUE(content::is_browser_protection_page("<body>Please Enable JavaScript to continue</body>"));
  EXPECT_FALSE(content::is_browser_protection_page("<body><MAIN>Please enable JavaScript</MAIN></body>"));
  EXPECT_TRUE(content::is_browser_protection_page("<script>if (x) show('unauthorized')</script><p>hi</p>"));
  EXPECT_FALSE(content::is_browser_protection_page("<p>ordinary page</p>"));

  // Attribute order, letter case and extra rel words do not matter, and the link wins over og:url
  // when both are present. The value comes back as written, relative or not.
  EXPECT_EQ(content::extract_canonical_like_url("<LINK Rel='alternate canonical' type=x HREF='../relative'><meta "
                                                "property=\"og:url\" content=\"https://og/\">"),
            "../relative");
  EXPECT_EQ(content::extract_canonical_like_url("<meta name=a property=\"og:url\" content=\"https://og.test/p\">"),
            "https://og.test/p");
  EXPECT_EQ(content::extract_canonical_like_url("<p>none</p>"), std::nullopt);
}

// Without a declared address, the final one is found by asking the server. The two requests in the
// first part are the HEAD and its followed redirect; the 404 at the end does not matter, since
// only the address reached is wanted, not the page.
TEST(BrowserContent, FinalUrlFromHeadThenGet) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::text(302, "").with_header("Location", "/landing"));
  server.enqueue(FakeResponse::text(404, ""));
  EXPECT_EQ(run_sync(content::resolve_final_url(server.url("/start"), "<p>no canonical</p>")), server.url("/landing"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");

  // A HEAD that gets no response at all is followed by a GET for the same address, for servers
  // that do not cope with HEAD.
  FakeHttpServer flaky;
  FakeResponse dropped;
  dropped.close_without_response = true;
  flaky.enqueue(dropped);
  flaky.enqueue(FakeResponse::text(200, "body"));
  EXPECT_EQ(run_sync(content::resolve_final_url(flaky.url("/page"), "")), flaky.url("/page"));
  ASSERT_EQ(flaky.request_count(), 2u);
  EXPECT_EQ(flaky.requests()[1].method, "GET");

  // Nothing answers: the requested URL stands.
  std::string unreachable = "http://127.0.0.1:1/x";
  EXPECT_EQ(run_sync(content::resolve_final_url(unreachable, "")), unreachable);
  // A declared URL needs no request at all.
  EXPECT_EQ(run_sync(content::resolve_final_url(server.url("/start"), kArticle)), "/canonical/path");
  EXPECT_EQ(server.request_count(), 2u);
}

// Follows one successful run from the URL argument to the removed profile. The canonical link in
// kArticle settles the final address, so no request leaves for example.test.
TEST_F(FakeBrowser, RendersExtractsAndCleansUp) {
  std::string progress;
  ctx.progress = [&](std::string_view chunk) { progress += chunk; };
  auto result = run_tool(tool, {{"url", " https://Example.test/a "}}, ctx);
  auto& d = *result.details;
  // The details keep the URL exactly as the caller gave it, while the progress line and the
  // browser get the trimmed form with its host in lower case.
  EXPECT_EQ(d["url"], " https://Example.test/a ");
  EXPECT_EQ(d["finalUrl"], "/canonical/path");
  EXPECT_EQ(d["contentType"], "text/html");
  EXPECT_EQ(d["title"], "Rendered Page");
  EXPECT_EQ(d["extractionSource"], "main");
  EXPECT_EQ(d["maxChars"], 20000);
  // Compared as dumped text because a JSON comparison would treat 25 and 25.0 as equal, and the
  // field has to stay a floating-point number.
  EXPECT_EQ(d["timeoutSeconds"].dump(), "25.0");
  EXPECT_EQ(d["truncated"], false);
  EXPECT_EQ(d["browserExecutable"], bin->path() + "/fake-browser");
  EXPECT_EQ(d["browserMode"], "headless-dump-dom");
  EXPECT_FALSE(d.contains("status"));
  std::string text = text_of(result);
  EXPECT_NE(text.find("Source: Browser Fetch\nURL: /canonical/path\nTitle: Rendered Page\nContent-Type: text/html\n"
                      "Extraction: main\n"),
            std::string::npos);
  EXPECT_EQ(text.find("menu"), std::string::npos);
  EXPECT_EQ(progress, "Browser fetching: https://example.test/a\n");

  auto args = recorded_args();
  // Eleven arguments, as without the sandbox switch, which puts the time budget at index 8. The
  // default time-out of 25 s gives the capped 20000.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args.back(), "https://example.test/a");
  EXPECT_EQ(args[8], "--virtual-time-budget=20000");
  // The path is taken from what the browser was told, so the check covers the folder really used.
  // It must be gone once the tool has returned.
  auto profile = profile_of(args);
  EXPECT_EQ(profile.filename().string().rfind("tamsu-browser-fetch-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(FakeBrowser, BrowserFailuresAndRejectedDocuments) {
  // printf repeats its format for each of the 900 numbers, and "%.0s" prints none of them, which
  // leaves 900 x's between blanks. With nothing on stderr the error quotes stdout, trimmed and
  // then cut to 800 characters. The profile folder has to go after a failure too.
  use("printf '  %s  ' \"$(printf 'x%.0s' $(seq 1 900))\"; exit 3");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}}, ctx);
            }),
            "Tool error: browser_fetch browser process failed: " + std::string(800, 'x'));
  EXPECT_FALSE(std::filesystem::exists(profile_of(recorded_args())));

  // When both streams have text, stderr is the one quoted, again trimmed.
  use("echo 'out'; echo ' broken profile ' >&2; exit 1");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}}, ctx);
            }),
            "Tool error: browser_fetch browser process failed: broken profile");

  // The exit code is 0 here, so it is the blank output alone that makes the run fail.
  use("printf '  \\n\\t '");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}}, ctx);
            }),
            "Tool error: browser_fetch got no DOM output from the browser");

  use("printf '<html><body><p>Please enable JavaScript</p></body></html>'");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}}, ctx);
            }),
            "Tool error: browser_fetch reached a protection/login/challenge page instead of readable article content");

  // The script still prints the protection page, so getting these messages instead shows that bad
  // arguments are refused before the document is judged.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}, {"max_chars", 0}}, ctx);
            }),
            "Tool error: browser_fetch max_chars must be > 0");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}, {"timeout", 0}}, ctx);
            }),
            "Tool error: browser_fetch timeout must be > 0");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "file:///etc/passwd"}}, ctx);
            }),
            "Tool error: browser_fetch only supports http/https URLs, got file");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", 3}}, ctx);
            }).rfind("Tool error: Invalid browser_fetch parameters: ", 0),
            0u);
}

// A bare array is read by position as URL, character limit and time-out. The 2 s time-out falls
// below the smallest budget, so the browser is given 5000 ms.
TEST_F(FakeBrowser, TimeoutAndLimitsReachTheBrowser) {
  auto result = run_tool(tool, nlohmann::json::array({"https://a.test/", 10, 2}), ctx);
  EXPECT_EQ((*result.details)["truncated"], true);
  EXPECT_EQ((*result.details)["timeoutSeconds"].dump(), "2.0");
  EXPECT_NE(text_of(result).find("Truncated: yes (max 10 chars)\n"), std::string::npos);
  EXPECT_EQ(recorded_args()[8], "--virtual-time-budget=5000");
}

// The script leaves a background helper behind ($! is its pid, $$ the shell's own) and then
// sleeps. Ending only the shell would leave the helper running, so both pids are checked.
TEST_F(FakeBrowser, CancellationEndsTheWholeGroup) {
  use("sleep 300 & echo $! > " + (dir / "helper.pid").string() + "\necho $$ > " + (dir / "browser.pid").string() +
      "\nsleep 300");
  tamsu::core::CancellationToken cancel;
  // Waiting for browser.pid makes the cancellation hit a running browser and not one about to
  // start. The helper's pid is written before it, so both files are there by then.
  std::thread canceller([&] {
    read_pid(dir / "browser.pid");
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", "https://a.test/"}}, ctx, cancel);
            }),
            "Tool error: browser_fetch cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(ends_soon(read_pid(dir / "browser.pid")));
  EXPECT_TRUE(ends_soon(read_pid(dir / "helper.pid")));
  EXPECT_FALSE(std::filesystem::exists(profile_of(recorded_args())));
}

// The helper's output goes to /dev/null so that it does not hold the browser's output pipe open,
// and the run can end normally with the helper still alive.
TEST_F(FakeBrowser, LeftoverProcessesEndAfterANormalExit) {
  use("sleep 300 > /dev/null 2>&1 & echo $! > " + (dir / "helper.pid").string() + "\nprintf '%s' \"$DOC\"");
  auto result = run_tool(tool, {{"url", "https://a.test/"}}, ctx);
  EXPECT_EQ((*result.details)["extractionSource"], "main");
  EXPECT_TRUE(ends_soon(read_pid(dir / "helper.pid")));
}

// With the margin cut to 200 ms, a 1 s time-out ends the wait at 1200 ms. The lower bound shows
// the margin was added, the upper one that the script's 300 s sleep was not waited out.
TEST_F(FakeBrowser, OuterWaitEndsAHungBrowser) {
  use("echo $$ > " + (dir / "browser.pid").string() + "\nsleep 300");
  BrowserFetchTool short_margin(200ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_tool(short_margin, {{"url", "https://a.test/"}, {"timeout", 1}}, ctx);
            }),
            "Tool error: browser_fetch timed out waiting for browser output");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(ends_soon(read_pid(dir / "browser.pid")));
}

TEST_F(FakeBrowser, HostileDocumentsEndWithinTheTimeOut) {
  // Unclosed tags and attributes that make the extraction and canonical-link
  // patterns retry an unbounded span from every start.
  FakeHttpServer server;  // answers the final-address request
  server.set_fallback(FakeResponse::text(200, "ok"));
  for (const std::string unit : {"<link rel='canonical ", "<div class='content ", "<meta property='og:url' "}) {
    // Repeating one unclosed piece up to 768 KiB gives a pattern that scans to the end from each
    // start quadratic work.
    std::string page = "<html><body>";
    while (page.size() < 768 * 1024) page += unit;
    std::ofstream(dir / "page.html") << page;
    use("cat " + (dir / "page.html").string());
    auto started = std::chrono::steady_clock::now();
    auto result = run_tool(tool, {{"url", server.url("/")}, {"timeout", 1}}, ctx);
    // The bound covers the whole run, so extraction and link search have to give up in time and
    // still produce a result. As no unit completes a canonical address, the final one comes from
    // the server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << unit;
    EXPECT_EQ((*result.details)["finalUrl"], server.url("/"));
  }
}

// The served main element holds only "static", so finding the longer sentence in the extracted
// text shows that the page's script ran before the document was dumped.
TEST(RealBrowser, RendersALocalPageWithScripts) {
  // Debian's program itself rather than its launcher script, which adds a few tenths of a second.
  std::filesystem::path chromium = "/usr/lib/chromium/chromium";
  // Falls back to whatever chromium PATH offers, and the test is skipped when there is none.
  if (::access(chromium.c_str(), X_OK) != 0) chromium = FakeBin::which("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  FakeHttpServer server;
  server.set_fallback(FakeResponse::text(
      200,
      "<html><head><title>Local Page</title></head><body><main id=\"m\">static</main><script>"
      "document.getElementById('m').textContent = 'Text written by a script, long enough to be the main part.';"
      "</script></body></html>",
      {{"Content-Type", "text/html"}}));
  ScopedOverride browser_var("TAMSU_BROWSER", chromium.string());
  // The tests run as root, where Chromium refuses its sandbox.
  ScopedOverride sandbox_var("TAMSU_BROWSER_NO_SANDBOX",
                             geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt);
  BrowserFetchTool tool;
  ToolContext ctx;
  auto result = run_tool(tool, {{"url", server.url("/page")}, {"timeout", 20}}, ctx);
  auto& d = *result.details;
  EXPECT_EQ(d["title"], "Local Page");
  EXPECT_EQ(d["finalUrl"], server.url("/page"));
  EXPECT_NE(text_of(result).find("Text written by a script, long enough to be the main part."), std::string::npos)
      << text_of(result);
}
