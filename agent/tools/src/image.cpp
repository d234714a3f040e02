#include "tamsu/tools/image.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "tamsu/core/error.hpp"

// stb_image is compiled here, privately, so its allocations can be held to the
// decoding budget of the calling thread.
namespace {

struct DecodeBudget {
  std::size_t live = 0;
  std::size_t limit = 0;
};
thread_local DecodeBudget g_budget;

// Every block carries its size in front so realloc and free can account for it.
constexpr std::size_t kHeader = 16;

void* budget_malloc(std::size_t n) {
  if (n > g_budget.limit || g_budget.live > g_budget.limit - n) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  g_budget.live += n;
  return raw + kHeader;
}

void budget_free(void* p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, raw, sizeof n);
  g_budget.live -= n;
  std::free(raw);
}

void* budget_realloc(void* p, std::size_t n) {
  if (!p) return budget_malloc(n);
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  std::size_t old;
  std::memcpy(&old, raw, sizeof old);
  if (n > old && (n - old > g_budget.limit || g_budget.live > g_budget.limit - (n - old))) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(raw, n + kHeader));
  if (!grown) return nullptr;
  std::memcpy(grown, &n, sizeof n);
  g_budget.live = g_budget.live - old + n;
  return grown + kHeader;
}

}  // namespace

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 8192
#define STBI_MALLOC(sz) budget_malloc(sz)
#define STBI_REALLOC(p, newsz) budget_realloc(p, newsz)
#define STBI_FREE(p) budget_free(p)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace tamsu::tools {

namespace {

using core::TamsuError;
using core::types::ContentBlock;

constexpr const char* kTooLarge = "Image must be nonempty and no larger than 4 MiB; resize it and retry.";
constexpr const char* kUnknown = "Invalid or unsupported image; use PNG, JPEG, WebP, or GIF.";
constexpr const char* kUnsupported = "Unsupported image format; use PNG, JPEG, WebP, or GIF.";
constexpr const char* kCorrupt = "Image is corrupt or exceeds decoding limits; resize or re-export it and retry.";
constexpr const char* kAnimated = "Animated or invalid media is not supported by static image retrieval.";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// width × height × bytes per pixel, or nullopt when it exceeds the limits.
std::optional<std::size_t> decoded_size(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
  if (w == 0 || h == 0 || w > kMaxImageDimension || h > kMaxImageDimension) return std::nullopt;
  std::uint64_t size = w * h * bytes_per_pixel;
  if (size > kMaxImageDecodeBytes) return std::nullopt;
  return static_cast<std::size_t>(size);
}

class BudgetScope {
 public:
  explicit BudgetScope(std::size_t limit) : saved_(g_budget) { g_budget = {0, limit}; }
  ~BudgetScope() { g_budget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  DecodeBudget saved_;
};

// PNG and JPEG through stb_image.
bool decode_with_stb(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  // The pixels plus whatever the decoder needs besides (also while reading
  // the header) must fit the allocation limit.
  BudgetScope budget(kMaxImageDecodeBytes);
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return false;
  bool sixteen = stbi_is_16_bit_from_memory(data, len) != 0;
  auto size = decoded_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h),
                           static_cast<std::uint64_t>(comp) * (sixteen ? 2 : 1));
  if (!size) return false;
  int dw = 0, dh = 0, dc = 0;
  void* pixels = sixteen ? static_cast<void*>(stbi_load_16_from_memory(data, len, &dw, &dh, &dc, 0))
                         : static_cast<void*>(stbi_load_from_memory(data, len, &dw, &dh, &dc, 0));
  if (!pixels) return false;
  stbi_image_free(pixels);
  return true;
}

struct GifSource {
  std::string_view bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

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
  result.animated = features.has_animation != 0;
  if (!result.animated) {
    if (!decoded_size(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                      features.has_alpha ? 4 : 3)) {
      return result;
    }
    int w = 0, h = 0;
    std::uint8_t* pixels = features.has_alpha ? WebPDecodeRGBA(data, bytes.size(), &w, &h)
                                              : WebPDecodeRGB(data, bytes.size(), &w, &h);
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
    ok = WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
  }
  WebPAnimDecoderDelete(decoder);
  result.ok = ok;
  return result;
}

// An animation control chunk before the first image data makes a PNG animated.
bool png_is_animated(std::string_view bytes) {
  std::size_t pos = 8;
  while (pos + 8 <= bytes.size()) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::uint32_t length = (b(pos) << 24) | (b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3);
    std::string_view type = bytes.substr(pos + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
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

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::string_view b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::Gif;
  if (b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::WebP;
  // Formats we recognise but do not send.
  static constexpr std::string_view kOthers[] = {
      "BM", std::string_view("II*\0", 4), std::string_view("MM\0*", 4), std::string_view("\0\0\1\0", 4),
      "DDS ", "#?RADIANCE", "#?RGBE", "\x76\x2f\x31\x01", "farbfeld", "qoif",
      "P1", "P2", "P3", "P4", "P5", "P6", "P7"};
  for (auto sig : kOthers) {
    if (starts_with(b, sig)) return ImageFormat::Other;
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
    case ImageFormat::Png:
    case ImageFormat::Jpeg: ok = decode_with_stb(bytes); break;
    case ImageFormat::Gif: ok = decode_gif(bytes, 1).ok; break;
    case ImageFormat::WebP: ok = decode_webp(bytes).ok; break;
    case ImageFormat::Other: throw TamsuError::tool(kUnsupported);
  }
  if (!ok) throw TamsuError::tool(kCorrupt);
  return ContentBlock::Image{base64(bytes), std::string(mime_type(*format))};
}

core::types::ContentBlock static_image_content(std::string_view bytes) {
  ContentBlock block = image_content(bytes);
  auto format = detect_image_format(bytes);
  bool refuse = !format;
  if (format == ImageFormat::Png) {
    refuse = png_is_animated(bytes);
  } else if (format == ImageFormat::Gif) {
    GifCheck check = decode_gif(bytes, 2);
    refuse = !check.ok || check.frames > 1;
  } else if (format == ImageFormat::WebP) {
    WebPCheck check = decode_webp(bytes);
    refuse = !check.ok || check.animated;
  }
  if (refuse) throw TamsuError::tool(kAnimated);
  return block;
}

}  // namespace tamsu::tools
