// Damaged, cut and forged PNG and JPEG files: each one ends in an ordinary
// answer (a block, or the corrupt-image error), never in a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "tamsu/tools/image.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::error_of;

const std::string kCorrupt =
    "Tool error: Image is corrupt or exceeds decoding limits; resize or re-export it and retry.";

std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// be16 keeps the low 16 bits of its argument, so the second call needs no mask.
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v); }

// Rewrites every chunk's CRC, so a change inside a chunk reaches the decoder
// instead of being caught by the checksum.
std::string with_png_crcs(const std::string& png) {
  std::string out = png.substr(0, 8);
  std::size_t pos = 8;
  // Length, type and CRC take 12 bytes even when the body is empty, so a shorter rest cannot be a
  // chunk.
  while (pos + 12 <= png.size()) {
    // Going through unsigned char stops bytes of 0x80 and above from being sign-extended into the
    // length.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
    std::uint32_t length = (b(pos) << 24) | (b(pos + 1) << 16) | (b(pos + 2) << 8) | b(pos + 3);
    // A changed length field can point past the end. The loop condition keeps this subtraction
    // from wrapping; the remaining bytes are then copied as they are.
    if (length > png.size() - pos - 12) break;
    out += testing::png_chunk(png.substr(pos + 4, 4), png.substr(pos + 8, length));
    pos += 12 + length;
  }
  return out + png.substr(pos);
}

// Swaps in a header of the caller's choice with a correct CRC, so a refusal comes from the values
// and not from the checksum. The body is 4 + 4 + 1 + 1 + 3 = 13 bytes, and the pixel data stays
// that of the 16 × 16 image.
std::string png_with_header(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type) {
  std::string png = testing::make_png(16, 16);
  std::string header = be32(width) + be32(height) + static_cast<char>(bit_depth) + static_cast<char>(colour_type);
  return png.substr(0, 8) + testing::png_chunk("IHDR", header + std::string(3, '\0')) + png.substr(8 + 25);
}

std::string jpeg_with_size(std::uint32_t width, std::uint32_t height) {
  std::string jpeg = testing::make_jpeg(16, 16);
  // After the two marker bytes come two of length and one of precision, so the size starts at
  // offset 5. JPEG stores height before width, four bytes together, and the rest resumes at offset
  // 9.
  std::size_t sof = jpeg.find("\xFF\xC0");
  return jpeg.substr(0, sof + 5) + be16(height) + be16(width) + jpeg.substr(sof + 9);
}

// A Huffman table defining 2,040 codes where at most 256 fit. Debian's
// stb_image writes past its tables on this and then reads at a wild offset.
std::string jpeg_with_oversized_huffman_table() {
  std::string jpeg = testing::make_jpeg(16, 16);
  // Sixteen counts, one for each code length: none for lengths 1 to 8, then 255 for each of
  // lengths 9 to 16, which makes 8 × 255 = 2,040. All the symbols are supplied, so the segment is
  // complete and only its counts are impossible.
  std::string counts = std::string(8, '\0') + std::string(8, '\xFF');
  std::string symbols(8 * 255, '\x11');
  std::string table =
      "\xFF\xC4" + be16(static_cast<std::uint32_t>(2 + 1 + counts.size() + symbols.size())) + "\x10" + counts + symbols;
  // Placed directly before the scan, so the decoder meets the table before any pixel data.
  std::size_t sos = jpeg.find("\xFF\xDA");
  return jpeg.substr(0, sos) + table + jpeg.substr(sos);
}

// True when a block with the expected MIME type comes back. A refusal returns false, but its
// message must be the corrupt-image error; another message fails the test even where the caller
// expects a refusal.
bool accepted(const std::string& bytes, const std::string& mime) {
  std::string error = error_of([&] {
    auto block = image_content(bytes);
    EXPECT_EQ(std::get<core::types::ContentBlock::Image>(block.value).mime_type, mime);
  });
  if (error.empty()) return true;
  EXPECT_EQ(error, kCorrupt);
  return false;
}

