// The terminal client's sign-in runs against fake token and GitHub servers on
// 127.0.0.1: pasted callback URLs, a device code, Esc, a closed submission
// channel and failures, as the dialog, the status line and auth.json show them.

#include "tamsu/cli/client/menus/login_flow.hpp"

#include <future>

#include <gtest/gtest.h>

#include "command_log.hpp"
#include "support/async_runner.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::cli::client::menus {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::FakeResponse;
using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

// Runs the sign-in flow in the background while the test plays the user through a submission
// channel. The flow's own commands land in log_, and those sent through callback_send land in
// callbacks_, where dialog_url() finds the sign-in address. A test queues server replies first,
// starts the flow, waits for the address if it has to answer, submits, waits for the end and then
// reads the logs and the stored credentials. The last test calls the API key and host questions
// directly, without a flow.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  // Without a following '&', find returns npos and the count exceeds what is left, so substr runs
  // to the end. For "u?state=ab" and "state", at is 2, start is 8 and the result is "ab". The
  // value is not percent-decoded.
  return url.substr(start, url.find('&', start) - start);
}

class LoginFlowTest : public runtime::testing::CredentialTest {
 protected:
  LoginFlowTest()
      : chatgpt_port_(runtime::testing::free_port()),
        claude_port_(runtime::testing::free_port()),
        ports_(with_ports()) {}

  // Starts from the endpoints in force and replaces three fields, leaving the others as they are.
  // It runs while ports_ is being initialised, so claude_page_ and both ports must be declared
  // before ports_.
  runtime::oauth::OAuthEndpoints with_ports() {
    runtime::oauth::OAuthEndpoints e = runtime::oauth::endpoints();
    e.claude_authorize_origin = claude_page_.base_url();
    e.chatgpt_callback_port = chatgpt_port_;
    e.claude_callback_port = claude_port_;
    return e;
  }

  std::future<void> start(std::string provider,
                          runtime::oauth::DevicePollClock clock = runtime::oauth::DevicePollClock::system()) {
    OAuthLoginRun run;
    run.provider = std::move(provider);
    run.callback_send = callbacks_.sink();
    // Records which provider the flow asks about and answers with switch_to_, which stays empty
    // unless a test sets it. The lambda holds this, so the fixture must outlive the flow.
    run.switch_model = [this](const std::string& provider) -> std::optional<std::string> {
      switched_for_ = provider;
      return switch_to_;
    };
    run.device_clock = std::move(clock);
    return runner_.start(run_oauth_login_dialog(std::move(run), submissions_, log_.sink()));
  }

  // The sign-in address the dialog shows, once the flow reported it.
  std::string dialog_url() {
    std::string url;
    // The address appears on another thread's schedule, so the log is watched until an update
    // carries one. If several do, the last one wins.
    callbacks_.wait_for([&](const std::vector<ev::TuiCommand>& all) {
      for (const auto& c : all) {
        if (auto* u = std::get_if<ev::cmd::UpdateAuthDialog>(&c); u && u->dialog.url) url = *u->dialog.url;
      }
      return !url.empty();
    });
    return url;
  }

  // The time limit turns a hung flow into a test failure. Ready says nothing about success, which
  // is why tests call get() afterwards to rethrow an exception from the flow.
  static bool ended(std::future<void>& flow) { return flow.wait_for(10s) == std::future_status::ready; }

  // The last two commands are the finish: not busy, dialog closed.
  void expect_finished() {
    auto all = log_.all();
    // A failed ASSERT leaves only this helper, not the calling test. It also keeps the index below
    // from wrapping on an empty log.
    ASSERT_GE(all.size(), 3u);
    const std::size_t status_at = all.size() - 1;
    EXPECT_TRUE(std::holds_alternative<ev::cmd::SetStatus>(all[status_at]));
    bool busy_off = false, closed = false;
    for (const auto& c : all) {
      // Each SetBusy overwrites the flag, so the last one decides, while a CloseAuthDialog counts
      // wherever it stands.
      if (auto* b = std::get_if<ev::cmd::SetBusy>(&c)) busy_off = !b->busy;
      if (std::holds_alternative<ev::cmd::CloseAuthDialog>(c)) closed = true;
    }
    EXPECT_TRUE(busy_off);
    EXPECT_TRUE(closed);
  }

  void expect_cancelled() {
    EXPECT_EQ(log_.statuses().back(), "Authentication cancelled");
    EXPECT_TRUE(log_.of<ev::cmd::Note>().empty());
    expect_finished();
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
    // switch_model stores the provider name when called, so an empty string shows that no model
    // switch was attempted.
    EXPECT_TRUE(switched_for_.empty());
  }

