#pragma once
// The program file's read-only pages (its code, constants and unwind tables)
// stay mapped into the process once run, though much of it runs only at the
// start; so do those of the libraries it loads. Released, they leave the
// process's resident memory and stay in the kernel's page cache: the next use
// maps them again without reading the disk. Pages the loader wrote
// (relocated pointers) are never released.

#include <cstddef>
#include <span>
#include <string_view>

namespace tamsu::core::program_image {

// Unmaps the whole pages of the read-only segments of the program and of the
// loaded libraries whose file names begin with one of `libraries`
// ("libsqlite3.so"); the bytes of address range released. An object whose
// code the loader relocated is left whole.
std::size_t release(std::span<const std::string_view> libraries = {});

}  // namespace tamsu::core::program_image
