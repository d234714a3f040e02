/*
 * Turns failures of a provider call into ProviderError values, decides whether each is worth
 * another try, and renders them as text. The factories sanitize incoming text before storing it,
 * and the stream factory classifies the sanitized form. Transport, stream and other errors carry a
 * stored retry flag, while an HTTP error is judged from its code and status when asked. Codes,
 * statuses and message wording each have a table here, and a recognised code outranks the other
 * two. The payload is a variant, so the queries visit whichever kind is held.
 */
#include "tamsu/provider/error.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/redaction.hpp"

namespace tamsu::provider {

namespace {

// A status missing from this list counts as permanent, both for HTTP errors and for numeric error
// codes.
constexpr std::array<std::uint16_t, 9> kRetryableStatuses = {408, 409, 425, 429, 500, 502, 503, 504, 529};

// Entries must be lower case, since the code is lowered before the lookup, and they match only as
// a whole.
constexpr std::array<std::string_view, 20> kPermanentCodes = {
    "forbidden",
    "not_found",
    "bad_request",
    "out_of_range",
    "invalid_grant",
    "unimplemented",
    "billing_error",
    "invalid_api_key",
    "model_not_found",
    "unauthenticated",
    "permission_error",
    "invalid_argument",
    "permission_denied",
    "insufficient_quota",
    "failed_precondition",
    "authentication_error",
    "invalid_request_error",
    "context_length_exceeded",
    "insufficient_permissions",
    "unsupported_country_region_territory",
};

// Whole matches again, which is why rate_limit, rate_limit_error and rate_limit_exceeded each need
// an entry. A code in neither table is Unknown, which leaves the decision to the status or the
// message.
constexpr std::array<std::string_view, 13> kRetryableCodes = {
    "aborted",
    "overloaded",
    "rate_limit",
    "unavailable",
    "server_error",
    "internal_error",
    "overloaded_error",
    "rate_limit_error",
    "deadline_exceeded",
    "resource_exhausted",
    "rate_limit_exceeded",
    "service_unavailable",
    "temporarily_unavailable",
};

// Searched for anywhere inside a lowered message, so entries must be lower case, and short or
// common words would match too much. "Internal Server Error" is caught by "server error". The
// declared size must equal the number of entries: a surplus element would be an empty string,
// which is found in every message and would make them all retryable.
constexpr std::array<std::string_view, 22> kRetryableKeywords = {
    "overloaded",
    "rate limit",
    "too many requests",
    "resource exhausted",
    "an error occurred while processing your request",
    "you can retry your request",
    "service unavailable",
    "server error",
    "internal error",
    "network error",
    "connection error",
    "connection refused",
    "connection lost",
    "other side closed",
    "upstream connect",
    "reset before headers",
    "socket hang up",
    "ended without",
    "http2 request did not get a response",
    "timed out",
    "timeout",
    "temporarily unavailable",
};

// Digits (at least one) that fit in 16 bits.
std::optional<std::uint16_t> parse_u16(std::string_view digits) {
  // The explicit check for empty input and for digits keeps signs and spaces out, whatever the
  // caller passes.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), core::text::is_ascii_digit)) return std::nullopt;
  std::uint16_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for 16 bits, such as 65536, gives an error code here and so no value.
  // Leading zeros are accepted: "0429" is 429.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Writes an optional in the style of Rust's debug output, as Some("x") or None, with the text
// quoted so that an empty string differs from an absent one.
std::string debug_opt(const std::optional<std::string>& s) {
  return s ? "Some(" + core::json::debug_quote(*s) + ")" : "None";
}

std::string debug_opt(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string_view transport_kind_name(ProviderTransportKind k) {
  switch (k) {
    case ProviderTransportKind::Timeout: return "Timeout";
    case ProviderTransportKind::Connect: return "Connect";
    case ProviderTransportKind::ResponseBody: return "ResponseBody";
    case ProviderTransportKind::Request: return "Request";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new kind is left out.
  return "Request";
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::string_view> status_reason(std::uint16_t status) { return core::http::reason_phrase(status); }

bool is_retryable_status(std::uint16_t status) {
  return std::find(kRetryableStatuses.begin(), kRetryableStatuses.end(), status) != kRetryableStatuses.end();
}

// Tries the code as a number first, then as a name. "+429" gives Yes, "404" gives No, " Overloaded
// " gives Yes after trimming and lowering, and an unlisted name gives Unknown.
Retryability retryability_for_error_code(std::string_view code) {
  std::string_view c = core::text::trim(code);
  if (c.empty()) return Retryability::Unknown;
  std::string_view digits = c.front() == '+' ? c.substr(1) : c;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), core::text::is_ascii_digit)) {
    if (auto status = parse_u16(digits)) return is_retryable_status(*status) ? Retryability::Yes : Retryability::No;
    // All digits but beyond 16 bits, for example "70000": this cannot be a status, so it says
    // nothing either way.
    return Retryability::Unknown;
  }
  std::string lower = core::text::ascii_lower(c);
  if (std::find(kPermanentCodes.begin(), kPermanentCodes.end(), lower) != kPermanentCodes.end()) {
    return Retryability::No;
  }
  if (std::find(kRetryableCodes.begin(), kRetryableCodes.end(), lower) != kRetryableCodes.end()) {
    return Retryability::Yes;
  }
  return Retryability::Unknown;
}

// For errors known only by their text. A status at the start of the message settles the matter;
// otherwise the keywords decide, and an empty message is not retryable.
bool is_retryable_error_message(std::string_view message) {
  std::string_view m = core::text::trim(message);
  // 16 is the length of this prefix including its final space, so both must change together.
  if (m.starts_with("Provider error: ")) m.remove_prefix(16);
  // Compared before lowering, so case counts here. The first prefix is the one that
  // ProviderHttpError::display() writes; a change of wording there must be made here too.
  for (std::string_view prefix : {"unexpected status ", "HTTP ", "http error "}) {
    if (!m.starts_with(prefix)) continue;
    std::string_view rest = m.substr(prefix.size());
    std::size_t n = 0;
    while (n < rest.size() && core::text::is_ascii_digit(rest[n])) ++n;
    // Final even when a keyword would match: "HTTP 404 timeout" is not retryable. "HTTP timeout"
    // has no digits after the prefix, so it leaves the loop and is judged by its keywords.
    if (auto status = parse_u16(rest.substr(0, n))) return is_retryable_status(*status);
    break;
  }
  std::string lower = core::text::ascii_lower(m);
  return std::any_of(kRetryableKeywords.begin(), kRetryableKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

// Optional parts appear only when set, and the hint comes last as a sentence of its own. A 503
// begins "unexpected status 503 Service Unavailable: ".
std::string ProviderHttpError::display() const {
  std::string out = "unexpected status " + std::to_string(status) + " ";
  auto reason = status_reason(status);
  out += reason ? *reason : std::string_view("<unknown status code>");
  out += ": " + message + ", url: " + url;
  if (cf_ray) out += ", cf-ray: " + *cf_ray;
  if (request_id) out += ", request id: " + *request_id;
  if (hint) out += ". " + *hint;
  return out;
}

// Works on a copy and leaves this error as it was. A hint that is empty after sanitizing clears an
// earlier hint and does not keep it.
ProviderHttpError ProviderHttpError::with_hint(std::string_view new_hint) const {
  ProviderHttpError copy = *this;
  std::string h = sanitize_user_text(new_hint, kMaxMessageBytes);
  copy.hint = h.empty() ? std::nullopt : std::optional<std::string>(std::move(h));
  return copy;
}

// The message is a fixed sentence for each failure, so no text from the network layer gets into
// it. Send and Other give the same kind and message and differ only in whether a retry is allowed.
ProviderError ProviderError::from_transport(std::string_view provider, std::string_view operation, std::string_view url,
                                            TransportFailure failure) {
  ProviderTransportError e;
  e.provider = sanitize_metadata(provider, "unknown provider");
  e.operation = sanitize_metadata(operation, "provider request");
  // The stored URL is printed by display() and debug(), so it is sanitized here, before either can
  // see it.
  e.url = sanitize_url_str(url);
  switch (failure) {
    case TransportFailure::Timeout:
      e.kind = ProviderTransportKind::Timeout, e.message = "provider request timed out", e.retryable = true;
      break;
    case TransportFailure::Connect:
      e.kind = ProviderTransportKind::Connect, e.message = "could not connect to provider", e.retryable = true;
      break;
    case TransportFailure::Send:
      e.kind = ProviderTransportKind::Request, e.message = "provider request failed", e.retryable = true;
      break;
    case TransportFailure::ReadBody:
      e.kind = ProviderTransportKind::ResponseBody, e.message = "provider response stream failed", e.retryable = true;
      break;
    case TransportFailure::Other:
      e.kind = ProviderTransportKind::Request, e.message = "provider request failed", e.retryable = false;
      break;
  }
  return ProviderError(std::move(e));
}

// Both message and code may come from the peer, so `sensitive_values` is applied to both. The
// retry flag and the delay are worked out once here and stored.
ProviderError ProviderError::stream_with_sensitive_values(std::string_view provider, std::string_view operation,
                                                          std::optional<std::string_view> message,
                                                          std::optional<std::string_view> code,
                                                          std::span<const std::string> sensitive_values) {
  ProviderStreamError e;
  e.message =
      message ? sanitize_user_text_with_sensitive_values(*message, kMaxMessageBytes, sensitive_values) : std::string();
  // Covers a missing message as well as one that sanitizing left empty, so the stored message is
  // never empty.
  if (e.message.empty()) e.message = "Unknown error";
  if (code) {
    std::string c = sanitize_user_text_with_sensitive_values(*code, kMaxCodeBytes, sensitive_values);
    // An empty code is left unset, so that the message decides about the retry.
    if (!c.empty()) e.code = std::move(c);
  }
  Retryability by_code = e.code ? retryability_for_error_code(*e.code) : Retryability::Unknown;
  // The code wins when it is recognised: "insufficient_quota" with a message about a rate limit is
  // not retryable. Only an Unknown code lets the wording decide.
  e.retryable = by_code == Retryability::Unknown ? is_retryable_error_message(e.message) : by_code == Retryability::Yes;
  // Reads the delay out of the message, as this function is given no response headers.
  e.retry_after_ms = extract_retry_delay_ms(e.message);
  e.provider = sanitize_metadata(provider, "unknown provider");
  e.operation = sanitize_metadata(operation, "provider stream");
  return ProviderError(std::move(e));
}

// Nothing is inferred from the text here; the caller's `retryable` is stored as given.
ProviderError ProviderError::other(std::string_view message, bool retryable) {
  std::string m = sanitize_user_text(message, kMaxMessageBytes);
  if (m.empty()) m = "Unknown error";
  return ProviderError(ProviderOtherError{std::move(m), retryable});
}

bool ProviderError::is_retryable() const {
  // One overload for each payload type. Adding a type to the variant without an overload here
  // fails to compile, unless it converts to one of these.
  struct V {
    bool operator()(const ProviderHttpError& e) const {
      if (e.code) {
        auto r = retryability_for_error_code(*e.code);
        // The code is more exact than the status: a 429 with "insufficient_quota" is not retried,
        // while a 400 with "overloaded_error" is. An unknown code falls through to the status.
        if (r != Retryability::Unknown) return r == Retryability::Yes;
      }
      return is_retryable_status(e.status);
    }
    bool operator()(const ProviderTransportError& e) const { return e.retryable; }
    bool operator()(const ProviderStreamError& e) const { return e.retryable; }
    bool operator()(const ProviderCancelled&) const { return false; }
    bool operator()(const ProviderOtherError& e) const { return e.retryable; }
  };
  return std::visit(V{}, payload_);
}

// Only HTTP and stream errors carry a delay. No value means that none was given, not that the
// error must not be retried.
std::optional<std::uint64_t> ProviderError::retry_after_ms() const {
  if (auto* h = http()) return h->retry_after_ms;
  if (auto* s = stream()) return s->retry_after_ms;
  return std::nullopt;
}

// The short text for users. Only the HTTP and transport forms include the URL; provider, operation
// and code are left to debug().
std::string ProviderError::display() const {
  struct V {
    std::string operator()(const ProviderHttpError& e) const { return e.display(); }
    std::string operator()(const ProviderTransportError& e) const { return e.message + ", url: " + e.url; }
    std::string operator()(const ProviderStreamError& e) const { return e.message; }
    std::string operator()(const ProviderCancelled&) const { return "Request cancelled"; }
    std::string operator()(const ProviderOtherError& e) const { return e.message; }
  };
  return std::visit(V{}, payload_);
}

// Lists the stored fields in the style of Rust's debug output, with strings quoted and absent
// values shown as None. It is written by hand, so a field added to an error type appears only once
// it is added here.
std::string ProviderError::debug() const {
  using core::json::debug_quote;
  struct V {
    std::string operator()(const ProviderHttpError& e) const {
      return "Http(ProviderHttpError { provider: " + debug_quote(e.provider) +
             ", operation: " + debug_quote(e.operation) + ", status: " + std::to_string(e.status) +
             ", url: " + debug_quote(e.url) + ", content_type: " + debug_opt(e.content_type) +
             ", message: " + debug_quote(e.message) + ", code: " + debug_opt(e.code) +
             ", request_id: " + debug_opt(e.request_id) + ", cf_ray: " + debug_opt(e.cf_ray) +
             ", retry_after_ms: " + debug_opt(e.retry_after_ms) +
             ", body_truncated: " + std::string(bool_text(e.body_truncated)) +
             ", cloudflare_block: " + std::string(bool_text(e.cloudflare_block)) + ", hint: " + debug_opt(e.hint) +
             " })";
    }
    std::string operator()(const ProviderTransportError& e) const {
      return "Transport { provider: " + debug_quote(e.provider) + ", operation: " + debug_quote(e.operation) +
             ", kind: " + std::string(transport_kind_name(e.kind)) + ", message: " + debug_quote(e.message) +
             ", url: " + debug_quote(e.url) + ", retryable: " + std::string(bool_text(e.retryable)) + " }";
    }
    std::string operator()(const ProviderStreamError& e) const {
      return "Stream { provider: " + debug_quote(e.provider) + ", operation: " + debug_quote(e.operation) +
             ", message: " + debug_quote(e.message) + ", code: " + debug_opt(e.code) +
             ", retryable: " + std::string(bool_text(e.retryable)) +
             ", retry_after_ms: " + debug_opt(e.retry_after_ms) + " }";
    }
    std::string operator()(const ProviderCancelled&) const { return "Cancelled"; }
    std::string operator()(const ProviderOtherError& e) const {
      return "Other { message: " + debug_quote(e.message) + ", retryable: " + std::string(bool_text(e.retryable)) +
             " }";
    }
  };
  return std::visit(V{}, payload_);
}

// Only the display text is handed over. Ask for is_retryable() and retry_after_ms() before
// converting, as neither is passed along.
core::TamsuError ProviderError::to_tamsu_error() const { return core::TamsuError::provider(display()); }

}  // namespace tamsu::provider
