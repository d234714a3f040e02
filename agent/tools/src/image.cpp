/*
 * Checks that image bytes really decode before turning them into a base64 content block.
 * image_content bounds the size, finds the format from the leading bytes and runs that format's
 * decoder; the pixels are thrown away and the original bytes are sent. static_image_content does
 * the same first and then also refuses animations. The GIF and WebP decoders here pass the stated
 * dimensions through decoded_size before they decode pixels, so a small file that claims a huge
 * picture is refused early.
 */
#include "tamsu/tools/image.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "image_decode.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::tools {

namespace {

using core::TamsuError;
using core::types::ContentBlock;
using detail::decoded_size;

constexpr const char* kTooLarge = "Image must be nonempty and no larger than 4 MiB; resize it and retry.";
constexpr const char* kUnknown = "Invalid or unsupported image; use PNG, JPEG, WebP, or GIF.";
constexpr const char* kUnsupported = "Unsupported image format; use PNG, JPEG, WebP, or GIF.";
constexpr const char* kCorrupt = "Image is corrupt or exceeds decoding limits; resize or re-export it and retry.";
constexpr const char* kAnimated = "Animated or invalid media is not supported by static image retrieval.";

// The read position handed to giflib as user data; pos never passes bytes.size(), which keeps the
// subtraction in gif_read from wrapping.
struct GifSource {
  std::string_view bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  // Near the end this gives fewer bytes than asked: with 10 bytes, pos 8 and n 5, take is 2.
  // giflib treats a short read as an error, so a cut-off file fails to decode.
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// ok is set only at the end of decode_gif, so frames can be above zero while ok is false, when a
// later frame is broken.
struct GifCheck {
  bool ok = false;
  std::size_t frames = 0;
};

// Decodes frames under the limits; stops after `max_frames` (0 = all).
GifCheck decode_gif(std::string_view bytes, std::size_t max_frames) {
  GifCheck result;
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read, &error);
  if (!gif) return result;
  // Closes gif on each of the returns below, early ones included.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};

  // The canvas is decoded as RGBA.
  if (!decoded_size(static_cast<std::uint64_t>(gif->SWidth), static_cast<std::uint64_t>(gif->SHeight), 4)) {
    return result;
  }
  std::string row;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return result;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return result;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return result;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return result;
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 ||
        !decoded_size(static_cast<std::uint64_t>(desc.Width), static_cast<std::uint64_t>(desc.Height), 4)) {
      return result;
    }
    // One row is enough, since lines are decoded only to find errors; each overwrites the last,
    // and the order of rows in an interlaced frame does not matter.
    row.resize(static_cast<std::size_t>(desc.Width));
    for (int y = 0; y < desc.Height; ++y) {
      if (DGifGetLine(gif, reinterpret_cast<GifPixelType*>(row.data()), desc.Width) == GIF_ERROR) return result;
    }
    ++result.frames;
    if (max_frames && result.frames >= max_frames) break;
  }
  result.ok = result.frames > 0;
  return result;
}

struct WebPCheck {
  bool ok = false;
  bool animated = false;
};

WebPCheck decode_webp(std::string_view bytes) {
  WebPCheck result;
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return result;
  // Set before the decoding checks, so it is meaningful even when ok stays false.
  result.animated = features.has_animation != 0;
  if (!result.animated) {
    if (!decoded_size(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                      features.has_alpha ? 4 : 3)) {
      return result;
    }
    int w = 0, h = 0;
    std::uint8_t* pixels =
        features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h) : WebPDecodeRGB(data, bytes.size(), &w, &h);
    if (!pixels) return result;
    WebPFree(pixels);
    result.ok = true;
    return result;
  }
  WebPData webp{data, bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return result;
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&webp, &options);
  if (!decoder) return result;
  WebPAnimInfo info;
  bool ok = WebPAnimDecoderGetInfo(decoder, &info) &&
            decoded_size(info.canvas_width, info.canvas_height, 4).has_value() && info.frame_count > 0;
  if (ok) {
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // Only the first frame is decoded. Its memory belongs to the decoder, so frame is not freed
    // and must not be used after the delete below.
    ok = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
  }
  WebPAnimDecoderDelete(decoder);
  result.ok = ok;
  return result;
}

