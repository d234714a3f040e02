// Messages whose send fails, through the window. A picture sent into a group
// or a direct chat whose upload the cloud refuses: the message stays in its
// chat, failed with the upload's reason beside it and Retry, and the
// composer lets the picture go. Started again, the window shows the failed
// message where it was, and no composer, its chat's or another's, holds the
// picture; Retry then uploads it and the other member gets the message with
// it. One whose window is killed while the picture goes up shows failed at
// the next start. A direct message the cloud answers 503: it stays sending,
// the composer is empty, and the cloud ends with it once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "soak.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Ada's window on a fresh fake cloud and Bob's device, contacts, and Bob's direct chat with her, where he said hi.
struct AdaAndBob {
  explicit AdaAndBob(const std::string& account) : me(account), ada("ada", account, "ada@example.test", true) {}

  void meet() {
    ASSERT_TRUE(reset) << "the fake cloud did not start";
    ASSERT_TRUE(ada.failure().empty()) << ada.failure();
    ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
    ASSERT_TRUE(become_contacts(bob, ada.token(), me));
    const std::string session =
        "session:direct-person:" + std::min(me, bob.account()) + ":" + std::max(me, bob.account());
    const json made = bob.call("POST", "/v2/chat/conversations",
                               {{"kind", "direct"},
                                {"member_account_ids", {me}},
                                {"client_session_id", session},
                                {"client_operation_id", "bob-opens-the-chat"}});
    direct = soak::text_at(soak::at(made, "conversation"), "id");
    ASSERT_TRUE(bob.say(direct, "bob-hi", "Hi Ada"));
  }

  // Opens Bob's chat in Ada's window.
  bool open_bob() {
    const std::string row = "rail().find((r) => r.querySelector('.tamsu-rail-title')?.textContent.startsWith('Bob'))";
    return ada.flow().channel("Contact") && ada.page(row, row + ".click(); done(true);") == json(true);
  }

  // Bob's group "Trip" with her; the cloud's id of it.
  std::string make_trip() {
    const json made = bob.call("POST", "/v2/chat/conversations",
                               {{"kind", "group"},
                                {"member_account_ids", {me}},
                                {"client_session_id", "group:e2e-trip"},
                                {"client_operation_id", "bob-makes-the-trip"}});
    const std::string group = soak::text_at(soak::at(made, "conversation"), "id");
    const bool invited = bob.say(group, "bob-invite",
                                 soak::group_envelope("group-invite", "group:e2e-trip",
                                                      {{bob.account(), "Bob"}, {me, "Ada"}}, {{"groupTitle", "Trip"}}));
    return invited ? group : "";
  }

  // Opens the group in Ada's window: the space opens on its first click and folds on the next, so its chat's
  // row opens it once it shows.
  bool open_trip() {
    const std::string space =
        "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith('Trip'))";
    return ada.flow().channel("Contact") &&
           ada.page(space, "if (!row('Trip')) " + space + ".click(); done(true);") == json(true) &&
           ada.page("row('Trip')", "row('Trip').click(); done(true);") == json(true);
  }

  // Clicks Retry on Ada's row of `text`; how many messages of Bob's copy of `conversation` then carry
  // that text with a picture.
  int retried_with_picture(const std::string& text, const std::string& conversation) {
    const std::string row = own_row(text);
    const std::string retry = "(" + row + "?.querySelector('button.tamsu-retry') || " + row +
                              "?.querySelector('button.tamsu-delivery-failed'))";
    if (ada.page(retry, retry + ".click(); done(true);") != json(true)) return 0;
    // The text and the pictures a cloud message carries, a group envelope's or a direct message's.
    const auto with_picture = [&](const json& m) {
      if (const json message = soak::group_message(m); message.is_object())
        return soak::text_at(message, "text") == text && !soak::list_at(message, "attachments").empty();
      return soak::message_text(m) == text && !soak::list_at(m, "attachment_ids").empty();
    };
    int received = 0;
    for (int i = 0; i < 150 && received == 0; ++i) {
      for (const json& m :
           soak::list_at(bob.call("GET", "/v2/chat/conversations/" + conversation + "/messages"), "messages"))
        if (with_picture(m)) ++received;
      if (received == 0) std::this_thread::sleep_for(100ms);
    }
    return received;
  }

