/*
 * Implements the browser_fetch tool: it renders a page in a headless browser, extracts the main
 * text and returns it with a citation and structured details. Input and executable are checked
 * first, so that a bad call fails before a profile directory exists. The browser run and the
 * extraction share one deadline, and the profile is removed between them whether the run succeeded
 * or not. The final address is looked up last, once the page is known to hold readable content.
 */
#include "tamsu/tools/browser_fetch/tool.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/browser_fetch/browser.hpp"
#include "tamsu/tools/browser_fetch/content.hpp"
#include "tamsu/tools/race.hpp"
#include "tamsu/tools/text/trim.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web_fetch/html.hpp"
#include "tamsu/tools/web_fetch/output.hpp"
#include "web_fetch/page_input.hpp"

namespace tamsu::tools::browser_fetch {

using core::TamsuError;

namespace {
// Passed to page_fetch_settings as this tool's default. At 25 s the virtual time budget is already
// at its 20 s cap, while the outer wait still uses the full value.
constexpr double kDefaultTimeoutSeconds = 25.0;
}

std::string_view BrowserFetchTool::name() const { return "browser_fetch"; }

std::string_view BrowserFetchTool::description() const {
  return "Fetch a page using a real local Chrome/Chromium browser in headless mode, then extract main content "
         "text. Use this when web_fetch is blocked by JavaScript, anti-bot pages, or authentication/cookie "
         "requirements. For web research tasks, usually use web_search first, then browser_fetch on the most "
         "promising protected or dynamic URLs, then summarize with explicit source links.";
}

nlohmann::json BrowserFetchTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {
           {"url", {{"type", "string"}, {"description", "The URL to fetch in a real browser"}}},
           {"max_chars",
            {{"type", "number"},
             {"description", "Maximum number of characters to return (default 20000, max 100000)"}}},
           {"timeout", {{"type", "number"}, {"description", "Optional timeout in seconds"}}},
       }},
      {"required", {"url"}},
  };
}

asio::awaitable<ToolResult> BrowserFetchTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                      core::CancellationToken cancel) const {
  detail::PageFetchInput input;
  try {
    input = detail::read_page_fetch_input(args, "BrowserFetchInput");
  } catch (const core::json::ReadError& e) {
    // Rewords the reader's error so that the message names the tool the model called.
    throw TamsuError::tool("Invalid browser_fetch parameters: " + e.message());
  }
  auto settings = detail::page_fetch_settings(input, "browser_fetch", kDefaultTimeoutSeconds);
  web::Url url = web::parse_http_url("browser_fetch", input.url);
  auto executable = browser::resolve_browser_executable();
  if (!executable) throw TamsuError::tool(browser::missing_browser_error_message());
  emit_progress_line(ctx, "Browser fetching: " + url.text());

  std::filesystem::path profile = browser::create_temp_profile_dir();
  auto browser_args = browser::build_browser_args(*executable, url.text(), profile, settings.timeout_seconds);

  const auto wait = browser::outer_wait(settings.timeout_seconds, outer_wait_margin_);
  // Fixed before the browser starts, so the time it uses is taken from what the extraction below
  // has left. If 30 s are allowed and the browser takes 28, reading the page gets 2.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string document;
  std::exception_ptr failure;
  try {
    document = co_await browser::run_browser_dump_dom(*executable, std::move(browser_args), wait, cancel);
  } catch (...) {
    // The exception is stored because co_await is not allowed inside a catch handler, and the
    // profile must be removed before the error goes on.
    failure = std::current_exception();
  }
  // Captures the path by value for the pool thread. Removal errors are ignored, so a leftover file
  // cannot replace the fetched page or the stored failure with a different error.
  auto remove_profile = [profile] {
    std::error_code ignored;
    std::filesystem::remove_all(profile, ignored);
  };
  co_await run_blocking(std::move(remove_profile));
  // Must come after the removal; rethrowing earlier would leave the profile behind on each failed
  // run.
  if (failure) std::rethrow_exception(failure);

  // Work in proportion to the document, on the blocking pool and within the
  // outer wait: a huge page must not hold an event-loop thread or outlast it.
  struct Page {
    bool empty = false;
    bool protection = false;
    std::optional<std::string> title;
    web_fetch::html::MainContent main;
    bool truncated = false;
    std::string text;
  };
  // Shared ownership lets the job keep the document alive even if the race ends first and this
  // coroutine unwinds. The same text is used again for the final address.
  auto shared_document = std::make_shared<const std::string>(std::move(document));
  auto read_page = [shared_document, max_chars = settings.max_chars] {
    const std::string& doc = *shared_document;
    Page page;
    page.empty = core::text::trim(doc).empty();
    page.protection = !page.empty && content::is_browser_protection_page(doc);
    // Returns before the extraction, since neither an empty nor a protected page has text that
    // will be used.
    if (page.empty || page.protection) return page;
    page.title = web_fetch::html::extract_title(doc);
    page.main = web_fetch::html::extract_main_content_text(doc);
    // Measured on the full text and in characters, not bytes, before the cut. With a limit of
    // 20000, a text of exactly 20000 is not truncated and one of 20001 is.
    page.truncated = core::text::char_count(page.main.text) > max_chars;
    page.text = text::truncate_chars_trimmed(page.main.text, max_chars);
    return page;
  };
  auto reading = co_await tools::race_blocking(std::move(read_page), cancel, deadline);
  if (reading.end == tools::RaceEnd::Cancelled) throw TamsuError::tool("browser_fetch cancelled");
  if (reading.end == tools::RaceEnd::TimedOut) {
    throw TamsuError::tool("browser_fetch timed out waiting for browser output");
  }
  // A value is present here because cancellation and time-out have both thrown above.
  Page page = std::move(*reading.value);
  if (page.empty) throw TamsuError::tool("browser_fetch got no DOM output from the browser");
  if (page.protection) {
    throw TamsuError::tool(
        "browser_fetch reached a protection/login/challenge page instead of readable article content");
  }
  // Runs outside the deadline and without the cancel token; its requests have their own 10 second
  // limit.
  std::string final_url = co_await content::resolve_final_url(url.text(), *shared_document);

  std::string citation = web_fetch::output::build_citation_markdown(page.title, final_url);
  std::string rendered =
      web_fetch::output::build_web_fetch_output("Browser Fetch", final_url, page.title, "text/html", page.main.source,
                                                settings.max_chars, page.truncated, page.text, citation);

  // Holds the URL as the caller wrote it next to the resolved one, and the limits actually applied
  // rather than the raw arguments.
  nlohmann::json details = {
      {"url", input.url},
      {"finalUrl", final_url},
      {"contentType", "text/html"},
      {"title", page.title ? nlohmann::json(*page.title) : nlohmann::json(nullptr)},
      {"citationMarkdown", citation},
      {"extractionSource", page.main.source},
      {"maxChars", settings.max_chars},
      {"timeoutSeconds", settings.timeout_seconds},
      {"truncated", page.truncated},
      {"browserExecutable", executable->string()},
      {"browserMode", "headless-dump-dom"},
  };
  co_return text_result_with(std::move(rendered), std::move(details));
}

}  // namespace tamsu::tools::browser_fetch
