#pragma once
// Trimming a finished voice message to a range: one GStreamer pipeline in
// process (decode, an accurate seek to the range, AAC in MPEG-4 beside the
// source). Transcription: the speech engine is a port; its real form is
// PocketSphinx fed 16 kHz mono from a GStreamer decode.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

enum class SpeechPermission { NotDetermined, Denied, Restricted, Authorized };

// One recognition in progress.
class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void cancel() = 0;
};

// The transcript, or the sentence of a failed recognition.
using RecognitionResult = Checked<std::string>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool available() = 0;
  // Recognises the file; `result` is called once, on any thread, with the
  // final transcript (untrimmed) or an error sentence. Nothing when no task starts.
  virtual std::unique_ptr<RecognitionTask> start(const std::string& path,
                                                 std::function<void(RecognitionResult)> result) = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual SpeechPermission permission() = 0;
  // Asks the user; `answer` may come on any thread, late or never.
  virtual void request_permission(std::function<void(SpeechPermission)> answer) = 0;
  // The recognizer of a locale identifier; nothing when no model for it is installed.
  virtual std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
};

struct PocketsphinxOptions {
  // The installed models: "en-us" beneath it is US English.
  std::filesystem::path model_root = "/usr/share/pocketsphinx/model";
};

// Linux asks no permission for speech: this answers authorized. The model is
// loaded once, on the first recognition, and recognitions take turns on it.
std::unique_ptr<SpeechEngine> pocketsphinx_engine(PocketsphinxOptions options = {});

struct TranscribeOptions {
  std::chrono::milliseconds permission_limit{30000};
  std::chrono::milliseconds result_limit{75000};
};

Checked<std::string> transcribe(SpeechEngine& engine, const std::string& path, const std::string& locale,
                                TranscribeOptions options = {});

}  // namespace tamsu::desktop::voice_message::speech
