#pragma once
// The one read loop and the one write loop over a file descriptor: through
// short transfers and interruptions, errors as IoError.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tamsu::core::fs {

class FileSystem;

// Writes all of `data` to `fd`.
void write_all(int fd, std::string_view data);
// The same through `files` (file_system.hpp).
void write_all(FileSystem& files, int fd, std::string_view data);

// Reads `fd` to its end, or stops once more than `stop_after` bytes are held
// (so a caller with a size limit never reads more than one buffer beyond it).
// `expected` only sizes the first allocation.
std::string read_all(int fd, std::size_t stop_after = std::numeric_limits<std::size_t>::max(),
                     std::size_t expected = 0);

}  // namespace tamsu::core::fs
