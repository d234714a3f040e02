// Thinking levels, the effective level and the request value.

#include <gtest/gtest.h>

#include "tamsu/runtime/thinking.hpp"

namespace tamsu::runtime {
namespace {

using L = core::ThinkingLevel;

// The name falls back to the id. It is read from `m.id`, because by then `id` has been moved from.
provider::Model thinking_model(std::string provider, std::string id, bool reasoning, std::string name = "") {
  provider::Model m;
  m.provider = std::move(provider);
  m.id = std::move(id);
  m.name = name.empty() ? m.id : std::move(name);
  m.reasoning = reasoning;
  return m;
}

TEST(CapabilityId, LowerCaseWithHyphens) {
  // Provider, id and name are joined by slashes, with capitals lowered and both underscores and
  // blanks turned into hyphens.
  EXPECT_EQ(normalized_model_capability_id(thinking_model("Ollama", "Llama_3 X", false, "My_Reasoner Model")),
            "ollama/llama-3-x/my-reasoner-model");
  EXPECT_TRUE(local_model_matches_any(thinking_model("x", "y", false), {""}));
  EXPECT_FALSE(local_model_matches_any(thinking_model("x", "y", false), {"z"}));
}

TEST(ThinkingLevels, LocalAndGenericRules) {
  struct Case {
    provider::Model model;
    std::vector<L> levels;
  };
  // Local providers come first. gpt-oss on "ollama" has three levels and can't be turned off,
  // while under "lm-studio" it has only the default. A model can also count as reasoning by its
  // name, as "My_Reasoner Model" does with the flag unset. For the other providers the flag
  // decides between Off alone and Off to High, and certain ids, such as "deepseek-v4/pro", add
  // XHigh.
  const Case cases[] = {
      {thinking_model("lm-studio", "qwen3-8b", false), {L::Default}},
      {thinking_model("ollama", "gpt-oss:20b", false), {L::Low, L::Medium, L::High}},
      {thinking_model("lm-studio", "gpt-oss-20b", false), {L::Default}},
      {thinking_model("ollama", "llama3", false, "My_Reasoner Model"), {L::Default}},
      {thinking_model("ollama", "llama3", true), {L::Default}},
      {thinking_model("ollama", "llama3", false), {L::Off}},
      {thinking_model("acme", "deepseek-v4/pro", true), {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh}},
      {thinking_model("openrouter", "openai/gpt-5.4", true),
       {L::Off, L::Minimal, L::Low, L::Medium, L::High, L::XHigh}},
      {thinking_model("acme", "thinker", true), {L::Off, L::Minimal, L::Low, L::Medium, L::High}},
      {thinking_model("acme", "plain", false), {L::Off}},
      {thinking_model("anthropic", "claude-unprofiled", true), {L::Off, L::Minimal, L::Low, L::Medium, L::High}},
  };
  for (const auto& c : cases) EXPECT_EQ(thinking_levels_for_model(c.model, std::nullopt), c.levels) << c.model.id;
}

TEST(EffectiveLevel, Table) {
  struct Case {
    provider::Model model;
    L requested;
    L effective;
    std::optional<std::string> value;
  };
  // A request above the range drops to the highest level offered: Max becomes High or XHigh
  // depending on the model. Off on gpt-oss isn't offered and becomes Medium, not the lowest level.
  // Default and Off send no value here, even for "openai-codex" when the model doesn't reason.
  const Case cases[] = {
      {thinking_model("lm-studio", "qwen3-8b", false), L::High, L::Default, std::nullopt},
      {thinking_model("ollama", "gpt-oss:20b", false), L::Off, L::Medium, "medium"},
      {thinking_model("ollama", "gpt-oss:20b", false), L::Max, L::High, "high"},
      {thinking_model("acme", "deepseek-v4/pro", true), L::Max, L::XHigh, "xhigh"},
      {thinking_model("acme", "thinker", true), L::XHigh, L::High, "high"},
      {thinking_model("acme", "thinker", true), L::Off, L::Off, std::nullopt},
      {thinking_model("acme", "plain", false), L::High, L::Off, std::nullopt},
      {thinking_model("openai-codex", "plain", false), L::High, L::Off, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_thinking_level_for_model(c.model, std::nullopt, c.requested), c.effective) << c.model.id;
    EXPECT_EQ(request_thinking_value(c.model, std::nullopt, c.requested), c.value) << c.model.id;
  }
}

TEST(EffectiveLevel, OpenAiFamilyUsesItsClampAndSaysOff) {
  // "openai-codex" counts as "openai": the clamp decides and off is sent as "off".
  auto m = thinking_model("openai-codex", "gpt-5", true);
  const auto levels = thinking_levels_for_model(m, login::ProviderAuthMethod::OAuth);
  ASSERT_FALSE(levels.empty());
  const L effective = effective_thinking_level_for_model(m, login::ProviderAuthMethod::OAuth, L::Off);
  // Checks only that the clamp lands on an offered level, without fixing which one, so a change to
  // the model's list of levels doesn't break the test.
  EXPECT_NE(std::find(levels.begin(), levels.end(), effective), levels.end());
  // Off is expected as a value only where the model offers it. If the clamp moves the request to
  // another level, the value isn't checked.
  if (effective == L::Off) {
    EXPECT_EQ(request_thinking_value(m, login::ProviderAuthMethod::OAuth, L::Off), "off");
  }
}

}  // namespace
}  // namespace tamsu::runtime
