/*
 * Offers the search as a tool: it parses and validates the arguments, tries the cache, and
 * otherwise runs the DuckDuckGo search and stores its answer. Both paths build a WebSearchOutput
 * and finish in search_result, so a cached answer has the same layout as a fresh one. Errors are
 * thrown past the cache write, which means failed searches are not remembered.
 */
#include "tamsu/tools/web_search/tool.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/web_search/cache.hpp"
#include "tamsu/tools/web_search/ddg.hpp"
#include "tamsu/tools/web_search/input.hpp"

namespace tamsu::tools::web_search {

using core::TamsuError;
using Clock = std::chrono::steady_clock;

namespace {

// A chunk that is not Text is taken to be Hits; std::get throws if that does not hold. A further
// alternative in the variant would need its own branch here.
nlohmann::json chunk_json(const SearchChunk& chunk) {
  if (const auto* text = std::get_if<SearchChunk::Text>(&chunk.value)) {
    return {{"kind", "Text"}, {"text", text->text}};
  }
  const auto& hits = std::get<SearchChunk::Hits>(chunk.value);
  nlohmann::json content = nlohmann::json::array();
  for (const auto& hit : hits.content) content.push_back({{"title", hit.title}, {"url", hit.url}});
  return {{"kind", "Hits"}, {"tool_use_id", hits.tool_use_id}, {"content", content}};
}

// Tests the list as given, before entries are normalized.
bool non_empty(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

// Gives the same answer twice: as readable text, and as structured details. `cache_hit` also
// decides the request count, 0 for a cached answer and 1 for a fresh one.
ToolResult search_result(const WebSearchOutput& output, const WebSearchInput& input, bool cache_hit,
                         const std::string& fetched_query, std::uint64_t hit_count) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& chunk : output.results) results.push_back(chunk_json(chunk));
  nlohmann::json details = {
      {"backend", "duckduckgo-html"},
      {"cacheHit", cache_hit},
      {"durationSeconds", output.duration_seconds},
      {"fetchedQuery", fetched_query},
      {"hitCount", hit_count},
      {"query", output.query},
      {"results", std::move(results)},
      {"searchRequests", cache_hit ? 0 : 1},
      {"usedAllowedDomains", non_empty(input.allowed_domains)},
      {"usedBlockedDomains", non_empty(input.blocked_domains)},
  };
  return text_result_with(ddg::format_output(output), std::move(details));
}

}  // namespace

std::string_view WebSearchTool::name() const { return "web_search"; }

std::string_view WebSearchTool::description() const {
  return "Search the public web. Providers with native hosted web search may use their hosted search tool by "
         "default; other providers fall back to DuckDuckGo HTML results. Supports optional allowed_domains or "
         "blocked_domains filters for the fallback path, but not both at once. For research tasks, use this first "
         "to discover relevant pages, then use web_fetch on the most promising URLs before answering. Returns "
         "explicit source links when available.";
}

// Only "query" is required here. That the two domain lists exclude each other is not expressed in
// the schema; validate_input enforces it.
nlohmann::json WebSearchTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {
           {"query", {{"type", "string"}, {"description", "The search query to run"}}},
           {"allowed_domains",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "Optional allowlist of domains to prefer and keep"}}},
           {"blocked_domains",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "Optional blocklist of domains to exclude"}}},
       }},
      {"required", {"query"}},
  };
}

asio::awaitable<ToolResult> WebSearchTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                   core::CancellationToken cancel) const {
  WebSearchInput input;
  // Read errors are reworded to name the tool. validate_input stays outside the try block because
  // it already throws TamsuError.
  try {
    input = read_web_search_input(args);
  } catch (const core::json::ReadError& e) {
    throw TamsuError::tool("Invalid web_search parameters: " + e.message());
  }
  validate_input(input);
  // Taken before the cache lookup, so the reported duration covers the lookup on a hit, and the
  // lookup plus the request on a miss.
  auto start = Clock::now();
  std::string query(core::text::trim(input.query));
  std::string key = cache::build_cache_key(input);

  // The key ignores letter case, so a search for "rust" may find the answer to "Rust"; the output
  // then shows the query as it was first written. The duration is that of this call, not of the
  // original request.
  if (auto cached = cache::read_cached_search(key)) {
    emit_progress_line(ctx, "Using cached DuckDuckGo results: " + query);
    WebSearchOutput output{cached->query, cached->results, std::chrono::duration<double>(Clock::now() - start).count()};
    co_return search_result(output, input, true, cached->fetched_query, cached->hit_count);
  }

  emit_progress_line(ctx, "Searching DuckDuckGo: " + query);
  // The search consumes its input, while search_result still needs the domain lists afterwards,
  // hence the copy.
  WebSearchInput search_input = input;
  ddg::SearchOutcome outcome = co_await ddg::run_duckduckgo_search(std::move(search_input), ctx, cancel, start);

  WebSearchOutput output;
  output.query = query;
  // The summary and the links travel as separate chunks, which format_output puts back together
  // under their own headings.
  output.results.push_back(SearchChunk{SearchChunk::Text{outcome.summary}});
  output.results.push_back(SearchChunk{SearchChunk::Hits{"duckduckgo", outcome.hits}});
  output.duration_seconds = outcome.elapsed_seconds;

  // Copies the query and results, because `output` is still needed for the reply below.
  cache::CachedSearchValue value{output.query, output.results, outcome.fetched_query, outcome.hits.size()};
  cache::write_cached_search(key, std::move(value));
  co_return search_result(output, input, false, outcome.fetched_query, outcome.hits.size());
}

}  // namespace tamsu::tools::web_search
