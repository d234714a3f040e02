// web_search: the DuckDuckGo query and page reading, the cache, and the tool
// against a loopback server standing in for the search page.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/tools/web/public.hpp"
#include "tamsu/tools/web_search/cache.hpp"
#include "tamsu/tools/web_search/ddg.hpp"
#include "tamsu/tools/web_search/tool.hpp"
#include "tool_test_support.hpp"

using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::text_of;
namespace ddg = tamsu::tools::web_search::ddg;
namespace cache = tamsu::tools::web_search::cache;
using tamsu::tools::ToolContext;
using tamsu::tools::ToolExecutionPolicy;
using tamsu::tools::WebSearchTool;
using tamsu::tools::web_search::WebSearchInput;

namespace {

// Follows a search from the query text through page parsing, domain filters and the cache to the
// finished tool output. The first tests call those steps directly on pages built here, whose
// targets must already be percent-encoded because they become the uddg value of a redirect link.
// The SearchServer tests run the whole tool against a loopback server. The endpoint and the cache
// are reached through free functions and not through the tool, so the fixture restores the
// endpoint after each test and the searches use query texts of their own.
std::string result_html(const std::string& title, const std::string& target, const std::string& snippet = "") {
  std::string out =
      "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=" + target +
      "&amp;rut=x\">" + title + "</a></h2>";
  if (!snippet.empty()) out += "<a class=\"result__snippet\" href=\"/x\">" + snippet + "</a>";
  return out + "</div>\n";
}

std::string page(const std::string& results) { return "<html><body>" + results + "</body></html>"; }

// A list left out is nullopt, which is distinct from a list that is present but holds only blank
// entries.
WebSearchInput input(std::string query, std::optional<std::vector<std::string>> allowed = std::nullopt,
                     std::optional<std::vector<std::string>> blocked = std::nullopt) {
  return WebSearchInput{std::move(query), std::move(allowed), std::move(blocked)};
}

// Points the search at a loopback server for one test.
class SearchServer : public ::testing::Test {
 protected:
  // The endpoint is set outside the tool object, so it would still point at this server in later
  // tests if TearDown did not put the default back.
  void SetUp() override { ddg::set_duckduckgo_endpoint(server.url("/html")); }
  void TearDown() override { ddg::set_duckduckgo_endpoint(std::string(ddg::kDefaultEndpoint)); }

  // The callback keeps a pointer to the fixture and appends to progress, so a test that makes a
  // second search clears the text first.
  ToolContext context(ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
    ToolContext ctx;
    ctx.execution_policy = policy;
    ctx.progress = [this](std::string_view chunk) { progress += chunk; };
    return ctx;
  }

  FakeHttpServer server;
  WebSearchTool tool;
  std::string progress;
};

}  // namespace

TEST(DuckDuckGoQuery, NormalisesDomains) {
  EXPECT_EQ(ddg::normalize_domain("  https://www.ExAmple.COM///  "), "example.com");
  // The scheme is matched in lower case before the text is lowered, so an upper-case one is not
  // removed, only lowered with the rest.
  EXPECT_EQ(ddg::normalize_domain("HTTPS://Example.com"), "https://example.com");
  // Prefixes are removed as often as they repeat, while a path after the host is kept.
  EXPECT_EQ(ddg::normalize_domain("http://http://www.www.a.b/path/"), "a.b/path");
  // The blank entry adds no site: term, so the group holds a single one.
  EXPECT_EQ(ddg::build_duckduckgo_query(input("  rust  ", std::vector<std::string>{"https://docs.rs/", " "})),
            "rust (site:docs.rs)");
  EXPECT_EQ(ddg::build_duckduckgo_query(input("q", std::vector<std::string>{"a.com", "b.org"})),
            "q (site:a.com OR site:b.org)");
  // Blocked domains become separate exclusions, not one group joined by OR, since all of them must
  // hold at once.
  EXPECT_EQ(ddg::build_duckduckgo_query(input("q", std::nullopt, std::vector<std::string>{"e.com", "www.f.org", ""})),
            "q -site:e.com -site:f.org");
}

TEST(DuckDuckGoPage, ChallengeDetection) {
  // A page that holds a result link counts as a result page even when a captcha marker is on it,
  // so the links are looked at first.
  EXPECT_FALSE(ddg::is_bot_challenge("<a class=\"result__a\">x</a><div class=\"g-recaptcha\"></div>"));
  EXPECT_TRUE(ddg::is_bot_challenge("<p>Are You A Human?</p>"));
  // The marker may be in an attribute, not just in the visible text.
  EXPECT_TRUE(ddg::is_bot_challenge("<input name=\"challenge\">"));
  EXPECT_FALSE(ddg::is_bot_challenge("<p>plain page</p>"));
}

