#include <gtest/gtest.h>

#include <vector>

#include "tamsu/provider/anthropic/capabilities.hpp"

namespace tamsu::provider {
namespace {

using core::ThinkingLevel;
using L = ThinkingLevel;
namespace ac = anthropic::capabilities;

std::vector<L> to_vec(std::span<const L> s) { return {s.begin(), s.end()}; }

TEST(AnthropicCapabilities, ProfilesAndLists) {
  EXPECT_EQ(ac::profile_for_model("claude-haiku-4-5"), ac::ThinkingProfile::Budget);
  EXPECT_EQ(ac::profile_for_model("claude-sonnet-4-6"), ac::ThinkingProfile::AdaptiveMax);
  EXPECT_EQ(ac::profile_for_model("claude-sonnet-5"), ac::ThinkingProfile::AdaptiveFull);
  EXPECT_EQ(ac::profile_for_model("claude-fable-5-1"), ac::ThinkingProfile::AdaptiveNoOff);
  for (std::string_view unknown : {"Claude-opus-4-6", "anthropic/claude-opus-4-6", "claude-opus-4-6 ", "gpt-4o"}) {
    EXPECT_EQ(ac::profile_for_model(unknown), std::nullopt) << unknown;
    EXPECT_EQ(ac::thinking_levels(unknown), std::nullopt);
    EXPECT_EQ(ac::clamp_thinking_level(unknown, L::High), std::nullopt);
    EXPECT_EQ(ac::adaptive_effort(unknown, L::High), std::nullopt);
    EXPECT_EQ(ac::capabilities_for_model(unknown), std::nullopt);
  }
  EXPECT_EQ(to_vec(*ac::thinking_levels("claude-fable-5")),
            (std::vector<L>{L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max}));
  EXPECT_EQ(ac::capabilities_for_model("claude-opus-4-6"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Adaptive, false, true}));
  EXPECT_EQ(ac::capabilities_for_model("claude-opus-4-1"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Budget, false, false}));
  EXPECT_EQ(ac::capabilities_for_model("claude-fable-5"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Adaptive, true, true}));
}

TEST(AnthropicCapabilities, ClampingAndEffort) {
  EXPECT_EQ(ac::clamp_thinking_level("claude-opus-4-6", L::XHigh), L::High);
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::XHigh), "high");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Max), "max");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Minimal), "low");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Off), std::nullopt);
  EXPECT_EQ(ac::clamp_thinking_level("claude-fable-5", L::Off), L::Off);
  EXPECT_EQ(ac::adaptive_effort("claude-fable-5", L::Off), std::nullopt);
  EXPECT_EQ(ac::clamp_thinking_level("claude-haiku-4-5", L::Max), L::High);
  EXPECT_EQ(ac::clamp_thinking_level("claude-haiku-4-5", L::Default), L::Default);
  for (L l : {L::Off, L::Default, L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max}) {
    EXPECT_EQ(ac::adaptive_effort("claude-haiku-4-5", l), std::nullopt);
  }
  EXPECT_EQ(ac::adaptive_effort("claude-sonnet-5", L::Default), std::nullopt);
  EXPECT_EQ(ac::adaptive_effort("claude-sonnet-5", L::XHigh), "xhigh");
}

}  // namespace
}  // namespace tamsu::provider