// An animation control chunk before the first image data makes a PNG animated.
bool png_is_animated(std::string_view bytes) {
  // Chunks start after the 8-byte signature. Each is a 4-byte length, a 4-byte type, the data and
  // a 4-byte checksum, hence 12 + length: an IHDR with 13 data bytes at 8 puts the next chunk at
  // 33.
  std::size_t pos = 8;
  while (pos + 8 <= bytes.size()) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint32_t length = (b(pos) << 24) | (b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3);
    std::string_view type = bytes.substr(pos + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // Summed in 64 bits, since a length near the 32-bit maximum plus 12 would wrap in 32. A chunk
    // that runs past the end stops the walk with false.
    std::uint64_t next = static_cast<std::uint64_t>(pos) + 12 + length;
    if (next > bytes.size()) return false;
    pos = static_cast<std::size_t>(next);
  }
  return false;
}

std::string_view mime_type(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::WebP: return "image/webp";
    case ImageFormat::Other: break;
  }
  return "application/octet-stream";
}

}  // namespace

namespace detail {

// Zero or oversized sides and totals above kMaxImageDecodeBytes give nullopt. A 100 by 50 image at
// 4 bytes per pixel gives 20,000 if that is within the limits.
std::optional<std::size_t> decoded_size(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  if (w == 0 || h == 0 || w > kMaxImageDimension || h > kMaxImageDimension) return std::nullopt;
  std::uint64_t size = w * h * bytes_per_pixel;
  if (size > kMaxImageDecodeBytes) return std::nullopt;
  return static_cast<std::size_t>(size);
}

}  // namespace detail

// nullopt means no known signature and Other a known one that is refused, which lets image_content
// give different messages.
std::optional<ImageFormat> detect_image_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ImageFormat::Gif;
  // Bytes 4 to 7 hold the RIFF length and are skipped; the size test also keeps substr from
  // throwing on short input.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  // Formats we recognise but do not send.
  static constexpr std::string_view kOthers[] = {"BM",
                                                 std::string_view("II*\0", 4),
                                                 std::string_view("MM\0*", 4),
                                                 std::string_view("\0\0\1\0", 4),
                                                 "DDS ",
                                                 "#?RADIANCE",
                                                 "#?RGBE",
                                                 "\x76\x2f\x31\x01",
                                                 "farbfeld",
                                                 "qoif",
                                                 "P1",
                                                 "P2",
                                                 "P3",
                                                 "P4",
                                                 "P5",
                                                 "P6",
                                                 "P7"};
  // The entries with null bytes carry an explicit length; otherwise the view would end at the
  // first null byte.
  for (auto sig : kOthers) {
    if (b.starts_with(sig)) return ImageFormat::Other;
  }
  if (b.size() >= 12 && b.substr(4, 8) == "ftypavif") return ImageFormat::Other;
  return std::nullopt;
}

core::types::ContentBlock image_content(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) throw TamsuError::tool(kTooLarge);
  auto format = detect_image_format(bytes);
  if (!format) throw TamsuError::tool(kUnknown);
  bool ok = false;
  switch (*format) {
    case ImageFormat::Png: ok = detail::png_decodes(bytes); break;
    case ImageFormat::Jpeg: ok = detail::jpeg_decodes(bytes); break;
    case ImageFormat::Gif: ok = decode_gif(bytes, 1).ok; break;
    case ImageFormat::WebP: ok = decode_webp(bytes).ok; break;
    case ImageFormat::Other: throw TamsuError::tool(kUnsupported);
  }
  if (!ok) throw TamsuError::tool(kCorrupt);
  return ContentBlock::Image{core::text::encode_base64(bytes), std::string(mime_type(*format))};
}

core::types::ContentBlock static_image_content(std::string_view bytes) {
  // Runs first, so size, format and corruption errors keep their own messages, and the checks
  // below see only bytes that passed it.
  ContentBlock block = image_content(bytes);
  auto format = detect_image_format(bytes);
  bool refuse = !format;
  if (format == ImageFormat::Png) {
    refuse = png_is_animated(bytes);
  } else if (format == ImageFormat::Gif) {
    // Two frames suffice to tell a still image from an animation. This also catches a broken
    // second frame, which image_content does not reach.
    GifCheck check = decode_gif(bytes, 2);
    refuse = !check.ok || check.frames > 1;
  } else if (format == ImageFormat::WebP) {
    WebPCheck check = decode_webp(bytes);
    refuse = !check.ok || check.animated;
  }
  // JPEG has no branch above, so a JPEG that decoded is accepted as it is.
  if (refuse) throw TamsuError::tool(kAnimated);
  return block;
}

}  // namespace tamsu::tools