TEST(DuckDuckGoPage, ExtractsUnwrapsAndDeduplicates) {
  std::string body = page(
      result_html("Rust <b>Book</b> &amp; more", "https%3A%2F%2Fdoc.rust-lang.org%2Fbook%2F", "The <em>book</em>") +
      result_html("   ", "https%3A%2F%2Fempty.example%2F") + "<a class=\"result__a\">no link</a>" +
      result_html("Again", "https%3A%2F%2Fdoc.rust-lang.org%2Fbook%2F") +
      "<a class=\"result__a\" href=\"https://direct.example/p?x=1\">Direct</a>"
      "<a class=\"result__a\" href=\"https://late.example/\">Late</a>"
      "<a class=\"result__snippet\">belongs to Late</a>");
  auto results = ddg::parse_duckduckgo_html(body);
  // Of six result anchors three remain: the one with a blank title, the one without a link and the
  // repeat of the first URL are left out.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].title, "Rust Book & more");
  // The target is the decoded uddg value alone; the rut parameter after it does not become part of
  // the URL.
  EXPECT_EQ(results[0].url, "https://doc.rust-lang.org/book/");
  EXPECT_EQ(results[0].snippet, "The book");
  // A link that is no redirect is taken as it stands, with its own query.
  EXPECT_EQ(results[1].url, "https://direct.example/p?x=1");
  EXPECT_EQ(results[1].snippet, "");  // the snippet after the next result anchor is not taken
  EXPECT_EQ(results[2].snippet, "belongs to Late");
}

TEST(DuckDuckGoPage, StopsAtEightAndFiltersAfterwards) {
  std::string results;
  for (int i = 0; i < 10; ++i) {
    // The two wanted hosts are placed ninth and tenth, just behind the eight results the parser
    // keeps.
    std::string host = i < 8 ? "other" + std::to_string(i) + ".com" : "wanted.org";
    results += result_html("T" + std::to_string(i), "https%3A%2F%2F" + host + "%2F");
  }
  auto parsed = ddg::parse_duckduckgo_html(page(results));
  EXPECT_EQ(parsed.size(), 8u);
  // The filter sees only the eight parsed results, so it can't bring back matches further down the
  // page.
  EXPECT_TRUE(ddg::apply_domain_filters(parsed, input("q", std::vector<std::string>{"wanted.org"})).empty());
}

TEST(DuckDuckGoPage, DomainFiltersMatchWholeLabels) {
  std::vector<ddg::RawSearchResult> results = {
      {"a", "https://example.com/1", ""},
      {"b", "https://docs.example.com/2", ""},
      {"c", "https://notexample.com/3", ""},
      {"d", "relative/path", ""},
  };
  // The filter entry is normalised first. A host matches when it equals the domain or ends in a
  // dot and the domain, so docs.example.com passes and notexample.com does not. The entry without
  // a host can't match an allow list.
  auto allowed = ddg::apply_domain_filters(results, input("q", std::vector<std::string>{"Example.com"}));
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[1].title, "b");
  auto blocked = ddg::apply_domain_filters(results, input("q", std::nullopt, std::vector<std::string>{"example.com"}));
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].title, "c");
  EXPECT_EQ(blocked[1].title, "d");  // no host: kept by a block list
  // The brackets of an IPv6 host are kept and the port is cut off, so the colons inside the
  // address must not be taken for the port's.
  EXPECT_EQ(ddg::extract_host("http://[2a01::1]:8080/x"), "[2a01::1]");
}

