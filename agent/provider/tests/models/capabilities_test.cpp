/*
 * Checks which thinking levels a model id offers, how an unavailable level is moved to an
 * available one, and which effort word is finally sent, for OpenAI and Anthropic models. The
 * OpenAI side also depends on the request form and gives an answer for every id tried here, while
 * the Anthropic side looks ids up strictly and returns nullopt for those it does not know. The
 * expectations build on each other: a level is clamped to the model's list first, and the effort
 * word follows from the result.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tamsu/provider/anthropic/capabilities.hpp"
#include "tamsu/provider/openai/capabilities.hpp"

namespace tamsu::provider {
namespace {

using core::ThinkingLevel;
using L = ThinkingLevel;
namespace oc = openai::capabilities;
namespace ac = anthropic::capabilities;
using Form = oc::OpenAiRequestForm;

// std::span has no operator==, so the levels are copied into a vector that EXPECT_EQ can compare
// and print.
std::vector<L> to_vec(std::span<const L> s) { return {s.begin(), s.end()}; }

TEST(OpenAiCapabilities, LevelListsByIdAndForm) {
  struct C {
    std::string id;
    Form form;
    std::vector<L> levels;
  };
  const std::vector<L> five = {L::Off, L::Minimal, L::Low, L::Medium, L::High};
  const std::vector<L> six = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh};
  // One id gives three different lists depending on the form. "openai/GPT-5.5 " also shows that
  // the provider prefix, capitals and the trailing space do not stop the id from being recognized,
  // and "gpt-5.4-preview-2" that a suffix may follow the model name.
  const std::vector<C> cases = {
      {"openai/GPT-5.5 ", Form::Responses, {L::Off, L::Low, L::Medium, L::High, L::XHigh}},
      {"openai/GPT-5.5 ", Form::SubscriptionBackend, six},
      {"openai/GPT-5.5 ", Form::ChatCompletions, five},
      {"gpt-5.6-sol", Form::ChatCompletions, {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max}},
      {"gpt-6-astra", Form::Responses, {L::Low, L::Medium, L::High, L::XHigh, L::Max}},
      {"gpt-5.4-preview-2", Form::ChatCompletions, six},
      {"gpt-5.3-codex-spark", Form::SubscriptionBackend, six},
      {"gpt-4o", Form::Responses, five},
      {"o3", Form::Responses, five},
  };
  for (const auto& c : cases) EXPECT_EQ(to_vec(oc::thinking_levels(c.id, c.form)), c.levels) << c.id;
}

TEST(OpenAiCapabilities, ClampingAndEffortWords) {
  // A level below the lowest reasoning level on offer moves up: this list goes from Off straight
  // to Low, so Minimal becomes Low.
  EXPECT_EQ(oc::clamp_thinking_level("openai/GPT-5.5 ", Form::Responses, L::Minimal), L::Low);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-6-astra", Form::Responses, L::Off), L::Low);
  // Levels above the top of the list come down to its highest entry, which is High for gpt-4o and
  // XHigh for gpt-5.4.
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::XHigh), L::High);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::Max), L::High);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-5.4", Form::Responses, L::Max), L::XHigh);
  // Default is in none of the lists, yet it passes through unclamped.
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::Default), L::Default);

  struct C {
    std::string id;
    Form form;
    std::string thinking;
    std::optional<std::string_view> word;
  };
  // An empty word stands for "auto" and "default". Unknown text falls back to "medium", and
  // matching is case-sensitive, so "Minimal" counts as unknown. The form matters as well:
  // "minimal" stays "minimal" for gpt-5 on Responses but becomes "low" on ChatCompletions.
  const std::vector<C> cases = {
      {"openai/GPT-5.5 ", Form::Responses, "minimal", "low"},
      {"openai/GPT-5.5 ", Form::SubscriptionBackend, "minimal", "low"},
      {"gpt-5", Form::Responses, "minimal", "minimal"},
      {"gpt-6-astra", Form::Responses, "off", "low"},
      {"gpt-4o", Form::Responses, "max", "high"},
      {"gpt-5.4", Form::Responses, "max", "xhigh"},
      {"gpt-5.6-sol", Form::Responses, "max", "max"},
      {"gpt-5", Form::Responses, "auto", std::nullopt},
      {"gpt-5", Form::Responses, "default", std::nullopt},
      {"gpt-5", Form::Responses, "banana", "medium"},
      {"gpt-5", Form::Responses, "off", "none"},
      {"gpt-5", Form::ChatCompletions, "Minimal", "medium"},
      {"gpt-5", Form::ChatCompletions, "minimal", "low"},
      {"gpt-5", Form::ChatCompletions, "xhigh", "high"},
      {"gpt-5", Form::ChatCompletions, "off", "none"},
      {"gpt-5", Form::ChatCompletions, "default", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oc::reasoning_effort(c.id, c.form, c.thinking), c.word) << c.id << " " << c.thinking;
  }
}

TEST(AnthropicCapabilities, ProfilesAndLists) {
  EXPECT_EQ(ac::profile_for_model("claude-haiku-4-5"), ac::ThinkingProfile::Budget);
  EXPECT_EQ(ac::profile_for_model("claude-sonnet-4-6"), ac::ThinkingProfile::AdaptiveMax);
  EXPECT_EQ(ac::profile_for_model("claude-sonnet-5"), ac::ThinkingProfile::AdaptiveFull);
  EXPECT_EQ(ac::profile_for_model("claude-fable-5-1"), ac::ThinkingProfile::AdaptiveNoOff);
  // Anthropic ids must match exactly: a capital letter, a provider prefix or a trailing space
  // makes the id unknown, unlike on the OpenAI side. All five lookups agree on that by returning
  // nullopt.
  for (std::string_view unknown : {"Claude-opus-4-6", "anthropic/claude-opus-4-6", "claude-opus-4-6 ", "gpt-4o"}) {
    EXPECT_EQ(ac::profile_for_model(unknown), std::nullopt) << unknown;
    EXPECT_EQ(ac::thinking_levels(unknown), std::nullopt);
    EXPECT_EQ(ac::clamp_thinking_level(unknown, L::High), std::nullopt);
    EXPECT_EQ(ac::adaptive_effort(unknown, L::High), std::nullopt);
    EXPECT_EQ(ac::capabilities_for_model(unknown), std::nullopt);
  }
  // The list is dereferenced directly, so this id has to stay known. It has no Off entry, which
  // matches the AdaptiveNoOff profile of its sibling above.
  EXPECT_EQ(to_vec(*ac::thinking_levels("claude-fable-5")),
            (std::vector<L>{L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max}));
  // The two flags are positional: this model and claude-fable-5 differ in the first one only, and
  // the Budget model has neither.
  EXPECT_EQ(ac::capabilities_for_model("claude-opus-4-6"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Adaptive, false, true}));
  EXPECT_EQ(ac::capabilities_for_model("claude-opus-4-1"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Budget, false, false}));
  EXPECT_EQ(ac::capabilities_for_model("claude-fable-5"),
            (ac::AnthropicModelCapabilities{ac::ThinkingStyle::Adaptive, true, true}));
}

TEST(AnthropicCapabilities, ClampingAndEffort) {
  // XHigh is missing from the middle of this model's range, and the gap is closed downwards to
  // High, although Max is supported as the "max" line below shows.
  EXPECT_EQ(ac::clamp_thinking_level("claude-opus-4-6", L::XHigh), L::High);
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::XHigh), "high");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Max), "max");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Minimal), "low");
  EXPECT_EQ(ac::adaptive_effort("claude-opus-4-6", L::Off), std::nullopt);
  // Off stays Off even though this model's list lacks it, whereas the OpenAI clamp turns Off into
  // Low for gpt-6-astra. No effort word is produced for it.
  EXPECT_EQ(ac::clamp_thinking_level("claude-fable-5", L::Off), L::Off);
  EXPECT_EQ(ac::adaptive_effort("claude-fable-5", L::Off), std::nullopt);
  EXPECT_EQ(ac::clamp_thinking_level("claude-haiku-4-5", L::Max), L::High);
  EXPECT_EQ(ac::clamp_thinking_level("claude-haiku-4-5", L::Default), L::Default);
  // Budget models have no effort word at any level, including levels that the clamp would accept.
  for (L l : {L::Off, L::Default, L::Minimal, L::Low, L::Medium, L::High, L::XHigh, L::Max}) {
    EXPECT_EQ(ac::adaptive_effort("claude-haiku-4-5", l), std::nullopt);
  }
  EXPECT_EQ(ac::adaptive_effort("claude-sonnet-5", L::Default), std::nullopt);
  EXPECT_EQ(ac::adaptive_effort("claude-sonnet-5", L::XHigh), "xhigh");
}

}  // namespace
}  // namespace tamsu::provider
