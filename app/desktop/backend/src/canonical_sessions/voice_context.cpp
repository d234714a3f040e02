/*
 * Chooses the text an agent receives for a message, replacing that of a voice message with its
 * transcript or with a note that none is usable. Ordinary messages, absent content and unparsable
 * JSON keep their original text.
 */
#include "tamsu/desktop/canonical_sessions/voice_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::canonical_sessions::voice_context {

using nlohmann::json;

namespace {

// Returns null for a non-object too, so lookups can be chained without checking each level's type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string message_text(std::string text, std::optional<std::string_view> content_json) {
  if (!content_json) return text;
  // The false argument makes a parse failure come back as a discarded value instead of an
  // exception.
  const json content = json::parse(*content_json, nullptr, false);
  if (content.is_discarded()) return text;
  const json* voice = member(content, "voiceMessage");
  if (!voice) return text;

  std::string transcript;
  if (const json* t = member(*voice, "transcript"); t && t->is_string()) {
    transcript = std::string(core::text::trim(t->get_ref<const std::string&>()));
  }
  const json* transcription = member(*voice, "transcription");
  if (transcription && !transcription->is_object()) transcription = nullptr;
  // A transcript without a transcription object is accepted as it stands. With one, it must pass
  // the checks below.
  bool current = transcription == nullptr;
  if (transcription) {
    const json* status = member(*transcription, "status");
    const json* source_version = member(*transcription, "sourceVersion");
    const json* media_id = member(*voice, "mediaId");
    if (status && *status == "ready" && source_version && source_version->is_string()) {
      // The transcript must belong to this recording: version "m1" fits media "m1" but not "m2". A
      // media id starting with "pending:" is accepted with any string version.
      const bool same = media_id && *source_version == *media_id;
      const bool pending =
          media_id && media_id->is_string() && media_id->get_ref<const std::string&>().starts_with("pending:");
      current = same || pending;
    }
  }
  if (current && !transcript.empty() && transcript != "Transcription unavailable.") {
    return std::string(kTranscriptHeader) + "\n" + transcript;
  }
  // A "ready" status that failed the version check also reports "unavailable". Only "failed" and
  // "pending" are passed through.
  std::string state = "unavailable";
  if (transcription) {
    const json* status = member(*transcription, "status");
    if (status && (*status == "failed" || *status == "pending")) state = status->get<std::string>();
  }
  return fmt::format("[Voice message: transcription {}. No spoken content or audio was provided to the agent.]", state);
}

std::string message_text(std::string text, const std::optional<std::string>& content_json) {
  if (!content_json) return text;
  return message_text(std::move(text), std::optional<std::string_view>(*content_json));
}

}  // namespace tamsu::desktop::canonical_sessions::voice_context
