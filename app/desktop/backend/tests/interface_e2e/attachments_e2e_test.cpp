// Attachments in the real window: files sent to the local agent show in the
// sent message, and closing their preview window leaves the opener holding
// nothing for it; a shell script received from a contact is
// downloaded without execute bits and shown in its folder, never run, as is a
// desktop entry whose name does not say what it is; a received picture of at
// most 10 MiB is fetched by itself, a larger one only on a click; a sticker
// chosen in the picker reaches the contact and one received shows; an
// image pasted into the chat (as a copied file) uploads with its progress drawn and opens in the
// media preview window, and a second one is cancelled from its ring; a long
// chat read up to its first message and back shows both ends with their photos.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const named = (label) => q('[aria-label=' + JSON.stringify(label) + ']');
)JS";

// A window signed in as Ada with Bob accepted as her contact and his chat open.
struct ContactChat {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  std::string me;
  testing::TempDir app_data{"desktop-app-data"};
  testing::TempDir tools{"desktop-tools"};
  OtherDevice bob;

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

  std::string opened() const { return testing::read_text(tools.path() / "opened.txt"); }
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
         page(
             "q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]') && "
             "!nav('Contacts')?.getAttribute('aria-current')",
             "done(true);") == json(true);
}

TEST(AttachmentsEndToEnd, AReceivedShellScriptOrDesktopEntryIsDownloadedWithoutExecuteBitsAndShownInItsFolderNeverRun) {
  ContactChat chat("acct_e2efiles0001");
  ASSERT_TRUE(chat.cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(chat.cloud.get("/__fake/next-account?id=" + chat.me));
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", chat.app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(chat.me));
  chat.fake_opener();
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kFileHelpers + interface_e2e::when(ready, body));
  };

  // Files sent to the local agent show in the sent message: the picture drawn, opening in the media
  // preview window, and the text file as a chip that opens it here.
  const fs::path picture = chat.tools.path() / "dot.png";
  std::ofstream(picture, std::ios::binary) << noise_png(4, 4, 7);
  const fs::path notes = chat.tools.path() / "notes.txt";
  std::ofstream(notes) << "buy milk";
  ASSERT_EQ(page("q('textarea[aria-label=Message]')", paste_file(picture)), json(true));
  ASSERT_EQ(page("q('.tamsu-composer-attachments li')", paste_file(notes)), json(true));
  ASSERT_EQ(page("document.querySelectorAll('.tamsu-composer-attachments li').length === 2 && "
                 "!q('button.tamsu-send').disabled",
                 "q('button.tamsu-send').click(); done(true);"),
            json(true))
      << flow.shown();
  EXPECT_EQ(page("transcript().includes('Echo: ') && transcript().includes('buy milk')"), json(true)) << flow.shown();
  EXPECT_EQ(page("q('[role=log] .tamsu-own button[aria-label=\"Open notes.txt\"]')"), json(true)) << flow.shown();
  EXPECT_TRUE(viewed_in_preview_window(
      session, flow, "q('[role=log] .tamsu-own .tamsu-collage button[aria-label=\"Open dot.png\"]')", "dot.png"))
      << flow.shown();
  // Escape closes the preview window; the main window's opener then lets go of the request it kept for it.
  {
    const std::string windows = "/session/" + session.session_id() + "/window";
    const json main_window = session.request("GET", windows).value_or(json())["value"];
    std::string preview;
    for (const json& h : session.request("GET", windows + "/handles").value_or(json()).value("value", json::array()))
      if (h != main_window) preview = h.get<std::string>();
    ASSERT_FALSE(preview.empty()) << "no media preview window";
    ASSERT_TRUE(session.request("POST", windows, {{"handle", preview}}));
    session.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); done(true);");
    ASSERT_TRUE(session.request("POST", windows, {{"handle", main_window}}));
    EXPECT_EQ(page("!Object.keys(localStorage).some((k) => k.startsWith('tamsu:attachment-media:'))"), json(true))
        << "the opener kept the closed preview's request";
    // The focus is back on the picture that opened it.
    EXPECT_EQ(page("document.activeElement?.getAttribute('aria-label') === 'Open dot.png'"), json(true))
        << flow.shown();
  }

  // Bob becomes a contact and sends a shell script that would leave a mark if it ever ran.
  ASSERT_TRUE(accept_bob(chat, page)) << flow.shown();
  const fs::path mark = chat.tools.path() / "ran.txt";
  const std::string script = "#!/bin/sh\ntouch '" + mark.string() + "'\n";
  const std::string attachment = chat.bob.upload(script, "text/x-shellscript");
  ASSERT_FALSE(attachment.empty());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Invoice\nExec=touch '" + mark.string() + "'\n";
  const std::string invoice = chat.bob.upload(entry, "text/plain");
  ASSERT_FALSE(invoice.empty());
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
                           {"sizeBytes", script.size()}},
                          {{"attachmentId", invoice},
                           {"name", "invoice.desktop."},
                           {"kind", "file"},
                           {"mimeType", "text/plain"},
                           {"sizeBytes", entry.size()}}}}};
  ASSERT_TRUE(chat.bob
                  .call("POST",
                        "/v2/chat/conversations/" + conversation["conversation"]["id"].get<std::string>() + "/messages",
                        {{"client_message_id", "bob-script"}, {"kind", "text"}, {"content", content}})
                  .contains("message"));

  // His chat shows the script as a chip to download.
  ASSERT_TRUE(open_bobs_chat(page)) << flow.shown();
  ASSERT_EQ(page("named('Download install.sh')", "named('Download install.sh').click(); done(true);"), json(true))
      << flow.shown();

  // Downloaded into the Downloads folder without execute bits; the chip now shows it in its folder.
  ASSERT_EQ(page("named('Open install.sh')", "named('Open install.sh').click(); done(true);"), json(true))
      << flow.shown();
  const fs::path downloads = session.home() / "Downloads";
  fs::path saved;
  for (int i = 0; i < 100 && saved.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(downloads, ec))
      if (entry.path().filename().string().starts_with("install")) saved = entry.path();
    if (saved.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(saved.empty()) << "nothing was downloaded into " << downloads;
  EXPECT_EQ(testing::read_text(saved), script);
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

  // A desktop entry under a name no launcher has: the page hands it to the
  // back end, which finds no viewable content and shows it in its folder.
  ASSERT_EQ(page("named('Download invoice.desktop.')", "named('Download invoice.desktop.').click(); done(true);"),
            json(true))
      << flow.shown();
  ASSERT_EQ(page("named('Open invoice.desktop.')", "named('Open invoice.desktop.').click(); done(true);"), json(true))
      << flow.shown();
  for (int i = 0; i < 100 && std::count(opened.begin(), opened.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    opened = chat.opened();
  }
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
  EXPECT_EQ(opened.find("invoice"), std::string::npos) << "the desktop entry was handed to the opener: " << opened;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(mark)) << "the script or the desktop entry ran";

  // Received pictures: one of at most 10 MiB is fetched onto this computer by itself, a larger one
  // only when asked.
  const std::string small = noise_png(8, 8, 3);
  const std::string big = noise_png(1900, 1900, 5);
  ASSERT_GT(big.size(), 10485760u);
  const std::string small_id = chat.bob.upload(small, "image/png");
  const std::string big_id = chat.bob.upload(big, "image/png");
  ASSERT_FALSE(small_id.empty() || big_id.empty());
  const json pictures = {{"schema", 1},
                         {"blocks", {{{"type", "text"}, {"text", "two pictures"}}}},
                         {"legacy_attachments",
                          {{{"attachmentId", small_id},
                            {"name", "small.png"},
                            {"kind", "image"},
                            {"mimeType", "image/png"},
                            {"sizeBytes", small.size()}},
                           {{"attachmentId", big_id},
                            {"name", "big.png"},
                            {"kind", "image"},
                            {"mimeType", "image/png"},
                            {"sizeBytes", big.size()}}}}};
  ASSERT_TRUE(chat.bob
                  .call("POST",
                        "/v2/chat/conversations/" + conversation["conversation"]["id"].get<std::string>() + "/messages",
                        {{"client_message_id", "bob-pictures"}, {"kind", "text"}, {"content", pictures}})
                  .contains("message"));
  const auto on_disk = [&](const std::string& name) {
    for (const fs::path& root : {chat.app_data.path(), session.home()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->path().filename().string().ends_with("-" + name) && fs::file_size(it->path(), ec) > 0) return true;
    }
    return false;
  };
  ASSERT_EQ(page("named('Download big.png')"), json(true)) << flow.shown();
  bool small_fetched = false;
  for (int i = 0; i < 100 && !small_fetched; ++i) {
    small_fetched = on_disk("small.png");
    if (!small_fetched) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(small_fetched) << "the small picture was not fetched by itself";
  EXPECT_FALSE(on_disk("big.png")) << "the picture over 10 MiB was fetched without a click";
  ASSERT_EQ(page("named('Download big.png')", "named('Download big.png').click(); done(true);"), json(true));
  bool big_fetched = false;
  for (int i = 0; i < 200 && !big_fetched; ++i) {
    big_fetched = on_disk("big.png");
    if (!big_fetched) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(big_fetched) << "the click did not fetch the large picture";

  // Stickers: the picker's Stickers tab offers the build's set; one chosen there and sent reaches Bob
  // as its token, and one Bob sends shows in Ada's window as its picture.
  ASSERT_EQ(page("named('Emoji, stickers, and GIFs')", "named('Emoji, stickers, and GIFs').click(); done(true);"),
            json(true));
  ASSERT_EQ(page("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Stickers')",
                 "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Stickers').click(); "
                 "done(true);"),
            json(true));
  ASSERT_EQ(page("q('[aria-label=\"Blob Emoji stickers\"] button[aria-label=smiley] img')",
                 "q('[aria-label=\"Blob Emoji stickers\"] button[aria-label=smiley]').click(); done(true);"),
            json(true))
      << flow.shown();
  ASSERT_EQ(
      page("q('textarea[aria-label=Message]').value.includes(':blob:smiley:') && !q('button.tamsu-send').disabled",
           "q('button.tamsu-send').click(); done(true);"),
      json(true))
      << flow.shown();
  bool reached = false;
  for (int i = 0; i < 100 && !reached; ++i) {
    const json state = chat.cloud.get("/__fake/state").value_or(json::object());
    for (const json& m : state.value("messages", json::array()))
      if (m.dump().find(":blob:smiley:") != std::string::npos) reached = true;
    if (!reached) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reached) << "the sticker did not reach the cloud";
  const json sticker = {{"schema", 1}, {"blocks", {{{"type", "text"}, {"text", ":blob:grinning:"}}}}};
  ASSERT_TRUE(chat.bob
                  .call("POST",
                        "/v2/chat/conversations/" + conversation["conversation"]["id"].get<std::string>() + "/messages",
                        {{"client_message_id", "bob-sticker"}, {"kind", "text"}, {"content", sticker}})
                  .contains("message"));
  EXPECT_EQ(page("[...document.querySelectorAll('[role=log] img.tamsu-sticker[alt=grinning]')].some((i) => "
                 "i.complete && i.naturalWidth > 0) && q('[role=log] img.tamsu-sticker[alt=smiley]')"),
            json(true))
      << flow.shown();
}

// The messages in the cloud that carry an attachment (only Ada sends any in this flow).
size_t attachment_messages(FakeCloudProcess& cloud) {
  const json state = cloud.get("/__fake/state").value_or(json::object());
  size_t count = 0;
  for (const json& m : state.value("messages", json::array()))
    if (!m["content"].value("legacy_attachments", json::array()).empty()) ++count;
  return count;
}

TEST(AttachmentsEndToEnd, AnImagePastedUploadsWithItsProgressOpensInTheViewerAndASecondIsCancelledFromItsRing) {
  ContactChat chat("acct_e2epaste0001");
  ASSERT_TRUE(chat.cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(chat.cloud.get("/__fake/next-account?id=" + chat.me));
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", chat.app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(chat.me));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "ada@example.test"));
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kFileHelpers + interface_e2e::when(ready, body));
  };
  ASSERT_TRUE(accept_bob(chat, page)) << flow.shown();
  ASSERT_TRUE(open_bobs_chat(page)) << flow.shown();
  // Each part of an upload is held a while, so the ring shows its progress.
  ASSERT_TRUE(call_cloud("POST", "/__fake/attachments/part-delay", {{"ms", 600}}));

  int pasted = 0;
  const auto paste_and_send = [&]() {
    const fs::path picture = chat.tools.path() / ("noise-" + std::to_string(++pasted) + ".png");
    std::ofstream(picture, std::ios::binary) << noise_png(1000, 1000, static_cast<unsigned>(pasted));
    if (session.run(std::string(kPageHelpers) + paste_file(picture)) != json(true)) return std::string("no paste");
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
  bool received = false;
  for (int i = 0; i < 200 && !received; ++i) {
    received = attachment_messages(chat.cloud) == 1;
    if (!received) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(received) << "the picture did not reach the cloud";
  ASSERT_EQ(page("!q('.tamsu-delivery-uploading')"), json(true)) << flow.shown();

  // The delivered picture opens in the media preview window, drawn there, where it zooms.
  // The row is drawn anew as the sent message replaces the upload's row: a click may land on the row that goes.
  const std::string tile = "q('.tamsu-own .tamsu-collage button[aria-label^=\"Open \"]')";
  const std::string base = "/session/" + session.session_id() + "/window";
  const auto main_window = session.request("GET", base);
  ASSERT_TRUE(main_window && (*main_window)["value"].is_string());
  std::string preview_window;
  for (int attempt = 0; attempt < 3 && preview_window.empty(); ++attempt) {
    ASSERT_EQ(page(tile + "?.querySelector('img')?.naturalWidth > 0", tile + ".click(); done(true);"), json(true))
        << flow.shown();
    for (int i = 0; i < 50 && preview_window.empty(); ++i) {
      const auto handles = session.request("GET", base + "/handles");
      if (handles && (*handles)["value"].is_array())
        for (const json& handle : (*handles)["value"])
          if (handle != (*main_window)["value"]) preview_window = handle.get<std::string>();
      if (preview_window.empty()) std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(preview_window.empty()) << "no media preview window opened";
  ASSERT_TRUE(session.request("POST", base, {{"handle", preview_window}}));
  const std::string viewer = "q('[role=dialog][aria-label=\"Image preview: noise-1.png\"]')";
  const json drawn = page(viewer + "?.querySelector('img')?.naturalWidth > 0",
                          "done(" + viewer + ".querySelector('img').naturalWidth);");
  EXPECT_TRUE(drawn.is_number() && drawn.get<int>() > 0) << drawn.dump();
  const std::string reset = "q('button[aria-label^=\"Reset zoom, currently\"]')";
  const json before = page(reset, "done(" + reset + ".getAttribute('aria-label'));");
  ASSERT_TRUE(before.is_string()) << before.dump();
  ASSERT_EQ(page("q('button[aria-label=\"Zoom in\"]')", "q('button[aria-label=\"Zoom in\"]').click(); done(true);"),
            json(true));
  EXPECT_EQ(page(reset + " && " + reset + ".getAttribute('aria-label') !== " + before.dump()), json(true));
  ASSERT_TRUE(session.request("POST", base, {{"handle", (*main_window)["value"]}}));

  // The second is cancelled from its ring at once: it reads "Sending cancelled" and never reaches Bob.
  ASSERT_EQ(paste_and_send(), "");
  ASSERT_EQ(page("named('Cancel image upload')", "named('Cancel image upload').click(); done(true);"), json(true))
      << flow.shown();
  EXPECT_EQ(page("[...document.querySelectorAll('.tamsu-delivery-failed')].some((e) => "
                 "e.textContent.includes('Sending cancelled') || e.title === 'Sending cancelled')"),
            json(true))
      << flow.shown();
  // Its parts are no longer held, so an upload that went on would reach Bob well within the wait; the page
  // shows the cancel at once and the cloud never sees the dropped part, so nothing shows the upload ended.
  ASSERT_TRUE(call_cloud("POST", "/__fake/attachments/part-delay", {{"ms", 0}}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(attachment_messages(chat.cloud), 1u);

  // Bob writes 250 messages, the first and every 25th with a photo: read up to the first, the chat shows it with its
  // photo; back at the latest, the last message and its photo are drawn again. Each photo shows from a blob of its
  // download, then moves to the copy the attachment cache keeps, whose bytes the network process does not hold.
  const json state = chat.cloud.get("/__fake/state").value_or(json::object());
  std::string conversation;
  for (const json& c : state.value("conversations", json::array()))
    if (c.value("kind", "") == "direct") conversation = c.value("id", "");
  ASSERT_TRUE(write_long_chat(chat.bob, conversation, 250, 25));
  const auto row_of = [](int n) {
    return "[...document.querySelectorAll('[role=log] [data-index]')].find((r) => r.textContent.includes(" +
           json(long_chat_text(n)).dump() + "))";
  };
  const std::string log = "q('[role=log][aria-label=\"Conversation messages\"]')";
  ASSERT_EQ(page(row_of(250) + "?.querySelector('.tamsu-collage img')?.naturalWidth > 0"), json(true)) << flow.shown();
  const std::string drawn_from_cache =
      "?.querySelector('.tamsu-collage img[src^=\"tamsu-asset://localhost/\"]')?.naturalWidth > 0";
  ASSERT_EQ(page(row_of(250) + drawn_from_cache), json(true)) << flow.shown();
  // The page reads such a photo as its own: its pixels from a canvas (the text tone, a GIF's still frame) and its
  // bytes through fetch (the copy a deleted message dissolves from).
  EXPECT_EQ(page("true", "const i = " + row_of(250) +
                             ".querySelector('.tamsu-collage img'); const c = document.createElement('canvas'); "
                             "let bad = null; try { c.getContext('2d').drawImage(i, 0, 0); "
                             "c.getContext('2d').getImageData(0, 0, 1, 1); } catch (e) { bad = String(e); } if (bad) "
                             "done(bad); else fetch(i.src).then((r) => r.blob()).then((b) => done(b.size > 0), (e) => "
                             "done(String(e)));"),
            json(true));
  // Each step goes to the top, which reads the next older page.
  bool first = false;
  for (int step = 0; step < 100 && !first; ++step)
    first = page(log, log + ".scrollTop = 0; setTimeout(() => done(Boolean(" + row_of(1) + ")), 100);") == json(true);
  ASSERT_TRUE(first) << flow.shown();
  EXPECT_EQ(page(row_of(1) + "?.querySelector('.tamsu-collage img')?.naturalWidth > 0"), json(true)) << flow.shown();
  ASSERT_EQ(page(log, log + ".scrollTop = " + log + ".scrollHeight; done(true);"), json(true));
  EXPECT_EQ(page(row_of(250) + drawn_from_cache), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
