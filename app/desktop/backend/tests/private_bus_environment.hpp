#pragma once
// Every client in a program that includes this (GIO's bus, libnotify, the
// status item, the Secret Service) meets the private session bus: it is up
// before the first test runs, once however many of its files include it.
#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/session_bus.hpp"

// At file scope: a testing namespace of ours would change what an unqualified
// testing:: names in the files compiled after it.
class PrivateBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tamsu::testing::private_session_bus();
    // GSettings keeps its values in memory, so tests write them freely.
    tamsu::core::env::set("GSETTINGS_BACKEND", "memory");
  }
};

inline const auto* const kPrivateBusEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateBusEnvironment);
