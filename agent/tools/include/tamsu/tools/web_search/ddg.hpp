#pragma once
// The search against the DuckDuckGo HTML endpoint: the query with site:
// operators, recognising a bot check, reading at most eight results from
// the page with fixed patterns, filtering them by domain, and the texts the
// tool builds from them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/web_search/input.hpp"

namespace tamsu::tools {
struct ToolContext;
}

namespace tamsu::tools::web_search {

struct SearchHit {
  std::string title;
  std::string url;
};

struct SearchChunk {
  struct Text {
    std::string text;
  };
  struct Hits {
    std::string tool_use_id;
    std::vector<SearchHit> content;
  };
  std::variant<Text, Hits> value;
};

struct WebSearchOutput {
  std::string query;
  std::vector<SearchChunk> results;
  double duration_seconds = 0;
};

}  // namespace tamsu::tools::web_search

namespace tamsu::tools::web_search::ddg {

struct RawSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

inline constexpr std::string_view kDefaultEndpoint = "https://html.duckduckgo.com/html";

// The address the search is sent to (path "/html"); settable so tests and
// deployments can point it elsewhere.
std::string duckduckgo_endpoint();
void set_duckduckgo_endpoint(std::string endpoint);

// Trimmed, leading "http://", "https://", "www." and trailing "/" removed, lower case.
std::string normalize_domain(std::string_view domain);
std::string build_duckduckgo_query(const WebSearchInput& input);
bool is_bot_challenge(std::string_view body);
std::string strip_html(std::string_view html);
std::string decode_html_entities(std::string_view text);
// At most eight results in page order, redirect links unwrapped, repeats dropped.
std::vector<RawSearchResult> parse_duckduckgo_html(std::string_view body);
std::optional<std::string> extract_host(std::string_view url);
std::vector<RawSearchResult> apply_domain_filters(std::vector<RawSearchResult> results, const WebSearchInput& input);

std::string build_summary_text(const std::vector<RawSearchResult>& results);
std::string format_output(const WebSearchOutput& output);

struct SearchOutcome {
  std::vector<SearchHit> hits;
  std::string summary;
  std::string fetched_query;
  double elapsed_seconds = 0;
};

// One request to the endpoint through the guarded client for shared requests,
// else the general one; fails with the tool's sentences.
asio::awaitable<SearchOutcome> run_duckduckgo_search(WebSearchInput input, const ToolContext& ctx,
                                                     core::CancellationToken cancel,
                                                     std::chrono::steady_clock::time_point start);

}  // namespace tamsu::tools::web_search::ddg
