/*
 * Checks the trimming of voice messages: first the rule that turns a range in milliseconds into
 * text, then the cutting of real M4A files. The cut is judged by the new file's place, name and
 * measured length, and by the source staying as it was.
 */
#include <gtest/gtest.h>

#include "tamsu/desktop/voice_message/speech.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "voice_message/sound_files.hpp"

namespace tamsu::desktop::voice_message {
namespace {

namespace fs = std::filesystem;
using tamsu::desktop::failure_of;
using tamsu::desktop::voice_message::voice_trim_range;
namespace speech = tamsu::desktop::voice_message::speech;

TEST(VoiceTrimTest, Ranges) {
  struct Case {
    std::uint64_t start, end;
    const char* start_text;
    // The second text is the length, not the end: 1000 to 2500 gives "1.000" and "1.500". A range
    // of exactly 250 ms and an end of exactly 60000 ms are still accepted.
    const char* duration_text;
  } accepted[] = {{0, 250, "0.000", "0.250"}, {59750, 60000, "59.750", "0.250"}, {1000, 2500, "1.000", "1.500"}};
  for (const auto& c : accepted) {
    auto range = voice_trim_range(c.start, c.end);
    ASSERT_EQ(failure_of(range), nullptr) << c.start << ".." << c.end;
    EXPECT_EQ(std::get<0>(range), (std::pair<std::string, std::string>{c.start_text, c.duration_text}));
  }
  // In turn: an end 1 ms past 60000, a length of 249 ms, an empty range and a reversed one. The
  // values are unsigned, so 100 - 900 would wrap to a huge length; the order has to be checked as
  // well.
  for (auto [start, end] :
       {std::pair<std::uint64_t, std::uint64_t>{59750, 60001}, {100, 349}, {500, 500}, {900, 100}}) {
    auto range = voice_trim_range(start, end);
    ASSERT_NE(failure_of(range), nullptr);
    EXPECT_EQ(*failure_of(range), "Choose at least 0.25 seconds within the voice message.");
  }
}

TEST(VoiceTrimTest, CutsTheRangeIntoANewFileBesideTheSource) {
  tamsu::testing::TempDir dir("voice-trim");
  fs::path source = dir / "message.m4a";
  // 30 buffers of 4410 samples at 44.1 kHz make 3 s, so the range from 500 to 1500 ms lies well
  // inside.
  ASSERT_TRUE(make_m4a("audiotestsrc samplesperbuffer=4410 num-buffers=30", source));
  // The bytes are kept to show at the end that trimming did not change the source.
  std::string before = tamsu::testing::read_text(source);
  auto trimmed = speech::trim(source.string(), 500, 1500);
  ASSERT_EQ(failure_of(trimmed), nullptr) << *failure_of(trimmed);
  fs::path output = std::get<std::string>(trimmed);
  EXPECT_EQ(output.parent_path(), dir.path());
  EXPECT_TRUE(output.filename().string().starts_with("voice-trim-"));
  EXPECT_EQ(output.extension(), ".m4a");
  auto duration = sound_duration(output);
  ASSERT_TRUE(duration);
  EXPECT_NEAR(static_cast<double>(duration->count()), 1000, 100);
  EXPECT_EQ(tamsu::testing::read_text(source), before);
}

TEST(VoiceTrimTest, Failures) {
  tamsu::testing::TempDir dir("voice-trim");
  fs::path text = dir.write("notes.m4a", "not a sound");
  struct Case {
    std::string path;
    const char* sentence;
  } cases[] = {
      {(dir / "missing.m4a").string(), "Unable to read the voice message for trimming."},
      {dir.path().string(), "Voice message audio is unavailable."},
      {text.string(), "Unable to trim this voice message."},
  };
  for (const auto& c : cases) {
    // The range itself is valid, so each failure comes from the path or the content of the file.
    auto trimmed = speech::trim(c.path, 0, 1000);
    ASSERT_NE(failure_of(trimmed), nullptr) << c.path;
    EXPECT_EQ(*failure_of(trimmed), c.sentence);
  }
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
