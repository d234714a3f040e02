#pragma once
// The images a prompt attaches, read from the files its references named.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tamsu/core/types/content.hpp"

namespace tamsu::runtime {

// Larger files are refused before they are read, so a huge file is never
// loaded and encoded whole.
inline constexpr std::uint64_t kMaxImageFileBytes = 32ull * 1024 * 1024;

// Each file read whole first ("Could not read image {}: {}", a
// std::runtime_error; "file is larger than 32 MiB" past `max_bytes`), then
// kept when its extension names png, jpg/jpeg, gif or webp; others are skipped.
std::vector<core::types::ContentBlock::Image> load_images_from_paths(const std::vector<std::filesystem::path>& paths,
                                                                     std::uint64_t max_bytes = kMaxImageFileBytes);

}  // namespace tamsu::runtime
