// PNG through libpng. Its errors longjmp back to one frame that owns nothing
// needing destruction; every allocation it makes is counted against the budget.
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_decode.hpp"
#include "tamsu/tools/image.hpp"

namespace tamsu::tools::detail {

namespace {

struct Budget {
  std::size_t live = 0;
  std::size_t limit = kMaxImageDecodeBytes;
};

// Every block carries its size in front so the free can account for it.
constexpr std::size_t kHeader = 16;

png_voidp budget_malloc(png_structp png, png_alloc_size_t n) {
  auto* budget = static_cast<Budget*>(png_get_mem_ptr(png));
  if (n > budget->limit || budget->live > budget->limit - n) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  budget->live += n;
  return raw + kHeader;
}

void budget_free(png_structp png, png_voidp p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  png_alloc_size_t n;
  std::memcpy(&n, raw, sizeof n);
  static_cast<Budget*>(png_get_mem_ptr(png))->live -= n;
  std::free(raw);
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

struct Source {
  std::string_view bytes;
  std::size_t pos = 0;
};

void read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (n > source->bytes.size() - source->pos) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->pos, n);
  source->pos += n;
}

// Every libpng call that can fail runs in this frame, below its setjmp.
bool read_image(png_structp png, png_infop info, Budget& budget, std::vector<unsigned char>& row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxImageDimension, kMaxImageDimension);
  png_read_info(png, info);
  // Palettes, small depths and transparency become full pixels, as a viewer
  // would decode them; 16-bit samples stay 16-bit.
  png_set_expand(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  std::uint64_t bytes_per_pixel = png_get_channels(png, info) * (png_get_bit_depth(png, info) > 8 ? 2u : 1u);
  auto size = decoded_size(png_get_image_width(png, info), height, bytes_per_pixel);
  if (!size) return false;
  // Rows are decoded one at a time, but the budget is the one a whole
  // decoded picture would leave.
  budget.limit -= *size;
  row.resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
  }
  // Up to IEND, so a file cut after its image data is refused too.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool png_decodes(std::string_view bytes) {
  Budget budget;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning, &budget,
                                             budget_malloc, budget_free);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  Source source{bytes};
  std::vector<unsigned char> row;
  bool ok = false;
  if (info) {
    png_set_read_fn(png, &source, read_bytes);
    ok = read_image(png, info, budget, row);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace tamsu::tools::detail
