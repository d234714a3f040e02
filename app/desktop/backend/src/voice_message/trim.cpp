/*
 * Cuts a range out of a voice message and writes it as a new .m4a file beside the source, which is
 * only read. The range is checked first; then a GStreamer pipeline is paused, sought to the range
 * and played until its stream ends. Two pad probes keep the muxer from noticing the seek. The
 * caller gets the new file's path, or a sentence saying what failed.
 */
#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/voice_message/speech.hpp"
#include "tamsu/session/store.hpp"
#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message {

namespace {

constexpr std::uint64_t kLongestMs = 60000;
// The refusal sentence in voice_trim_range spells this out as 0.25 seconds, so the two must change
// together.
constexpr std::uint64_t kShortestRangeMs = 250;
// Decoding and encoding a minute of speech takes far less.
constexpr std::chrono::seconds kTrimLimit{60};

// The muxer must see nothing of the stream before the seek: what the decoder
// produces while the pipeline pauses (and its end, when the file is short) is
// dropped until the seek's flush has passed, and the flush itself is kept from
// the muxer, which cannot begin its file again.
struct SeekGate {
  // Atomic because the flush and the buffers may reach the probe on different threads.
  std::atomic<bool> open{false};
};

GstPadProbeReturn hold_until_seek(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* gate = static_cast<SeekGate*>(data);
  // Buffers are dealt with first: the info holds an event only when the probe was not called for a
  // buffer.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return gate->open ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The flush-stop opens the gate and still passes, so the converter and encoder are reset too.
  // Other events, such as the format, pass even while the gate is closed.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) gate->open = true;
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !gate->open) return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn drop_flush(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// The padding keeps the fraction right: 1050 ms gives "1.050", not "1.50".
std::string seconds_text(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

}  // namespace

Checked<std::pair<std::string, std::string>> voice_trim_range(std::uint64_t start_ms, std::uint64_t end_ms) {
  // The order test comes before the subtraction, which is unsigned: 500 to 400 would wrap to a
  // huge length and pass. 1000 to 1250 is just long enough, 1000 to 1249 is not.
  if (end_ms > kLongestMs || start_ms >= end_ms || end_ms - start_ms < kShortestRangeMs) {
    return Sentence{"Choose at least 0.25 seconds within the voice message."};
  }
  // The second text is the length, not the end: 1500 to 4000 gives "1.500" and "2.500".
  return std::pair{seconds_text(start_ms), seconds_text(end_ms - start_ms)};
}

}  // namespace tamsu::desktop::voice_message

namespace tamsu::desktop::voice_message::speech {

Checked<std::string> trim(const std::string& path, std::uint64_t start_ms, std::uint64_t end_ms) {
  namespace fs = std::filesystem;
  // Only the refusal matters here; the seek below takes the milliseconds themselves.
  auto range = voice_trim_range(start_ms, end_ms);
  if (auto* failure = failure_of(range)) return Sentence{*failure};
  std::error_code ec;
  // Fails for a path that does not exist, and resolves links, so the output lands in the real
  // file's folder.
  fs::path source = fs::canonical(path, ec);
  if (ec) return Sentence{"Unable to read the voice message for trimming."};
  if (!fs::is_regular_file(source, ec)) return Sentence{"Voice message audio is unavailable."};
  fs::path folder = source.parent_path();
  if (folder.empty()) return Sentence{"Voice message storage is unavailable."};
  fs::path output = folder / ("voice-trim-" + session::generate_uuid() + ".m4a");
  if (!core::text::is_valid_utf8(source.string())) return Sentence{"Voice message path is invalid."};
  if (!core::text::is_valid_utf8(output.string())) return Sentence{"Voice message output path is invalid."};

  SeekGate gate;  // outlives the pipeline, whose probes use it
  // With async=false the sink does not wait for a first buffer before pausing. The gate lets none
  // through until the seek, so a waiting sink would never reach PAUSED.
  auto pipeline = gst::Pipeline::parse(
      "filesrc name=source ! decodebin ! audioconvert name=convert ! audioresample ! voaacenc name=encoder ! mp4mux ! "
      "filesink name=file async=false");
  if (!pipeline) return Sentence{"Unable to start native voice-message trimming."};
  g_object_set(pipeline.element("source").get(), "location", source.c_str(), nullptr);
  g_object_set(pipeline.element("file").get(), "location", output.c_str(), nullptr);
  const Sentence failed{"Unable to trim this voice message."};
  // This reference is kept for the seek and released right after it, before the failure return.
  GstPad* decoded = gst_element_get_static_pad(pipeline.element("convert").get(), "sink");
  gst_pad_add_probe(decoded,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    hold_until_seek, &gate, nullptr);
  GstPad* encoded = gst_element_get_static_pad(pipeline.element("encoder").get(), "src");
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_EVENT_FLUSH, drop_flush, nullptr, nullptr);
  gst_object_unref(encoded);
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  // The seek has to wait for PAUSED, since decodebin links its output to the converter only once
  // it has found the stream's type.
  bool sought = gst::wait_for_state(pipeline, GST_STATE_PAUSED, kTrimLimit).outcome == gst::BusOutcome::Reached;
  // Pushed upstream from the converter, the seek reaches the demuxer without
  // passing the muxer, which answers no seeks.
  sought =
      sought && gst_pad_push_event(
                    decoded, gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                                static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                                GST_SEEK_TYPE_SET, static_cast<gint64>(start_ms * GST_MSECOND),
                                                GST_SEEK_TYPE_SET, static_cast<gint64>(end_ms * GST_MSECOND)));
  gst_object_unref(decoded);
  if (!sought) return failed;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // The seek's stop position ends the stream at end_ms. The muxer completes its file on that end,
  // so a file left before it is not usable.
  if (gst::wait_for_eos(pipeline, kTrimLimit).outcome != gst::BusOutcome::Reached) return failed;
  pipeline.reset();
  if (!fs::is_regular_file(output, ec)) return failed;
  return core::json::sanitize_utf8(output.string());
}

}  // namespace tamsu::desktop::voice_message::speech
