/*
 * Checks how a voice message becomes text, first with a fake engine and then with PocketSphinx on
 * synthesized speech. The fake lets a test fix the permission, the recognizer's state and the
 * result, and records what it was asked for. Its answers come from other threads or not at all,
 * which exercises the waits and their limits. The PocketSphinx test also depends on when the
 * library is loaded, so nothing else in this program may load it first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tamsu/desktop/voice_message/speech.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "voice_message/sound_files.hpp"

namespace tamsu::desktop::voice_message {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsu::desktop::voice_message::speech;
using tamsu::desktop::Checked;
using tamsu::desktop::failure_of;
using tamsu::desktop::Sentence;

// The prefix "ok " keeps a transcript from being mistaken for a failure sentence with the same
// words.
std::string outcome(const Checked<std::string>& result) {
  return failure_of(result) ? *failure_of(result) : "ok " + std::get<std::string>(result);
}

// An engine whose permission, recognizer and result the test sets.
class FakeSpeech final : public SpeechEngine {
 public:
  enum class Answer { Authorized, Denied, Never };
  // Writes to a flag owned by the engine, so a test can still read it after the task is destroyed.
  struct Task final : RecognitionTask {
    explicit Task(bool* cancelled) : cancelled(cancelled) {}
    void cancel() override { *cancelled = true; }
    bool* cancelled;
  };
  // Refers back to the engine that made it, so the engine must outlive its recognizers.
  struct Recognizer final : SpeechRecognizer {
    explicit Recognizer(FakeSpeech& owner) : owner(owner) {}
    bool available() override { return owner.available; }
    std::unique_ptr<RecognitionTask> start(const std::string& path,
                                           std::function<void(RecognitionResult)> result) override {
      // Recorded before the refusal below, so the path is known even when no task is made.
      owner.started_path = path;
      if (!owner.starts) return nullptr;
      // With no result set the callback is never called, and only the caller's result limit ends
      // the wait.
      if (owner.result) {
        // The result may arrive before this function has returned the task. Callback and value are
        // copied, so the detached thread does not touch the engine.
        std::thread([result, value = *owner.result] { result(value); }).detach();
      }
      return std::make_unique<Task>(&owner.cancelled);
    }
    FakeSpeech& owner;
  };

  SpeechPermission permission() override { return status; }
  void request_permission(std::function<void(SpeechPermission)> answer) override {
    if (answer_ == Answer::Never) return;
    auto given = answer_ == Answer::Authorized ? SpeechPermission::Authorized : SpeechPermission::Denied;
    std::thread([answer, given] { answer(given); }).detach();
  }
  std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
    // Stored before the support check, so the locale is known even when it is refused.
    asked_locale = locale;
    if (!supported) return nullptr;
    return std::make_shared<Recognizer>(*this);
  }

  SpeechPermission status = SpeechPermission::Authorized;
  Answer answer_ = Answer::Authorized;
  bool supported = true, available = true, starts = true, cancelled = false;
  // The spaces around the words are there to show that the transcript is trimmed.
  std::optional<RecognitionResult> result = RecognitionResult{std::string("  hello there ")};
  std::string asked_locale, started_path;
};

class TranscribeTest : public ::testing::Test {
 protected:
  Checked<std::string> run(const std::string& locale = "en-US") {
    // Short limits keep the cases that never get an answer or a result down to about 100 ms each.
    return transcribe(speech_, file_.string(), locale, {.permission_limit = 100ms, .result_limit = 100ms});
  }
  tamsu::testing::TempDir dir_{"voice-transcribe"};
  // The content is not real audio, which is enough because the fake does not open the file. It is
  // written through dir_, so dir_ must stay declared above it.
  fs::path file_ = dir_.write("message.m4a", "sound");
  FakeSpeech speech_;
};

TEST_F(TranscribeTest, TrimsTheTranscriptAndPicksTheLocale) {
  EXPECT_EQ(outcome(run()), "ok hello there");
  // The engine is given the canonical path, not the path as the caller wrote it.
  EXPECT_EQ(speech_.started_path, fs::canonical(file_).string());
  // A locale is trimmed first; a blank one, or one of 65 characters, falls back to en-US. At 64
  // characters it is still passed on unchanged, even if it names no language.
  struct Case {
    std::string given, used;
  } cases[] = {{"  fr-FR \t", "fr-FR"},
               {"", "en-US"},
               {"   ", "en-US"},
               {std::string(65, 'x'), "en-US"},
               {std::string(64, 'x'), std::string(64, 'x')}};
  for (const auto& c : cases) {
    run(c.given);
    EXPECT_EQ(speech_.asked_locale, c.used) << c.given;
  }
}

// Each case changes one condition of an engine that would otherwise succeed, so the sentence
// points to that condition. A sentence given by the recognizer itself is passed on word for word.
TEST_F(TranscribeTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeSpeech&)> set;
    const char* sentence;
  } cases[] = {
      {"denied", [](FakeSpeech& s) { s.status = SpeechPermission::Denied; },
       "Allow Tamsu to use Speech Recognition in System Settings and try again."},
      {"restricted", [](FakeSpeech& s) { s.status = SpeechPermission::Restricted; },
       "Allow Tamsu to use Speech Recognition in System Settings and try again."},
      {"refused when asked",
       [](FakeSpeech& s) {
         s.status = SpeechPermission::NotDetermined;
         s.answer_ = FakeSpeech::Answer::Denied;
       },
       "Allow Tamsu to use Speech Recognition in System Settings and try again."},
      {"never answered",
       [](FakeSpeech& s) {
         s.status = SpeechPermission::NotDetermined;
         s.answer_ = FakeSpeech::Answer::Never;
       },
       "Speech Recognition permission request timed out."},
      {"no model", [](FakeSpeech& s) { s.supported = false; }, "Speech Recognition does not support this language."},
      {"unavailable", [](FakeSpeech& s) { s.available = false; },
       "Speech Recognition is unavailable for this language."},
      {"no task", [](FakeSpeech& s) { s.starts = false; }, "Unable to start on-device transcription."},
      {"blank", [](FakeSpeech& s) { s.result = RecognitionResult{std::string(" \n ")}; },
       "No recognizable speech was found in this recording."},
      {"recognition error", [](FakeSpeech& s) { s.result = RecognitionResult{Sentence{"The decoder failed."}}; },
       "The decoder failed."},
      {"no result", [](FakeSpeech& s) { s.result.reset(); }, "On-device transcription timed out. Try recording again."},
  };
  for (const auto& c : cases) {
    // A new engine for each case keeps one case's settings and cancelled flag out of the next.
    FakeSpeech fresh;
    c.set(fresh);
    auto result = transcribe(fresh, file_.string(), "en-US", {.permission_limit = 100ms, .result_limit = 100ms});
    EXPECT_EQ(outcome(result), c.sentence) << c.name;
    // When the wait runs out the task is still running, so it has to be cancelled and not just
    // abandoned.
    if (std::string(c.name) == "no result") {
      EXPECT_TRUE(fresh.cancelled);
    }
  }
  // A path that exists but is a folder gets a different sentence from a path that cannot be read.
  EXPECT_EQ(outcome(transcribe(speech_, dir_.path().string(), "en-US")), "Voice message audio is unavailable.");
  EXPECT_TRUE(outcome(transcribe(speech_, (dir_ / "missing.m4a").string(), "en-US"))
                  .starts_with("Unable to read the voice message: "));
}

// Whether a PocketSphinx library is mapped into this process.
bool sphinx_loaded() {
  // Linux lists the files mapped into the process here, one mapping per line. If the list cannot
  // be opened, the loop ends at once and the answer is false.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libpocketsphinx") != std::string::npos || line.find("libsphinxbase") != std::string::npos)
      return true;
  }
  return false;
}

// The one recogniser load of this test program. PocketSphinx is read only for
// it: the program starts without the library and those it needs.
TEST(PocketsphinxTest, TranscribesASpokenSentence) {
  // Fails if an earlier test in this process has already loaded the library.
  EXPECT_FALSE(sphinx_loaded());
  tamsu::testing::TempDir dir("voice-speech");
  fs::path wav = dir / "sentence.wav";
  const std::string spoken = "i would like to order a pizza for dinner tonight";
  // Path and sentence stand in single quotes for the shell, so neither may contain one. The
  // sentence is lower case without punctuation because its words are later compared exactly.
  std::string command = "espeak-ng -v en-us -s 140 -w '" + wav.string() + "' '" + spoken + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  auto engine = pocketsphinx_engine();
  // An unsupported language is refused before the library is loaded, as the next check shows. The
  // blank locale after it falls back to en-US and does load it.
  EXPECT_EQ(outcome(transcribe(*engine, wav.string(), "fr-FR")), "Speech Recognition does not support this language.");
  EXPECT_FALSE(sphinx_loaded());
  auto transcript = transcribe(*engine, wav.string(), "");
  EXPECT_TRUE(sphinx_loaded());
  // The text after << is evaluated only when the check fails, so the null pointer of a success is
  // not dereferenced.
  ASSERT_EQ(failure_of(transcript), nullptr) << *failure_of(transcript);
  std::istringstream heard(std::get<std::string>(transcript)), said(spoken);
  std::set<std::string> heard_words;
  for (std::string w; heard >> w;) heard_words.insert(w);
  int said_count = 0, matched = 0;
  // Counts spoken words found anywhere in the transcript, ignoring their order. Recognition is
  // inexact, so more than half is enough: of 10 words, 6 pass since 12 ≥ 11, and 5 fail since 10 <
  // 11.
  for (std::string w; said >> w; ++said_count) matched += heard_words.count(w) ? 1 : 0;
  EXPECT_GE(matched * 2, said_count + 1) << std::get<std::string>(transcript);

  // The name says M4A but the content is text. Any failure will do here; the sentence is not
  // fixed.
  fs::path text = dir.write("notes.m4a", "not a sound");
  EXPECT_FALSE(outcome(transcribe(*engine, text.string(), "en-US")).starts_with("ok "));
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
