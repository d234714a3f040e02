/*
 * Judges and locates a document that the browser has already rendered. One check tells a challenge
 * or login page from readable content, and the other functions work out which address to cite. The
 * address declared in the document is preferred, and the network is asked only when there is none.
 */
#include "tamsu/tools/browser_fetch/content.hpp"

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/tools/web/client.hpp"
#include "web/markup.hpp"

namespace tamsu::tools::browser_fetch::content {

namespace markup = tools::detail::markup;

bool is_browser_protection_page(std::string_view document) {
  std::string lower = core::text::lower_chars(document);
  bool marked = false;
  for (std::string_view marker : {"captcha", "are you human", "access denied", "verify you are", "security checkpoint",
                                  "unauthorized", "please enable javascript", "challenge-form"}) {
    if (lower.find(marker) != std::string::npos) {
      marked = true;
      break;
    }
  }
  // A marker alone is not enough: an article about captchas that sits inside <article> or <main>
  // still counts as content.
  return marked && lower.find("<article") == std::string::npos && lower.find("<main") == std::string::npos;
}

// The canonical link wins over og:url when both are present. The value is returned as written in
// the document, without parsing or resolving it.
std::optional<std::string> extract_canonical_like_url(std::string_view document) {
  if (auto m = markup::find_canonical_link(document)) return std::string(m->value.of(document));
  if (auto m = markup::find_og_url(document)) return std::string(m->value.of(document));
  return std::nullopt;
}

// Does not report lookup failures to the caller: an unparsable URL, a client that cannot be made
// or two failed requests all give back the requested URL.
asio::awaitable<std::string> resolve_final_url(std::string requested_url, std::string document) {
  if (auto declared = extract_canonical_like_url(document)) co_return *declared;
  auto url = web::Url::parse(requested_url);
  if (!url) co_return requested_url;
  std::optional<web::WebClient> client;
  try {
    client = web::create_web_client("browser_fetch", std::chrono::seconds(10), 10);
  } catch (const core::TamsuError&) {
    co_return requested_url;
  }
  // Not tied to the call's token: each request is bounded by its own time-out.
  core::CancellationToken unwatched;
  for (const char* method : {"HEAD", "GET"}) {
    web::WebRequest request{method, *url};
    try {
      web::WebResponse response =
          co_await web::send_with_cancel(*client, std::move(request), unwatched, "cancelled", "request failed");
      // Only the address after redirects matters, so the status is not checked: a HEAD answered
      // with 405 ends the loop just as a 200 does.
      co_return response.final_url();
    } catch (const core::TamsuError&) {
      // A transport failure: try the next method, then give up quietly.
    }
  }
  co_return requested_url;
}

}  // namespace tamsu::tools::browser_fetch::content
