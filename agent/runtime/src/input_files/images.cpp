/*
 * Turns image files into base64 content blocks, each with the media type that image_mime_type
 * reports for its path; the first file that cannot be read ends the whole call with an exception
 * naming that path.
 */
#include "tamsu/runtime/input_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/runtime/input_files.hpp"

namespace tamsu::runtime {

namespace {

// The whole file; its failure names the system's reason ("No such file or directory").
std::string read_whole(const std::filesystem::path& path, std::uint64_t max_bytes) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(std::strerror(errno));
  // The limit is inclusive and is checked before any byte is read, on the opened descriptor, so
  // the size belongs to the very file read_all then reads.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    throw std::runtime_error(fmt::format("file is larger than {} MiB", max_bytes / (1024 * 1024)));
  }
  return core::fs::read_all(fd.get());
}

}  // namespace

std::vector<core::types::ContentBlock::Image> load_images_from_paths(const std::vector<std::filesystem::path>& paths,
                                                                     std::uint64_t max_bytes) {
  std::vector<core::types::ContentBlock::Image> out;
  for (const auto& path : paths) {
    std::string bytes;
    try {
      bytes = read_whole(path, max_bytes);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Could not read image {}: {}", path.string(), e.what()));
    }
    // Reading comes first, so an unreadable path throws whatever its type, while a readable file
    // without an image type is skipped and leaves the result shorter than paths.
    auto mime = input_files::image_mime_type(path);
    if (!mime) continue;
    out.push_back({core::text::encode_base64(bytes), *mime});
  }
  return out;
}

}  // namespace tamsu::runtime
