/*
 * Covers the cache of model options and the way a model text becomes a provider and an ID. The
 * cache tests move a fake clock, so expiry is checked without waiting. The choice tests run on a
 * credential fixture, because the environment decides which providers are usable, and the cache
 * key has to change whenever such an input does.
 */
#include "tamsu/runtime/desktop/model_options.hpp"

#include <gtest/gtest.h>

#include "support/credential_fixture.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::runtime::desktop {
namespace {

using namespace std::chrono_literals;

ModelOptionList one_option(std::string value) {
  DesktopChatModelOption o;
  o.value = std::move(value);
  return {o};
}

TEST(DesktopModelOptionsCache, EntriesAreReusedForFiveMinutesAndDroppedOnClear) {
  tamsu::testing::FakeClock clock;
  DesktopModelOptionsCache cache(clock);
  EXPECT_EQ(cache.find("k"), nullptr);
  cache.store("k", {});
  EXPECT_EQ(cache.find("k"), nullptr) << "an empty list is not kept";
  cache.store("k", one_option("openai/a"));
  // At exactly 300 s the entry is still served; the single second added further down makes it 301
  // s old and ends it.
  clock.advance(300s);
  ASSERT_NE(cache.find("k"), nullptr);
  EXPECT_EQ(cache.find("k")->at(0).value, "openai/a");
  EXPECT_EQ(cache.find("other"), nullptr);
  clock.advance(1s);
  EXPECT_EQ(cache.find("k"), nullptr) << "301 s old";
  cache.store("k", one_option("openai/b"));
  cache.store("k", one_option("openai/c"));
  EXPECT_EQ(cache.find("k")->at(0).value, "openai/c");
  // find returns an owning pointer, so a caller can go on reading its list after the cache has
  // dropped it.
  auto held = cache.find("k");
  cache.clear();
  EXPECT_EQ(cache.find("k"), nullptr);
  EXPECT_EQ(held->at(0).value, "openai/c") << "a list handed out outlives the clear";

  // This instance is reached through a function and is not local to the test, so the entry is
  // cleared again and cannot carry over into later ones.
  desktop_model_options_cache().store("k", one_option("x"));
  clear_desktop_model_options_cache();
  EXPECT_EQ(desktop_model_options_cache().find("k"), nullptr);
}

class DesktopModelChoice : public runtime::testing::CredentialTest {};

TEST_F(DesktopModelChoice, ModelTextsResolveAgainstTheConfiguredProviders) {
  set_env("OPENAI_API_KEY", "sk-test");
  core::settings::Settings settings;
  // Catches DesktopRuntimeError alone, so an exception of another type fails the test instead of
  // passing for a refusal.
  auto error_of = [&](std::string_view text, std::optional<std::string_view> hint = std::nullopt) {
    try {
      resolve_model_candidate(settings, text, hint);
    } catch (const DesktopRuntimeError& e) {
      return std::string(e.what());
    }
    return std::string("<resolved>");
  };
  EXPECT_EQ(error_of("   "), "Model cannot be empty");
  EXPECT_EQ(error_of("nosuch/x"), "Unknown model: nosuch/x");
  EXPECT_EQ(error_of(" no-such-model "), "Unknown model: no-such-model");

  // A known provider is enough: the text is split at the slash and a model is made up for the
  // unlisted ID. "nosuch/x" above fails because its provider is unknown, and "no-such-model"
  // because it names none.
  auto synthesized = resolve_model_candidate(settings, "openai/brand-new-model", std::nullopt);
  EXPECT_EQ(synthesized.provider, "openai");
  EXPECT_EQ(synthesized.id, "brand-new-model");

  auto usable = login::authenticated_model_candidates(settings);
  ASSERT_FALSE(usable.empty());
  std::string upper = usable[0].id;
  // toupper is defined only for EOF and values that fit an unsigned char, hence the inner cast
  // before a plain char is passed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Matching ignores case, and the result carries the listed spelling, not the one typed.
  EXPECT_EQ(resolve_model_candidate(settings, upper, std::nullopt).id, usable[0].id);

  // A local server's ids hold "/": with the hint the whole text is its model.
  auto local = resolve_model_candidate(settings, "qwen/qwen3-8b", "lm-studio");
  EXPECT_EQ(local.provider, "lm-studio");
  EXPECT_EQ(local.id, "qwen/qwen3-8b");

  auto option = desktop_model_option_from_model(synthesized, login::ProviderAuthMethod::ApiKey);
  EXPECT_EQ(option.value, "openai/brand-new-model");
  EXPECT_EQ(option.label, "brand-new-model");
  EXPECT_EQ(option.detail, option.provider_label + " \u2022 " + synthesized.name);
  EXPECT_EQ(option.thinking_levels, desktop_thinking_levels_for_model_id(settings, "openai", "brand-new-model"));
}

TEST_F(DesktopModelChoice, TheCacheKeyFollowsWhatTheOptionsDependOn) {
  core::settings::Settings settings;
  const std::string base = desktop_model_options_cache_key("/work", settings);
  EXPECT_TRUE(base.starts_with("/work|default::")) << base;
  EXPECT_NE(desktop_model_options_cache_key("/other", settings), base);
  settings.default_model = "m";
  EXPECT_NE(desktop_model_options_cache_key("/work", settings), base);
  // Put back to unset, so that the key compared next differs from base through the credential
  // alone.
  settings.default_model.reset();
  set_env("OPENAI_API_KEY", "sk-test");
  const std::string signed_in = desktop_model_options_cache_key("/work", settings);
  EXPECT_NE(signed_in, base);
  EXPECT_NE(signed_in.find("|auth:openai:"), std::string::npos) << signed_in;
  core::settings::ProviderOverride over;
  over.name = "openai";
  over.api_key_env = "TAMSU_TEST_KEY";
  settings.providers = std::vector{over};
  // Taken with the override in place but its variable still unset. The last comparison then
  // changes only TAMSU_TEST_KEY, which shows that the key follows the variable an override names,
  // not just the override.
  const std::string with_override = desktop_model_options_cache_key("/work", settings);
  set_env("TAMSU_TEST_KEY", "k");
  EXPECT_NE(desktop_model_options_cache_key("/work", settings), with_override);
}

}  // namespace
}  // namespace tamsu::runtime::desktop
