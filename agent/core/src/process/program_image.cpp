/*
 * Hands physical memory behind read-only parts of the running image back to the kernel, which
 * reads those pages from their files again when they are next touched. The call in release() walks
 * the loaded objects, and the callback collects page ranges in an ImageObjects for the program
 * itself and for the libraries named by the caller. Ranges go to madvise after the walk has ended.
 */
#include "tamsu/core/process/program_image.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tamsu::core::program_image {

namespace {

using PageRange = std::pair<std::uintptr_t, std::uintptr_t>;

// Travels through dl_iterate_phdr's void pointer, carrying the request in and the page ranges out.
struct ImageObjects {
  std::span<const std::string_view> libraries;
  bool program = true;  // the first object listed is the program
  std::vector<PageRange> releasable;
};

// Compares the start of the file name, so "libfoo" matches "/usr/lib/libfoo.so.1". Without a
// slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path.
bool is_named_library(std::string_view path, std::span<const std::string_view> libraries) {
  const std::string_view file = path.substr(path.rfind('/') + 1);
  for (const auto& name : libraries) {
    if (file.starts_with(name)) return true;
  }
  return false;
}

// The whole pages of one object's read-only segments, less any page a part the loader wrote shares (released, it
// would read as the file again); none when the loader relocated its code.
std::vector<PageRange> image_read_only_pages(const dl_phdr_info& info) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<PageRange> read_only, written;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    const std::uintptr_t from = info.dlpi_addr + header.p_vaddr, to = from + header.p_memsz;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) == 0) {
      // Rounds inward to whole pages: with 4096-byte pages, 0x1100 to 0x3800 gives 0x2000 to
      // 0x3000.
      const std::uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
      if (first < last) read_only.emplace_back(first, last);
    } else if (header.p_type == PT_LOAD || header.p_type == PT_GNU_RELRO) {
      // Rounds outward, since one written byte is enough to rule out its page.
      written.emplace_back(from / page * page, (to + page - 1) / page * page);
    } else if (header.p_type == PT_DYNAMIC) {
      for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(from); entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0))
          return {};
      }
    }
  }
  for (const auto& [w_from, w_to] : written) {
    std::vector<PageRange> kept;
    for (const auto& [from, to] : read_only) {
      if (w_to <= from || to <= w_from) {
        kept.emplace_back(from, to);
        continue;
      }
      // What lies on either side of the written range survives: pages 1 to 5 less 2 to 3 leave 1
      // to 2 and 3 to 5.
      if (from < w_from) kept.emplace_back(from, w_from);
      if (w_to < to) kept.emplace_back(w_to, to);
    }
    read_only = std::move(kept);
  }
  return read_only;
}

// Returns 0 each time because another value would stop the walk.
int read_image_object(dl_phdr_info* info, std::size_t, void* out) {
  auto& objects = *static_cast<ImageObjects*>(out);
  const bool program = std::exchange(objects.program, false);
  if (program || (info->dlpi_name != nullptr && is_named_library(info->dlpi_name, objects.libraries))) {
    for (const auto& range : image_read_only_pages(*info)) objects.releasable.push_back(range);
  }
  return 0;
}

}  // namespace

std::size_t release(std::span<const std::string_view> libraries) {
  ImageObjects objects;
  objects.libraries = libraries;
  ::dl_iterate_phdr(read_image_object, &objects);
  std::size_t released = 0;
  for (const auto& [from, to] : objects.releasable) {
    // Counts the bytes of ranges the kernel accepted, whether or not they were resident; a refused
    // range is skipped.
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) released += to - from;
  }
  return released;
}

}  // namespace tamsu::core::program_image
