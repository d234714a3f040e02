#include "tamsu/core/process/program_image.hpp"

#include <link.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/process_state.hpp"

namespace tamsu::core::program_image {
namespace {

// The part the loader relocated and then made read-only (virtual tables, tables of pointers), as it reads now.
std::vector<std::string> relocated_bytes() {
  std::vector<std::string> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* into) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type == PT_GNU_RELRO)
            static_cast<std::vector<std::string>*>(into)->emplace_back(
                reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr), header.p_filesz);
        }
        return 1;
      },
      &out);
  return out;
}

TEST(ProgramImage, ItsCodeLeavesTheResidentMemoryAndWhatTheLoaderWroteStays) {
  testing::touch_code();
  const long before = testing::code_rss_kib();
  const std::vector<std::string> relocated = relocated_bytes();
  ASSERT_FALSE(relocated.empty()) << "a program linked with read-only relocations";
  ASSERT_GT(before, 1024) << "a test program of a MiB of code at least";

  EXPECT_GT(release(), static_cast<std::size_t>(before) * 1024 / 2);
  // What runs from here maps its pages again from the page cache.
  const long after = testing::code_rss_kib();
  EXPECT_LT(after, before / 4) << before << " KiB before";
  // Its pages read as mapped from the file too, but a release of them
  // would hand back the file's unrelocated bytes.
  EXPECT_TRUE(relocated_bytes() == relocated);
}

TEST(ProgramImage, ALibraryNamedIsReleasedWithTheProgramAndOneNotNamedKeepsItsPages) {
  // This test program loads both (OpenSSL for the pool's exit order, fmt for the logs).
  testing::touch_code();
  testing::touch_code("libcrypto.so");
  testing::touch_code("libfmt.so");
  const long named = testing::code_rss_kib("libcrypto.so"), other = testing::code_rss_kib("libfmt.so");
  ASSERT_GT(named, 1024);
  ASSERT_GT(other, 64);

  const std::string_view libraries[] = {"libcrypto.so"};
  release(libraries);
  EXPECT_LT(testing::code_rss_kib("libcrypto.so"), named / 4);
  EXPECT_LT(testing::code_rss_kib(), 1024);
  EXPECT_GT(testing::code_rss_kib("libfmt.so"), other * 3 / 4);
}

}  // namespace
}  // namespace tamsu::core::program_image
