#include "tamsu/desktop/shell/identity.hpp"

#ifndef TAMSU_DESKTOP_APP_ID
#define TAMSU_DESKTOP_APP_ID "app.tamsu.cloud"
#endif
#ifndef TAMSU_DESKTOP_CLOUD_APP_ID
#define TAMSU_DESKTOP_CLOUD_APP_ID "app.tamsu.cloud"
#endif

namespace tamsu::desktop::shell {

std::string_view application_identifier() { return TAMSU_DESKTOP_APP_ID; }
std::string_view cloud_application_identifier() { return TAMSU_DESKTOP_CLOUD_APP_ID; }

}  // namespace tamsu::desktop::shell
