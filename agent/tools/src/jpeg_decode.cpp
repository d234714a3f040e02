// JPEG through libjpeg-turbo. Its errors longjmp back to one frame that owns
// nothing needing destruction.
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h expects FILE and size_t declared first
#include <vector>

#include <jpeglib.h>

// After jpeglib.h, whose types it uses.
#include <jerror.h>

#include "image_decode.hpp"
#include "tamsu/tools/image.hpp"

namespace tamsu::tools::detail {

namespace {

struct ErrorManager {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is one to us
  std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// Warnings after which the library makes up part of the picture: a file cut
// short or a broken entropy-coded segment. Stray bytes between markers or odd
// metadata leave the pixels whole and are let through.
bool damages_pixels(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION: return true;
    default: return false;
  }
}

void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && damages_pixels(cinfo->err->msg_code)) on_error(cinfo);
}

void silent(j_common_ptr) {}

// Every libjpeg call that can fail runs in this frame, below its setjmp.
bool read_image(jpeg_decompress_struct& cinfo, ErrorManager& errors, std::string_view bytes,
                std::vector<unsigned char>& row) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (!decoded_size(cinfo.image_width, cinfo.image_height, static_cast<std::uint64_t>(cinfo.num_components))) {
    return false;
  }
  jpeg_calc_output_dimensions(&cinfo);
  auto size =
      decoded_size(cinfo.output_width, cinfo.output_height, static_cast<std::uint64_t>(cinfo.out_color_components));
  if (!size) return false;
  // Progressive and multi-scan files hold the whole image's coefficients.
  // Without a backing store, a request beyond this limit is an error; 0
  // would mean no limit at all.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::max<std::size_t>(kMaxImageDecodeBytes - *size, 1));
  if (!jpeg_start_decompress(&cinfo)) return false;
  row.resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components));
  JSAMPROW rows[] = {row.data()};
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) return false;
  }
  // Up to EOI, so a file cut after its last scan is refused too.
  return jpeg_finish_decompress(&cinfo) != 0;
}

}  // namespace

bool jpeg_decodes(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = on_error;
  errors.mgr.emit_message = on_message;
  errors.mgr.output_message = silent;
  std::vector<unsigned char> row;
  bool ok = read_image(cinfo, errors, bytes, row);
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

}  // namespace tamsu::tools::detail
