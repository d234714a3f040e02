/*
 * Runs the account, sign-in, opener, menu bar and trace commands by name through a harness and
 * compares the JSON or error text they answer. The fixture points the app data at a temporary
 * directory and puts a fake secret service in force, so what one command stores the next can load
 * without the user's own data being touched. Other tests call the start-up hooks directly; these
 * work on the same stored session as the commands, including a session read ahead at the program's
 * start.
 */
#include "tamsu/desktop/cloud_account/account_commands.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "fake_secret_service.hpp"
#include "private_bus_environment.hpp"
#include "raw_http.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/cloud_account/cloud_oauth_loopback.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/desktop/shell/startup_hooks.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

using core::env::ScopedOverride;
using desktop::testing::CommandHarness;
using desktop::testing::ok;

class AccountCommands : public ::testing::Test {
 protected:
  AccountCommands() { register_state(harness.state); }

  // The order of these members matters: the override needs the directory's path, and the harness
  // comes last, so it is built with the overrides and the fake service in force and destroyed
  // before they are undone.
  tamsu::testing::TempDir dir{"account-commands"};
  ScopedOverride app_data{"APP_DATA_DIR", dir.path().string()};
  ScopedOverride instance{"APP_INSTANCE_ID", std::nullopt};
  FakeSecretService secrets;
  platform::ScopedSecretService in_force{secrets};
  CommandHarness harness{register_commands};
};

TEST_F(AccountCommands, EveryCommandOfTheseAreasHasItsBody) {
  // A separate registry holds just what register_commands adds, so nothing the harness may bring
  // along can hide a gap.
  shell::CommandRegistry registry;
  register_commands(registry);
  using shell::CommandOwner;
  for (const auto& spec : shell::kCommandTable) {
    bool ours = spec.owner == CommandOwner::Opener || spec.owner == CommandOwner::CloudAccount ||
                spec.owner == CommandOwner::MenuBar || spec.owner == CommandOwner::Notifications ||
                spec.owner == CommandOwner::Trace;
    // Checks both directions: a command of these owners without a body fails, and so does a body
    // registered for a command of another owner.
    EXPECT_EQ(registry.has(spec.name), ours) << spec.name;
  }
}

TEST_F(AccountCommands, RecordsKeepTheirKeyOrderThroughTheDispatcher) {
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok("null"));
  EXPECT_EQ(
      harness.invoke("cloud_session_store", R"({"token":"t","accountId":"acct_1","expiresAt":"e","deviceId":null})"),
      ok("null"));
  // The null device id that was stored is left out on loading, not written back as null.
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok(R"({"token":"t","accountId":"acct_1","expiresAt":"e"})"));
  // The keys are sent in another order than they are loaded in, so the fixed order must come from
  // the program and not from the input.
  EXPECT_EQ(harness.invoke("cloud_device_identity_store",
                           R"({"identity":{"keyAlgorithm":"p256","publicKeySpki":"pub","privateKeyPkcs8":"key"}})"),
            ok("null"));
  EXPECT_EQ(harness.invoke("cloud_device_identity_load"),
            ok(R"({"privateKeyPkcs8":"key","publicKeySpki":"pub","keyAlgorithm":"p256"})"));
  auto activated = harness.invoke("cloud_account_storage_activate", R"({"accountId":" acct_1 "})");
  ASSERT_TRUE(activated.ok) << activated.body;
  // The storage root is a path under the temporary directory, so just the start of the body can be
  // compared. It also shows the account id with its spaces trimmed.
  EXPECT_TRUE(activated.body.starts_with(R"({"accountId":"acct_1","storageRoot":")")) << activated.body;
  EXPECT_EQ(harness.invoke("cloud_account_storage_current"), activated);
  EXPECT_EQ(harness.invoke("cloud_session_clear"), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok("null"));
}

