#pragma once
// Small images made in memory for the image tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tools::testing {

// An RGB PNG of the given size (a gradient, so it is not trivially small).
std::string make_png(int width, int height);
// An interlaced 2-bit palette PNG with a transparent entry.
std::string make_interlaced_palette_png(int width, int height);
// A baseline JPEG.
std::string make_jpeg(int width, int height);
// A greyscale progressive JPEG (the decoder holds all its coefficients at once).
std::string make_progressive_jpeg(int width, int height);
// A flat grey progressive JPEG written byte by byte: one scan of DC values,
// one bit a block, so a large one costs almost nothing to make while the
// decoder still holds every coefficient of the image.
std::string make_flat_progressive_jpeg(int width, int height);
// A GIF of 1×1 frames.
std::string make_gif(int frames);
// A lossless WebP; `frames` > 1 gives an animated one.
std::string make_webp(int width, int height, int frames = 1);
// A PNG with an animation control chunk after its header.
std::string make_apng();
// One PNG chunk: length, type, body and CRC.
std::string png_chunk(std::string_view type, std::string_view body);

}  // namespace tamsu::tools::testing
