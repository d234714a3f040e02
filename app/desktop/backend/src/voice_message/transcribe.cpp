/*
 * Turns a voice message into text in one call that blocks until the speech engine answers or a
 * time limit passes. The file, the permission and the recognizer are checked in that order, and
 * the first failure returns its own sentence before recognition starts. The engine's callback
 * tidies the result and stores it in a slot on which the caller waits.
 */
#include <fmt/format.h>

#include <filesystem>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/voice_message/speech.hpp"
#include "voice_message/answer_slot.hpp"

namespace tamsu::desktop::voice_message::speech {

namespace {

constexpr const char* kRefused = "Allow Tamsu to use Speech Recognition in System Settings and try again.";
constexpr std::size_t kLongestLocale = 64;

std::optional<std::string> ask_permission(SpeechEngine& engine, std::chrono::milliseconds limit) {
  SpeechPermission status = engine.permission();
  if (status == SpeechPermission::Authorized) return std::nullopt;
  // A status already decided against us is final here; the user is asked only when it is
  // undetermined.
  if (status != SpeechPermission::NotDetermined) return kRefused;
  auto slot = AnswerSlot<SpeechPermission>::make();
  engine.request_permission([slot](SpeechPermission answer) { slot->store(answer); });
  std::optional<SpeechPermission> answer = slot->take(limit);
  if (!answer) return "Speech Recognition permission request timed out.";
  if (*answer != SpeechPermission::Authorized) return kRefused;
  return std::nullopt;
}

}  // namespace

Checked<std::string> transcribe(SpeechEngine& engine, const std::string& path, const std::string& locale,
                                TranscribeOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path source = fs::canonical(path, ec);
  if (ec) return Sentence{fmt::format("Unable to read the voice message: {}", ec.message())};
  if (!fs::is_regular_file(source, ec)) return Sentence{"Voice message audio is unavailable."};
  std::string identifier(core::text::trim(locale));
  // The length is in bytes. A blank locale or one over 64 bytes falls back, while ` en-us ` is
  // only trimmed.
  if (identifier.empty() || identifier.size() > kLongestLocale) identifier = "en-US";

  if (auto refused = ask_permission(engine, options.permission_limit)) return Sentence{*refused};
  std::shared_ptr<SpeechRecognizer> recognizer = engine.recognizer(identifier);
  if (!recognizer) return Sentence{"Speech Recognition does not support this language."};
  // Must come before start(): the PocketSphinx recognizer loads its model in this call, and its
  // start() returns null without one.
  if (!recognizer->available()) return Sentence{"Speech Recognition is unavailable for this language."};

  auto slot = AnswerSlot<RecognitionResult>::make();
  std::unique_ptr<RecognitionTask> task =
      recognizer->start(core::json::sanitize_utf8(source.string()), [slot](RecognitionResult result) {
        if (const std::string* transcript = std::get_if<std::string>(&result)) {
          // Trimmed into a string of its own, because assigning to `result` replaces the one
          // `transcript` points to. A transcript of blanks alone becomes a failure; a failure from
          // the engine passes unchanged.
          std::string text(core::text::trim(*transcript));
          if (text.empty()) {
            result = Sentence{"No recognizable speech was found in this recording."};
          } else {
            result = std::move(text);
          }
        }
        slot->store(std::move(result));
      });
  if (!task) return Sentence{"Unable to start on-device transcription."};
  std::optional<RecognitionResult> result = slot->take(options.result_limit);
  if (!result) {
    // A request to stop, not a wait for it. The callback may still run after this return and
    // stores into the slot it holds, where nobody reads it.
    task->cancel();
    return Sentence{"On-device transcription timed out. Try recording again."};
  }
  return std::move(*result);
}

}  // namespace tamsu::desktop::voice_message::speech
