#pragma once
// What an agent sees of a stored message: a voice message becomes its
// current transcript under a header, or a notice that no spoken content was
// given; any other message keeps its text.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::canonical_sessions::voice_context {

inline constexpr std::string_view kTranscriptHeader =
    "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]";

// `content_json` is the message's stored content text; what does not parse,
// or has no "voiceMessage", leaves `text` as it is.
std::string message_text(std::string text, const std::optional<std::string>& content_json);
std::string message_text(std::string text, std::optional<std::string_view> content_json);

}  // namespace tamsu::desktop::canonical_sessions::voice_context
