/*
 * Covers the OpenAI capability lookups on their own: the list of levels for a model id and request
 * form, the clamp onto that list, and the effort word for a level given as text. The same few ids
 * recur across the tests, so a change to one model's list tends to show up in its clamping and
 * wording rows too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tamsu/provider/openai/capabilities.hpp"

namespace tamsu::provider {
namespace {

using core::ThinkingLevel;
using L = ThinkingLevel;
namespace oc = openai::capabilities;
using Form = oc::OpenAiRequestForm;

// The copy gives the test an owned container with equality; a span offers only a view and no
// comparison.
std::vector<L> to_vec(std::span<const L> s) { return {s.begin(), s.end()}; }

TEST(OpenAiCapabilities, LevelListsByIdAndForm) {
  struct C {
    std::string id;
    Form form;
    std::vector<L> levels;
  };
  const std::vector<L> five = {L::Off, L::Minimal, L::Low, L::Medium, L::High};
  const std::vector<L> six = {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh};
  // The suffixes are significant: gpt-5.6-sol reaches Max on ChatCompletions, while gpt-5.5 on the
  // same form stops at High. gpt-6-astra is the row without Off, and the first test of the clamp
  // relies on lists like these.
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
  EXPECT_EQ(oc::clamp_thinking_level("openai/GPT-5.5 ", Form::Responses, L::Minimal), L::Low);
  // With no Off in the list, the request cannot switch thinking off and gets the lowest level
  // instead.
  EXPECT_EQ(oc::clamp_thinking_level("gpt-6-astra", Form::Responses, L::Off), L::Low);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::XHigh), L::High);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::Max), L::High);
  // Max skips down a single step here, because the gpt-5.4 list ends at XHigh; for gpt-4o it falls
  // two steps to High.
  EXPECT_EQ(oc::clamp_thinking_level("gpt-5.4", Form::Responses, L::Max), L::XHigh);
  EXPECT_EQ(oc::clamp_thinking_level("gpt-4o", Form::Responses, L::Default), L::Default);

  struct C {
    std::string id;
    Form form;
    std::string thinking;
    std::optional<std::string_view> word;
  };
  // The word is not always the name of a listed level: GPT-5.5 on SubscriptionBackend lists
  // Minimal, yet "minimal" is sent as "low". In the same way Off is spelled "none", except for
  // gpt-6-astra, where it has already become Low.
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
    // Id and thinking text are printed on failure because several rows share the same id.
    EXPECT_EQ(oc::reasoning_effort(c.id, c.form, c.thinking), c.word) << c.id << " " << c.thinking;
  }
}

}  // namespace
}  // namespace tamsu::provider
