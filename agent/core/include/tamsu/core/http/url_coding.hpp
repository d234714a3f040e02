#pragma once
// Percent and form coding of URL pieces: the one encoder and decoder every
// query, form body and callback reader uses. Bytes in, bytes out: decoded
// escapes may form UTF-8 or not, and the caller decides what invalid text
// becomes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::core::http {

// The unreserved characters (ASCII letters, digits and "-._~") stay, every
// other byte becomes "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a
// space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// How a "%" that is not followed by two hexadecimal digits reads.
enum class BadEscape {
  // Kept as written: "%zz" and a final "%4" stay.
  Kept,
  // The two characters after "%" are always the escape: a missing one counts
  // as "0" ("x%4" is "x@", a final "%" a NUL), a "+" may stand before one
  // digit ("%+A" is a line feed), and one that is still not hexadecimal is
  // kept as read, its padding included ("%z" is "%z0").
  Padded,
};

// "%XX" escapes decoded; "+" stays a plus.
std::string percent_decode(std::string_view text, BadEscape bad = BadEscape::Kept);
// "+" is a space, "%XX" escapes decoded.
std::string form_decode(std::string_view text, BadEscape bad = BadEscape::Kept);

// The pieces of a form-encoded query in order, split at "&": empty pieces
// skipped, a piece without "=" has an empty value, both sides form-decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace tamsu::core::http
