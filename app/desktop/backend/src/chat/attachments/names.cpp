/*
 * Turns paths into names fit for showing and for saving, and checks or describes the files behind
 * them. The name helpers work on the text alone: path_file_name finds the last component, the stem
 * and extension helpers split it, and fitted_file_name joins the parts within the byte limit. The
 * path functions build on them and ask the file system. Failures come back as values, with
 * sentences meant for the user.
 */
#include "tamsu/desktop/chat/attachments/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::attachments {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

struct ExtensionRow {
  std::string_view extension;
  std::string_view kind;
  std::string_view mime_type;
};

// Keys are lower case without a dot, as attachment_extension returns them. The kind does not
// follow from the MIME type: heic is image/heic but counts as a file.
constexpr ExtensionRow kExtensions[] = {
    {"png", "image", "image/png"},        {"jpg", "image", "image/jpeg"},  {"jpeg", "image", "image/jpeg"},
    {"gif", "image", "image/gif"},        {"webp", "image", "image/webp"}, {"bmp", "image", "image/bmp"},
    {"svg", "image", "image/svg+xml"},    {"heic", "file", "image/heic"},  {"heif", "file", "image/heif"},
    {"json", "file", "application/json"}, {"txt", "file", "text/plain"},   {"pdf", "file", "application/pdf"},
    {"mov", "file", "video/quicktime"},   {"mp4", "file", "video/mp4"},
};

// Changes only a to z, so the bytes of other UTF-8 characters stay intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string temporary_folder() {
  std::optional<std::string> tmp = core::env::get("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

// A folder that already exists is a success.
Checked<std::monostate> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Sentence{system_error_text(ec.value())};
  return std::monostate{};
}

}  // namespace

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

// Nothing means success; otherwise the text says what failed.
std::optional<std::string> write_all_to(int fd, std::string_view bytes) {
  try {
    core::fs::write_all(fd, bytes);
  } catch (const core::IoError& e) {
    return e.message();
  }
  return std::nullopt;
}