TEST(DamagedImages, ForgedAndBrokenFilesAreRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  std::string png = testing::make_png(16, 16);
  std::string jpeg = testing::make_jpeg(16, 16);
  // The cases sit on both sides of the limits: 8193 is one past the longest side, while 8192 is
  // allowed for a side yet refused for a whole square. Offset 33 is the end of the header, 8 + 25
  // bytes, so byte 20 lies in the height field and byte 50 in the image data.
  std::vector<Case> cases = {
      {"png", png, true},
      {"png interlaced with a palette", testing::make_interlaced_palette_png(37, 21), true},
      {"png 8193 wide", png_with_header(8193, 16, 8, 2), false},
      {"png 8193 high", png_with_header(16, 8193, 8, 2), false},
      {"png 8192 square of 16-bit RGBA", png_with_header(8192, 8192, 16, 6), false},
      {"png 2^31 wide", png_with_header(0x80000000u, 1, 8, 2), false},
      {"png largest header", png_with_header(0xFFFFFFFFu, 0xFFFFFFFFu, 16, 6), false},
      {"png zero wide", png_with_header(0, 16, 8, 2), false},
      {"png bit depth 3", png_with_header(16, 16, 3, 2), false},
      {"png colour type 5", png_with_header(16, 16, 8, 5), false},
      {"png header checksum wrong", png.substr(0, 20) + "\x01" + png.substr(21), false},
      {"png pixel data checksum wrong", png.substr(0, 50) + static_cast<char>(png[50] ^ 0x20) + png.substr(51), false},
      {"png without image data", png.substr(0, 33) + testing::png_chunk("IEND", ""), false},
      {"jpeg", jpeg, true},
      {"jpeg with stray bytes before its end marker",
       jpeg.substr(0, jpeg.size() - 2) + "abc" + jpeg.substr(jpeg.size() - 2), true},
      {"jpeg progressive", testing::make_progressive_jpeg(40, 24), true},
      {"jpeg 8193 wide", jpeg_with_size(8193, 16), false},
      {"jpeg 8193 high", jpeg_with_size(16, 8193), false},
      {"jpeg 8192 square", jpeg_with_size(8192, 8192), false},
      {"jpeg largest header", jpeg_with_size(0xFFFF, 0xFFFF), false},
      {"jpeg zero high", jpeg_with_size(16, 0), false},
      {"jpeg oversized huffman table", jpeg_with_oversized_huffman_table(), false},
      {"jpeg without frame header", jpeg.substr(0, jpeg.find("\xFF\xC0")) + "\xFF\xD9", false},
  };
  // The MIME type is taken from the case name, so a PNG case must have a name that begins with
  // "png".
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(c.bytes, c.name.starts_with("png") ? "image/png" : "image/jpeg"), c.accepted) << c.name;
  }
}

TEST(DamagedImages, EveryCutIsRefused) {
  for (const auto& [mime, whole] : {std::pair<std::string, std::string>{"image/png", testing::make_png(16, 16)},
                                    {"image/jpeg", testing::make_jpeg(16, 16)},
                                    {"image/jpeg", testing::make_progressive_jpeg(24, 24)}}) {
    // If the whole file were refused, the refusals of its cuts would prove nothing.
    ASSERT_TRUE(accepted(whole, mime));
    // Starting at 8 keeps the full PNG signature. The longest cut lacks just the last byte, so
    // even an incomplete JPEG end marker must be refused.
    for (std::size_t length = 8; length < whole.size(); ++length) {
      EXPECT_FALSE(accepted(whole.substr(0, length), mime)) << mime << " cut to " << length << " bytes";
    }
  }
}

TEST(DamagedImages, ChangedBytesEndInABlockOrTheCorruptError) {
  std::string png = testing::make_png(16, 16);
  std::vector<std::string> jpegs = {testing::make_jpeg(16, 16), testing::make_progressive_jpeg(24, 24)};
  int refused = 0;
  // The masks flip the lowest bit, a middle bit, the top bit and then all eight.
  for (unsigned char mask : {0x01, 0x10, 0x80, 0xFF}) {
    for (std::size_t at = 8; at < png.size(); ++at) {
      std::string changed = png;
      changed[at] = static_cast<char>(changed[at] ^ mask);
      // Every chunk is checksummed, so an unrepaired change is always caught.
      EXPECT_FALSE(accepted(changed, "image/png")) << "byte " << at << " ^ " << int(mask);
      // With the checksums repaired either answer is allowed, since some changes still give a
      // valid image; accepted() itself checks that it is a block or the known error.
      refused += !accepted(with_png_crcs(changed), "image/png");
    }
    for (const auto& jpeg : jpegs) {
      // The first three bytes stay unchanged, so the file still begins as a JPEG.
      for (std::size_t at = 3; at < jpeg.size(); ++at) {
        std::string changed = jpeg;
        changed[at] = static_cast<char>(changed[at] ^ mask);
        refused += !accepted(changed, "image/jpeg");
      }
    }
  }
  // Counts refusals of repaired PNGs and of JPEGs, which shows that some changes were caught by
  // more than the PNG checksum.
  EXPECT_GT(refused, 0);
}

// Progressive files keep every coefficient of the image while decoding; those
// count against the decoding budget together with the pixels.
TEST(DamagedImages, ProgressiveJpegCoefficientsStayWithinTheBudget) {
  // 8192 × 5500 greyscale: 45 MB of pixels and 90 MB of coefficients.
  EXPECT_FALSE(accepted(testing::make_flat_progressive_jpeg(8192, 5500), "image/jpeg"));
  // 8192 × 4096: 34 MB and 67 MB fit.
  EXPECT_TRUE(accepted(testing::make_flat_progressive_jpeg(8192, 4096), "image/jpeg"));
}

}  // namespace
}  // namespace tamsu::tools
