#pragma once
// How an HTTP exchange failed, in the classes callers tell apart: the retry
// rules treat a time-out, a refused connection and a broken stream
// differently, and a cancellation is no failure of the peer at all.

#include <string>
#include <string_view>

namespace tamsu::core::http {

enum class HttpErrorKind {
  Cancelled,       // the request's cancellation token fired
  Timeout,         // connect time-out, read time-out or a caller's deadline
  Connect,         // no connection: name resolution, refused, TLS handshake
  Send,            // the connection failed before a complete response head arrived
  ResponseBody,    // the body broke off after the head had arrived
  InvalidRequest,  // the request could not be built: URL, method or header refused
  Redirect,        // a redirect that is not followed: another origin, or too many
  Other,           // anything else (content decoding, internal errors)
};

std::string_view http_error_kind_name(HttpErrorKind kind);

class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  HttpErrorKind kind() const { return kind_; }
  // A developer-facing description; it names hosts but never headers or bodies.
  const std::string& message() const { return message_; }
  bool is_cancelled() const { return kind_ == HttpErrorKind::Cancelled; }
  bool is_timeout() const { return kind_ == HttpErrorKind::Timeout; }

 private:
  HttpErrorKind kind_;
  std::string message_;
};

}  // namespace tamsu::core::http
