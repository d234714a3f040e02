// web_fetch against a loopback server: parameters and their limits, status
// failures, HTML and plain bodies, the details and the shared-request guard.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tamsu/testing/cpu_time.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/tools/web/public.hpp"
#include "tamsu/tools/web_fetch/html.hpp"
#include "tamsu/tools/web_fetch/tool.hpp"
#include "tool_test_support.hpp"

using namespace std::chrono_literals;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::tools::ToolContext;
using tamsu::tools::ToolExecutionPolicy;
using tamsu::tools::WebFetchTool;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::text_of;

namespace {

// Runs the whole web_fetch tool against a loopback server and checks the text, the details and the
// error sentences it gives back. A test queues replies or sets a fallback, runs the tool with a
// context from this fixture, then looks at the result, at the collected progress and at how many
// requests reached the server. A request count of zero is the proof that a call was refused before
// anything was sent. The last tests bound the time a call may take while waiting, reading or being
// cancelled.
class FetchServer : public ::testing::Test {
 protected:
  // The progress callback holds a pointer to the fixture, so a context must not be used after the
  // test ends. Chunks are appended, so the text of several calls runs together.
  ToolContext context(ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
    ToolContext ctx;
    ctx.execution_policy = policy;
    ctx.progress = [this](std::string_view chunk) { progress += chunk; };
    return ctx;
  }
  // Runs the tool under the Yolo policy, which lets it reach the loopback server, and returns the
  // error text. The arguments are moved into the call, so the lambda can be run only once.
  std::string fetch_error(nlohmann::json args) {
    auto ctx = context();
    return error_of([&] { run_tool(tool, std::move(args), ctx); });
  }

  FakeHttpServer server;
  WebFetchTool tool;
  std::string progress;
};

// Filled in by hand so that no Content-Type is sent, which lets a test see the tool report an
// empty type and leave out its line.
FakeResponse without_headers(std::string body) {
  FakeResponse r;
  r.status = 200;
  r.body.push_back({std::move(body), {}});
  return r;
}

}  // namespace

TEST_F(FetchServer, ParameterChecks) {
  EXPECT_EQ(fetch_error({{"url", "   "}}), "Tool error: web_fetch url must be non-empty");
  // With several bad values the url is reported first, then max_chars, then timeout, as this call
  // and the next show.
  EXPECT_EQ(fetch_error({{"url", "   "}, {"max_chars", 0}}), "Tool error: web_fetch url must be non-empty");
  EXPECT_EQ(fetch_error({{"url", "http://x.test"}, {"max_chars", 0}, {"timeout", -1}}),
            "Tool error: web_fetch max_chars must be > 0");
  EXPECT_EQ(fetch_error({{"url", "http://x.test"}, {"timeout", -1}}), "Tool error: web_fetch timeout must be > 0");
  EXPECT_EQ(fetch_error({{"url", "http://x.test"}, {"timeout", 0}}), "Tool error: web_fetch timeout must be > 0");
  EXPECT_EQ(fetch_error({{"max_chars", 5}}), "Tool error: Invalid web_fetch parameters: missing field `url`");
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // rest of the parser's message open.
  EXPECT_EQ(fetch_error({{"url", "http://x.test"}, {"max_chars", 2.5}})
                .rfind("Tool error: Invalid web_fetch parameters: invalid type: floating point `2.5`", 0),
            0u);
  // Parameters may also come as an array in the order url, max_chars, timeout; two elements are
  // too few even when the second is null.
  EXPECT_EQ(fetch_error(nlohmann::json::array({"http://x.test", nullptr}))
                .rfind("Tool error: Invalid web_fetch parameters: invalid length 2", 0),
            0u);
  EXPECT_EQ(fetch_error({{"url", "ftp://x.test/f"}}), "Tool error: web_fetch only supports http/https URLs, got ftp");
  // Neither a request nor a progress line may come from a call that fails its checks.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(progress, "");
}

TEST_F(FetchServer, EffectiveLimitsAreReported) {
  server.set_fallback(FakeResponse::text(200, "hello"));
  auto defaults = run_tool(tool, {{"url", "  " + server.url("/a") + "  "}}, context());
  auto& d = *defaults.details;
  // The details keep the url as it was passed, spaces included, while the request, finalUrl and
  // the progress line use the trimmed one.
  EXPECT_EQ(d["url"], "  " + server.url("/a") + "  ");
  EXPECT_EQ(d["finalUrl"], server.url("/a"));
  EXPECT_EQ(d["maxChars"], 20000);
  // Comparing the dumped text tells the floating-point 20.0 from an integer 20, which a plain
  // comparison would treat as equal.
  EXPECT_EQ(d["timeoutSeconds"].dump(), "20.0");
  EXPECT_EQ(d["status"], 200);
  EXPECT_EQ(d["extractionSource"], "plain_text");
  EXPECT_EQ(d["title"], nullptr);
  EXPECT_EQ(progress, "Fetching: " + server.url("/a") + "\n");

  // Values out of range are moved to the nearest limit and not refused: 500000 characters become
  // 100000, and 0.2 seconds become 1.0.
  auto raised = run_tool(tool, {{"url", server.url("/b")}, {"max_chars", 500000}, {"timeout", 0.2}}, context());
  EXPECT_EQ((*raised.details)["maxChars"], 100000);
  EXPECT_EQ((*raised.details)["timeoutSeconds"].dump(), "1.0");
  // A time-out beyond any sensible wait is held at the ceiling.
  auto capped = run_tool(tool, nlohmann::json::array({server.url("/c"), nullptr, 1e300}), context());
  EXPECT_EQ((*capped.details)["timeoutSeconds"].dump(), "120.0");
}

