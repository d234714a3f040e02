#pragma once
// The images a prompt attaches, read from the files its references named.

#include <filesystem>
#include <vector>

#include "tamsu/core/types/content.hpp"

namespace tamsu::runtime {

// Each file read whole first ("Could not read image {}: {}", a
// std::runtime_error), then kept when its extension names png, jpg/jpeg, gif
// or webp; others are skipped.
std::vector<core::types::ContentBlock::Image> load_images_from_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace tamsu::runtime
