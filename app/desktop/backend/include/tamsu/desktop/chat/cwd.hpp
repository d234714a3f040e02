#pragma once
// The chat's working folder: the process's current directory.

#include <filesystem>

namespace tamsu::desktop::chat {

// Throws ChatError with the system's text when the lookup fails.
std::filesystem::path chat_cwd();

}  // namespace tamsu::desktop::chat
