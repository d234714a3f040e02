#pragma once
// The start-up hooks of the areas this program carries.

#include "tamsu/desktop/shell/startup_hooks.hpp"

namespace tamsu::desktop::program {

shell::StartupHooks default_startup_hooks();

}  // namespace tamsu::desktop::program
