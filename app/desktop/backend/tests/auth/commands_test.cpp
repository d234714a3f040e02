// Every sign-in and local model server command of the table has its body.

#include "tamsu/desktop/auth/commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/desktop/shell/command_table.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::auth {
namespace {

TEST(AuthCommands, EveryLocalModelsCommandOfTheTableIsRegistered) {
  shell::CommandRegistry registry;
  register_commands(registry);
  std::size_t owned = 0;
  for (const auto& spec : shell::kCommandTable) {
    if (spec.owner != shell::CommandOwner::LocalModels) continue;
    ++owned;
    EXPECT_TRUE(registry.has(spec.name)) << spec.name;
  }
  EXPECT_EQ(owned, 40u);
}

}  // namespace
}  // namespace tamsu::desktop::auth
