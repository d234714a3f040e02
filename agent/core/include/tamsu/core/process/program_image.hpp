#pragma once
// The program file's read-only pages (its code, constants and unwind tables)
// stay mapped into the process once run, though much of it runs only at the
// start. Released, they leave the process's resident memory and stay in the
// kernel's page cache: the next use maps them again without reading the disk.
// Pages the loader wrote (relocated pointers) are never released.

#include <cstddef>

namespace tamsu::core::program_image {

// Unmaps the whole pages of the program's read-only segments; the bytes of
// address range released (0 where the file is not safe to release, say
// relocations written into its code).
std::size_t release();

}  // namespace tamsu::core::program_image
