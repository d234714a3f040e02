#pragma once
// Base64 of bytes: the standard alphabet with padding (images in prompts, the
// terminal's clipboard sequence) and the URL-safe alphabet without padding
// (PKCE challenges, the parts of a JWT).

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::text {

// "+/" and "=" padding to a multiple of four characters.
std::string encode_base64(std::string_view bytes);
// "-_" and no padding.
std::string encode_base64url(std::string_view bytes);
// The unpadded URL-safe form back to bytes. Padding, any character outside
// the alphabet, or a length that leaves one character over gives nullopt;
// unused low bits of the last character are ignored.
std::optional<std::string> decode_base64url(std::string_view text);
// As decode_base64url, but the unused low bits of the last character must be
// zero too, so each byte string has exactly one accepted text.
std::optional<std::string> decode_base64url_strict(std::string_view text);
// Whether `text` is non-empty standard base64 as encode_base64 writes it:
// canonical padding, zero unused bits, no white space.
bool is_canonical_base64(std::string_view text);

}  // namespace tamsu::core::text
