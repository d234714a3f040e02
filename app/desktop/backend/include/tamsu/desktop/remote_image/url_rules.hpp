#pragma once
// The rules an address of someone else's image must pass before anything is
// fetched: the secure scheme, no credentials, a public host; and the checks of
// a catalogue's expected digest and of an image media type.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/checked.hpp"
#include "tamsu/tools/web/ip.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::remote_image {

Checked<tools::web::Url> validated_remote_image_url(std::string_view text);

// Not the web tools' rule: an IPv4-mapped or -compatible IPv6 address and the
// NAT64 prefix are judged by the IPv4 address they carry.
bool is_public_remote_ip(const tools::web::IpAddress& address);

inline constexpr std::string_view kInvalidSha256Sentence = "Remote image SHA-256 is invalid.";
// The digest as 64 lower-case hexadecimal digits; nothing (the sentence
// above) for any other text.
std::optional<std::string> validated_expected_sha256(std::string_view text);

}  // namespace tamsu::desktop::remote_image

namespace tamsu::desktop::remote_image::cache {

// The canonical image media type a Content-Type value names, if it is one of
// the raster types shown.
std::optional<std::string> supported_image_media_type(std::string_view value);

}  // namespace tamsu::desktop::remote_image::cache
