/*
 * Returns the process's current directory, turning a failed lookup into a ChatError with the
 * system's message.
 */
#include "tamsu/desktop/chat/cwd.hpp"

#include <system_error>

#include "tamsu/desktop/chat/error.hpp"

namespace tamsu::desktop::chat {

std::filesystem::path chat_cwd() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) throw ChatError(ec.message());
  return cwd;
}

}  // namespace tamsu::desktop::chat
