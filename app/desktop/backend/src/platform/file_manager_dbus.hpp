#pragma once
// The desktop's file manager over the session bus.

#include <chrono>
#include <filesystem>

namespace tamsu::desktop::platform {

// org.freedesktop.FileManager1.ShowItems for one item; false when no file
// manager answers within `timeout`.
bool show_items_in_file_manager(const std::filesystem::path& item, std::chrono::milliseconds timeout);

}  // namespace tamsu::desktop::platform
