// The credential-backed model options against fake provider lists on
// 127.0.0.1, with the option cache on a fake clock.

#include "tamsu/runtime/desktop/authenticated_model_options.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/credential_fixture.hpp"
#include "tamsu/runtime/model_choice.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tamsu::testing::FakeResponse;
using tamsu::testing::write_text;

class AuthenticatedModelOptions : public runtime::testing::CredentialTest {
 protected:
  AuthenticatedModelOptions() {
    origins_.api["openai"] = openai_.base_url();
    origins_.api["anthropic"] = anthropic_.base_url();
    // No local server runs: their addresses refuse (a user's own Ollama on its default port is never asked).
    origins_.local["lm-studio"] = refused_.url() + "/v1";
    origins_.local["ollama"] = refused_.url() + "/v1";
    fs::create_directories(cwd());
  }
  fs::path cwd() const { return root_.path() / "work"; }

  ModelOptionList options() { return tamsu::testing::run_sync(authenticated_model_options(cwd(), origins_, cache_)); }

  static std::vector<std::string> values(const ModelOptionList& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o.value);
    return out;
  }

  tamsu::testing::FakeHttpServer openai_, anthropic_;
  tamsu::testing::RefusingPort refused_;
  live_models::LiveModelOrigins origins_;
  tamsu::testing::FakeClock clock_;
  DesktopModelOptionsCache cache_{clock_};
};

TEST_F(AuthenticatedModelOptions, WithoutACredentialTheListIsEmptyAndNotCached) {
  EXPECT_TRUE(options().empty());
  EXPECT_EQ(cache_.find(desktop_model_options_cache_key(cwd(), load_runtime_settings(cwd()))), nullptr);
  EXPECT_EQ(openai_.request_count() + anthropic_.request_count(), 0u);
}

TEST_F(AuthenticatedModelOptions, LiveIdsJoinTheCatalogueSortedByProviderThenRank) {
  set_env("OPENAI_API_KEY", "sk-test");
  set_env("ANTHROPIC_API_KEY", "sk-ant-test");
  openai_.set_fallback(FakeResponse::json(200, R"({"data":[{"id":"gpt-9-live"},{"id":"text-embedding-9"}]})"));
  anthropic_.set_fallback(FakeResponse::text(500, "down"));

  const auto list = options();
  ASSERT_FALSE(list.empty());
  const auto v = values(list);
  EXPECT_NE(std::find(v.begin(), v.end(), "openai/gpt-9-live"), v.end()) << "a live id is offered";
  EXPECT_EQ(std::find(v.begin(), v.end(), "openai/text-embedding-9"), v.end());
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& o) { return o.provider == "anthropic"; }))
      << "a provider whose list fails keeps its catalogue";
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto &a = list[i - 1], &b = list[i];
    ASSERT_LE(a.provider, b.provider) << a.value << " before " << b.value;
    if (a.provider == b.provider) {
      EXPECT_LE(login::model_catalog_rank(a.provider, a.label), login::model_catalog_rank(b.provider, b.label))
          << a.value << " before " << b.value;
    }
    EXPECT_EQ(b.value, b.provider + "/" + b.label);
  }
  const auto& live = *std::find_if(list.begin(), list.end(), [](const auto& o) { return o.label == "gpt-9-live"; });
  EXPECT_EQ(live.provider_label + " \u2022 gpt-9-live", live.detail);

  // Why the failing provider's list is missing comes with the options, also from the cache.
  const ModelListFailures failed{{"anthropic", "The provider answered with an error (HTTP 500)."},
                                 {"lm-studio", "The local server does not answer; start it first."},
                                 {"ollama", "The local server does not answer; start it first."}};
  cache_.clear();
  const auto built = tamsu::testing::run_sync(authenticated_model_options_with_settings(cwd(), origins_, cache_));
  EXPECT_EQ(built.list_failures, failed);
  const std::size_t asked = anthropic_.request_count();
  const auto cached = tamsu::testing::run_sync(authenticated_model_options_with_settings(cwd(), origins_, cache_));
  EXPECT_EQ(anthropic_.request_count(), asked) << "the cached list is used";
  EXPECT_EQ(cached.list_failures, failed);
}

