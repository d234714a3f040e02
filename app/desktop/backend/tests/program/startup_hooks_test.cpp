// The program's wiring: every command the table gives an area it carries has its body.

#include "startup_hooks.hpp"

#include <gtest/gtest.h>

#include "tamsu/desktop/shell/command_table.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::program {
namespace {

TEST(ProgramCommands, TheProgramCarriesTheProjectAndWorkspaceCommands) {
  shell::CommandRegistry registry;
  for (const auto& add : default_startup_hooks().register_commands) add(registry);
  for (const auto& spec : shell::kCommandTable) {
    if (spec.owner == shell::CommandOwner::Projects || spec.owner == shell::CommandOwner::Workspace) {
      EXPECT_TRUE(registry.has(spec.name)) << spec.name;
    }
  }
}

}  // namespace
}  // namespace tamsu::desktop::program