TEST_F(AccountCommands, TheSettingsAreToldWhetherTheSecretsAreInPrivateFiles) {
  const std::string session = R"({"token":"t","accountId":"acct_1","expiresAt":"e","deviceId":null})";
  EXPECT_EQ(harness.invoke("cloud_session_store", session), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_secrets_storage"), ok(R"({"privateFiles":false})"));
  // No keyring answers: the session goes to its file, and the settings say so until it is gone.
  secrets.answer = platform::SecretReply::Status::Unavailable;
  EXPECT_EQ(harness.invoke("cloud_session_store", session), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_secrets_storage"), ok(R"({"privateFiles":true})"));
  // The service is still unavailable at this point, so the answer goes back to false because the
  // file is gone, not because the keyring has returned.
  EXPECT_EQ(harness.invoke("cloud_session_clear"), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_secrets_storage"), ok(R"({"privateFiles":false})"));
}

TEST_F(AccountCommands, ASignInRunsThroughPrepareThePageAndWait) {
  auto prepared = harness.invoke("cloud_oauth_loopback_prepare");
  ASSERT_TRUE(prepared.ok) << prepared.body;
  auto record = nlohmann::json::parse(prepared.body);
  std::string id = record["requestId"], url = record["redirectUrl"];
  EXPECT_TRUE(prepared.body.starts_with(R"({"requestId":"cloud_oauth_)")) << prepared.body;
  std::string authority = url.substr(7, url.find('/', 7) - 7);
  auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));

  // Sent without waiting for the answer: this thread still has to play the browser page and post
  // the result that lets the command finish.
  auto waiting = harness.send("cloud_oauth_loopback_wait", R"({"requestId":")" + id + R"(","timeoutMs":5000})");
  std::string body = "#code=1";
  std::string answer =
      send_raw(port, "POST /complete/" + id + " HTTP/1.1\r\nHost: " + authority + "\r\nOrigin: http://" + authority +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  // The posted body comes back as a JSON string, hence the extra quotes.
  EXPECT_EQ(harness.wait(waiting), ok("\"#code=1\""));
}

TEST_F(AccountCommands, ArgumentsAndBodyErrorsReachTheInterface) {
  // A missing argument is reported before the command's body runs. The blank URL below passes that
  // stage and is refused by the body itself.
  EXPECT_EQ(harness.invoke("desktop_open_external_url"),
            (shell::CommandOutcome{false,
                                   "invalid args `url` for command `desktop_open_external_url`: command "
                                   "desktop_open_external_url missing required key url"}));
  EXPECT_EQ(harness.invoke("desktop_open_external_url", R"({"url":"  "})"),
            (shell::CommandOutcome{false, "URL is required"}));
  // A whole number written as 3.0 is still a floating point value in JSON and is refused, not
  // converted.
  EXPECT_EQ(harness.invoke("desktop_set_menu_bar_unread_count", R"({"count":3.0})").body,
            "invalid args `count` for command `desktop_set_menu_bar_unread_count`: invalid type: floating point "
            "`3.0`, expected u64");
  EXPECT_FALSE(harness.invoke("desktop_set_menu_bar_unread_count", R"({"count":-1})").ok);
  // The count is valid here, so the command gets as far as finding that there is no menu bar item.
  EXPECT_EQ(harness.invoke("desktop_set_menu_bar_unread_count", R"({"count":3})"),
            (shell::CommandOutcome{false, "Tamsu menu bar item is unavailable."}));
  EXPECT_EQ(harness.invoke("cloud_oauth_loopback_wait", R"({"requestId":"cloud_oauth_none","timeoutMs":null})"),
            (shell::CommandOutcome{false, "OAuth callback was not started."}));
  EXPECT_EQ(harness.invoke("cloud_account_storage_root", R"({"accountId":"user_1"})"),
            (shell::CommandOutcome{false, "invalid_account_id"}));
  // With the variable unset, well-formed frames are answered with false. Frames of the wrong type
  // are still an error, so the arguments are checked even then.
  ScopedOverride trace("TAMSU_TRANSCRIPT_TRACE_DIR", std::nullopt);
  EXPECT_EQ(harness.invoke("desktop_transcript_trace", R"({"frames":[[1,2],[]]})"), ok("false"));
  EXPECT_FALSE(harness.invoke("desktop_transcript_trace", R"({"frames":[["a"]]})").ok);
}

TEST_F(AccountCommands, StartUpUsesTheAccountAndTheSignInState) {
  shell::StartupHooks hooks;
  add_startup_hooks(hooks);
  // A state of its own, as the fixture has already filled the harness's and would hide a hook that
  // registers nothing.
  shell::SharedState state;
  for (const auto& add : hooks.register_state) add(state);
  EXPECT_TRUE(state.has<CloudOAuthLoopbackState>());

  {
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "https://cloud.example.com/api");
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", std::nullopt);
    // The hook returns the problem as text; the "/api" path is what makes this address
    // unacceptable.
    EXPECT_EQ(hooks.cloud_api_base_url_from_env(), "Cloud API base URL must be an origin without a path");
  }
  EXPECT_EQ(hooks.cloud_session_load().account_id, std::nullopt);
  cloud_session_store("t", "acct_7", "e", std::nullopt);
  auto stored = hooks.cloud_session_load();
  EXPECT_EQ(stored.account_id, "acct_7");
  EXPECT_EQ(stored.error, std::nullopt);
  EXPECT_EQ(hooks.cloud_account_storage_activate("bad"), "invalid_account_id");
  // Puts a broken payload straight into the fake store, past the checks made when storing. The
  // error must come back in the result.
  secrets.items[{"com.tamsu.cloud-session", "default"}] = "[";
  EXPECT_TRUE(hooks.cloud_session_load().error.value_or("").starts_with("keychain_payload_invalid: "));
}

// The program's start reads the stored session beside the window's making;
// what the store holds is changed behind the program to tell that read from
// a later one.
TEST_F(AccountCommands, ThePagesFirstAskForTheSessionTakesTheReadMadeAsTheProgramStarted) {
  shell::StartupHooks hooks;
  add_startup_hooks(hooks);
  const std::pair<std::string, std::string> item{std::string(kSessionService), "default"};
  // Writes the keys in the order in which the command returns them, so one string serves as both
  // the stored payload and the expected answer.
  const auto session = [](const char* account) {
    return std::string(R"({"token":"t","accountId":")") + account + R"(","expiresAt":"e"})";
  };
  secrets.items[item] = session("acct_1");
  hooks.open_secret_store_and_read_session();
  secrets.items[item] = session("acct_2");
  // The hook uses the early read without taking it away, since the command on the next line must
  // still get acct_1.
  EXPECT_EQ(hooks.cloud_session_load().account_id, "acct_1") << "the setup uses the start's read";
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok(session("acct_1")));
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok(session("acct_2"))) << "only the first ask takes it";
  EXPECT_EQ(hooks.cloud_session_load().account_id, "acct_2");

  // No session stored is a read too.
  secrets.items.erase(item);
  hooks.open_secret_store_and_read_session();
  secrets.items[item] = session("acct_3");
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok("null"));

  // A save or clear after the start's read, and a failed read, leave the first ask to read for itself.
  hooks.open_secret_store_and_read_session();
  // The clear has to discard the early read as well; otherwise the page would be handed acct_3
  // after its session was removed.
  EXPECT_EQ(harness.invoke("cloud_session_clear"), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok("null"));
  hooks.open_secret_store_and_read_session();
  EXPECT_EQ(harness.invoke("cloud_session_store", R"({"token":"t","accountId":"acct_4","expiresAt":"e"})"), ok("null"));
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok(session("acct_4")));
  // A failed read must not be held for the page: once the service answers again, both the hook and
  // the command have to find acct_5.
  secrets.answer = platform::SecretReply::Status::Failed;
  hooks.open_secret_store_and_read_session();
  EXPECT_TRUE(hooks.cloud_session_load().error.value_or("").starts_with("keychain_read_failed"));
  secrets.answer = platform::SecretReply::Status::Done;
  secrets.items[item] = session("acct_5");
  EXPECT_EQ(hooks.cloud_session_load().account_id, "acct_5");
  EXPECT_EQ(harness.invoke("cloud_session_load"), ok(session("acct_5")));
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account
