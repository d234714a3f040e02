/*
 * Drives the desktop host through fakes, from its launch arguments and edition to set-up, window
 * closing and exit. Set-up reaches the rest of the program through `StartupHooks`, so the tests
 * put in lambdas that note their calls and then compare the order. A problem that stops the start
 * comes back as a value, while one that does not is printed to stderr, which the tests capture.
 * Variables are overridden per test, because set-up reads and writes the process's environment.
 */
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/host/host.hpp"
#include "tamsu/desktop/host/run_events.hpp"
#include "tamsu/desktop/shell/edition.hpp"

namespace tamsu::desktop::shell {
// The shell tests' small interface (tests/shell/asset_fixture).
const AssetTable& fixture_asset_table();
}  // namespace tamsu::desktop::shell

namespace tamsu::desktop::host {

using shell::App;
using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandRegistry;
using shell::CommandReply;
using shell::decide_edition;
using shell::Edition;
using shell::fixture_asset_table;
using shell::kRestartExitCode;
using shell::SharedState;
using shell::StartupHooks;
using shell::StoredCloudAccount;

namespace {

using desktop::testing::FakeApp;

// A true answer from `close_requested` means that the close was handled by hiding the window;
// false lets the window close.
TEST(RunEvents, OnlyMainAndCallAreHiddenInsteadOfClosedAndCallSaysItFolded) {
  FakeApp app;
  auto& main = app.add_window("main");
  auto& call = app.add_window("call");
  // A window whose label differs from "main" in case alone, to show that labels are compared
  // exactly.
  app.add_window("Main");
  RunEvents events(app, {});

  EXPECT_TRUE(events.close_requested("main"));
  EXPECT_FALSE(main.is_visible());
  // Hiding the main window sends no event; the call window's page is told, so that it can show
  // itself as folded.
  EXPECT_TRUE(app.events.empty());

  EXPECT_TRUE(events.close_requested("call"));
  EXPECT_FALSE(call.is_visible());
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "tamsu://call-window-visibility");
  EXPECT_EQ(app.events[0].second, nlohmann::json::parse(R"({"folded":true})"));

  // Near misses in case, with a letter more and with a letter less, and one unrelated label.
  for (std::string_view label : {"Main", "mainx", "media-preview", "cal"}) EXPECT_FALSE(events.close_requested(label));