  // Ada's own row that shows `text`, as a page expression.
  static std::string own_row(const std::string& text) {
    return "[...document.querySelectorAll('[role=log] .tamsu-own')].find((r) => r.innerText.includes(" +
           json(text).dump() + "))";
  }

  std::string me;
  bool reset = FakeCloudProcess::shared().get("/__fake/reset").has_value();
  soak::Window ada;
  OtherDevice bob;
  std::string direct;  // the cloud's id of Bob's chat with Ada
};

// A picture whose upload the cloud refuses, in a group and in a direct chat: the message stays, failed with
// why and Retry, through a restart, and in its own chat alone.
TEST(FailedSendEndToEnd, APictureWhoseUploadFailedSurvivesARestartWithRetryAndStaysInItsChat) {
  AdaAndBob two("acct_e2efailed001");
  ASSERT_NO_FATAL_FAILURE(two.meet());
  soak::Window& ada = two.ada;
  const std::string group = two.make_trip();
  ASSERT_FALSE(group.empty()) << "the group did not open";
  const auto open_group = [&] { return two.open_trip(); };
  const auto open_bob = [&] { return two.open_bob() && ada.page("transcript().includes('Hi Ada')") == json(true); };
  struct Case {
    std::string chat, text, conversation;
    std::function<bool()> open, open_other;
  };
  const std::vector<Case> cases = {{"group", "The map", group, open_group, open_bob},
                                   {"direct chat", "The route", two.direct, open_bob, open_group}};
  const std::string no_picture = "!q('.tamsu-composer-thumb') && !q('[aria-label^=\"Remove \"]')";
  // The user's own files, which outlive the window: one picture for each chat (the same one again would be
  // the upload the cloud already has).
  testing::TempDir files("failed-send-files");
  int drawn = 0;

  for (const Case& c : cases) {
    SCOPED_TRACE("in the " + c.chat);
    const std::filesystem::path picture = files.path() / ("picture-" + std::to_string(++drawn) + ".png");
    std::ofstream(picture, std::ios::binary) << noise_png(40, 30, 2 + drawn);
    const std::string row = AdaAndBob::own_row(c.text);
    const std::string failed =
        row + " && " + row + ".querySelector('.tamsu-delivery-failed, button.tamsu-retry') && " + row +
        ".querySelector('.tamsu-row-error')?.textContent.includes('The attachment was refused.')";

    // The cloud refuses the picture's upload once.
    ASSERT_TRUE(c.open()) << ada.flow().shown();
    ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                           {{"path", "/v1/cloud/attachments/"},
                            {"prefix", true},
                            {"status", 400},
                            {"body", {{"errorCode", "invalid_request"}, {"message", "The attachment was refused."}}}}));
    ASSERT_EQ(ada.session().run(std::string(kPageHelpers) + paste_file(picture)), json(true));
    ASSERT_EQ(ada.page("!(" + no_picture + ")"), json(true)) << ada.flow().shown();
    ASSERT_TRUE(ada.flow().type("textarea[aria-label=Message]", c.text));
    ASSERT_TRUE(ada.flow().click("button.tamsu-send"));
    EXPECT_EQ(ada.page(failed), json(true)) << ada.flow().shown();
    // The failed message holds the picture: the composer lets it go.
    EXPECT_EQ(ada.page(no_picture), json(true)) << ada.flow().shown();

    // Started again: the failed message is where it was, with Retry and why; no composer holds the picture.
    ASSERT_TRUE(ada.kill_and_restart()) << ada.failure();
    ASSERT_TRUE(c.open()) << ada.flow().shown();
    EXPECT_EQ(ada.page(failed), json(true)) << ada.flow().shown();
    EXPECT_EQ(ada.page(no_picture), json(true)) << ada.flow().shown();
    ASSERT_TRUE(c.open_other()) << ada.flow().shown();
    EXPECT_EQ(ada.page(no_picture), json(true)) << ada.flow().shown();

    // Retry uploads the picture and sends the message; Bob's device reads it with its picture, once.
    ASSERT_TRUE(c.open()) << ada.flow().shown();
    EXPECT_EQ(two.retried_with_picture(c.text, c.conversation), 1) << ada.flow().shown();
    EXPECT_EQ(ada.page(row + "?.innerText.includes('Delivered') || " + row + "?.innerText.includes('Sent')"),
              json(true))
        << ada.flow().shown();
  }
}

