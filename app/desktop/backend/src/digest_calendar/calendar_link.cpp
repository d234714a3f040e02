/*
 * Downloads the text of an ICS calendar from a link the user gave. The link is rewritten from
 * webcal to HTTPS if need be, checked, fetched once without following redirects, and read in
 * pieces under a size limit. Each failure ends in a DeviceCalendarError whose sentence is written
 * for the user; a returned body has passed the size and UTF-8 checks.
 */
#include "tamsu/desktop/digest_calendar/calendar_link.hpp"

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/digest_calendar/device_calendar_store.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::digest_calendar {

namespace http = core::http;

namespace {

[[noreturn]] void fail(const char* sentence) { throw DeviceCalendarError(sentence); }

constexpr const char* kTooLarge = "Choose a calendar smaller than 1 MB.";

}  // namespace

CalendarLinkOptions& calendar_link_options() {
  static CalendarLinkOptions options;
  return options;
}

std::string fetch_calendar_link(std::string_view link, const CalendarLinkOptions& options) {
  std::string address(link);
  if (auto at = address.find("webcal://"); at != std::string::npos) address.replace(at, 9, "https://");
  auto url = tools::web::Url::parse_whatwg(address);
  if (!url) fail("Enter a valid calendar link.");
  if (url->scheme() != "https" || !url->username().empty() || url->password()) {
    fail("Use an HTTPS calendar link without embedded login credentials.");
  }
  std::optional<http::HttpClient> client;
  try {
    client.emplace(http::HttpClientOptions{.ca_file = options.ca_file});
  } catch (const std::exception&) {
    fail("Could not prepare the calendar download.");
  }
  http::HttpRequest request;
  request.url = url->text();
  // A redirect comes back as a 3xx response and fails the status check below, so the HTTPS rule
  // holds for the address that is really read.
  request.redirects = http::RedirectPolicy::None;
  request.total_timeout = options.limit;
  core::CancellationToken never;
  auto sent = client->send(std::move(request), never);
  if (!sent) fail("Could not download the calendar. Choose its ICS file instead.");
  http::HttpResponse response = sent.take_response();
  if (response.status() < 200 || response.status() > 299) {
    fail("This link is unavailable or redirects to another page. Use the final ICS link or choose the file.");
  }
  if (auto declared = response.content_length(); declared && *declared > kMaxCalendarBytes) fail(kTooLarge);
  std::string body;
  bool too_large = false;
  auto failure = response.read_body([&](std::string_view data) {
    // The declared length may be absent, so the bytes are counted too. body never exceeds the
    // limit, which keeps this subtraction from wrapping below zero.
    if (data.size() > kMaxCalendarBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data);
    return true;
  });
  // Tested before failure, since stopping the read early may itself be reported as one.
  if (too_large) fail(kTooLarge);
  if (failure) fail("Calendar download was interrupted.");
  if (!core::text::is_valid_utf8(body)) fail("The calendar is not UTF-8 text.");
  return body;
}

}  // namespace tamsu::desktop::digest_calendar
