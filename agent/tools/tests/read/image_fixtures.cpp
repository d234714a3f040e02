/*
 * Produces small image files in memory, as byte strings, for tests that need real PNG, JPEG, GIF
 * and WebP data, still or animated. PNG and JPEG come from stb, which hands its output to
 * append(), and WebP comes from libwebp. GIF is put together byte by byte, and the animated PNG is
 * a normal one with an extra chunk spliced in. The pixels follow a fixed pattern, so the same
 * arguments describe the same picture each time.
 */
#include "image_fixtures.hpp"

#include <cstring>
#include <stdexcept>

#include <webp/encode.h>
#include <webp/mux.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tamsu::tools::testing {

namespace {

// Fills the buffer with steps of 7 that wrap at 256: 0, 7, 14 and so on, with byte 37 being 259 &
// 255 = 3.
std::vector<unsigned char> pixels(int w, int h, int channels) {
  std::vector<unsigned char> p(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>((i * 7) & 0xFF);
  return p;
}

// Callback for stb, with ctx pointing to the output string. It appends because the encoder may
// deliver its data in several pieces.
void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The reflected CRC-32 that PNG chunks use. Iterating as unsigned char keeps bytes above 0x7F from
// being sign-extended.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only when a one is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores numbers with the highest byte first, so 8 becomes 00 00 00 08.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

std::string make_png(int width, int height) {
  std::string out;
  auto p = pixels(width, height, 3);
  // The last argument is the length of one row in bytes, three for each RGB pixel.
  if (!stbi_write_png_to_func(append, &out, width, height, 3, p.data(), width * 3)) throw std::runtime_error("png");
  return out;
}

std::string make_jpeg(int width, int height) {
  std::string out;
  auto p = pixels(width, height, 3);
  if (!stbi_write_jpg_to_func(append, &out, width, height, 3, p.data(), 80)) throw std::runtime_error("jpeg");
  return out;
}

std::string make_gif(int frames) {
  // The lengths are spelled out here and below because the pieces contain NUL bytes, at which a
  // string built from a bare literal would end.
  std::string gif("GIF89a", 6);
  gif += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);   // 1×1 canvas, 2-colour global table
  gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
  for (int i = 0; i < frames; ++i) {
    gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // image descriptor
    gif += std::string("\x02\x02\x44\x01\x00", 5);                      // LZW data of one pixel
  }
  // The trailer byte that closes a GIF.
  gif += "\x3B";
  return gif;
}

std::string make_webp(int width, int height, int frames) {
  auto p = pixels(width, height, 4);
  if (frames <= 1) {
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(p.data(), width, height, width * 4, &out);
    if (!size) throw std::runtime_error("webp");
    // The bytes are copied first, since the buffer belongs to libwebp and is released on the next
    // line.
    std::string bytes(reinterpret_cast<char*>(out), size);
    WebPFree(out);
    return bytes;
  }
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  for (int f = 0; f < frames; ++f) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    // Shifts each byte by 40, wrapping at 256, so that successive frames differ; the animation
    // encoder can merge identical ones, which would leave fewer frames than asked for.
    for (auto& b : p) b = static_cast<std::uint8_t>(b + 40);
    WebPPictureImportRGBA(&pic, p.data(), width * 4);
    WebPAnimEncoderAdd(enc, &pic, f * 100, &config);
    WebPPictureFree(&pic);
  }
  // A null picture marks the end of the input, and its timestamp ends the last frame: three frames
  // start at 0, 100 and 200 ms and end at 300.
  WebPAnimEncoderAdd(enc, nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

std::string make_apng() {
  std::string png = make_png(4, 4);
  // Signature (8) and IHDR (8 + 13 + 4) come first.
  std::size_t after_ihdr = 8 + 25;
  // The payload is one frame and zero repeats, which means an endless loop. The chunk must stand
  // before the image data to mark the file as animated.
  std::string body = std::string("acTL") + be32(1) + be32(0);
  // The length counts only the two four-byte numbers, while the checksum covers the chunk type and
  // those numbers.
  std::string chunk = be32(8) + body + be32(crc32(body));
  return png.substr(0, after_ihdr) + chunk + png.substr(after_ihdr);
}

}  // namespace tamsu::tools::testing
