#pragma once
// The builder's commands through the real dispatcher, answered on the test
// thread as the main thread, with the fake provider of provider_fixture.hpp.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "provider_fixture.hpp"
#include "tamsu/desktop/chat/agent_builder/commands.hpp"

namespace tamsu::desktop::chat::agent_builder::test {

class CommandTest : public ProviderTest {
 protected:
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

  desktop::testing::CommandHarness harness_{[this](shell::CommandRegistry& r) { register_commands(r, clock_); }};
};

}  // namespace tamsu::desktop::chat::agent_builder::test