// A direct message whose post the cloud answers 503, before it stored the message and after: the window shows
// it as sending, not failed, and the composer is empty, so the next message the user types goes alone; the
// outbox posts it again under its one client id, and the cloud and the window hold each message once.
TEST(FailedSendEndToEnd, ADirectMessageAnswered503StaysSendingAndReachesTheCloudOnce) {
  AdaAndBob two("acct_e2equeued001");
  ASSERT_NO_FATAL_FAILURE(two.meet());
  soak::Window& ada = two.ada;
  OtherDevice& bob = two.bob;
  const std::string& conversation = two.direct;
  ASSERT_TRUE(two.open_bob()) << ada.flow().shown();
  ASSERT_EQ(ada.page("transcript().includes('Hi Ada')"), json(true)) << ada.flow().shown();
  // How often the cloud holds a text in the chat.
  const auto held = [&](const std::string& text) {
    int count = 0;
    for (const json& m :
         soak::list_at(bob.call("GET", "/v2/chat/conversations/" + conversation + "/messages"), "messages"))
      if (soak::message_text(m).find(text) != std::string::npos) ++count;
    return count;
  };

  for (const auto& [when, after] : {std::pair{"before", false}, std::pair{"after", true}}) {
    SCOPED_TRACE(std::string("a 503 ") + when + " the cloud stored the message");
    const std::string first = std::string("Lunch ") + when + "?";
    const std::string second = std::string("Or dinner ") + when + "?";
    ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                           {{"method", "POST"},
                            {"path", "/v2/chat/conversations/"},
                            {"prefix", true},
                            {"status", 503},
                            {"after", after},
                            {"body", {{"errorCode", "server_error"}, {"message", "Unavailable."}}}}));
    ASSERT_TRUE(ada.flow().type("textarea[aria-label=Message]", first));
    ASSERT_TRUE(ada.flow().click("button.tamsu-send"));
    const std::string own =
        "[...document.querySelectorAll('[role=log] .tamsu-own')].find((r) => r.innerText.includes(" +
        json(first).dump() + "))";
    // Shown as the user's own, not failed, and gone from the composer.
    EXPECT_EQ(ada.page(own + " && q('textarea[aria-label=Message]').value === ''"), json(true)) << ada.flow().shown();
    EXPECT_EQ(ada.page("!" + own + ".querySelector('button.tamsu-retry, .tamsu-row-error')"), json(true))
        << ada.flow().shown();
    // The next message goes once the outbox's wait for the first is over (or the chat holds the first from the
    // cloud), so the sync run the cloud's word of the next one starts posts the first again, where it would wait
    // for the window's next timed pull.
    bool resend_due = false;
    for (int i = 0; i < 100 && !resend_due; ++i) {
      const json due = ada.session().invoke("desktop_chat_sync_outbox_due", {{"accountId", two.me}});
      resend_due = (due["value"].is_array() && !due["value"].empty()) ||
                   ada.session().run(std::string(kPageHelpers) + "done(!!" + own +
                                     "?.innerText.includes('Delivered'));") == json(true);
      if (!resend_due) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(resend_due) << ada.flow().shown();
    ASSERT_TRUE(ada.flow().type("textarea[aria-label=Message]", second));
    ASSERT_TRUE(ada.flow().click("button.tamsu-send"));
    bool both = false;
    for (int i = 0; i < 300 && !both; ++i) {
      both = held(first) >= 1 && held(second) >= 1;
      if (!both) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(both) << ada.flow().shown();
    EXPECT_EQ(held(first), 1);
    EXPECT_EQ(held(second), 1);
    const std::string once = "((t) => t.indexOf(" + json(first).dump() + ") >= 0 && t.indexOf(" + json(first).dump() +
                             ") === t.lastIndexOf(" + json(first).dump() + ") && t.indexOf(" + json(second).dump() +
                             ") === t.lastIndexOf(" + json(second).dump() + "))(transcript())";
    EXPECT_EQ(ada.page(once + " && !q('[role=log] button.tamsu-retry')"), json(true)) << ada.flow().shown();
  }
}

