#pragma once
// Full decodes of untrusted PNG and JPEG bytes under the image limits. The
// pixels are discarded; the answer is only whether the image is sound.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsu::tools::detail {

// width × height × bytes per pixel, or nullopt when it exceeds the limits.
std::optional<std::size_t> decoded_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);

// True when the whole image decodes with its pixels and the decoder's own
// allocations within the decoding budget. Never throws for bad input.
bool png_decodes(std::string_view bytes);
bool jpeg_decodes(std::string_view bytes);

}  // namespace tamsu::tools::detail
