#include "tamsu/desktop/shell/startup_hooks.hpp"

namespace tamsu::desktop::shell {

// The cloud account, the proxy environment, the status item and the
// attachment previews fill their hooks here as they join the build.
StartupHooks default_startup_hooks() { return {}; }

}  // namespace tamsu::desktop::shell
