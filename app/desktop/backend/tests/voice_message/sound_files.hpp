#pragma once
// Sounds for the voice tests: their durations as GStreamer's discoverer reads
// them, and M4A files made from generated sounds by a real pipeline.

#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "voice_message/gstreamer.hpp"

namespace tamsu::desktop::voice_message {
namespace {

inline std::optional<std::chrono::milliseconds> sound_duration(const std::filesystem::path& path) {
  tamsu::desktop::voice_message::gst::ensure_initialized();
  GstDiscoverer* discoverer = gst_discoverer_new(5 * GST_SECOND, nullptr);
  if (!discoverer) return std::nullopt;
  gchar* uri = gst_filename_to_uri(path.c_str(), nullptr);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
  g_free(uri);
  std::optional<std::chrono::milliseconds> duration;
  if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    duration = std::chrono::milliseconds(gst_discoverer_info_get_duration(info) / GST_MSECOND);
  }
  if (info) g_object_unref(info);
  g_object_unref(discoverer);
  return duration;
}

// Encodes what `source` (a gst-launch description ending in raw audio) plays
// into an M4A file at `path`; false when the pipeline fails.
inline bool make_m4a(const std::string& source, const std::filesystem::path& path) {
  namespace gst = tamsu::desktop::voice_message::gst;
  auto pipeline = gst::Pipeline::parse(source + " ! audioconvert ! voaacenc ! mp4mux ! filesink location=\"" +
                                       path.string() + "\"");
  if (!pipeline) return false;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  return gst::wait_for_eos(pipeline, std::chrono::seconds(10)).outcome == gst::BusOutcome::Reached;
}

}  // namespace
}  // namespace tamsu::desktop::voice_message
