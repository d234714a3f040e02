#pragma once
// The builder's commands (and the chat engine's message commands, to run
// turns in builder sessions) through the real dispatcher, answered on the
// test thread as the main thread, with the fake provider of
// provider_fixture.hpp and a chat manager as shared state.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "provider_fixture.hpp"
#include "tamsu/desktop/chat/agent_builder/commands.hpp"
#include "tamsu/desktop/chat/commands.hpp"
#include "tamsu/desktop/chat/manager.hpp"

namespace tamsu::desktop::chat::agent_builder::test {

class CommandTest : public ProviderTest {
 protected:
  CommandTest() { manager_ = &harness_.state.manage(std::make_shared<DesktopChatManager>()); }

  // The answer of a command that must succeed, parsed.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    const auto out = harness_.invoke(name, args.dump());
    EXPECT_TRUE(out.ok) << name << ": " << out.body;
    return out.ok ? nlohmann::json::parse(out.body) : nlohmann::json();
  }
  // The sentence of a command that must fail.
  std::string error(std::string_view name, const nlohmann::json& args) {
    const auto out = harness_.invoke(name, args.dump());
    EXPECT_FALSE(out.ok) << name << ": " << out.body;
    return out.body;
  }

  desktop::testing::CommandHarness harness_{[this](shell::CommandRegistry& r) {
    register_commands(r, clock_);
    chat::register_commands(r);
  }};
  DesktopChatManager* manager_ = nullptr;
};

}  // namespace tamsu::desktop::chat::agent_builder::test