TEST_F(AuthenticatedModelOptions, AnEntryIsFreshForExactlyThreeHundredSeconds) {
  set_env("OPENAI_API_KEY", "sk-test");
  openai_.set_fallback(FakeResponse::json(200, R"({"data":[{"id":"gpt-9-live"}]})"));
  const auto first = options();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(openai_.request_count(), 1u);

  clock_.advance(300s);
  EXPECT_EQ(options(), first);
  EXPECT_EQ(openai_.request_count(), 1u) << "exactly 300 s old is still fresh";

  openai_.set_fallback(FakeResponse::json(200, R"({"data":[{"id":"gpt-9-later"}]})"));
  clock_.advance(1ns);
  const auto again = values(options());
  EXPECT_EQ(openai_.request_count(), 2u);
  EXPECT_NE(std::find(again.begin(), again.end(), "openai/gpt-9-later"), again.end());

  // Another credential is another key: computed anew at once.
  set_env("ANTHROPIC_API_KEY", "sk-ant-test");
  anthropic_.set_fallback(FakeResponse::text(500, "down"));
  (void)options();
  EXPECT_EQ(openai_.request_count(), 3u);
}

// A hit reads neither the settings nor the credential file; a change to any
// of them by another writer is answered at once, within the 300 s.
TEST_F(AuthenticatedModelOptions, AChangeToAFileTheListComesFromIsSeenAtOnce) {
  set_env("OPENAI_API_KEY", "sk-test");
  openai_.set_fallback(FakeResponse::json(200, R"({"data":[{"id":"gpt-9-live"}]})"));
  anthropic_.set_fallback(FakeResponse::text(500, "down"));
  const auto first = options();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(options(), first);
  EXPECT_EQ(openai_.request_count(), 1u);

  auto has = [](const ModelOptionList& list, std::string_view value) {
    return std::any_of(list.begin(), list.end(), [&](const auto& o) { return o.value == value; });
  };
  auto has_provider = [](const ModelOptionList& list, std::string_view provider) {
    return std::any_of(list.begin(), list.end(), [&](const auto& o) { return o.provider == provider; });
  };
  EXPECT_FALSE(has_provider(first, "anthropic"));
  write_auth(R"({"profiles": {"anthropic": [{"id": "k", "method": "api_key", "type": "api_key", "key": "sk-a"}]}})");
  EXPECT_TRUE(has_provider(options(), "anthropic")) << "the credential file";

  write_text(root_.path() / "settings.json", R"({"default_provider":"openai","default_model":"gpt-global-default"})");
  EXPECT_TRUE(has(options(), "openai/gpt-global-default")) << "the global settings";

  write_text(cwd() / ".tamsu" / "settings.json", R"({"default_model":"gpt-project-default"})");
  EXPECT_TRUE(has(options(), "openai/gpt-project-default")) << "the project's settings";

  fs::remove_all(cwd() / ".tamsu");
  const auto back = options();
  EXPECT_TRUE(has(back, "openai/gpt-global-default"));
  EXPECT_FALSE(has(back, "openai/gpt-project-default"));
  EXPECT_EQ(options(), back);
}

TEST_F(AuthenticatedModelOptions, TheDefaultModelIsAddedOnceWithOrWithoutItsProviderPrefix) {
  set_env("OPENAI_API_KEY", "sk-test");
  openai_.set_fallback(FakeResponse::text(500, "down"));
  const std::pair<std::string, std::string> cases[] = {
      {"openai", " openai/gpt-own-default "},
      {"openai", "gpt-own-default"},
      {"openai-codex", "openai/gpt-own-default"},
  };
  for (const auto& [provider, model] : cases) {
    SCOPED_TRACE(provider + " " + model);
    write_text(root_.path() / "settings.json",
               R"({"default_provider":")" + provider + R"(","default_model":")" + model + R"("})");
    const auto v = values(options());
    EXPECT_EQ(std::count(v.begin(), v.end(), "openai/gpt-own-default"), 1);
  }
}

}  // namespace
}  // namespace tamsu::runtime::desktop
