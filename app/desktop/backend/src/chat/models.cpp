/*
 * Writes artifact directory entries, artifact preview lines and stored attachments as JSON
 * objects, with the keys in the order of the calls.
 */
#include "tamsu/desktop/chat/models.hpp"

#include "tamsu/core/json/nullable.hpp"

namespace tamsu::desktop::chat {

namespace json = core::json;

void write_json(json::Writer& w, const DesktopArtifactDirectoryEntry& v) {
  w.begin_object().key("name").string(v.name).key("path").string(v.path).key("kind").string(v.kind);
  w.key("isDirectory").boolean(v.is_directory);
  // Optional values go through the nullable helper, since the chained writers need a value to
  // write.
  json::nullable(w, "sizeBytes", v.size_bytes);
  w.end_object();
}

// The line number is written as an unsigned 64-bit integer.
void write_json(json::Writer& w, const DesktopChatArtifactPreviewLine& v) {
  w.begin_object().key("number").u64(v.number).key("text").string(v.text).end_object();
}

void write_json(json::Writer& w, const DesktopStoredChatAttachment& v) {
  w.begin_object().key("path").string(v.path).key("name").string(v.name).key("kind").string(v.kind);
  json::nullable(w, "mimeType", v.mime_type);
  json::nullable(w, "formatLabel", v.format_label);
  json::nullable(w, "sizeBytes", v.size_bytes);
  w.end_object();
}

}  // namespace tamsu::desktop::chat
