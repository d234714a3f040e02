// Attachments in the real window: a shell script received from a contact is
// downloaded without execute bits and shown in its folder, never run; an
// image pasted into the chat uploads with its progress drawn, and a second
// one is cancelled from its ring.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {
namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr const char* kFileHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const named = (label) => q('[aria-label=' + JSON.stringify(label) + ']');
)JS";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A window signed in as Ada with Bob accepted as her contact and his chat open.
struct ContactChat {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  std::string me;
  testing::TempDir app_data{"desktop-app-data"};
  testing::TempDir tools{"desktop-tools"};
  OtherDevice bob;
  std::string conversation_id;

  explicit ContactChat(std::string account) : me(std::move(account)) {}

  // A stand-in for the desktop's opener: it writes what it was asked to open.
  void fake_opener() {
    const fs::path script = tools.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (tools.path() / "opened.txt").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    core::env::set("PATH", tools.path().string() + ":" + core::env::get("PATH").value_or("/usr/bin:/bin"));
    // No session bus: the folder goes to the opener.
    core::env::set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tools.path() / "no-bus").string());
  }

  std::string opened() const { return read_file(tools.path() / "opened.txt"); }
};

// Bob asks to be a contact; Ada accepts on the Contacts page.
bool accept_bob(ContactChat& chat, const std::function<json(const std::string&, const std::string&)>& page) {
  return chat.bob.sign_up("bob@example.test", "Bob") &&
         chat.bob.call("POST", "/v1/cloud/contacts/requests", {{"peerAccountId", chat.me}}).is_object() &&
         page("nav('Contacts')", "nav('Contacts').click(); done(true);") == json(true) &&
         page("button('Accept') && !button('Accept').disabled", "button('Accept').click(); done(true);") == json(true);
}

// Bob's details, "Message": his direct chat opens.
bool open_bobs_chat(const std::function<json(const std::string&, const std::string&)>& page) {
  const std::string bobs_row =
      "[...document.querySelectorAll('.tamsu-contact-row')].find((r) => r.textContent.includes('Bob'))";
  return page(bobs_row, bobs_row + ".click(); done(true);") == json(true) &&
         page("named('Bob contact details') && button('Message', named('Bob contact details'))",
              "button('Message', named('Bob contact details')).click(); done(true);") == json(true) &&
         page("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]') && "
              "!nav('Contacts')?.getAttribute('aria-current')",
              "done(true);") == json(true);
}

TEST(AttachmentsEndToEnd, AReceivedShellScriptIsDownloadedWithoutExecuteBitsAndShownInItsFolderNeverRun) {
  ContactChat chat("acct_e2efiles0001");
  ASSERT_TRUE(chat.cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(chat.cloud.get("/__fake/next-account?id=" + chat.me));
  core::env::set("APP_DATA_DIR", chat.app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(chat.me));
  chat.fake_opener();
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kFileHelpers + e2e::when(ready, body));
  };

  // Bob becomes a contact and sends a shell script that would leave a mark if it ever ran.
  ASSERT_TRUE(accept_bob(chat, page)) << flow.shown();
  const fs::path mark = chat.tools.path() / "ran.txt";
  const std::string script = "#!/bin/sh\ntouch '" + mark.string() + "'\n";
  const std::string attachment = chat.bob.upload(script, "text/x-shellscript");
  ASSERT_FALSE(attachment.empty());
  const std::string direct =
      "session:direct-person:" + std::min(chat.me, chat.bob.account()) + ":" + std::max(chat.me, chat.bob.account());
  const json conversation = chat.bob.call("POST", "/v2/chat/conversations",
                                          {{"kind", "direct"},
                                           {"member_account_ids", {chat.me}},
                                           {"client_session_id", direct},
                                           {"client_operation_id", "bob-opens-the-chat"}});
  ASSERT_TRUE(conversation.contains("conversation")) << conversation.dump();
  const json content = {{"schema", 1},
                        {"blocks", {{{"type", "text"}, {"text", "the installer"}}}},
                        {"legacy_attachments",
                         {{{"attachmentId", attachment},
                           {"name", "install.sh"},
                           {"kind", "file"},
                           {"mimeType", "text/x-shellscript"},
                           {"sizeBytes", script.size()}}}}};
  ASSERT_TRUE(chat.bob
                  .call("POST", "/v2/chat/conversations/" + conversation["conversation"]["id"].get<std::string>() +
                                    "/messages",
                        {{"client_message_id", "bob-script"}, {"kind", "text"}, {"content", content}})
                  .contains("message"));

  // His chat shows the script as a chip to download.
  ASSERT_TRUE(open_bobs_chat(page)) << flow.shown();
  ASSERT_EQ(page("named('Download install.sh')", "named('Download install.sh').click(); done(true);"), json(true))
      << flow.shown();

  // Downloaded into the Downloads folder without execute bits; the chip now shows it in its folder.
  ASSERT_EQ(page("named('Open install.sh')", "named('Open install.sh').click(); done(true);"), json(true))
      << flow.shown();
  const fs::path downloads = session.home() / "Downloads" / "tamsu-downloads";
  fs::path saved;
  for (int i = 0; i < 100 && saved.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads, ec))
      if (entry.path().filename().string().starts_with("install")) saved = entry.path();
    if (saved.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(saved.empty()) << "nothing was downloaded into " << downloads;
  EXPECT_EQ(read_file(saved), script);
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u) << "the download kept execute bits";

  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    opened = chat.opened();
    if (opened.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(opened.find(saved.parent_path().string()), std::string::npos) << opened;
  EXPECT_EQ(opened.find("install"), std::string::npos) << "the script itself was handed to the opener: " << opened;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(mark)) << "the script ran";
}

