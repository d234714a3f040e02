#pragma once
// Image input for the model: the bytes are proved sound by a full decode under
// fixed limits and then sent unchanged, never resized or re-encoded.

#include <cstddef>
#include <optional>
#include <string_view>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tools {

inline constexpr std::size_t kMaxImageBytes = 4194304;
inline constexpr unsigned kMaxImageDimension = 8192;
inline constexpr std::size_t kMaxImageDecodeBytes = 134217728;

enum class ImageFormat { Png, Jpeg, Gif, WebP, Other };

// The format named by the content's signature; nullopt when none is recognised.
std::optional<ImageFormat> detect_image_format(std::string_view bytes);

// An image block with the original bytes in base64 and the detected MIME type.
// Throws TamsuError (Tool) for empty or oversized input, an unknown or
// unsupported format, or an image that fails to decode within the limits.
core::types::ContentBlock image_content(std::string_view bytes);

// image_content, also refusing animated PNG, GIF and WebP.
core::types::ContentBlock static_image_content(std::string_view bytes);

}  // namespace tamsu::tools
