#pragma once
// The controller harness with credentials of its own: only the environment
// keys of "openai" and "anthropic", and a global settings.json of custom
// models that no catalogue has, so model queries have known answers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller_harness.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::cli::client::test {

using ::tamsu::testing::read_text;
using ::tamsu::testing::write_text;

// A controller whose only credentials are the two environment keys and
// whose global settings add a few custom models no catalogue has.
class ModelWorld {
 public:
  ModelWorld() {
    for (const char* name : runtime::testing::kCredentialVariables) {
      if (std::string_view(name) != "APP_DATA_DIR") clear(name);
    }
    env_.push_back(std::make_unique<ScopedOverride>("OPENAI_API_KEY", "sk-openai-env"));
    env_.push_back(std::make_unique<ScopedOverride>("ANTHROPIC_API_KEY", "sk-anthropic-env"));
    write_global(R"({"models": [
        {"id": "zq-twin", "provider": "openai"},
        {"id": "zq-twin", "provider": "anthropic"},
        {"id": "zq-solo-alpha", "name": "Solo Alpha", "provider": "openai"},
        {"id": "zq-solo-beta", "provider": "openai"},
        {"id": "zq-pair-1", "provider": "openai"},
        {"id": "zq-pair-2", "provider": "openai"},
        {"id": "zq-pair-3", "provider": "anthropic"}]})");
  }

  // Files written before the run are not news to the controller.
  void settle() { h.controller->resource_watch = ResourceWatchState::capture(h.work); }

  static void write_global(const std::string& text) { write_text(core::config::global_settings_path(), text); }
  static nlohmann::json read_global() { return nlohmann::json::parse(read_text(core::config::global_settings_path())); }

  // Sends the submissions, then runs until `done` holds; `inspect` then
  // reads the controller before it goes away.
  void run(std::vector<TuiSubmission> submissions, std::function<bool()> done,
           std::function<void(TuiController&)> inspect = {}, std::chrono::seconds limit = std::chrono::seconds(60)) {
    settle();
    for (auto& s : submissions) h.send(std::move(s));
    h.done_when = [this, done, inspect] {
      if (!done()) return false;
      if (inspect) inspect(*h.controller);
      return true;
    };
    h.run(limit);
    ASSERT_TRUE(h.finished);
    EXPECT_FALSE(h.run_error);
  }
  // Runs until `n` statuses were set.
  void run_statuses(std::vector<TuiSubmission> submissions, std::size_t n,
                    std::function<void(TuiController&)> inspect = {}) {
    run(
        std::move(submissions), [this, n] { return h.statuses().size() >= n; }, std::move(inspect));
  }
  std::vector<cmd::OpenSelectMenu> menus() const { return h.all<cmd::OpenSelectMenu>(); }

  ControllerHarness h;

 private:
  void clear(const char* name) { env_.push_back(std::make_unique<ScopedOverride>(name, std::nullopt)); }
  std::vector<std::unique_ptr<ScopedOverride>> env_;
};

}  // namespace tamsu::cli::client::test
