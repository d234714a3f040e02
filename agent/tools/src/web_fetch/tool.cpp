/*
 * Carries out a web_fetch call from raw arguments to rendered result. execute checks the input,
 * picks a client by execution policy, sends the request and reads the body, then hands extraction
 * to the blocking pool and formats what comes back. The same cancellation token goes through all
 * three waits, and failures leave as TamsuError with a sentence for the caller.
 */
#include "tamsu/tools/web_fetch/tool.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/race.hpp"
#include "tamsu/tools/text/trim.hpp"
#include "tamsu/tools/web/client.hpp"
#include "tamsu/tools/web/public.hpp"
#include "tamsu/tools/web_fetch/html.hpp"
#include "tamsu/tools/web_fetch/output.hpp"
#include "web_fetch/page_input.hpp"

namespace tamsu::tools::web_fetch {

using core::TamsuError;

namespace {
constexpr double kDefaultTimeoutSeconds = 20.0;
constexpr std::size_t kRedirectLimit = 5;

// Rounds up, so that a tiny positive time-out such as 0.0004 seconds becomes 1 ms and not 0.
std::chrono::milliseconds to_duration(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}
}  // namespace

std::string_view WebFetchTool::name() const { return "web_fetch"; }

std::string_view WebFetchTool::description() const {
  return "Fetch a public web page by URL and return extracted main content text. For web research tasks, usually "
         "use web_search first, then web_fetch 1-3 promising result pages, then summarize with explicit source "
         "links. External web content is treated as untrusted.";
}

// Only url is required. The numbers in the max_chars text repeat kDefaultMaxChars and
// kMaxCharsCeiling and have to be changed together with them.
nlohmann::json WebFetchTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"properties",
       {
           {"url", {{"type", "string"}, {"description", "The URL to fetch"}}},
           {"max_chars",
            {{"type", "number"},
             {"description", "Maximum number of characters to return (default 20000, max 100000)"}}},
           {"timeout", {{"type", "number"}, {"description", "Optional timeout in seconds"}}},
       }},
      {"required", {"url"}},
  };
}

asio::awaitable<ToolResult> WebFetchTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                  core::CancellationToken cancel) const {
  detail::PageFetchInput input;
  try {
    // The second argument is the record name handed to the reader. Only ReadError is reworded
    // below; other exceptions pass through unchanged.
    input = detail::read_page_fetch_input(args, "WebFetchInput");
  } catch (const core::json::ReadError& e) {
    throw TamsuError::tool("Invalid web_fetch parameters: " + e.message());
  }
  auto settings = detail::page_fetch_settings(input, "web_fetch", kDefaultTimeoutSeconds, shortest_timeout_seconds_);
  web::Url url = web::parse_http_url("web_fetch", input.url);
  emit_progress_line(ctx, "Fetching: " + url.text());

  // Serves twice: as the client's own limit and, added to the current time, as the deadline for
  // extraction. If request and body take 15 of 20 seconds, about 5 are left for reading the page.
  auto timeout = to_duration(settings.timeout_seconds);
  std::optional<web::WebClient> client;
  if (ctx.execution_policy == ToolExecutionPolicy::Shared) {
    // Checked before a client exists, so a refused URL causes no network traffic. This sees only
    // the URL's text; names are judged by the resolver that the public client carries.
    web::public_::validate_url(url);
    client = web::public_::client(timeout, kRedirectLimit);
  } else {
    client = web::create_web_client("web_fetch", timeout, kRedirectLimit);
  }

  // The client's own limit starts with the request; reading the page counts too.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  web::WebRequest request{"GET", url};
  web::WebResponse response = co_await web::send_with_cancel(*client, std::move(request), cancel, "Web fetch cancelled",
                                                             "Web fetch request failed");
  int status = response.status();
  // Taken now because the response is moved away when its body is read. The citation and output
  // use this address and not the one asked for.
  std::string final_url = response.final_url();
  std::string content_type = web::content_type_text(response.headers());
  std::string body = co_await web::read_text_with_cancel(std::move(response), cancel, "Web fetch cancelled",
                                                         "Failed to read web_fetch response");

  // Tested after the body is read, so that the error can quote up to 800 characters of the
  // server's own explanation.
  if (status < 200 || status > 299) {
    throw TamsuError::tool("Web fetch failed (" + web::status_with_reason(status) +
                           "): " + text::truncate_chars_trimmed(body, 800));
  }

  // Work in proportion to the page, on the blocking pool and within the
  // call's time-out: a huge page must not hold an event-loop thread or
  // outlast the limit.
  struct Page {
    std::optional<std::string> title;
    std::string text;
    std::string source;
    bool truncated = false;
  };
  // Owns the body and a copy of the content type, because the job may still be running after this
  // coroutine has given up on it.
  auto read_page = [body = std::move(body), content_type, max_chars = settings.max_chars]() mutable {
    Page page;
    page.title = html::extract_title(body);
    // The body is searched too, so a page sent with a missing or wrong content type is still
    // treated as HTML.
    bool is_html = content_type.find("html") != std::string::npos || body.find("<html") != std::string::npos ||
                   body.find("<body") != std::string::npos;
    std::string extracted;
    if (is_html) {
      auto content = html::extract_main_content_text(body);
      extracted = std::move(content.text);
      page.source = std::move(content.source);
    } else {
      // The title and the HTML test have already used body, so it can be moved here without a
      // copy.
      extracted = std::move(body);
      page.source = "plain_text";
    }
    // Counted before the cut, in characters and not bytes. With a limit of 20000, a text of
    // exactly 20000 is not marked as truncated.
    page.truncated = core::text::char_count(extracted) > max_chars;
    page.text = text::truncate_chars_trimmed(extracted, max_chars);
    return page;
  };
  auto reading = co_await race_blocking(std::move(read_page), cancel, deadline);
  if (reading.end == RaceEnd::Cancelled) throw TamsuError::tool("Web fetch cancelled");
  if (reading.end == RaceEnd::TimedOut) {
    throw TamsuError::tool("Failed to read web_fetch response: operation timed out");
  }
  // The value is present here: both early ends have thrown above, and an exception from the job
  // would have been passed on by the race.
  Page page = std::move(*reading.value);
  std::string citation = output::build_citation_markdown(page.title, final_url);
  std::string rendered = output::build_web_fetch_output("Web Fetch", final_url, page.title, content_type, page.source,
                                                        settings.max_chars, page.truncated, page.text, citation);

  // The same facts as the rendered text, in a form for programs. url is the text the caller gave,
  // while finalUrl comes from the response; maxChars and timeoutSeconds are the values after
  // clamping, and a missing title is null.
  nlohmann::json details = {
      {"url", input.url},
      {"finalUrl", final_url},
      {"contentType", content_type},
      {"title", page.title ? nlohmann::json(*page.title) : nlohmann::json(nullptr)},
      {"citationMarkdown", citation},
      {"extractionSource", page.source},
      {"maxChars", settings.max_chars},
      {"timeoutSeconds", settings.timeout_seconds},
      {"truncated", page.truncated},
      {"status", status},
  };
  co_return text_result_with(std::move(rendered), std::move(details));
}

}  // namespace tamsu::tools::web_fetch
