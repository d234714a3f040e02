// What the controller shows: the footer over the session and the metrics
// file, image attachments, and error reports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "controller_harness.hpp"
#include "tamsu/monitor/record.hpp"
#include "tamsu/testing/fake_bin.hpp"

namespace tamsu::cli::client::test {
namespace {

// Sets up a controller through ControllerHarness, calls its methods directly or runs its loop, and
// compares its fields and the commands it sent. Commands sent by a direct call reach h.seen after
// h.drain(), so those tests drain before they look. A footer comes about in two steps:
// refresh_footer reads the session store, and the metrics file when a path is set, into figures
// the controller keeps, and compose_footer turns those figures into text. The footer tests change
// the store, the file or the branch between these steps to see which step notices.
TEST(ImageMimeTypes, ByTheLowerCasedExtension) {
  // Case is ignored and jpg and jpeg share one type. A bare "png" has no dot and "a." has nothing
  // after it, so neither has an extension to look up.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.WebP", "image/webp"}, {"a.bmp", std::nullopt}, {"png", std::nullopt},    {"a.", std::nullopt},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(image_mime_type(path), mime) << path;
}

// The smallest PNG: one transparent pixel.
std::string tiny_png() {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
      0x01, 0x7a, 0x5e, 0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the table contains zero bytes; a string built from the pointer
  // alone would end at the first of them.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// Of the four paths one survives: the BMP has no supported type, one file does not exist and one
// is too large. Relative names are found in the work folder, where the files were written.
TEST(ImageAttachments, ReadableImagesAttachOthersAreSkippedAndHugeOnesRefusedUnread) {
  ControllerHarness h;
  std::ofstream(h.work / "shot.PNG", std::ios::binary) << tiny_png();
  std::ofstream(h.work / "picture.bmp", std::ios::binary) << tiny_png();
  {
    // Sparse: the size is there without writing 21 MiB.
    std::ofstream huge(h.work / "huge.png", std::ios::binary);
    // One byte written at offset kMaxImageBytes + 1 makes the file kMaxImageBytes + 2 bytes long,
    // just over the limit.
    huge.seekp(static_cast<std::streamoff>(kMaxImageBytes + 1));
    huge.put('x');
  }
  h.controller->attach_images_from_paths({"shot.PNG", "picture.bmp", "missing.png", (h.work / "huge.png").string()});
  ASSERT_EQ(h.controller->pending_images.size(), 1u);
  EXPECT_EQ(h.controller->pending_images[0].mime_type, "image/png");
  // The image is held as base64: these eight characters encode the first six bytes of the PNG
  // signature.
  EXPECT_EQ(h.controller->pending_images[0].data.substr(0, 8), "iVBORw0K");
  h.drain();
  // Skipping is silent on this path: the three rejected files produce no note and no status.
  EXPECT_TRUE(h.seen.empty());
}

TEST(ImageAttachments, APastedClipboardFileIsRemovedAfterwardsOneElsewhereIsKept) {
  ControllerHarness h;
  // The process id in the name keeps test processes running at the same time from using each
  // other's file in the shared temp directory.
  auto temp = std::filesystem::temp_directory_path() / ("tamsu-clipboard-" + std::to_string(::getpid()) + "-t.png");
  // The same file name in another folder, so the location alone decides which of the two is
  // deleted.
  auto elsewhere = h.work / temp.filename();
  std::ofstream(temp, std::ios::binary) << tiny_png();
  std::ofstream(elsewhere, std::ios::binary) << tiny_png();
  h.controller->attach_images_from_paths({temp.string(), elsewhere.string()});
  EXPECT_EQ(h.controller->pending_images.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

TEST(ControllerFooter, QueueHintModelLabelAndUsage) {
  ControllerHarness h;
  session::create_session_with_id(h.conn(), h.session_id, h.work.string());
  // The row was inserted above by the test, not by the controller, so the flag is set by hand to
  // match the store.
  h.controller->session_row_created = true;
  h.controller->queued_prompts = {{false, "a"}, {false, "b"}};
  h.controller->compacting = true;
  // With false the figures are read but no SetFooter is sent; the text is then taken from
  // compose_footer.
  h.await(h.controller->refresh_footer(false));
  auto footer = h.controller->compose_footer();
  EXPECT_NE(footer.top_left.find(" • ↳ Alt+Up to edit all queued messages • queued 2"), std::string::npos)
      << footer.top_left;
  EXPECT_EQ(footer.bottom_right, "(openai/api-key) test-model • thinking off • mode safety/project-only");
  EXPECT_NE(footer.bottom_left.find("200k"), std::string::npos) << footer.bottom_left;
}

// A stored session with one answer that read 900 of its 1000 input tokens from the cache.
void store_answered_session(ControllerHarness& h) {
  session::create_session_with_id(h.conn(), h.session_id, h.work.string());
  core::types::AssistantMessage answer;
  answer.content = {core::types::AssistantContent::Text{"hi"}};
  answer.provider = "openai";
  answer.model = "test-model";
  // Input counts just the uncached part: 100 fresh plus 900 cached tokens make the total of 1000.
  // The footer shows the cached part as R900.
  answer.usage.input = 100;
  answer.usage.cache_read = 900;
  answer.usage.total_tokens = 1000;
  session::SessionEntry::Message m;
  m.base.id = session::EntryId::generate();
  m.base.timestamp = core::time::Instant::now();
  m.message = core::types::AgentMessage(answer);
  session::append_entry(h.conn(), h.session_id, session::SessionEntry(std::move(m)));
}

TEST(ControllerFooter, APublishComposesTheKeptFiguresAndOnlyARefreshReadsTheStore) {
  ControllerHarness h;
  store_answered_session(h);
  session::set_session_name(h.conn(), h.session_id, "Kept name");
  h.await(h.controller->refresh_footer(false));
  const auto read = h.controller->compose_footer();
  EXPECT_NE(read.top_left.find(" • Kept name"), std::string::npos) << read.top_left;
  EXPECT_NE(read.bottom_left.find("R900"), std::string::npos) << read.bottom_left;

  // The store the controller reads now holds nothing of the session: a
  // publish still shows what was read, a refresh shows what is stored.
  h.controller->setup.conn = session::open_memory();
  // Runs after the connection was swapped for an empty in-memory store, so equal text can come
  // from nothing but the kept figures.
  h.controller->publish_footer();
  h.drain();
  // One footer in all also shows that refresh_footer(false) above sent none.
  ASSERT_EQ(h.all<cmd::SetFooter>().size(), 1u);
  const auto published = h.all<cmd::SetFooter>().back().footer;
  EXPECT_EQ(published.top_left, read.top_left);
  EXPECT_EQ(published.top_right, read.top_right);
  EXPECT_EQ(published.bottom_left, read.bottom_left);
  // Without an argument the refresh publishes as well, which accounts for the second SetFooter.
  h.await(h.controller->refresh_footer());
  h.drain();
  ASSERT_EQ(h.all<cmd::SetFooter>().size(), 2u);
  const auto refreshed = h.all<cmd::SetFooter>().back().footer;
  EXPECT_EQ(refreshed.top_left.find("Kept name"), std::string::npos) << refreshed.top_left;
  EXPECT_EQ(refreshed.bottom_left.find("R900"), std::string::npos) << refreshed.bottom_left;
}

TEST(ControllerFooter, TheMetricsFileIsReadOnlyWhereItGrew) {
  ControllerHarness h;
  store_answered_session(h);

  auto path = h.dir.path() / "metrics.jsonl";
  h.controller->setup.request_metrics_path = path;
  auto record = [&](std::string session, double hit) {
    monitor::RequestCacheMetrics r;
    r.request_id = "r";
    r.session_id = std::move(session);
    r.provider = "openai";
    r.model = "test-model";
    r.cache_metrics_source = monitor::CacheMetricsSource::Official;
    r.cache_read_tokens = 10;
    r.cache_read_hit_rate_pct = hit;
    return r;
  };
  monitor::append_request_metrics_jsonl(path, record(h.session_id, 12.5));
  // Another session's record is the last line of the file, so showing 12.5% instead of 99.0%
  // proves that records are picked by session and not by position.
  monitor::append_request_metrics_jsonl(path, record("another-session", 99.0));
  // The file is read with the store, at the occasions that change either.
  const auto top_right = [&] {
    h.await(h.controller->refresh_footer(false));
    return h.controller->compose_footer().top_right;
  };
  auto first = top_right();
  EXPECT_NE(first.find("latest 12.5%"), std::string::npos) << first;

  // A torn line is kept for later; a completed record is picked up.
  {
    std::ofstream out(path, std::ios::app);
    // The first 20 characters with no newline, as if a writer had been caught halfway. The figure
    // must stay at 12.5%, and the fragment must not count as consumed.
    out << monitor::to_json_line(record(h.session_id, 50.0)).substr(0, 20);
  }
  EXPECT_NE(top_right().find("latest 12.5%"), std::string::npos);
  {
    std::ofstream out(path, std::ios::app);
    // The remaining characters and the newline complete the line. Had the reader moved past the
    // fragment, it would now see half a record and miss the 50.0%.
    out << monitor::to_json_line(record(h.session_id, 50.0)).substr(20) << "\n";
  }
  EXPECT_NE(top_right().find("latest 50.0%"), std::string::npos);

  // A file written anew is read from its start.
  std::filesystem::remove(path);
  // The new file has one record where the old one had three, so going on from the old read
  // position would find nothing.
  monitor::append_request_metrics_jsonl(path, record(h.session_id, 7.0));
  EXPECT_NE(top_right().find("latest 7.0%"), std::string::npos);
}

TEST(ControllerFooter, TheBranchIsReadAtTheStartAndAfterATurnNotForEachFooter) {
  ControllerHarness h(tools::ToolExecutionPolicy::Yolo);
  // A git that counts its calls and names the branch written in `head`.
  const auto head = h.dir.path() / "head";
  const auto calls = h.dir.path() / "git-calls";
  testing::write_text(head, "trunk\n");
  testing::FakeBin bin(h.dir.path() / "bin");
  // Each call leaves one line in the count file, then prints the current content of `head` as the
  // branch name.
  bin.script("git", "echo call >> '" + calls.string() + "'\ncat '" + head.string() + "'");
  // The fake folder goes in front, so it hides a real git while the shell still finds cat through
  // the rest of PATH.
  ScopedOverride path("PATH", bin.path() + ":" + std::getenv("PATH"));
  // The turn's command switches the branch.
  h.server.enqueue(tool_answer({bash_call("c1", "echo feature > '" + head.string() + "'")}));
  h.server.enqueue(text_answer("switched"));

  const auto top_left_has = [](const TuiCommand& c, std::string_view text) {
    const auto* footer = std::get_if<cmd::SetFooter>(&c);
    return footer != nullptr && footer->footer.top_left.find(text) != std::string::npos;
  };
  bool asked = false;
  h.react = [&](const TuiCommand& c) {
    // The prompt waits for a footer with "(trunk)". Sent earlier, the command could switch the
    // branch before the first read, and the test would see one name only.
    if (!asked && top_left_has(c, "(trunk)")) {
      asked = true;
      h.send(sub::Text{"switch the branch"});
    }
  };
  h.done_when = [&] { return h.idle() && top_left_has(h.seen.back(), "(feature)"); };
  h.run(std::chrono::seconds(20));
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);
  ASSERT_TRUE(asked);
  // The first footer went out before git answered.
  const auto footers = h.all<cmd::SetFooter>();
  // At least four footers against two calls of git: the branch is kept between footers, not asked
  // for each time.
  ASSERT_GE(footers.size(), 4u);
  EXPECT_EQ(footers.front().footer.top_left.find('('), std::string::npos) << footers.front().footer.top_left;
  // One call at the start and one after the turn.
  EXPECT_EQ(testing::read_text(calls), "call\ncall\n");
}

TEST(ControllerErrors, OnlyTheOutermostMessageIsShown) {
  ControllerHarness h;
  try {
    try {
      throw std::runtime_error("inner cause");
    } catch (...) {
      // Wraps the exception being handled inside a new one, so report_error receives a chain of
      // two messages. Neither the inner one nor the "prompt dispatch" label may appear in the
      // note.
      std::throw_with_nested(std::runtime_error("could not store the prompt"));
    }
  } catch (...) {
    h.controller->report_error("prompt dispatch", std::current_exception());
  }
  h.drain();
  ASSERT_EQ(h.notes(TuiNoteKind::Error), (std::vector<std::string>{"Error: could not store the prompt"}));
}

TEST(ControllerErrors, AClosedUiSetsStopInsteadOfFailing) {
  ControllerHarness h;
  h.close_ui();
  // A fresh channel replaces the controller's sender, and its receiver is destroyed in the block
  // below, so the next send has nobody to reach.
  auto [tx, rx] = core::async::make_unbounded_channel<TuiCommand>();
  h.controller->ui_tx = tx;
  { auto gone = std::move(rx); }
  // Losing the receiver changes nothing by itself; the controller finds out when publish_status
  // tries to send.
  EXPECT_FALSE(h.controller->stop);
  h.controller->publish_status();
  EXPECT_TRUE(h.controller->stop);
}

}  // namespace
}  // namespace tamsu::cli::client::test
