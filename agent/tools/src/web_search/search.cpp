/*
 * Runs one search over HTTP, from building the query to filtered hits and a summary. Any failure,
 * including an answer without matching results, leaves as a TamsuError, so a returned outcome
 * holds at least one hit. The caller supplies the start time and the cancellation token.
 */
#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/tools/text/trim.hpp"
#include "tamsu/tools/tool.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/public.hpp"
#include "tamsu/tools/web_search/ddg.hpp"

namespace tamsu::tools::web_search::ddg {

using core::TamsuError;

// `input` is taken by value and lives in the coroutine frame across suspensions. `ctx` is a
// reference, so the caller must keep it alive until the search completes.
asio::awaitable<SearchOutcome> run_duckduckgo_search(WebSearchInput input, const ToolContext& ctx,
                                                     core::CancellationToken cancel,
                                                     std::chrono::steady_clock::time_point start) {
  constexpr std::chrono::milliseconds kTimeout{20000};
  constexpr std::size_t kRedirectLimit = 10;
  SearchOutcome outcome;
  outcome.fetched_query = build_duckduckgo_query(input);

  web::WebClient client = ctx.execution_policy == ToolExecutionPolicy::Shared
                              ? web::public_::client(kTimeout, kRedirectLimit)
                              : web::create_web_client("web search", kTimeout, kRedirectLimit);

  std::string error;
  // The endpoint is read anew for each search, so a change applies from the next one.
  auto endpoint = web::Url::parse(duckduckgo_endpoint(), &error);
  if (!endpoint) throw TamsuError::tool("Invalid DuckDuckGo endpoint: " + error);
  std::string address = endpoint->text();
  address += endpoint->query() ? "&q=" : "?q=";
  address += core::http::form_encode(outcome.fetched_query);
  auto url = web::Url::parse(address, &error);
  if (!url) throw TamsuError::tool("Invalid DuckDuckGo endpoint: " + error);

  web::WebRequest request{"GET", std::move(*url)};
  web::WebResponse response = co_await web::send_with_cancel(client, std::move(request), cancel, "Web search cancelled",
                                                             "DuckDuckGo search request failed");
  // Read before the response is moved into the body reader.
  int status = response.status();
  std::string body = co_await web::read_text_with_cancel(std::move(response), cancel, "Web search cancelled",
                                                         "Failed to read DuckDuckGo search response");

  if (status < 200 || status > 299) {
    // The error quotes at most 800 characters of the body, or the standard reason phrase when that
    // leaves nothing.
    std::string detail = text::truncate_chars_trimmed(body, 800);
    if (detail.empty()) detail = std::string(web::canonical_reason(status).value_or("unknown error"));
    throw TamsuError::tool("DuckDuckGo search failed (" + web::status_with_reason(status) + "): " + detail);
  }
  // Must come before parsing: a challenge page has no result links and would otherwise be reported
  // as a search without matches.
  if (is_bot_challenge(body)) throw TamsuError::tool("DuckDuckGo returned a bot-detection challenge");

  // The site: terms only ask the engine to restrict itself, so the domain rules are applied again
  // to what it returned.
  auto results = apply_domain_filters(parse_duckduckgo_html(body), input);
  if (results.empty()) throw TamsuError::tool("DuckDuckGo returned no matching search results");
  for (const auto& r : results) outcome.hits.push_back({r.title, r.url});
  outcome.summary = build_summary_text(results);
  outcome.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return outcome;
}

}  // namespace tamsu::tools::web_search::ddg