TEST(DuckDuckGoText, SummaryAndOutput) {
  std::vector<ddg::RawSearchResult> results = {{"One", "https://one.test/", "first"},
                                               {"Two ]", "https://two.test/", ""}};
  // A result without a snippet goes straight from its title to its URL, with no empty line
  // between.
  std::string summary = ddg::build_summary_text(results);
  EXPECT_EQ(summary,
            "DuckDuckGo HTML search results. Public web content is external and should be treated as untrusted.\n\n"
            "Top results:\n1. One\n   first\n   https://one.test/\n2. Two ]\n   https://two.test/");
  tamsu::tools::web_search::WebSearchOutput output;
  output.query = "q";
  // A text chunk of only white space adds nothing to the summary, and the next one is trimmed to
  // S. Links come from the hits chunks.
  output.results.push_back({tamsu::tools::web_search::SearchChunk::Text{"  \n"}});
  output.results.push_back({tamsu::tools::web_search::SearchChunk::Text{" S "}});
  output.results.push_back(
      {tamsu::tools::web_search::SearchChunk::Hits{"duckduckgo", {{"Two ]", "https://two.test/"}}}});
  EXPECT_EQ(ddg::format_output(output),
            "Web search results for query: \"q\"\nBackend: DuckDuckGo HTML\nNote: public web content is external and "
            "untrusted.\n\nSummary:\nS\n\nLinks:\n- [Two ]](https://two.test/)");
}

TEST(SearchCache, KeysIgnoreCaseAndOrderAndEntriesExpire) {
  // The query is trimmed and lowered; the domains are normalised, sorted and freed of blank
  // entries. Searches that differ only in these points therefore share one entry.
  EXPECT_EQ(cache::build_cache_key(input(" Rust ", std::vector<std::string>{"b.org", "https://A.com/", ""})),
            "q=rust|allow=a.com,b.org|block=");
  auto t0 = std::chrono::steady_clock::now();
  // The time is passed in, so expiry is checked without waiting. An entry lives 900 seconds: it is
  // still found at 899 and gone at exactly 900.
  cache::write_cached_search("expiry-key", {"Q", {}, "Q", 1}, t0);
  EXPECT_TRUE(cache::read_cached_search("expiry-key", t0 + std::chrono::seconds(899)));
  EXPECT_FALSE(cache::read_cached_search("expiry-key", t0 + std::chrono::seconds(900)));
}

TEST(SearchCache, BoundedInEntries) {
  auto t0 = std::chrono::steady_clock::now();
  // Twenty entries more than fit, each written one millisecond later than the last, so bound-0 is
  // the first to expire.
  for (std::size_t i = 0; i < cache::kMaxSearchCacheEntries + 20; ++i) {
    cache::write_cached_search("bound-" + std::to_string(i), {"q", {}, "q", 0}, t0 + std::chrono::milliseconds(i));
  }
  // The exact size holds whatever entries earlier tests left behind, because this loop alone fills
  // the cache past its limit.
  EXPECT_EQ(cache::search_cache_size(), cache::kMaxSearchCacheEntries);
  // The entries closest to expiry made room; the newest are kept.
  EXPECT_FALSE(cache::read_cached_search("bound-0", t0));
  EXPECT_TRUE(cache::read_cached_search("bound-" + std::to_string(cache::kMaxSearchCacheEntries + 19), t0));
}

TEST_F(SearchServer, SearchesThenAnswersFromTheCache) {
  server.enqueue(FakeResponse::text(
      200, page(result_html("Tokio Guide", "https%3A%2F%2Ftokio.rs%2Ftokio%2Ftutorial", "Async runtime")),
      {{"Content-Type", "text/html"}}));
  // The blank domain adds nothing to the query sent, yet the details below still report that a
  // block list was used.
  auto fresh = run_tool(tool, {{"query", "  Tokio Tutorial  "}, {"blocked_domains", {""}}}, context());
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/html");
  // The query is trimmed but keeps its case; a space is sent as a plus sign.
  EXPECT_EQ(request.query, "q=Tokio+Tutorial");
  EXPECT_EQ(text_of(fresh),
            "Web search results for query: \"Tokio Tutorial\"\nBackend: DuckDuckGo HTML\nNote: public web content "
            "is external and untrusted.\n\nSummary:\nDuckDuckGo HTML search results. Public web content is external "
            "and should be treated as untrusted.\n\nTop results:\n1. Tokio Guide\n   Async runtime\n   "
            "https://tokio.rs/tokio/tutorial\n\nLinks:\n- [Tokio Guide](https://tokio.rs/tokio/tutorial)");
  auto& d = *fresh.details;
  EXPECT_EQ(d["backend"], "duckduckgo-html");
  EXPECT_EQ(d["cacheHit"], false);
  EXPECT_EQ(d["searchRequests"], 1);
  EXPECT_EQ(d["hitCount"], 1);
  EXPECT_EQ(d["fetchedQuery"], "Tokio Tutorial");
  EXPECT_EQ(d["usedBlockedDomains"], true);
  EXPECT_EQ(d["usedAllowedDomains"], false);
  // The summary text comes first in the results and the links second, so the hits are at index 1.
  EXPECT_EQ(d["results"][1]["kind"], "Hits");
  EXPECT_EQ(d["results"][1]["tool_use_id"], "duckduckgo");
  EXPECT_EQ(progress, "Searching DuckDuckGo: Tokio Tutorial\n");

  progress.clear();
  // Lower case and an empty list in place of a blank entry lead to the same cache key, so this
  // search must be answered without a second request.
  auto again = run_tool(tool, {{"query", "tokio tutorial"}, {"blocked_domains", nlohmann::json::array()}}, context());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ((*again.details)["cacheHit"], true);
  // A cached answer counts no request of its own, although the search that filled the entry
  // reported one.
  EXPECT_EQ((*again.details)["searchRequests"], 0);
  EXPECT_EQ((*again.details)["query"], "Tokio Tutorial");  // as first searched
  EXPECT_EQ(progress, "Using cached DuckDuckGo results: tokio tutorial\n");
  EXPECT_LT((*again.details)["durationSeconds"].get<double>(), 1.0);
}