// Finds the last component without asking the disk, skipping empty pieces and ".": "a/b/./" gives
// "b". "/", "a/.." and an empty path give nothing.
std::optional<std::string> path_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(i, slash - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

// A leading dot does not start an extension, so ".env" has none. "a." has an empty one, which
// differs from nothing and lets attachment_name_parts keep the dot.
std::optional<std::string> file_name_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

// Splits at the same dot as file_name_extension: "a.tar.gz" gives "a.tar" here and "gz" there.
std::string file_name_stem(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (file_name == ".." || dot == std::string_view::npos || dot == 0) return std::string(file_name);
  return std::string(file_name.substr(0, dot));
}

// Normalises for the table lookup, so "photo.JPG" gives "jpg"; an empty, blank or invalid UTF-8
// extension counts as none.
std::optional<std::string> attachment_extension(std::string_view path) {
  std::optional<std::string> name = path_file_name(path);
  if (!name) return std::nullopt;
  std::optional<std::string> extension = file_name_extension(*name);
  if (!extension || !text::is_valid_utf8(*extension)) return std::nullopt;
  std::string_view trimmed = text::trim(*extension);
  if (trimmed.empty()) return std::nullopt;
  return text::ascii_lower(trimmed);
}

// Keeps only the last component, so the result holds no slash and cannot lead out of a folder:
// "../../x.txt" gives "x.txt", and ".." gives the fallback.
std::string safe_attachment_name(std::string_view name) {
  std::optional<std::string> file_name = path_file_name(name);
  if (file_name && text::is_valid_utf8(*file_name) && !text::is_blank(*file_name)) return *file_name;
  return std::string(kFallbackName);
}

// The suffix includes its dot, so stem plus suffix gives the name back unless the stem had to be
// replaced.
NameParts attachment_name_parts(std::string_view safe_name) {
  NameParts parts;
  std::string stem = file_name_stem(safe_name);
  parts.stem = text::is_valid_utf8(stem) && !text::is_blank(stem) ? stem : std::string(kFallbackStem);
  if (std::optional<std::string> extension = file_name_extension(safe_name)) parts.suffix = "." + *extension;
  return parts;
}

// Counts bytes, not characters, and shortens the stem first. With a limit of 20, a stem of 18
// bytes, a middle of 4 and a suffix of 4 keep 12 bytes of the stem. The middle is never cut, as it
// makes the name unique, so it must fit the limit by itself.
std::string fitted_file_name(std::string_view stem, std::string_view middle, std::string_view suffix) {
  if (stem.size() + middle.size() + suffix.size() <= kMaxFileNameBytes) {
    return std::string(stem) + std::string(middle) + std::string(suffix);
  }
  std::string_view kept_suffix = suffix;
  if (middle.size() + kept_suffix.size() > kMaxFileNameBytes) {
    kept_suffix = text::take_bytes(suffix, kMaxFileNameBytes > middle.size() ? kMaxFileNameBytes - middle.size() : 0);
  }
  // The min keeps this unsigned subtraction from wrapping round when middle and suffix already
  // fill the limit.
  std::size_t room = kMaxFileNameBytes - std::min(kMaxFileNameBytes, middle.size() + kept_suffix.size());
  return std::string(text::take_bytes(stem, room)) + std::string(middle) + std::string(kept_suffix);
}

// Compares whole components, so "/a/bc" is not within "/a/b", while a folder is within itself.
// Links and ".." are not resolved, so both paths should be canonical.
bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last component of a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// For showing and JSON only: when the path is not valid UTF-8, the result may no longer name the
// same file.
std::string display_path(const fs::path& path) { return core::json::sanitize_utf8(path.native()); }

// Puts a fresh UUID between stem and extension, so "cat.png" becomes "cat-", the UUID, then
// ".png". The disk is not asked whether the name is free.
fs::path unique_attachment_path_in(const fs::path& folder, std::string_view name) {
  NameParts parts = attachment_name_parts(safe_attachment_name(name));
  return folder / fitted_file_name(parts.stem, "-" + session::generate_uuid(), parts.suffix);
}

fs::path download_folder() {
  std::optional<std::string> home = core::env::get("HOME");
  if (home) return fs::path(*home) / "Downloads";
  return fs::path(temporary_folder()) / "tamsu-downloads";
}

// Number 0 keeps the name, shortened only if it is too long; 2 turns "report.pdf" into "report
// (2).pdf".
std::string download_candidate_name(std::string_view safe_name, int n) {
  NameParts parts = attachment_name_parts(safe_name);
  if (n == 0) {
    if (safe_name.size() <= kMaxFileNameBytes) return std::string(safe_name);
    return fitted_file_name(parts.stem, "", parts.suffix);
  }
  return fitted_file_name(parts.stem, " (" + std::to_string(n) + ")", parts.suffix);
}

Checked<fs::path> unique_download_path(std::string_view name) {
  const std::string safe = safe_attachment_name(name);
  const fs::path folder = download_folder();
  if (auto failed = create_folders(folder); const std::string* failure = failure_of(failed)) {
    return Sentence{*failure};
  }
  for (int n = 0; n <= 999; ++n) {
    fs::path candidate = folder / download_candidate_name(safe, n);
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as taken. The name is not
    // reserved, so the caller has to create the file exclusively to be sure of it.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return Sentence{"Unable to choose a unique download filename"};
}

// Resolves links and ".." first, so the check below applies to the real file and callers open that
// same path. Folders, pipes and devices are refused. The sentences quote the path as it was given.
Checked<fs::path> ensure_attachment_file_path(std::string_view path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) {
    return Sentence{"Unable to read attachment file " + std::string(path) + ": " + system_error_text(ec.value())};
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return Sentence{"Unable to read attachment metadata " + std::string(path) + ": " + system_error_text(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Sentence{"Attachment is not a file: " + std::string(path)};
  return canonical;
}

// Unlike ensure_attachment_file_path, this accepts folders and records the path as given, not
// resolved, though stat follows links.
Checked<DesktopStoredChatAttachment> stored_chat_attachment_from_path(std::string_view path) {
  const std::string owned(path);
  struct stat st {};
  if (::stat(owned.c_str(), &st) != 0) {
    return Sentence{"Unable to read attachment metadata for " + owned + ": " + system_error_text(errno)};
  }
  const bool folder = S_ISDIR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !folder) return Sentence{"Attachment is not a file or folder: " + owned};
  DesktopStoredChatAttachment record;
  record.path = core::json::sanitize_utf8(owned);
  std::optional<std::string> name = path_file_name(owned);
  record.name = name && text::is_valid_utf8(*name) && !text::is_blank(*name) ? *name : std::string(kFallbackStem);
  // Folders return before size and MIME type are set.
  if (folder) {
    record.kind = "folder";
    record.format_label = "Folder";
    return record;
  }
  record.kind = "file";
  std::optional<std::string> extension = attachment_extension(owned);
  if (extension) {
    for (const ExtensionRow& row : kExtensions) {
      if (row.extension == *extension) {
        record.kind = std::string(row.kind);
        record.mime_type = std::string(row.mime_type);
        break;
      }
    }
    // Set for unknown extensions too: "notes.xyz" stays a file without a MIME type but is labelled
    // "XYZ".
    record.format_label = ascii_upper(*extension);
  }
  record.size_bytes = static_cast<std::uint64_t>(st.st_size);
  return record;
}

}  // namespace tamsu::desktop::chat::attachments