  // A failed hide is printed, but the close is still held back, so the main window is not lost to
  // it.
  main.errors["hide"] = "hidden already";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(events.close_requested("main"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tamsu] Unable to hide window on close: hidden already\n");
}

// A restart brings the app straight back, so it must not announce the user as offline.
TEST(RunEvents, EveryExitButARestartPublishesTheOfflinePresence) {
  FakeApp app;
  int published = 0;
  RunEvents events(app, [&] { ++published; });
  events.exit_requested(kRestartExitCode);
  EXPECT_EQ(published, 0);
  // Success, failure and an exit that names no code each publish once, which makes three.
  for (std::optional<int> code : {std::optional<int>(0), std::optional<int>(1), std::optional<int>()}) {
    events.exit_requested(code);
  }
  EXPECT_EQ(published, 3);
}

// One visible window of any label is enough to leave the main one alone.
TEST(RunEvents, ReopeningShowsTheMainWindowOnlyWhenNoWindowIsVisible) {
  FakeApp app;
  auto& main = app.add_window("main", "", false);
  auto& call = app.add_window("call", "", true);
  RunEvents events(app, {});
  events.reopened();
  EXPECT_TRUE(main.calls.empty());
  // `hide` returns an error if there is one, so a false value means that it worked.
  ASSERT_FALSE(call.hide());
  events.reopened();
  // The order counts: the window is shown and restored before it is given the focus.
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(main.is_visible());
}

// The first variable decides if it names an edition, then the second, and otherwise the
// identifier: the cloud one, alone or followed by a dot and more, means Cloud and anything else
// Local.
TEST(Edition, TheVariablesThenTheIdentifierDecide) {
  const std::string cloud_id = "app.tamsu.cloud";
  using O = std::optional<std::string>;
  struct Case {
    O tamsu, vite;
    std::string identifier;
    Edition expected;
  };
  // Names are trimmed and compared without case, so " Local " counts. "desktop" names no edition,
  // so the identifier decides; ".beta" after the cloud identifier still matches, while "beta"
  // without the dot makes another identifier.
  for (const Case& c : {
           Case{" Local ", "cloud", cloud_id, Edition::Local}, Case{"CLOUD", O{}, "app.tamsu.local", Edition::Cloud},
           Case{O{}, "local", cloud_id, Edition::Local},
           Case{"", "local", cloud_id, Edition::Cloud},  // empty hides the second variable
           Case{"", "cloud", "app.tamsu.desk", Edition::Local}, Case{"desktop", O{}, cloud_id, Edition::Cloud},
           Case{O{}, O{}, cloud_id + ".beta", Edition::Cloud}, Case{O{}, O{}, cloud_id + "beta", Edition::Local},
           Case{std::string("\xff"), "local", cloud_id, Edition::Local},  // not UTF-8: absent
       }) {
    EXPECT_EQ(decide_edition(c.tamsu, c.vite, c.identifier, cloud_id), c.expected)
        << c.tamsu.value_or("-") << "/" << c.vite.value_or("-") << "/" << c.identifier;
  }
}

TEST(Setup, CloudEditionChecksTheOriginSetsTheDataFolderAndActivatesTheStoredAccount) {
  // Unset, so that the folder seen by the session hook below can come only from set-up itself.
  core::env::ScopedOverride data("APP_DATA_DIR", std::nullopt);
  core::env::ScopedOverride xdg("XDG_DATA_HOME", "/data/home");
  FakeApp app;
  std::vector<std::string> calls;
  StartupHooks hooks;
  hooks.cloud_api_base_url_from_env = [&]() -> std::optional<std::string> {
    calls.push_back("origin");
    return std::nullopt;
  };
  hooks.cloud_session_load = [&] {
    // Notes the variable at the moment of the call, which proves that the data folder is set
    // before the session is read.
    calls.push_back("load with APP_DATA_DIR=" + core::env::get("APP_DATA_DIR").value_or("-"));
    return StoredCloudAccount{"acct-1", std::nullopt};
  };
  // Reports a failure on purpose: set-up prints it and still goes on to the attachment folder.
  hooks.cloud_account_storage_activate = [&](const std::string& id) -> std::optional<std::string> {
    calls.push_back("activate " + id);
    return "the folder is read-only";
  };
  hooks.allow_attachment_asset_scope = [&](App&) -> std::optional<std::string> {
    calls.push_back("assets");
    return std::nullopt;
  };
  hooks.menu_bar_setup = [&](App&) -> std::optional<std::string> {
    calls.push_back("menu bar");
    return "no status notifier";
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_setup(app, hooks, Edition::Cloud, false), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tamsu] Unable to activate Cloud account storage: the folder is read-only\n");
  // The menu bar is missing from the list although its hook is set, since set-up leaves it for
  // later.
  EXPECT_EQ(calls, (std::vector<std::string>{"origin", "load with APP_DATA_DIR=/data/home/app.tamsu.cloud",
                                             "activate acct-1", "assets"}));
  // The status item comes once the main window's page has loaded.
  ::testing::internal::CaptureStderr();
  run_after_page_load(app, hooks);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tamsu] Unable to create menu bar item: no status notifier\n");
  EXPECT_EQ(calls.back(), "menu bar");

