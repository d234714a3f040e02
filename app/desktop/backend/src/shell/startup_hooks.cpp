#include "tamsu/desktop/shell/startup_hooks.hpp"

#include "tamsu/desktop/account_commands.hpp"

namespace tamsu::desktop::shell {

// The areas this build carries fill their hooks here; the attachment
// previews join as they land.
StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  account_commands::add_startup_hooks(hooks);
  return hooks;
}

}  // namespace tamsu::desktop::shell
