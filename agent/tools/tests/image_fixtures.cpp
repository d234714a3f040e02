/*
 * Builds PNG, JPEG, GIF and WebP files in memory and returns their bytes as strings. Ordinary
 * images go through stb, libpng, libjpeg and libwebp, fed by one shared pixel pattern; the flat
 * progressive JPEG, the GIF and single PNG chunks are assembled by hand. The stb and libpng
 * writers collect their output through the same append callback, while libjpeg and libwebp hand
 * back buffers that are copied and then released. The output depends on the arguments alone, so
 * tests can cut or alter it at fixed offsets.
 */
#include "image_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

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

// Byte i is i * 7 modulo 256, so the values run 0, 7, 14 up to 252 and then go on at 3. Rows are
// packed without padding.
std::vector<unsigned char> pixels(int w, int h, int channels) {
  std::vector<unsigned char> p(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>((i * 7) & 0xFF);
  return p;
}

// The context pointer must be a std::string; both stb and libpng call this several times for one
// image.
void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Computes the CRC that PNG uses, bit by bit and without a table. The expression 0u - (crc & 1u)
// is all ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

std::string make_png(int width, int height) {
  std::string out;
  auto p = pixels(width, height, 3);
  if (!stbi_write_png_to_func(append, &out, width, height, 3, p.data(), width * 3)) throw std::runtime_error("png");
  return out;
}

std::string make_interlaced_palette_png(int width, int height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point, so it must be set before the calls that
  // write.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png");
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) { append(png_get_io_ptr(p), data, static_cast<int>(n)); },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 2, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  png_set_PLTE(png, info, palette, 4);
  // One alpha value covers palette entry 0; entries after the end of the list stay opaque.
  png_byte alpha[1] = {0};
  png_set_tRNS(png, info, alpha, 1, nullptr);
  png_write_info(png, info);
  int passes = png_set_interlace_handling(png);
  // Two bits a pixel, rounded up to whole bytes: a width of 37 gives (74 + 7) / 8 = 10 bytes.
  std::vector<unsigned char> row((static_cast<std::size_t>(width) * 2 + 7) / 8);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 0x1B);
  // Adam7 has seven passes. With interlace handling on, libpng wants the full rows in each pass
  // and picks out the pixels it needs.
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string make_jpeg(int width, int height) {
  std::string out;
  auto p = pixels(width, height, 3);
  if (!stbi_write_jpg_to_func(append, &out, width, height, 3, p.data(), 80)) throw std::runtime_error("jpeg");
  return out;
}

std::string make_progressive_jpeg(int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  // jpeg_set_defaults reads the input colour space, so that must be set first; the progressive
  // script comes after it because the defaults would replace it.
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  auto row = pixels(width, 1, 1);
  JSAMPROW rows[] = {row.data()};
  while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
  // The buffer address and size are final only after this call. libjpeg allocates the buffer with
  // malloc, and destroying the compressor does not release it, hence the free below.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

std::string make_flat_progressive_jpeg(int width, int height) {
  auto be16 = [](int v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  // A segment's length counts its own two bytes but not the marker. The quantization table has a
  // body of 1 + 64 bytes, so its length field says 67.
  auto segment = [&](std::string_view marker, const std::string& body) {
    return std::string(marker) + be16(static_cast<int>(body.size()) + 2) + body;
  };
  // Explicit lengths keep the zero bytes in these literals, which would otherwise end the string
  // early.
  std::string jpeg("\xFF\xD8", 2);
  jpeg += segment("\xFF\xDB", std::string(1, '\0') + std::string(64, '\x01'));  // quantization table 0
  // Progressive frame, one 8-bit component sampled 1×1 on table 0.
  jpeg += segment("\xFF\xC2", std::string(1, '\x08') + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4));
  // DC table 0 with one code, "0", for a difference of 0.
  jpeg +=
      segment("\xFF\xC4", std::string(1, '\0') + std::string(1, '\x01') + std::string(15, '\0') + std::string(1, '\0'));
  // The first DC scan: every block's difference is 0, one zero bit each.
  jpeg += segment("\xFF\xDA", std::string("\x01\x01\x00\x00\x00\x00", 6));
  // Partial blocks at the edges count as whole ones. For 8192 × 5500 that is 1024 × 688 = 704,512
  // blocks, or 88,064 bytes of scan data.
  const std::size_t blocks = static_cast<std::size_t>((width + 7) / 8) * static_cast<std::size_t>((height + 7) / 8);
  jpeg += std::string(blocks / 8, '\0');
  // With 3 blocks left over the byte is 0x1F: three zero bits, then five ones. It can never be
  // 0xFF, which would need a stuffed zero byte after it.
  if (blocks % 8) jpeg += static_cast<char>(0xFF >> (blocks % 8));  // padded with one bits
  return jpeg + std::string("\xFF\xD9", 2);
}

std::string make_gif(int frames) {
  std::string gif("GIF89a", 6);
  gif += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1×1 canvas, 2-colour global table
  gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
  for (int i = 0; i < frames; ++i) {
    gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // image descriptor
    gif += std::string("\x02\x02\x44\x01\x00", 5);                       // LZW data of one pixel
  }
  gif += "\x3B";
  return gif;
}

std::string make_webp(int width, int height, int frames) {
  auto p = pixels(width, height, 4);
  // A frame count of zero or below also gives a still image.
  if (frames <= 1) {
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(p.data(), width, height, width * 4, &out);
    if (!size) throw std::runtime_error("webp");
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
    // Lossless encoding works on ARGB samples, so the picture must be set to them before the
    // import.
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    // Each frame adds 40 to the bytes of the one before, wrapping at 256, so consecutive frames
    // differ and are not merged by the encoder.
    for (auto& b : p) b = static_cast<std::uint8_t>(b + 40);
    WebPPictureImportRGBA(&pic, p.data(), width * 4);
    WebPAnimEncoderAdd(enc, &pic, f * 100, &config);
    WebPPictureFree(&pic);
  }
  // The null frame marks the end and gives the last frame its duration: two frames start at 0 and
  // 100 ms and end at 200.
  WebPAnimEncoderAdd(enc, nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return bytes;
}

// The CRC covers type and body but not the length, so an empty body still makes a chunk of 12
// bytes.
std::string png_chunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(crc32(typed));
}

std::string make_apng() {
  std::string png = make_png(4, 4);
  // Signature (8) and IHDR (8 + 13 + 4) come first.
  std::size_t after_ihdr = 8 + 25;
  // The control chunk announces one frame and endless looping. It has to stand before the image
  // data, and directly after the header is the earliest place allowed.
  return png.substr(0, after_ihdr) + png_chunk("acTL", be32(1) + be32(0)) + png.substr(after_ihdr);
}

}  // namespace tamsu::tools::testing