// Page script: a 900 × 900 picture of noise (so its PNG stays large) pasted into the composer.
constexpr const char* kPasteNoise = R"JS(
  const canvas = document.createElement('canvas');
  canvas.width = 900;
  canvas.height = 900;
  const context = canvas.getContext('2d');
  const pixels = context.createImageData(900, 900);
  for (let i = 0; i < pixels.data.length; i += 1) pixels.data[i] = i % 4 === 3 ? 255 : (Math.random() * 256) | 0;
  context.putImageData(pixels, 0, 0);
  canvas.toBlob((blob) => {
    const data = new DataTransfer();
    data.items.add(new File([blob], 'image.png', {type: 'image/png'}));
    q('textarea[aria-label=Message]').dispatchEvent(new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true}));
    done(blob.size);
  }, 'image/png');
)JS";

// Bob's messages that carry an attachment.
size_t attachment_messages(OtherDevice& bob, const std::string& conversation_id) {
  const json list = bob.call("GET", "/v2/chat/conversations/" + conversation_id + "/messages");
  size_t count = 0;
  for (const json& m : list.value("messages", json::array()))
    if (!m["content"].value("legacy_attachments", json::array()).empty()) ++count;
  return count;
}

TEST(AttachmentsEndToEnd, AnImagePastedUploadsWithItsProgressShownAndASecondIsCancelledFromItsRing) {
  ContactChat chat("acct_e2epaste0001");
  ASSERT_TRUE(chat.cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(chat.cloud.get("/__fake/next-account?id=" + chat.me));
  core::env::set("APP_DATA_DIR", chat.app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(chat.me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kFileHelpers + e2e::when(ready, body));
  };
  ASSERT_TRUE(accept_bob(chat, page)) << flow.shown();
  ASSERT_TRUE(open_bobs_chat(page)) << flow.shown();
  // Each part of an upload is held a while, so the ring shows its progress.
  ASSERT_TRUE(call_cloud("POST", "/__fake/attachments/part-delay", {{"ms", 600}}));

  const auto paste_and_send = [&]() {
    const json size = session.run(std::string(kPageHelpers) + kPasteNoise);
    if (!size.is_number() || size.get<double>() < 2.5e6) return "the pasted picture: " + size.dump();
    // A pasted image opens in the editor; closing it keeps the picture as it is.
    if (page("named('Close image editor')", "named('Close image editor').click(); done(true);") != json(true))
      return "the editor did not open: " + flow.shown();
    if (page("q('.tamsu-composer-attachments li') && !q('button.tamsu-send').disabled",
             "q('button.tamsu-send').click(); done(true);") != json(true))
      return "the picture did not join the composer: " + flow.shown();
    return std::string();
  };

  // The first: its ring shows a part of the way, and Bob receives the picture.
  ASSERT_EQ(paste_and_send(), "");
  const json progress = page(
      "(() => { const m = /(\\d+)%/.exec(q('.tamsu-delivery-uploading')?.getAttribute('aria-label') ?? '');"
      " return m && +m[1] > 0 && +m[1] < 100; })()",
      "done(q('.tamsu-delivery-uploading').getAttribute('aria-label'));");
  ASSERT_TRUE(progress.is_string()) << progress.dump();
  EXPECT_NE(progress.get<std::string>().find("Sending image"), std::string::npos) << progress.dump();
  EXPECT_NE(progress.get<std::string>().find(" / "), std::string::npos) << "no sizes: " << progress.dump();
  const json conversations = chat.bob.call("GET", "/v2/chat/conversations");
  ASSERT_FALSE(conversations.value("conversations", json::array()).empty()) << conversations.dump();
  const std::string conversation_id = conversations["conversations"][0]["id"].get<std::string>();
  bool received = false;
  for (int i = 0; i < 200 && !received; ++i) {
    received = attachment_messages(chat.bob, conversation_id) == 1;
    if (!received) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(received) << "Bob did not receive the picture";
  ASSERT_EQ(page("!q('.tamsu-delivery-uploading')"), json(true)) << flow.shown();

  // The second is cancelled from its ring at once: it reads "Sending cancelled" and never reaches Bob.
  ASSERT_EQ(paste_and_send(), "");
  ASSERT_EQ(page("named('Cancel image upload')", "named('Cancel image upload').click(); done(true);"), json(true))
      << flow.shown();
  EXPECT_EQ(page("[...document.querySelectorAll('.tamsu-delivery-failed')].some((e) => "
                 "e.textContent.includes('Sending cancelled') || e.title === 'Sending cancelled')"),
            json(true))
      << flow.shown();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(attachment_messages(chat.bob, conversation_id), 1u);
}

}  // namespace
}  // namespace tamsu::desktop
