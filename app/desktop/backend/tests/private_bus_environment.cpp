// Every client in this program (GIO's bus, libnotify, the status item) meets
// the private session bus: it is up before the first test runs.
#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/session_bus.hpp"

namespace {

class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tamsu::testing::private_session_bus();
    // GSettings keeps its values in memory, so tests write them freely.
    tamsu::core::env::set("GSETTINGS_BACKEND", "memory");
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);

}  // namespace
