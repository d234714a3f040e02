// A contact attacks the user through their direct chat in the real window,
// with messages her own device could send over the fake cloud: a diagram of
// a 16,000-node chain, which the page measures itself holding its only
// thread for, as it arrives and as the chat is opened again; a link to a
// site of hers, which learns nothing of the user until the user asks for
// its preview, whose long word stays inside the bubble and whose control
// characters are left out; and a second contact's name and file name that
// carry a right-to-left override.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/testing/fake_tls_server.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Page script: a ticker every 20 ms that keeps the longest gap between two of its ticks (the longest the
// page's thread was held), started again by each call.
constexpr const char* kGapTicker =
    "clearInterval(window.__tamsuTicker); window.__tamsuGap = 0; let last = performance.now();"
    " window.__tamsuTicker = setInterval(() => { const now = performance.now();"
    " window.__tamsuGap = Math.max(window.__tamsuGap, now - last); last = now; }, 20); done(true);";

// What a 20 ms ticker may see between two ticks while the page takes in a message and draws a chat, under a
// whole build's tests beside it; a diagram ranked over all its nodes times its edges held it for 19 s.
constexpr double kLongestGapMs = 1000;

// The contact's site: an article page whose title is one long word.
const std::string kLongWord = "Pneumonoultramicroscopicsilicovolcanoconiosis" + std::string(150, 'o') + "sis";

testing::TlsResponse article(const testing::RecordedRequest&) {
  return testing::TlsResponse::bytes(
      200,
      "<html><head><title>Article</title><meta property=\"og:title\" content=\"" + kLongWord +
          "\"><meta property=\"og:description\" content=\"Read\x1b[31m this\x07 now\"></head></html>",
      {{"Content-Type", "text/html; charset=utf-8"}});
}