TEST_F(FetchServer, HtmlIsExtractedAndCited) {
  std::string html = "<html><head><title>Guide ] One</title></head><body><nav>menu</nav><main><h1>Heading</h1><p>" +
                     std::string(60, 'x') + "</p></main></body></html>";
  // Replies are served in the order queued: the first request gets the redirect, the second the
  // page. Everything reported later must name /final, not /start.
  server.enqueue(FakeResponse::text(301, "").with_header("Location", "/final"));
  // The header says text/plain, yet main must be extracted, so the body itself has to mark the
  // page as HTML.
  server.enqueue(FakeResponse::text(200, html, {{"Content-Type", "text/plain"}}));
  auto result = run_tool(tool, {{"url", server.url("/start")}}, context());
  auto& d = *result.details;
  EXPECT_EQ(d["finalUrl"], server.url("/final"));
  EXPECT_EQ(d["extractionSource"], "main");
  EXPECT_EQ(d["title"], "Guide ] One");
  // The bracket is escaped only in the citation; the title in the details and in the output stays
  // as read.
  EXPECT_EQ(d["citationMarkdown"], "- [Guide \\] One](" + server.url("/final") + ")");
  EXPECT_EQ(d["contentType"], "text/plain");
  EXPECT_EQ(d["truncated"], false);
  std::string text = text_of(result);
  EXPECT_NE(text.find("Source: Web Fetch\nURL: " + server.url("/final") +
                      "\nTitle: Guide ] One\nContent-Type: text/plain\nExtraction: main\n\n---\nHeading\n\n" +
                      std::string(60, 'x') + "\n\nCitation:\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("menu"), std::string::npos);
}

TEST_F(FetchServer, PlainBodiesTrimAndTruncate) {
  server.enqueue(FakeResponse::text(200, "{\"a\": 1}\n", {{"Content-Type", "application/json"}}));
  auto json = run_tool(tool, {{"url", server.url("/j")}, {"max_chars", 100}}, context());
  EXPECT_EQ((*json.details)["extractionSource"], "plain_text");
  EXPECT_EQ((*json.details)["truncated"], false);
  EXPECT_NE(text_of(json).find("\n---\n{\"a\": 1}\n\nCitation:"), std::string::npos);

  // Eleven characters against a limit of 10: the A is cut off and the result is marked as
  // truncated.
  server.enqueue(without_headers("0123456789A"));
  auto cut = run_tool(tool, {{"url", server.url("/t")}, {"max_chars", 10}}, context());
  EXPECT_EQ((*cut.details)["truncated"], true);
  EXPECT_EQ((*cut.details)["contentType"], "");
  std::string text = text_of(cut);
  EXPECT_NE(text.find("Truncated: yes (max 10 chars)\n\n---\n0123456789\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Content-Type:"), std::string::npos);

  // Bytes that are no text come back with replacement characters, not refused.
  server.enqueue(FakeResponse::text(200, std::string("\x89PNG\r\n\x1a\n\xff", 9), {{"Content-Type", "image/png"}}));
  auto binary = run_tool(tool, {{"url", server.url("/p")}}, context());
  // 0x89 can't start a UTF-8 sequence, so it turns into U+FFFD, and the letters after it survive.
  EXPECT_NE(text_of(binary).find("\xEF\xBF\xBDPNG"), std::string::npos);
}

TEST_F(FetchServer, StatusOutsideSuccessFails) {
  server.enqueue(FakeResponse::text(404, "  " + std::string(900, 'n') + "  "));
  // The body is cut to 800 characters before it is trimmed: the two leading spaces use up two of
  // them, which leaves 798 letters.
  EXPECT_EQ(fetch_error({{"url", server.url("/missing")}}),
            "Tool error: Web fetch failed (404 Not Found): " + std::string(798, 'n'));
  // 599 has no standard reason phrase, so a placeholder stands where one would be.
  server.enqueue(FakeResponse::text(599, "odd"));
  EXPECT_EQ(fetch_error({{"url", server.url("/odd")}}),
            "Tool error: Web fetch failed (599 <unknown status code>): odd");
}

TEST_F(FetchServer, SharedRequestsAreGuarded) {
  server.set_fallback(FakeResponse::text(200, "private"));
  auto ctx = context(ToolExecutionPolicy::Shared);
  // The same sentence is expected for the server's own address, a bare loopback address and the
  // name localhost, so the refusal does not depend on how the host is written.
  std::string denial = "Tool error: " + std::string(tamsu::tools::web::public_::kDenialSentence);
  EXPECT_EQ(error_of([&] { run_tool(tool, {{"url", server.url("/")}}, ctx); }), denial);
  EXPECT_EQ(error_of([&] { run_tool(tool, {{"url", "http://127.0.0.1/"}}, ctx); }), denial);
  EXPECT_EQ(error_of([&] { run_tool(tool, {{"url", "http://localhost/"}}, ctx); }), denial);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FetchServer, CancellationAndTimeOut) {
  FakeResponse stall;
  // The server holds back even the status line, so only cancellation or the time-out can end these
  // calls.
  stall.stall_before_head = true;
  server.set_fallback(stall);
  tamsu::core::CancellationToken cancel;
  // The thread cancels after 100 ms, long before the default time-out of 20 seconds. It uses the
  // token by reference and must be joined before the token goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto ctx = context();
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", server.url("/")}}, ctx, cancel);
            }),
            "Tool error: Web fetch cancelled");
  canceller.join();
  // This call gets no token, so the time-out of one second has to end it; the limit of three
  // leaves room for a slow machine.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"url", server.url("/")}, {"timeout", 1}}, ctx);
            }),
            "Tool error: Web fetch request failed: operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(FetchServer, HostilePagesEndWithinTheTimeOut) {
  // Unclosed tags and attributes that make the extraction patterns retry an
  // unbounded span from every start.
  auto repeat = [](const std::string& unit) {
    std::string out;
    while (out.size() < 768 * 1024) out += unit;
    return out;
  };
  // Each unit is repeated to at least 768 KiB and never closed, which gives a pattern a possible
  // start at every copy and no end to find.
  for (const std::string unit : {"<div class='content ", "<link rel='canonical ", "<main ", "<title>", "<!--", "<"}) {
    server.enqueue(FakeResponse::text(200, "<html><body>" + repeat(unit), {{"Content-Type", "text/html"}}));
    auto ctx = context();
    auto started = std::chrono::steady_clock::now();
    std::string error = error_of([&] { run_tool(tool, {{"url", server.url("/")}, {"timeout", 1}}, ctx); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << unit;
    // A page that is read in time is a good outcome too. If the call does fail, it must be with
    // the time-out of the reading stage and no other error.
    if (!error.empty()) {
      EXPECT_EQ(error, "Tool error: Failed to read web_fetch response: operation timed out") << unit;
    }
  }
}

TEST_F(FetchServer, APageTooLargeToReadInTimeEndsAtTheTimeOut) {
  // Reading this page takes longer than the call may: the call ends at its
  // time-out, and the read, given up on the blocking pool, may still be
  // running when this test's process exits (which waits for it). Reading
  // takes time in proportion to the page, so a small page's reading, in this
  // thread's time, sizes one that takes 400 ms at any speed; the call gets a
  // quarter of that, below the shortest time-out calls get (1 s, checked with
  // the other limits), so the read left behind is short, while fetching the
  // page (far quicker than reading it) still fits beside a loaded machine's
  // other work.
  auto read_time = [](const std::string& words) {
    const std::string sample = "<html><body><main>" + words + "</main></body></html>";
    // The thread's CPU time leaves out the time spent waiting for a processor, so other load on
    // the machine does not inflate the sample.
    auto start = tamsu::testing::thread_cpu_time();
    (void)tamsu::tools::web_fetch::html::extract_title(sample);
    (void)tamsu::tools::web_fetch::html::extract_main_content_text(sample);
    return tamsu::testing::thread_cpu_time() - start;
  };
  std::string words = "a ";
  // The text doubles until one reading takes 20 ms, long enough to measure. That also keeps the
  // division below away from zero.
  std::chrono::nanoseconds sample{};
  while ((sample = read_time(words)) < 20ms) words += words;
  // A sample of 20 ms gives 400 / 20 + 1 = 21 copies, so about 420 ms of reading and a time-out of
  // 105 ms. The added one rounds up and still leaves one copy when the sample alone exceeds 400
  // ms.
  const auto copies = static_cast<std::size_t>(400ms / sample) + 1;
  std::string page = "<html><body><main>";
  page.reserve(page.size() + copies * words.size() + 32);
  for (std::size_t i = 0; i < copies; ++i) page += words;
  page += "</main></body></html>";
  const auto reading = sample * copies;
  const double timeout = std::chrono::duration<double>(reading).count() / 4;
  // The fixture's own tool would raise so short a time-out to one second, so this test builds one
  // with the short value.
  WebFetchTool quick(timeout);
  server.enqueue(FakeResponse::text(200, page, {{"Content-Type", "text/html"}}));
  auto ctx = context();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_tool(quick, {{"url", server.url("/")}, {"timeout", timeout}}, ctx);
            }),
            "Tool error: Failed to read web_fetch response: operation timed out");
  // The bound is the time-out plus one second of slack, so it grows with the measured reading
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, reading / 4 + 1s);
}
