#pragma once
// Live photos (stills with their movies) made ready for a chat message: the
// request checked, the storage folder made, and the native module's pairing
// run on the blocking pool; its records are answered unchanged.

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::chat::attachments::live_photos {

inline constexpr std::size_t kMaxPaths = 16;

// The native call with the request built from `paths` and `directory`: the
// "photos" member as compact JSON text ("null" when missing), or a sentence.
Checked<std::string> prepare_with_native_module(const std::vector<std::string>& paths, const std::string& directory);

asio::awaitable<Checked<std::string>> desktop_chat_prepare_live_photos(std::vector<std::string> paths);

void register_live_photo_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::chat::attachments::live_photos
