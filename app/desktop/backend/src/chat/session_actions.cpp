#include "tamsu/desktop/chat/session_actions.hpp"

#include <system_error>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/projects.hpp"

namespace tamsu::desktop::chat::session_actions {

namespace fs = std::filesystem;

fs::path expand_home_project_path(std::string_view text) { return projects::expand_home_path(text); }

fs::path resolve_project_root_input(const fs::path& cwd, std::string_view input) {
  const std::string_view trimmed = core::text::trim(input);
  if (trimmed.empty()) throw SessionActionError("Project folder is required");
  fs::path folder = expand_home_project_path(trimmed);
  if (!folder.is_absolute()) folder = cwd / folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw SessionActionError(ec.message());
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder : canonical;
}

}  // namespace tamsu::desktop::chat::session_actions