  // an invalid origin stops everything after it
  calls.clear();
  // Unlike the failures above, a bad origin is returned to the caller and ends the start. This
  // hook notes nothing, so an empty list means that no later one ran.
  hooks.cloud_api_base_url_from_env = [] { return std::optional<std::string>("invalid cloud API base"); };
  EXPECT_EQ(run_setup(app, hooks, Edition::Cloud, false), "invalid cloud API base");
  EXPECT_TRUE(calls.empty());
}

TEST(Setup, LocalEditionReadsNoSessionAndLeavesTheDataFolderAlone) {
  core::env::ScopedOverride data("APP_DATA_DIR", std::nullopt);
  FakeApp app;
  auto& main = app.add_window("main");
  bool cloud_touched = false;
  StartupHooks hooks;
  // Its answer would stop a Cloud start, so the success below also shows that the Local edition
  // does not ask.
  hooks.cloud_api_base_url_from_env = [&] {
    cloud_touched = true;
    return std::optional<std::string>("invalid");
  };
  hooks.cloud_session_load = [&] {
    cloud_touched = true;
    return StoredCloudAccount{};
  };
  hooks.allow_attachment_asset_scope = [](App&) { return std::optional<std::string>("no attachment folder"); };
  ::testing::internal::CaptureStderr();
  // The last argument says that an update relaunched the app, which is what brings the main window
  // forward.
  EXPECT_EQ(run_setup(app, hooks, Edition::Local, true), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tamsu] Unable to allow attachment preview assets: no attachment folder\n");
  EXPECT_FALSE(cloud_touched);
  EXPECT_FALSE(core::env::get("APP_DATA_DIR"));
  // started by an update relaunch: the main window comes forward
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(Setup, AStoredSessionThatCannotBeReadIsReportedAndAnAppDataDirKeepsItsValue) {
  core::env::ScopedOverride data("APP_DATA_DIR", "/kept");
  FakeApp app;
  StartupHooks hooks;
  // An account that could not be read leaves nothing to activate; the reason is printed and the
  // start goes on.
  hooks.cloud_session_load = [] { return StoredCloudAccount{std::nullopt, "keyring_read_failed: locked"}; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_setup(app, hooks, Edition::Cloud, false), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tamsu] Unable to load Cloud session during storage setup: keyring_read_failed: locked\n");
  // A folder that the user has set wins over the one that set-up would work out.
  EXPECT_EQ(core::env::get("APP_DATA_DIR"), "/kept");
}

// The relaunch flag must match as a whole, so the form with "=1" is passed over. A link needs the
// "tamsu:" scheme but not the slashes, and other schemes are ignored.
TEST(LaunchOptions, FlagsAndLinks) {
  const std::vector<std::string> args{"tamsu-desktop", "--automation",  "tamsu:invite/1", "--tamsu-update-relaunch=1",
                                      "http://x",      "tamsu://join/2"};
  const auto options = parse_launch_options(args);
  EXPECT_TRUE(options.automation);
  EXPECT_FALSE(options.relaunched);
  EXPECT_EQ(options.links, (std::vector<std::string>{"tamsu:invite/1", "tamsu://join/2"}));
  EXPECT_TRUE(parse_launch_options(std::vector<std::string>{"x", "--tamsu-update-relaunch"}).relaunched);
  // the program path counts as one of the arguments
  EXPECT_TRUE(parse_launch_options(std::vector<std::string>{"--tamsu-update-relaunch"}).relaunched);
}

// The app moves only from "/" and only to a home that is known and not empty; no value means that
// it stays where it is.
TEST(Startup, AStartInTheRootFolderMovesToHome) {
  EXPECT_EQ(start_folder("/", "/home/ann"), std::filesystem::path("/home/ann"));
  EXPECT_EQ(start_folder("/", std::nullopt), std::nullopt);
  EXPECT_EQ(start_folder("/", ""), std::nullopt);
  EXPECT_EQ(start_folder("/srv/project", "/home/ann"), std::nullopt);
}

TEST(Startup, TheContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The size is read from inside the thread, and the call returns after the function has run, so
  // `stack` is filled in by then.
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    // `pthread_getattr_np` may allocate memory for the attributes, which this releases.
    pthread_attr_destroy(&attr);
  }));
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace tamsu::desktop::host

namespace tamsu::desktop::host {
namespace {

TEST(Startup, ARegistrationThatDisagreesWithTheTableStopsStartUpAfterTheProxyEnvironment) {
  std::vector<std::string> order;
  StartupHooks hooks;
  hooks.install_native_proxy_environment = [&] { order.push_back("proxy"); };
  hooks.register_state.push_back([&](SharedState&) { order.push_back("state"); });
  hooks.register_commands.push_back([&](CommandRegistry& registry) {
    order.push_back("commands");
    // The host registers this command itself, so the hook's registration is the second one.
    registry.add_sync(CommandOwner::Windows, "desktop_relaunch_after_update",
                      [](const CommandCall&, CommandReply reply) { reply.resolve_null(); });
  });
  // Arguments come as writable strings in a list that ends with null, as `main` gets them.
  char program[] = "tamsu-desktop";
  char* argv[] = {program, nullptr};
  ::testing::internal::CaptureStderr();
  // The clash ends the start with exit code 1 before the main loop runs.
  EXPECT_EQ(run_desktop(1, argv, hooks, fixture_asset_table()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while building Tamsu desktop: command desktop_relaunch_after_update is registered twice\n");
  // The proxy variables are in place before any state or command is registered, and the clash is
  // found only after all three hooks have run.
  EXPECT_EQ(order, (std::vector<std::string>{"proxy", "state", "commands"}));
}

}  // namespace
}  // namespace tamsu::desktop::host
