#include <fmt/format.h>

#include <filesystem>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/voice_message/speech.hpp"
#include "tamsu/session/store.hpp"
#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message {

namespace {

constexpr std::uint64_t kLongestMs = 60000;
constexpr std::uint64_t kShortestRangeMs = 250;
// Decoding and encoding a minute of speech takes far less.
constexpr std::chrono::seconds kTrimLimit{60};

// The seek's flush must not reach the muxer, which has begun its file and
// cannot start it again.
GstPadProbeReturn drop_flush(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

std::string seconds_text(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

}  // namespace

Checked<std::pair<std::string, std::string>> voice_trim_range(std::uint64_t start_ms, std::uint64_t end_ms) {
  if (end_ms > kLongestMs || start_ms >= end_ms || end_ms - start_ms < kShortestRangeMs) {
    return Sentence{"Choose at least 0.25 seconds within the voice message."};
  }
  return std::pair{seconds_text(start_ms), seconds_text(end_ms - start_ms)};
}

}  // namespace tamsu::desktop::voice_message

namespace tamsu::desktop::voice_message::speech {

Checked<std::string> trim(const std::string& path, std::uint64_t start_ms, std::uint64_t end_ms) {
  namespace fs = std::filesystem;
  auto range = voice_trim_range(start_ms, end_ms);
  if (auto* failure = failure_of(range)) return Sentence{*failure};
  std::error_code ec;
  fs::path source = fs::canonical(path, ec);
  if (ec) return Sentence{"Unable to read the voice message for trimming."};
  if (!fs::is_regular_file(source, ec)) return Sentence{"Voice message audio is unavailable."};
  fs::path folder = source.parent_path();
  if (folder.empty()) return Sentence{"Voice message storage is unavailable."};
  fs::path output = folder / ("voice-trim-" + session::generate_uuid() + ".m4a");
  if (!core::text::is_valid_utf8(source.string())) return Sentence{"Voice message path is invalid."};
  if (!core::text::is_valid_utf8(output.string())) return Sentence{"Voice message output path is invalid."};

  auto pipeline = gst::Pipeline::parse(
      "filesrc name=source ! decodebin ! audioconvert ! audioresample ! voaacenc name=encoder ! mp4mux ! filesink "
      "name=file");
  if (!pipeline) return Sentence{"Unable to start native voice-message trimming."};
  g_object_set(pipeline.element("source").get(), "location", source.c_str(), nullptr);
  g_object_set(pipeline.element("file").get(), "location", output.c_str(), nullptr);
  const Sentence failed{"Unable to trim this voice message."};
  GstPad* encoded = gst_element_get_static_pad(pipeline.element("encoder").get(), "src");
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_EVENT_FLUSH, drop_flush, nullptr, nullptr);
  gst_object_unref(encoded);
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  if (gst::wait_for_state(pipeline, GST_STATE_PAUSED, kTrimLimit).outcome != gst::BusOutcome::Reached) return failed;
  if (!gst_element_seek(pipeline.get(), 1.0, GST_FORMAT_TIME,
                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                        static_cast<gint64>(start_ms * GST_MSECOND), GST_SEEK_TYPE_SET,
                        static_cast<gint64>(end_ms * GST_MSECOND))) {
    return failed;
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  if (gst::wait_for_eos(pipeline, kTrimLimit).outcome != gst::BusOutcome::Reached) return failed;
  pipeline.reset();
  if (!fs::is_regular_file(output, ec)) return failed;
  return core::json::sanitize_utf8(output.string());
}

}  // namespace tamsu::desktop::voice_message::speech