  tamsu::testing::FakeHttpServer claude_page_;
  std::uint16_t chatgpt_port_;
  std::uint16_t claude_port_;
  runtime::oauth::ScopedEndpoints ports_;
  // Names no existing program, so the tests open no browser on the machine they run on.
  runtime::login::ScopedBrowserOpener opener_{"/nonexistent/browser-opener"};
  CommandLog log_;
  CommandLog callbacks_;
  // Must come before submit_ and submissions_: the first takes the sender out of this pair and the
  // second refers to the receiver that stays in it.
  std::pair<core::async::UnboundedSender<ev::TuiSubmission>, SubmissionReceiver> channel_ =
      core::async::make_unbounded_channel<ev::TuiSubmission>();
  // Optional so that a test can destroy the sender with reset() and thereby close the channel.
  std::optional<core::async::UnboundedSender<ev::TuiSubmission>> submit_{std::move(channel_.first)};
  SubmissionReceiver& submissions_ = channel_.second;
  std::optional<std::string> switch_to_;
  std::string switched_for_;
  // Declared last and so destroyed first, while the logs and the channel that a flow uses still
  // exist.
  runtime::testing::AsyncRunner runner_;
};

TEST_F(LoginFlowTest, PastedCallbackUrlSignsInToTheChatgptSubscription) {
  // Queued before the flow starts, so the reply is ready when the code is exchanged.
  remotes_.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at-pasted","expires_in":3600})"));
  switch_to_ = "openai/gpt-5.4";
  auto flow = start("openai");

  const std::string url = dialog_url();
  ASSERT_FALSE(url.empty());
  // The opener does not exist: the dialog says so, at step 1.
  auto first = callbacks_.of<ev::cmd::UpdateAuthDialog>().at(0).dialog;
  EXPECT_EQ(first, build_oauth_dialog("ChatGPT Plus/Pro (Codex)", "Waiting for browser authentication…", 1, url,
                                      std::string("No local browser launcher detected. Open the URL manually.")));

  // Neither a blank text nor a menu choice is taken as a callback: "Processing pasted callback..."
  // is counted once below.
  submit_->send(ev::sub::Text{"   "});
  submit_->send(ev::sub::MenuSelection{"model", "x"});
  // The state has to come from this run's address, as it differs from run to run. The address
  // names port 1455 although the flow was given a free port, because the paste travels through the
  // channel and needs no listener there.
  submit_->send(ev::sub::Text{
      "  http://localhost:1455/auth/callback?code=pasted-code&state=" + query_value(url, "state") + "  "});
  ASSERT_TRUE(ended(flow));
  flow.get();

  const auto statuses = log_.statuses();
  EXPECT_EQ(statuses.front(), "Starting OAuth login for ChatGPT Plus/Pro (Codex)...");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Processing pasted callback..."), 1);
  EXPECT_EQ(statuses.back(),
            "Logged in to ChatGPT Plus/Pro (Codex) • switched to openai/gpt-5.4 • use /model to change");
  // The flow was started as "openai" but asks for a model of "openai-codex", while the credential
  // checked below is filed under "openai".
  EXPECT_EQ(switched_for_, "openai-codex");
  const auto opened = log_.of<ev::cmd::OpenAuthDialog>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].dialog.steps.at(0).status, ev::TuiAuthStepStatus::Active);
  const auto updates = log_.of<ev::cmd::UpdateAuthDialog>();
  // Only the update caused by the paste is in this log; the one that showed the address went to
  // callbacks_.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].dialog.message, "Processing pasted callback…");
  EXPECT_EQ(updates[0].dialog.steps.at(2).status, ev::TuiAuthStepStatus::Active);
  EXPECT_EQ(updates[0].dialog.url, url);
  EXPECT_TRUE(log_.of<ev::cmd::Note>().empty());
  expect_finished();

  // The closing '&' in the pattern makes sure the code ends there and carries nothing extra.
  EXPECT_NE(remotes_.chatgpt.requests().at(0).body.find("code=pasted-code&"), std::string::npos);
  const auto store = runtime::login::load_auth();
  ASSERT_EQ(store.profiles.at("openai").size(), 1u);
  EXPECT_EQ(std::get<runtime::login::OAuthEntry>(store.profiles.at("openai")[0].entry).access, "at-pasted");
}

TEST_F(LoginFlowTest, EscCancelsWithoutStoring) {
  auto flow = start("anthropic");
  ASSERT_FALSE(dialog_url().empty());
  submit_->send(ev::sub::Cancel{});
  ASSERT_TRUE(ended(flow));
  flow.get();
  expect_cancelled();
}

TEST_F(LoginFlowTest, AClosedSubmissionChannelCancels) {
  auto flow = start("openai-codex");
  ASSERT_FALSE(dialog_url().empty());
  submit_.reset();
  ASSERT_TRUE(ended(flow));
  flow.get();
  expect_cancelled();
}