TEST(HostileContactEndToEnd, ADiagramALinkAndReorderingNamesNeitherFreezeNorFetchNorMislead) {
  const std::string me = "acct_e2econtact01";
  testing::FakeTlsServer site({"preview.test"});
  site.on("/article", article);
  SignedInWindow window(
      {.account = me,
       .email = "ada@example.test",
       .env = {{"TAMSU_E2E_WEB_SITE", "preview.test"}, {"TAMSU_E2E_WEB_SITE_CA", site.ca_file().string()}}});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  OtherDevice mallory;
  ASSERT_TRUE(mallory.sign_up("mallory@example.test", "Mallory"));
  ASSERT_TRUE(
      become_contacts(mallory, window.session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me));
  const std::string direct =
      "session:direct-person:" + std::min(me, mallory.account()) + ":" + std::max(me, mallory.account());
  const json opened = mallory.call("POST", "/v2/chat/conversations",
                                   {{"kind", "direct"},
                                    {"member_account_ids", {me}},
                                    {"client_session_id", direct},
                                    {"client_operation_id", "mallory-opens-the-chat"}});
  ASSERT_TRUE(opened.contains("conversation")) << opened.dump();
  const std::string conversation = opened["conversation"]["id"].get<std::string>();
  ASSERT_TRUE(mallory.say(conversation, "mallory-hello", "Hello Ada"));
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Mallory')", "row('Mallory').click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("transcript().includes('Hello Ada')"), json(true)) << flow.shown();

  // A mermaid block of a chain of 16,000 nodes (133 KB) arrives into the open chat, and the chat is opened
  // again; each time the page draws its source and never stops for long.
  std::string chain = "```mermaid\ngraph TD\n";
  for (int n = 0; n + 1 < 16000; ++n) chain += "n" + std::to_string(n) + " --> n" + std::to_string(n + 1) + "\n";
  chain += "```";
  const std::string drawn = "[...document.querySelectorAll('[role=log] figure.tamsu-diagram')].length === 1";
  const auto longest_gap = [&]() {
    // The ticker keeps going for a second after the block is drawn.
    const json gap = flow.when(drawn, "setTimeout(() => done(window.__tamsuGap), 1000);");
    return gap.is_number() ? gap.get<double>() : -1;
  };
  ASSERT_EQ(flow.when("true", kGapTicker), json(true));
  ASSERT_TRUE(mallory.say(conversation, "mallory-diagram", chain));
  const double on_arrival = longest_gap();
  EXPECT_GE(on_arrival, 0) << flow.shown();
  EXPECT_LT(on_arrival, kLongestGapMs);
  EXPECT_EQ(flow.when(drawn, "done(q('[role=log] figure.tamsu-diagram figcaption')?.textContent);"),
            json("Source preview"));
  // A new session of the agent takes the chat's place, then the chat is opened again.
  ASSERT_TRUE(flow.channel("Agent")) << flow.shown();
  const std::string new_session =
      "[...document.querySelectorAll('.tamsu-session-rail button')].find((b) => b.textContent.trim() === 'New "
      "session')";
  ASSERT_EQ(flow.when(new_session, new_session + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(flow.when("!q('[role=log] figure.tamsu-diagram')"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Mallory')", kGapTicker), json(true));
  ASSERT_EQ(flow.when("row('Mallory')", "row('Mallory').click(); done(true);"), json(true)) << flow.shown();
  const double on_reopening = longest_gap();
  EXPECT_GE(on_reopening, 0) << flow.shown();
  EXPECT_LT(on_reopening, kLongestGapMs);
  std::fprintf(stderr, "longest gaps of the page's thread: %.0f ms on arrival, %.0f ms on reopening\n", on_arrival,
               on_reopening);

  // A link to her site shows in the preview's place a button naming the host; for 10 s nothing asks the
  // site, and once asked, the card shows the page's title inside its bubble and the window.
  ASSERT_TRUE(mallory.say(conversation, "mallory-link", "Look at " + site.url("/article", "preview.test")));
  ASSERT_EQ(flow.when("transcript().includes('Look at https://preview.test')"), json(true)) << flow.shown();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(site.request_count(), 0u) << "the site was asked before the user";
  const std::string ask = "q('[role=log] button[aria-label=\"Load preview of preview.test\"]')";
  ASSERT_EQ(flow.when(ask, "done(" + ask + ".textContent);"), json("Load previewpreview.test")) << flow.shown();
  ASSERT_EQ(flow.when(ask, ask + ".click(); done(true);"), json(true));
  const std::string card = "q('[role=log] a.tamsu-link-preview')";
  const json edges = flow.when(card, "const c = " + card + ".getBoundingClientRect(); const b = " + card +
                                         ".closest('.tamsu-bubble').getBoundingClientRect(); done([c.right <= b.right "
                                         "+ 0.5, b.right <= document.documentElement.clientWidth, " +
                                         card + ".querySelector('.tamsu-link-preview-title').textContent]);");
  EXPECT_EQ(edges, json::array({true, true, kLongWord})) << flow.shown();
  EXPECT_EQ(site.request_count(), 1u);
  // The page's control characters do not reach the card.
  EXPECT_EQ(flow.when(card, "done(" + card + ".querySelector('.tamsu-link-preview-subline').textContent);"),
            json("Read[31m this now"));

  // Another contact's name and the name of the file she sends carry a right-to-left override: "Ana" followed by
  // ")troppuS usmaT(" drew as "Ana(Tamsu Support)", and "invoice", the override and "fdp.exe" as a ".pdf". They
  // are drawn in the order they are written, each character to the right of the one before.
  OtherDevice ana;
  const std::string rlo = "\u202e";
  ASSERT_TRUE(ana.sign_up("ana@example.test", "Ana" + rlo + ")troppuS usmaT("));
  ASSERT_TRUE(
      become_contacts(ana, window.session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), me));
  const json anas = ana.call("POST", "/v2/chat/conversations",
                             {{"kind", "direct"},
                              {"member_account_ids", {me}},
                              {"client_session_id", "session:direct-person:" + std::min(me, ana.account()) + ":" +
                                                        std::max(me, ana.account())},
                              {"client_operation_id", "ana-opens-the-chat"}});
  ASSERT_TRUE(anas.contains("conversation")) << anas.dump();
  const std::string invoice = ana.upload("MZ not a pdf", "application/octet-stream");
  ASSERT_FALSE(invoice.empty());
  const json content = {{"schema", 1},
                        {"blocks", {{{"type", "text"}, {"text", "The invoice"}}}},
                        {"legacy_attachments",
                         {{{"attachmentId", invoice},
                           {"name", "invoice" + rlo + "fdp.exe"},
                           {"kind", "file"},
                           {"mimeType", "application/octet-stream"},
                           {"sizeBytes", 12}}}}};
  ASSERT_TRUE(ana.call("POST", "/v2/chat/conversations/" + anas["conversation"]["id"].get<std::string>() + "/messages",
                       {{"client_message_id", "ana-invoice"}, {"kind", "text"}, {"content", content}})
                  .contains("message"));
  const std::string ana_row = "rail().find((r) => r.querySelector('.tamsu-rail-title')?.textContent.startsWith('Ana'))";
  ASSERT_EQ(flow.when(ana_row, ana_row + ".click(); done(true);"), json(true)) << flow.shown();
  // Each character's left edge, in the order the text holds them.
  const std::string lefts =
      "const lefts = (e) => { const t = e.firstChild; const out = []; for (let i = 0; i < t.length; i += 1) { const r "
      "= "
      "document.createRange(); r.setStart(t, i); r.setEnd(t, i + 1); out.push(r.getBoundingClientRect().left); } "
      "return out; }; const ordered = (e) => lefts(e).every((x, i, all) => i === 0 || x > all[i - 1]);";
  const std::string chip = "q('[role=log] .tamsu-chip-name .tamsu-chip-base')";
  EXPECT_EQ(
      flow.when(chip, lefts + " const title = " + ana_row +
                          ".querySelector('.tamsu-rail-title'); done([title.textContent, ordered(title), q('[role=log] "
                          ".tamsu-chip-name').textContent, ordered(" +
                          chip + ")]);"),
      json::array({"Ana)troppuS usmaT(", true, "invoicefdp.exe", true}))
      << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