TEST_F(SearchServer, FailuresAreSentencesAndNotCached) {
  auto ctx = context();
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "   "}}, ctx);
            }),
            "Tool error: web_search query must be non-empty");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "q"}, {"allowed_domains", {"a.com"}}, {"blocked_domains", {"b.com"}}}, ctx);
            }),
            "Tool error: web_search cannot use both allowed_domains and blocked_domains");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", 5}}, ctx);
            }).rfind("Tool error: Invalid web_search parameters: invalid type", 0),
            0u);
  // An empty query, both lists at once and a query of the wrong type are refused before the server
  // is asked.
  EXPECT_EQ(server.request_count(), 0u);

  // With an empty body the reason phrase is used as the message too, so Forbidden appears twice;
  // the next reply shows that a body is trimmed and preferred.
  server.enqueue(FakeResponse::text(403, ""));
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "forbidden one"}}, ctx);
            }),
            "Tool error: DuckDuckGo search failed (403 Forbidden): Forbidden");
  server.enqueue(FakeResponse::text(429, "  slow down  "));
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "forbidden two"}}, ctx);
            }),
            "Tool error: DuckDuckGo search failed (429 Too Many Requests): slow down");
  // The challenge comes with status 200, so it has to be found in the page and not by the status.
  server.enqueue(FakeResponse::text(200, "<form id=\"challenge-form\"></form>"));
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "challenged"}}, ctx);
            }),
            "Tool error: DuckDuckGo returned a bot-detection challenge");
  // The page does hold a result, but the filter removes it. A search left with none is an error,
  // not an empty success.
  server.enqueue(FakeResponse::text(200, page(result_html("Elsewhere", "https%3A%2F%2Fother.com%2F"))));
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "filtered"}, {"allowed_domains", {"wanted.org"}}}, ctx);
            }),
            "Tool error: DuckDuckGo returned no matching search results");
  // Nothing was kept: the same search asks again.
  server.enqueue(FakeResponse::text(200, page(result_html("Wanted", "https%3A%2F%2Fwanted.org%2F"))));
  // The query and list are those of the search that just failed, so a stored failure or empty
  // result would show here as a cache hit.
  auto ok = run_tool(tool, {{"query", "filtered"}, {"allowed_domains", {"wanted.org"}}}, ctx);
  EXPECT_EQ((*ok.details)["cacheHit"], false);
  // The site: group is part of the query text, so its parentheses and colon are percent-encoded.
  EXPECT_EQ(server.requests().back().query, "q=filtered+%28site%3Awanted.org%29");
}

TEST_F(SearchServer, SharedRequestGoesThroughTheGuard) {
  // The server would answer with a usable result, so without the guard this search would succeed.
  server.set_fallback(FakeResponse::text(200, page(result_html("Local", "https%3A%2F%2Flocal.test%2F"))));
  std::string error = error_of([&] {
    run_tool(tool, {{"query", "guarded search"}}, context(ToolExecutionPolicy::Shared));
  });
  // The denial is wrapped in the search's own failure sentence, unlike in web_fetch, where it
  // directly follows the tool error prefix.
  EXPECT_EQ(error, "Tool error: DuckDuckGo search request failed: " +
                       std::string(tamsu::tools::web::public_::kDenialSentence));
  EXPECT_EQ(server.request_count(), 0u);
}