TEST_F(LoginFlowTest, FailuresEndWithTheErrorNote) {
  // No flow for the provider; a token server that refuses the pasted code.
  auto flow = start("groq");
  ASSERT_TRUE(ended(flow));
  flow.get();
  auto notes = log_.of<ev::cmd::Note>();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "Authentication failed: No OAuth flow for provider: groq");
  EXPECT_EQ(notes[0].kind, ev::TuiNoteKind::Error);
  EXPECT_EQ(log_.statuses().back(), "Authentication failed");
  expect_finished();

  // Cleared so that the second failure can again be counted as a single note.
  log_.clear();
  remotes_.claude.enqueue(FakeResponse::json(401, R"({"error":{"message":"bad"}})"));
  flow = start("anthropic");
  const std::string url = dialog_url();
  // This provider takes the code and state joined by '#'. The attached image path plays no part.
  submit_->send(ev::sub::TextWithImages{"code-1#" + query_value(url, "state"), {"/tmp/ignored.png"}});
  ASSERT_TRUE(ended(flow));
  flow.get();
  notes = log_.of<ev::cmd::Note>();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].text.find("Authentication failed: "), std::string::npos);
  EXPECT_NE(notes[0].text.find("401"), std::string::npos) << notes[0].text;
  EXPECT_EQ(log_.statuses().back(), "Authentication failed");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(LoginFlowTest, DeviceCodeSignInKeepsTheDeviceDialogAndCountsCopilotModels) {
  remotes_.script_copilot_device_sign_in();
  // Polling waits cost no time.
  runtime::oauth::DevicePollClock clock{
      nullptr, [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; }};
  auto flow = start("github-copilot", std::move(clock));
  ASSERT_TRUE(ended(flow));
  flow.get();

  // The device code status comes through callback_send, whereas the closing status is in log_.
  const auto statuses = callbacks_.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Enter device code ABCD-1234 from Tamsu in your browser"),
            statuses.end());
  const auto updates = callbacks_.of<ev::cmd::UpdateAuthDialog>();
  ASSERT_GE(updates.size(), 2u);
  // Every dialog after the device code is the device dialog, without an input line.
  bool after_code = false;
  for (const auto& u : updates) {
    // The size check guards lines[1]. Once set, the flag stays set, so a later dialog that drops
    // the code fails the checks below.
    if (u.dialog.lines.size() == 3 && u.dialog.lines[1] == "Device code (from Tamsu): ABCD-1234") after_code = true;
    if (after_code) {
      EXPECT_EQ(u.dialog.lines.at(1), "Device code (from Tamsu): ABCD-1234");
      EXPECT_FALSE(u.dialog.input_label);
      EXPECT_EQ(u.dialog.url, "https://github.com/login/device");
    }
  }
  EXPECT_TRUE(after_code);
  // switch_to_ is empty here, so the message has no "switched to" part.
  EXPECT_EQ(log_.statuses().back(), "Logged in to GitHub Copilot • refreshed 2 models • use /model to change");
  expect_finished();
}

TEST_F(LoginFlowTest, ApiKeyAndEnterpriseHostQuestions) {
  std::optional<std::string> pending;
  begin_api_key_login("openai-codex", pending, log_.sink());
  // The subscription name is mapped to "openai", the provider the typed key belongs to.
  EXPECT_EQ(pending, "openai");
  auto dialogs = log_.of<ev::cmd::OpenAuthDialog>();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].dialog.title, "Sign in to OpenAI");
  EXPECT_TRUE(dialogs[0].dialog.secret_input);
  EXPECT_EQ(dialogs[0].dialog.url, std::string(runtime::login::provider_meta("openai").key_page));
  EXPECT_EQ(log_.statuses(), (std::vector<std::string>{"Paste API key for OpenAI and press Enter"}));

  log_.clear();
  bool host_pending = false;
  begin_copilot_enterprise_login(host_pending, log_.sink());
  EXPECT_TRUE(host_pending);
  EXPECT_EQ(log_.statuses(), (std::vector<std::string>{"Enter your GitHub Enterprise Server domain"}));

  // An unusable host fails before anything is sent and keeps the question open.
  log_.clear();
  // The flag stays true so the user can answer again, and the empty log shows that nothing was
  // announced.
  EXPECT_THROW(finish_copilot_host_setup("   ", host_pending, log_.sink()), std::exception);
  EXPECT_TRUE(host_pending);
  EXPECT_EQ(log_.size(), 0u);

  // The scheme and the final slash are removed and the host is lowercased before it is saved.
  finish_copilot_host_setup("https://GHE.Example.com/", host_pending, log_.sink());
  EXPECT_FALSE(host_pending);
  EXPECT_EQ(runtime::login::github_copilot_domain(), "ghe.example.com");
  EXPECT_EQ(log_.statuses(), (std::vector<std::string>{"Saved GitHub Copilot host: ghe.example.com"}));
  auto notes = log_.of<ev::cmd::Note>();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text,
            "GitHub Copilot authority configured for ghe.example.com. Tamsu will use this authority for the GitHub "
            "device flow and Copilot token exchange.");
}

}  // namespace
}  // namespace tamsu::cli::client::menus
