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

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

struct Segments {
  std::vector<Range> read_only;  // whole pages inside
  std::vector<Range> written;    // every page touched: writable segments, the relocated read-only part
  bool text_relocations = false;
};

int read_program(dl_phdr_info* info, std::size_t, void* out) {
  auto& segments = *static_cast<Segments*>(out);
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const std::uintptr_t from = info->dlpi_addr + header.p_vaddr, to = from + header.p_memsz;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) == 0) {
      const std::uintptr_t first = (from + page - 1) / page * page, last = to / page * page;
      if (first < last) segments.read_only.emplace_back(first, last);
    } else if (header.p_type == PT_LOAD || header.p_type == PT_GNU_RELRO) {
      segments.written.emplace_back(from / page * page, (to + page - 1) / page * page);
    } else if (header.p_type == PT_DYNAMIC) {
      for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(from); entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0))
          segments.text_relocations = true;
      }
    }
  }
  return 1;  // the program is the first object listed; its libraries are not ours to release
}

}  // namespace

std::size_t release() {
  Segments segments;
  ::dl_iterate_phdr(read_program, &segments);
  if (segments.text_relocations) return 0;
  // A page a writable part shares was written by the loader: released, it would read as the file again.
  std::vector<Range> pieces = segments.read_only;
  for (const auto& [w_from, w_to] : segments.written) {
    std::vector<Range> kept;
    for (const auto& [from, to] : pieces) {
      if (w_to <= from || to <= w_from) {
        kept.emplace_back(from, to);
        continue;
      }
      if (from < w_from) kept.emplace_back(from, w_from);
      if (w_to < to) kept.emplace_back(w_to, to);
    }
    pieces = std::move(kept);
  }
  std::size_t released = 0;
  for (const auto& [from, to] : pieces) {
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) released += to - from;
  }
  return released;
}

}  // namespace tamsu::core::program_image
