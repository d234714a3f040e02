// Provider errors built from what the HTTP client reports.

#include <chrono>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/http/error.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/error.hpp"

namespace tamsu::provider {

// Turns the HTTP client's error kind into a ProviderError. Cancellation leaves through its own
// constructor and carries no provider, operation or URL; the other kinds go to the overload that
// takes a TransportFailure.
ProviderError ProviderError::from_transport(std::string_view provider, std::string_view operation, std::string_view url,
                                            const core::http::HttpError& error) {
  using K = core::http::HttpErrorKind;
  switch (error.kind()) {
    case K::Cancelled: return ProviderError::cancelled();
    case K::Timeout: return from_transport(provider, operation, url, TransportFailure::Timeout);
    case K::Connect: return from_transport(provider, operation, url, TransportFailure::Connect);
    case K::Send: return from_transport(provider, operation, url, TransportFailure::Send);
    case K::ResponseBody: return from_transport(provider, operation, url, TransportFailure::ReadBody);
    // These kinds share the general failure after the switch. With no default label, a kind not
    // listed here would also end up there.
    case K::InvalidRequest:
    case K::Redirect:
    case K::Other: break;
  }
  return from_transport(provider, operation, url, TransportFailure::Other);
}

// Copies the status, URL, headers and a bounded part of the body into an ErrorResponse, then lets
// http_error_from_response build the error with the sensitive values at hand.
ProviderError unexpected_response_with_sensitive_values(core::http::HttpResponse& response, std::string_view provider,
                                                        std::string_view operation, ErrorEnvelope style,
                                                        std::span<const std::string> sensitive_values) {
  ErrorResponse r;
  r.status = static_cast<std::uint16_t>(response.status());
  r.url = response.url();
  r.headers = response.headers().fields();
  const auto declared = response.content_length();

  auto content_type = bounded_content_type(r.headers);
  if (content_type && core::text::ascii_lower(*content_type).find("text/html") != std::string::npos) {
    // An HTML page is never read: it can be large, slow and says nothing useful.
    r.body_truncated = !(declared && *declared == 0);
  } else {
    // One deadline is fixed before the loop and reused for each read, so a server that trickles
    // bytes cannot renew its time with every chunk.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kErrorBodyDeadlineMs);
    for (;;) {
      auto chunk = response.read(deadline);
      if (chunk.is_end()) {
        r.body_truncated = false;
        break;
      }
      if (chunk.is_error()) {
        r.body_truncated = true;
        break;
      }
      std::string_view data = chunk.data;
      // The subtraction cannot wrap: a chunk larger than the room left is cut and ends the loop,
      // so the body never exceeds the limit.
      std::size_t room = kMaxErrorBodyBytes - r.body.size();
      if (data.size() > room) {
        r.body.append(data.substr(0, room));
        r.body_truncated = true;
        break;
      }
      r.body.append(data);
      // A body that fills the limit exactly is judged by the declared length, without another
      // read. With no declared length the loop reads once more with no room left: further data
      // means truncated, a clean end means complete.
      if (r.body.size() == kMaxErrorBodyBytes && declared) {
        r.body_truncated = *declared > kMaxErrorBodyBytes;
        break;
      }
    }
  }
  return http_error_from_response(r, provider, operation, style, sensitive_values);
}

}  // namespace tamsu::provider
