// A picture sent into a group whose upload the cloud refuses: the message
// stays in the group, failed with the upload's reason beside it and Retry,
// and the composer lets the picture go. Started again, the window shows the
// failed message where it was, and no composer, the group's or another
// chat's, holds the picture; Retry then uploads it and the other member gets
// the message with it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "soak.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

TEST(FailedSendEndToEnd, AGroupPictureWhoseUploadFailedSurvivesARestartWithRetryAndStaysInItsChat) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset"));
  const std::string me = "acct_e2efailed001";
  soak::Window ada("ada", me, "ada@example.test", true);
  ASSERT_TRUE(ada.failure().empty()) << ada.failure();
  OtherDevice bob;
  ASSERT_TRUE(bob.sign_up("bob@example.test", "Bob"));
  ASSERT_TRUE(become_contacts(bob, ada.token(), me));
  // Bob's direct chat with Ada, and his group "Trip" with her.
  const std::string direct = "session:direct-person:" + std::min(me, bob.account()) + ":" + std::max(me, bob.account());
  const json chat = bob.call("POST", "/v2/chat/conversations",
                             {{"kind", "direct"},
                              {"member_account_ids", {me}},
                              {"client_session_id", direct},
                              {"client_operation_id", "bob-opens-the-chat"}});
  ASSERT_TRUE(bob.say(chat["conversation"].value("id", ""), "bob-hi", "Hi Ada"));
  const json made = bob.call("POST", "/v2/chat/conversations",
                             {{"kind", "group"},
                              {"member_account_ids", {me}},
                              {"client_session_id", "group:e2e-trip"},
                              {"client_operation_id", "bob-makes-the-trip"}});
  const std::string group = made["conversation"].value("id", "");
  ASSERT_TRUE(bob.say(group, "bob-invite",
                      soak::group_envelope("group-invite", "group:e2e-trip", {{bob.account(), "Bob"}, {me, "Ada"}},
                                           {{"groupTitle", "Trip"}})));

  const std::string space =
      "[...document.querySelectorAll('.tamsu-space-title')].find((b) => b.textContent.startsWith('Trip'))";
  // The space opens on its first click and folds on the next: its chat's row opens it once it shows.
  const auto open_group = [&] {
    return ada.flow().channel("Contact") &&
           ada.page(space, "if (!row('Trip')) " + space + ".click(); done(true);") == json(true) &&
           ada.page("row('Trip')", "row('Trip').click(); done(true);") == json(true);
  };
  const std::string row =
      "[...document.querySelectorAll('[role=log] .tamsu-own')].find((r) => r.innerText.includes('The map'))";
  const std::string failed = row + " && " + row + ".querySelector('.tamsu-delivery-failed, button.tamsu-retry') && " +
                             row +
                             ".querySelector('.tamsu-row-error')?.textContent.includes('The attachment was refused.')";
  const std::string no_picture = "!q('.tamsu-composer-thumb') && !q('[aria-label^=\"Remove \"]')";

  // The cloud refuses the picture's upload once.
  ASSERT_TRUE(open_group()) << ada.flow().shown();
  ASSERT_TRUE(call_cloud("POST", "/__fake/script",
                         {{"path", "/v1/cloud/attachments/"},
                          {"prefix", true},
                          {"status", 400},
                          {"body", {{"errorCode", "invalid_request"}, {"message", "The attachment was refused."}}}}));
  // The user's own file, which outlives the window.
  testing::TempDir files("failed-send-files");
  const std::filesystem::path picture = files.path() / "map.png";
  std::ofstream(picture, std::ios::binary) << noise_png(40, 30, 3);
  ASSERT_EQ(ada.session().run(std::string(kPageHelpers) + paste_file(picture)), json(true));
  ASSERT_EQ(ada.page("!(" + no_picture + ")"), json(true)) << ada.flow().shown();
  ASSERT_TRUE(ada.flow().type("textarea[aria-label=Message]", "The map"));
  ASSERT_TRUE(ada.flow().click("button.tamsu-send"));
  EXPECT_EQ(ada.page(failed), json(true)) << ada.flow().shown();
  // The failed message holds the picture: the composer lets it go.
  EXPECT_EQ(ada.page(no_picture), json(true)) << ada.flow().shown();

  // Started again: the failed message is where it was, with Retry and why; no composer holds the picture.
  ASSERT_TRUE(ada.kill_and_restart()) << ada.failure();
  ASSERT_TRUE(open_group()) << ada.flow().shown();
  EXPECT_EQ(ada.page(failed), json(true)) << ada.flow().shown();
  EXPECT_EQ(ada.page(no_picture), json(true)) << ada.flow().shown();
  const std::string bob_row = "rail().find((r) => r.querySelector('.tamsu-rail-title')?.textContent.startsWith('Bob'))";
  ASSERT_EQ(ada.page(bob_row, bob_row + ".click(); done(true);"), json(true)) << ada.flow().shown();
  EXPECT_EQ(ada.page("transcript().includes('Hi Ada') && " + no_picture), json(true)) << ada.flow().shown();

  // Retry uploads the picture and sends the message; Bob's device reads it with its picture.
  ASSERT_TRUE(open_group()) << ada.flow().shown();
  const std::string retry = "(" + row + "?.querySelector('button.tamsu-retry') || " + row +
                            "?.querySelector('button.tamsu-delivery-failed'))";
  ASSERT_EQ(ada.page(retry, retry + ".click(); done(true);"), json(true)) << ada.flow().shown();
  bool received = false;
  for (int i = 0; i < 150 && !received; ++i) {
    const json page = bob.call("GET", "/v2/chat/conversations/" + group + "/messages");
    for (const json& m : soak::list_at(page, "messages")) {
      const json message = soak::group_message(m);
      if (soak::text_at(message, "text") == "The map" && !soak::list_at(message, "attachments").empty())
        received = true;
    }
    if (!received) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(received) << ada.flow().shown();
  EXPECT_EQ(ada.page(row + "?.innerText.includes('Delivered') || " + row + "?.innerText.includes('Sent')"), json(true))
      << ada.flow().shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
