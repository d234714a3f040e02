#pragma once
// Trimming a finished voice message to a range: one GStreamer pipeline in
// process (decode, an accurate seek to the range, AAC in MPEG-4 beside the
// source).

#include <cstdint>
#include <string>
#include <utility>

#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::voice_message {

// The start and duration texts of a range ("1.500"), or its sentence.
Checked<std::pair<std::string, std::string>> voice_trim_range(std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace tamsu::desktop::voice_message

namespace tamsu::desktop::voice_message::speech {

// The trimmed copy's path, "voice-trim-<uuid>.m4a" in the source's folder.
Checked<std::string> trim(const std::string& path, std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace tamsu::desktop::voice_message::speech
