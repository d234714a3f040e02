/*
 * Supplies the application's identifiers, fixed at build time, and derives its per-user data
 * folder from them.
 */
#include "tamsu/desktop/shell/identity.hpp"

#include <fmt/format.h>

#include "tamsu/core/env.hpp"

#ifndef TAMSU_DESKTOP_APP_ID
#define TAMSU_DESKTOP_APP_ID "app.tamsu.cloud"
#endif
#ifndef TAMSU_DESKTOP_CLOUD_APP_ID
#define TAMSU_DESKTOP_CLOUD_APP_ID "app.tamsu.cloud"
#endif

namespace tamsu::desktop::shell {

std::string_view application_identifier() { return TAMSU_DESKTOP_APP_ID; }
std::string_view cloud_application_identifier() { return TAMSU_DESKTOP_CLOUD_APP_ID; }

std::optional<std::string> application_data_folder(std::string_view identifier) {
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME; with HOME=/home/me the
  // folder is /home/me/.local/share/ plus the identifier.
  if (auto data = core::env::get("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
    return fmt::format("{}/{}", *data, identifier);
  }
  if (auto home = core::env::get("HOME"); home && !home->empty()) {
    return fmt::format("{}/.local/share/{}", *home, identifier);
  }
  return std::nullopt;
}

void default_app_data_dir() {
  // A value already set wins; with no folder to derive, the variable stays unset.
  if (!core::env::get("APP_DATA_DIR")) {
    if (auto folder = application_data_folder(application_identifier())) core::env::set("APP_DATA_DIR", *folder);
  }
}

}  // namespace tamsu::desktop::shell