// A picture message whose window is killed while its picture goes up, in a group and in a direct chat: started
// again, the window shows it failed, saying the window closed before it was sent, with Retry, which sends it once.
TEST(FailedSendEndToEnd, APictureMessageCutOffByAKillMidUploadShowsFailedWithRetryAfterTheRestart) {
  AdaAndBob two("acct_e2ecutoff001");
  ASSERT_NO_FATAL_FAILURE(two.meet());
  soak::Window& ada = two.ada;
  const std::string group = two.make_trip();
  ASSERT_FALSE(group.empty()) << "the group did not open";
  struct Case {
    std::string chat, text, conversation;
    std::function<bool()> open;
  };
  const std::vector<Case> cases = {{"group", "The tickets", group, [&] { return two.open_trip(); }},
                                   {"direct chat", "The hotel", two.direct, [&] { return two.open_bob(); }}};
  testing::TempDir files("cut-off-files");
  int drawn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("in the " + c.chat);
    const std::filesystem::path picture = files.path() / ("picture-" + std::to_string(++drawn) + ".png");
    std::ofstream(picture, std::ios::binary) << noise_png(40, 30, 20 + drawn);
    const std::string row = AdaAndBob::own_row(c.text);
    ASSERT_TRUE(c.open()) << ada.flow().shown();
    // The picture's upload hangs until the window is gone.
    const long served =
        soak::number_at(FakeCloudProcess::shared().get("/__fake/state").value_or(json()), "scriptedServed");
    ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                           {{"path", "/v1/cloud/attachments/"}, {"prefix", true}, {"delayMs", 20000}}));
    ASSERT_EQ(ada.session().run(std::string(kPageHelpers) + paste_file(picture)), json(true));
    ASSERT_EQ(ada.page("q('.tamsu-composer-thumb') || q('[aria-label^=\"Remove \"]')"), json(true));
    ASSERT_TRUE(ada.flow().type("textarea[aria-label=Message]", c.text));
    ASSERT_TRUE(ada.flow().click("button.tamsu-send"));
    // Killed as soon as the chat shows the message as the user's own and its upload hangs.
    ASSERT_EQ(ada.page(row), json(true)) << ada.flow().shown();
    bool hanging = false;
    for (int i = 0; i < 100 && !hanging; ++i) {
      hanging =
          soak::number_at(FakeCloudProcess::shared().get("/__fake/state").value_or(json()), "scriptedServed") > served;
      if (!hanging) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(hanging) << "the upload did not start";
    ASSERT_TRUE(ada.kill_and_restart()) << ada.failure();
    ASSERT_TRUE(c.open()) << ada.flow().shown();
    EXPECT_EQ(ada.page(row + " && " + row + ".querySelector('.tamsu-delivery-failed, button.tamsu-retry') && " + row +
                       ".querySelector('.tamsu-row-error')?.textContent.includes('The window closed')"),
              json(true))
        << ada.flow().shown();
    EXPECT_EQ(two.retried_with_picture(c.text, c.conversation), 1) << ada.flow().shown();
  }
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
