/*
 * Turns the paths attached to a chat prompt into the text sent with it and into display records.
 * Each path is quoted into an @ reference and goes through the same expansion as references typed
 * in the prompt, while its record is built from the file name, the extension and a stat of the
 * file. Records travel as the details of a custom session entry, are read back from there, and can
 * be merged with a second list of attachments. The functions share no state.
 */
#include "tamsu/runtime/desktop/attachments.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/paths.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {

namespace text = core::text;

namespace {

// Case is folded first, so "PNG" and "png" match. This table is wider than the one in
// attachment_is_image: a bmp or svg file gets an image type here but is still recorded with kind
// "file".
std::optional<std::string> mime_type_for(std::string_view extension) {
  std::string ext = text::ascii_lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "pdf") return "application/pdf";
  if (ext == "zip") return "application/zip";
  if (ext == "json") return "application/json";
  if (ext == "md" || ext == "txt" || ext == "log") return "text/plain";
  return std::nullopt;
}

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// next_char moves `i` past a whole character, which is why the loop has no increment of its own;
// testing characters and not bytes also finds white space outside ASCII.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (text::is_white_space(text::next_char(s, i))) return true;
  }
  return false;
}

}  // namespace

// Takes what follows the last dot of the file name: "a.tar.gz" gives "gz". A name whose only dot
// comes first, such as ".profile", has no extension, while "report." has an empty one, which
// callers must tell apart from none.
std::optional<std::string> attachment_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name->substr(dot + 1));
}

bool attachment_is_image(std::string_view path) {
  auto ext = attachment_extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  std::string lower = text::ascii_lower(*ext);
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "gif" || lower == "webp";
}

std::string quote_attachment_path(std::string_view path) {
  if (path.empty()) return {};
  // A path with neither white space nor quotes goes out bare, backslashes included. Escaping
  // belongs to the quoted form only: C:\my docs becomes "C:\\my docs", but C:\docs stays as it is.
  if (!has_white_space(path) && path.find_first_of("\"'") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

input_files::ExpandedInputFiles expand_prompt_with_attachment_paths(std::string_view prompt,
                                                                    const std::vector<std::string>& paths,
                                                                    const std::filesystem::path& folder) {
  std::string references;
  for (const auto& path : paths) {
    if (!references.empty()) references.push_back('\n');
    references += "@" + quote_attachment_path(path);
  }
  // The prompt's own references read as typed in `folder`; an attached file is
  // named by its whole path, wherever it lies.
  input_files::ExpandedInputFiles out =
      input_files::expand_at_file_references(text::trim(prompt), folder, tools::ToolExecutionPolicy::Safety);
  if (paths.empty()) return out;
  input_files::ExpandedInputFiles files = input_files::expand_at_file_references(
      references, folder, tools::ToolExecutionPolicy::Safety, nullptr, input_files::ReferenceNames::Whole);
  // The blank line separates typed text from attachments; a prompt that expands to nothing gets no
  // gap before them.
  if (!out.text.empty()) out.text += "\n\n";
  out.text += files.text;
  auto append = [](auto& to, auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  // The attachments' results go after the prompt's, so the lists keep the same order as the text.
  append(out.referenced_files, files.referenced_files);
  append(out.image_paths, files.image_paths);
  append(out.warnings, files.warnings);
  return out;
}

input_files::ExpandedInputFiles expand_prompt_for_policy(std::string_view prompt, const std::vector<std::string>& paths,
                                                         const std::filesystem::path& folder,
                                                         tools::ToolExecutionPolicy policy) {
  // Under Shared the prompt is passed on as typed: its @ references stay plain text and no local
  // file is read for them. Attached paths are refused with an error, not dropped silently.
  if (policy != tools::ToolExecutionPolicy::Shared) return expand_prompt_with_attachment_paths(prompt, paths, folder);
  if (!paths.empty()) throw DesktopRuntimeError("Local attachment paths are unavailable for non-owner shared requests");
  input_files::ExpandedInputFiles out;
  out.text = prompt;
  return out;
}

DesktopChatAttachment attachment_metadata_from_path(std::string_view path) {
  DesktopChatAttachment out;
  out.kind = attachment_is_image(path) ? "image" : "file";
  auto name = path_file_name(path);
  // A name that is missing, blank or not valid UTF-8 gives way to the whole path.
  out.name = name && text::is_valid_utf8(*name) && !text::is_blank(*name) ? std::string(*name) : std::string(path);
  auto ext = attachment_extension(path);
  if (ext && text::is_valid_utf8(*ext)) {
    std::string label = ascii_upper(text::trim(*ext));
    // An empty extension, as in "report.", leaves the label unset.
    if (!label.empty()) out.format_label = label;
    out.mime_type = mime_type_for(*ext);
  }
  out.local_path = std::string(path);
  struct stat st {};
  // A file that cannot be examined still gets a record, only without a size.
  if (::stat(std::string(path).c_str(), &st) == 0) out.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return out;
}

std::vector<DesktopChatAttachment> attachments_from_details(const nlohmann::json* details) {
  if (details == nullptr) return {};
  try {
    return read_attachment_context_details(core::json::Value::from_tree(*details)).attachments;
  } catch (const core::json::ReadError&) {
    return {};
  }
}

std::vector<DesktopChatAttachment> merge_attachment_metadata(const std::vector<DesktopChatAttachment>& attachments,
                                                             const std::vector<DesktopChatAttachment>& saved) {
  if (saved.empty()) return attachments;
  std::vector<DesktopChatAttachment> out;
  std::size_t next = 0;
  for (const auto& record : saved) {
    // Pairing is by position, and only saved images use up an attachment. With saved [file a,
    // image b] and attachments [x, y], the result is a, then b merged with x, then y from the
    // closing loop. Saved images beyond the last attachment are kept as they are.
    if (record.kind != "image" || next >= attachments.size()) {
      out.push_back(record);
      continue;
    }
    const DesktopChatAttachment& shown = attachments[next++];
    DesktopChatAttachment merged;
    merged.kind = "image";
    merged.name = text::is_blank(record.name) ? shown.name : record.name;
    merged.format_label = record.format_label ? record.format_label : shown.format_label;
    // The saved record wins for the other optional fields, but the preview comes from the
    // attachment alone.
    merged.preview_url = shown.preview_url;
    merged.mime_type = record.mime_type ? record.mime_type : shown.mime_type;
    merged.local_path = record.local_path ? record.local_path : shown.local_path;
    merged.size_bytes = record.size_bytes ? record.size_bytes : shown.size_bytes;
    out.push_back(std::move(merged));
  }
  for (; next < attachments.size(); ++next) out.push_back(attachments[next]);
  return out;
}

session::SessionEntry attachment_context_entry(std::optional<session::EntryId> parent, const std::string& context,
                                               const std::vector<DesktopChatAttachment>& records,
                                               core::time::Instant at) {
  session::SessionEntry::CustomMessage entry;
  entry.base = {session::EntryId::generate(), std::move(parent), at};
  entry.custom_type = std::string(kAttachmentContextType);
  // With a blank context the entry has no content block and carries just the records in its
  // details.
  if (!text::trim(context).empty()) entry.content.push_back(core::types::ContentBlock::Text{context});
  entry.display = false;
  entry.details = nlohmann::json::parse(to_json_text(AttachmentContextDetails{records}));
  return session::SessionEntry(std::move(entry));
}

}  // namespace tamsu::runtime::desktop
