/*
 * Checks which text message_text gives for a voice message, from the message's own text and its
 * optional JSON content. Content without a voiceMessage leaves the own text, a usable transcript
 * comes back under kTranscriptHeader, and the remaining cases give a bracketed notice naming the
 * transcription state.
 */
#include "tamsu/desktop/canonical_sessions/voice_context.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::canonical_sessions::voice_context {
namespace {

std::string notice(std::string_view state) {
  return "[Voice message: transcription " + std::string(state) +
         ". No spoken content or audio was provided to the agent.]";
}

TEST(VoiceContext, VoiceMessagesShowTheirCurrentTranscriptOrANotice) {
  // The padded transcript of the "no transcription state" case is expected in this same form, so
  // surrounding spaces are trimmed before the header and newline go in front.
  const std::string transcript = std::string(kTranscriptHeader) + "\nhello there";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string expected;
  };
  // A ready transcript counts when sourceVersion equals mediaId (m2 and m2), or while mediaId is
  // still pending:x. With m1 against m2 it belongs to an older recording and becomes unavailable.
  // Status is case-sensitive: "Failed" is not "failed".
  const Case cases[] = {
      {"no content", std::nullopt, "own text"},
      {"not JSON", "{oops", "own text"},
      {"no voice", R"({"other":1})", "own text"},
      {"no transcription state", R"({"voiceMessage":{"transcript":"  hello there "}})", transcript},
      {"ready for this recording",
       R"({"voiceMessage":{"mediaId":"m2","transcript":"hello there","transcription":{"status":"ready","sourceVersion":"m2"}}})",
       transcript},
      {"ready before the upload",
       R"({"voiceMessage":{"mediaId":"pending:x","transcript":"hello there","transcription":{"status":"ready","sourceVersion":"m1"}}})",
       transcript},
      {"ready for an older recording",
       R"({"voiceMessage":{"mediaId":"m2","transcript":"hello there","transcription":{"status":"ready","sourceVersion":"m1"}}})",
       notice("unavailable")},
      {"failed", R"({"voiceMessage":{"mediaId":"m2","transcript":"x","transcription":{"status":"failed"}}})",
       notice("failed")},
      {"pending", R"({"voiceMessage":{"transcription":{"status":"pending"}}})", notice("pending")},
      {"other case", R"({"voiceMessage":{"transcription":{"status":"Failed"}}})", notice("unavailable")},
      {"no transcript", R"({"voiceMessage":{}})", notice("unavailable")},
      {"unavailable text", R"({"voiceMessage":{"transcript":"Transcription unavailable."}})", notice("unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_text("own text", c.content), c.expected);
  }
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::voice_context
