/*
 * Checks the two ways of keeping long tool output small. The cap shortens each text block to 51200
 * bytes by leaving out its middle, and records the cut in the result's details. Offloading writes
 * the full text to a file and returns the opening lines with a note on where to read on. Sizes are
 * chosen on or next to the limits, and cuts must fall between characters, not inside one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tamsu/tools/result_cap.hpp"
#include "tamsu/tools/text.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::TempDir;

// std::get throws if the block is an image, so this may only be called on text blocks.
std::string text_block(const ContentBlock& b) { return std::get<ContentBlock::Text>(b.value).text; }

TEST(ResultCap, KeepsTextsUpToTheCapAndCutsLongerOnes) {
  std::string exact(51200, 'a');
  auto kept = cap_tool_result_content({ContentBlock::Text{exact}}, std::nullopt);
  EXPECT_EQ(text_block(kept.content[0]), exact);
  EXPECT_FALSE(kept.details.has_value());

  // 4 + 51193 + 4 = 51201 bytes, one more than the cap, so this is the shortest text that must be
  // cut. The marks at both ends show that only the middle is lost.
  std::string longer = "HEAD" + std::string(51193, 'm') + "TAIL";
  ASSERT_EQ(longer.size(), 51201u);
  auto cut = cap_tool_result_content({ContentBlock::Text{longer}}, std::nullopt);
  std::string t = text_block(cut.content[0]);
  EXPECT_LE(t.size(), 51200u);
  EXPECT_EQ(t.substr(0, 4), "HEAD");
  EXPECT_EQ(t.substr(t.size() - 4), "TAIL");
  EXPECT_NE(t.find("\n\n[tool output truncated: original 51201 bytes, capped at 51200 bytes; middle omitted]\n\n"),
            std::string::npos);
  EXPECT_EQ(*cut.details,
            (nlohmann::json{{"outputTruncated", true}, {"originalOutputBytes", 51201}, {"maxOutputBytes", 51200}}));
}

// Two texts are cut, and the details must name the larger original, 80000, not the sum of 140000
// or the first one's 60000. The 70000-byte image stays whole although it is longer than the cap.
// An old maxOutputBytes of 3 is overwritten while the unrelated key "keep" survives.
TEST(ResultCap, RecordsTheLargestCutAndKeepsOtherDetails) {
  ContentBlock image = ContentBlock::Image{std::string(70000, 'A'), "image/png"};
  auto cut = cap_tool_result_content(
      {ContentBlock::Text{std::string(60000, 'x')}, image, ContentBlock::Text{std::string(80000, 'y')}},
      nlohmann::json{{"keep", 1}, {"maxOutputBytes", 3}});
  EXPECT_EQ(cut.content[1], image);
  EXPECT_EQ(*cut.details,
            (nlohmann::json{
                {"keep", 1}, {"outputTruncated", true}, {"originalOutputBytes", 80000}, {"maxOutputBytes", 51200}}));

  // Details that are not an object cannot take the extra keys, so the old value moves under
  // originalDetails. An explicit JSON null is kept the same way, unlike std::nullopt, which means
  // no details.
  auto wrapped = cap_tool_result_content({ContentBlock::Text{std::string(60000, 'x')}}, nlohmann::json("x"));
  EXPECT_EQ(wrapped.details->at("originalDetails"), "x");
  auto wrapped_null = cap_tool_result_content({ContentBlock::Text{std::string(60000, 'x')}}, nlohmann::json());
  EXPECT_TRUE(wrapped_null.details->at("originalDetails").is_null());

  ToolResult r = text_result_with(std::string(60000, 'z'), std::nullopt, true, std::filesystem::path("/a"));
  r = cap_tool_result(std::move(r));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.artifact_path, "/a");
  EXPECT_LE(testing::text_of(r).size(), 51200u);
}

TEST(ResultCap, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\xC3\xA9";  // 1000 bytes of two-byte characters
  // The characters start at even offsets, so the odd caps 201 and 333 tempt a plain byte cut to
  // split one.
  for (std::size_t max : {200u, 201u, 333u}) {
    std::string out = truncate_tool_text(text + "z", max);
    EXPECT_LE(out.size(), max);
    // utf8_lossy changes invalid sequences, so an unchanged text proves that no half character is
    // left.
    EXPECT_EQ(utf8_lossy(out), out) << max;
    EXPECT_EQ(out.substr(0, 2), "\xC3\xA9");
    EXPECT_EQ(out.back(), 'z');
  }
  // A cap below the marker's length keeps only the head.
  EXPECT_EQ(truncate_tool_text(text, 11), text.substr(0, 10));
  // Ten bytes are exactly five characters. At a cap of 11 the extra byte would be half of the
  // sixth, so the result is the same ten bytes.
  EXPECT_EQ(truncate_tool_text(text, 10), text.substr(0, 10));
  EXPECT_EQ(truncate_tool_text("short", 10), "short");
}

TEST(Offload, SavesLongTextsAndPointsAtTheFile) {
  TempDir dir;
  std::string text;
  int lines = 0;
  while (text.size() < 120000) {
    text += "line " + std::to_string(++lines) + " " + std::string(90, 'x') + "\n";
  }
  auto r = maybe_offload(text, dir / "artifacts", 51200);
  ASSERT_TRUE(r.path.has_value());
  EXPECT_EQ(r.path->parent_path(), dir / "artifacts");
  EXPECT_EQ(r.path->extension(), ".txt");
  EXPECT_EQ(testing::read_text(*r.path), text);

  // The expected head is rebuilt by hand: the first 51200 bytes, cut back to the last line break
  // so that no partial line is shown.
  std::string head = text.substr(0, 51200);
  head = head.substr(0, head.rfind('\n'));
  auto head_lines = std::count(head.begin(), head.end(), '\n') + 1;
  EXPECT_EQ(r.text, head + "\n\n[Truncated. Full output (" + std::to_string(text.size()) + " bytes, " +
                        std::to_string(lines) + " lines) saved to " + r.path->string() +
                        ". Use read tool with offset=" + std::to_string(head_lines + 1) + " to see more.]");

  auto small = maybe_offload("tiny", dir / "artifacts");
  EXPECT_EQ(small.text, "tiny");
  EXPECT_FALSE(small.path.has_value());
  // Exactly 102400 bytes must still come back inline, without a file.
  EXPECT_FALSE(maybe_offload(std::string(102400, 'a'), dir / "artifacts").path.has_value());
}

TEST(Offload, GivesTheWholeTextBackWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A plain file takes the folder's place, so creating a folder below it fails. The output must
  // then come back uncut, so nothing is lost when it cannot be saved.
  dir.write("blocker", "a file where the folder should go");
  std::string text(200000, 'q');
  auto r = maybe_offload(text, dir / "blocker" / "artifacts", 51200);
  EXPECT_EQ(r.text, text);
  EXPECT_FALSE(r.path.has_value());
}

}  // namespace
}  // namespace tamsu::tools
