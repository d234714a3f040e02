/*
 * Previews text files and lists folders for the desktop chat. Both requests turn the given path
 * into a full one, using the base root or else the working folder. When a base root is given, the
 * target must lie within it, compared with symbolic links resolved where the path exists. Failures
 * travel as Sentence values up to the two registered commands, which pass them to value_or_throw
 * and write successful results as JSON.
 */
#include "tamsu/desktop/chat/artifacts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/awaitable.hpp>

#include "attachments/command_json.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/session_actions.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat::artifacts {

namespace fs = std::filesystem;
namespace text = core::text;
using attachments::display_path;
using attachments::path_is_within;
using attachments::system_error_text;

namespace {

// Entries here and in the document table must be in lower case, because artifact_file_kind lowers
// the extension before comparing.
constexpr std::string_view kCodeExtensions[] = {
    "c",   "h",   "cc",  "cs",  "go",  "js",  "kt",  "py",  "rb",   "rs",   "sh",   "ts",   "cpp",  "css",  "hpp",
    "jsx", "mjs", "php", "sql", "tsx", "vue", "xml", "yml", "html", "java", "json", "scss", "toml", "yaml", "swift"};
constexpr std::string_view kDocumentExtensions[] = {"md",  "csv", "mdx",  "pdf",   "rst",
                                                    "rtf", "txt", "adoc", "ipynb", "markdown"};

// Blank counts as absent: a base root of spaces means the working folder and no containment check.
bool present(const std::optional<std::string>& value) { return value && !text::is_blank(*value); }

// Turns the exception of chat_cwd into a Sentence, the form in which the callers here pass
// failures on.
Checked<fs::path> working_folder() {
  try {
    return chat_cwd();
  } catch (const ChatError& e) {
    return Sentence{e.what()};
  }
}

fs::path expand_home(std::string_view value) { return session_actions::expand_home_project_path(value); }

// The root: the trimmed base root with its "~" expanded, else the working folder.
Checked<fs::path> root_of(const std::optional<std::string>& base_root) {
  if (present(base_root)) return expand_home(text::trim(*base_root));
  return working_folder();
}

// fs::canonical fails for a path that doesn't exist. The lexical form still folds the dots then,
// so "/p/a/../../x" is compared as "/x" and found to be outside "/p".
fs::path canonical_or_lexical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? normalize_path_lexically(path) : canonical;
}

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

void write_json(core::json::Writer& w, const DesktopChatArtifactPreview& v) {
  w.begin_object().key("path").string(v.path).key("lines").begin_array();
  for (const auto& line : v.lines) chat::write_json(w, line);
  w.end_array().key("truncated").boolean(v.truncated).end_object();
}

// A missing parent is written as an explicit null, so the key is present in either case.
void write_json(core::json::Writer& w, const DesktopArtifactDirectory& v) {
  w.begin_object().key("path").string(v.path).key("parentPath");
  if (v.parent_path) {
    w.string(*v.parent_path);
  } else {
    w.null();
  }
  w.key("entries").begin_array();
  for (const auto& entry : v.entries) chat::write_json(w, entry);
  w.end_array().end_object();
}

// Works on the text alone, without touching the disk or following links: "/a/./b/../c" gives the
// parts "a", "b", then drops "b" at "..", and ends as "/a/c".
fs::path normalize_path_lexically(const fs::path& path) {
  std::vector<fs::path> parts;
  bool rooted = false;
  for (const fs::path& component : path) {
    const std::string& piece = component.native();
    if (piece == "/") {
      rooted = true;
      parts.clear();
    } else if (piece.empty() || piece == ".") {
      // An empty component comes from a trailing slash; like "." it adds nothing to the path.
      continue;
    } else if (piece == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        parts.emplace_back("..");
      }
    } else {
      parts.push_back(component);
    }
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const fs::path& part : parts) out /= part;
  return out;
}

// "Report.PDF" is lowered to "pdf" and gives "document". A name without an extension, or with one
// that isn't valid UTF-8, is a plain "file".
std::string artifact_file_kind(const fs::path& path) {
  std::optional<std::string> name = attachments::path_file_name(path.native());
  std::optional<std::string> extension = name ? attachments::file_name_extension(*name) : std::nullopt;
  if (!extension || !text::is_valid_utf8(*extension)) return "file";
  const std::string lowered = text::to_lower_full(*extension);
  for (std::string_view code : kCodeExtensions) {
    if (code == lowered) return "code";
  }
  for (std::string_view document : kDocumentExtensions) {
    if (document == lowered) return "document";
  }
  return "file";
}

// A relative path is joined to the root, an absolute one is taken as it is. Containment is checked
// only when a base root was given; the working folder used in its place sets no bound.
Checked<fs::path> resolve_artifact_preview_path(std::string_view path, const std::optional<std::string>& base_root) {
  std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return Sentence{"Artifact path is required"};
  fs::path candidate = expand_home(trimmed);
  if (candidate.is_relative()) {
    Checked<fs::path> root = root_of(base_root);
    if (failure_of(root)) return root;
    candidate = std::get<fs::path>(root) / candidate;
  }
  if (!present(base_root)) return candidate;
  // Both sides must be resolved the same way, or a root reached through a link wouldn't match its
  // own files. On macOS, "/tmp/p" resolves to "/private/tmp/p", and so must the file below it.
  // Only the comparison uses these forms; the candidate is returned with its links and dots as
  // given.
  const fs::path root = canonical_or_lexical(expand_home(text::trim(*base_root)));
  if (!path_is_within(canonical_or_lexical(candidate), root)) {
    return Sentence{"Artifact path is outside the project root: " + candidate.native()};
  }
  return candidate;
}

// A blank path means the root itself. Containment isn't checked here:
// desktop_chat_artifact_directory does that once it knows which folder is really meant.
Checked<fs::path> resolve_artifact_directory_path(const std::optional<std::string>& path,
                                                  const std::optional<std::string>& base_root) {
  Checked<fs::path> root = root_of(base_root);
  if (failure_of(root)) return root;
  if (!present(path)) return root;
  fs::path folder = expand_home(text::trim(*path));
  if (folder.is_relative()) folder = std::get<fs::path>(root) / folder;
  return folder;
}

// Reads a bounded piece of the file, rejects binary content and splits the rest into numbered
// lines. The truncated flag is set by either limit, kPreviewBytes or kPreviewLines.
Checked<DesktopChatArtifactPreview> desktop_chat_artifact_preview(std::string_view path,
                                                                  const std::optional<std::string>& base_root) {
  Checked<fs::path> resolved = resolve_artifact_preview_path(path, base_root);
  if (const std::string* failure = failure_of(resolved)) return Sentence{*failure};
  const fs::path& file = std::get<fs::path>(resolved);
  // Takes the error number as an argument so that errno is read at the call, before building the
  // sentence can change it.
  auto unreadable = [&](int error) -> Sentence {
    if (error == ENOENT) return Sentence{"Artifact file not found: " + file.native()};
    return Sentence{"Unable to read artifact preview for " + file.native() + ": " + system_error_text(error)};
  };
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unreadable(errno);
  // Only the previewed bytes are read, and one more to tell a longer file.
  std::string bytes(kPreviewBytes + 1, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // read returns 0 at the end of the file. A call interrupted by a signal is repeated.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  DesktopChatArtifactPreview preview;
  preview.path = display_path(file);
  preview.truncated = got > kPreviewBytes;
  bytes.resize(std::min(got, kPreviewBytes));
  // Done after the cut to kPreviewBytes, because the cut can fall inside a multi-byte character
  // and the lines later go into JSON.
  const std::string decoded = core::json::sanitize_utf8(bytes);
  // A zero byte is taken as the mark of a binary file; one that lies beyond the previewed bytes
  // isn't noticed.
  if (decoded.find('\0') != std::string::npos) {
    return Sentence{"This artifact looks like a binary file and can't be previewed here."};
  }
  // Without this, an empty file would come out of the loop below as one empty line with number 1.
  if (decoded.empty()) return preview;
  std::size_t start = 0;
  std::uint64_t number = 0;
  for (;;) {
    // "a\r\nb\n" gives "a", "b" and an empty third line, since the text after the last newline
    // counts as a line even when there is none.
    std::size_t end = decoded.find('\n', start);
    std::string_view piece =
        std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Tested before adding, so the flag is set only when a further line exists: exactly
    // kPreviewLines lines without a final newline are not marked as truncated.
    if (preview.lines.size() == kPreviewLines) {
      preview.truncated = true;
      break;
    }
    preview.lines.push_back({++number, std::string(piece)});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return preview;
}

// Works in a fixed order: find the folder, resolve its links, check it against the root, then
// read, sort and cut the entries. A failure at any of these steps gives a sentence instead of a
// partial listing.
Checked<DesktopArtifactDirectory> desktop_chat_artifact_directory(const std::optional<std::string>& path,
                                                                  const std::optional<std::string>& base_root) {
  Checked<fs::path> resolved = resolve_artifact_directory_path(path, base_root);
  if (const std::string* failure = failure_of(resolved)) return Sentence{*failure};
  fs::path folder = std::get<fs::path>(resolved);
  struct stat st {};
  // A regular file stands for the folder that holds it, so "/p/a.md" lists "/p".
  if (::stat(folder.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (folder.relative_path().empty()) return Sentence{"Artifact file has no parent folder"};
    folder = folder.parent_path();
  }
  // Asked again because folder may have just become the parent; st must describe the folder that
  // is going to be opened.
  if (::stat(folder.c_str(), &st) != 0) return Sentence{"Folder not found: " + folder.native()};
  if (!S_ISDIR(st.st_mode)) return Sentence{"Path is not a folder: " + folder.native()};
  // Links are resolved before the containment check, so a link inside the root is judged by where
  // it leads.
  folder = canonical_or_same(folder);
  Checked<fs::path> root_checked = root_of(base_root);
  if (const std::string* failure = failure_of(root_checked)) return Sentence{*failure};
  const fs::path root = canonical_or_same(std::get<fs::path>(root_checked));
  if (present(base_root) && !path_is_within(folder, root)) {
    return Sentence{"Folder is outside the project root: " + folder.native()};
  }
  DesktopArtifactDirectory listing;
  listing.path = display_path(folder);
  const bool has_parent = !folder.relative_path().empty();
  // The parent is offered only while it stays within the root: with root "/p", the folder "/p/src"
  // gets "/p" and "/p" itself gets none. Without a base root the working folder sets this limit,
  // though folders outside it can still be listed.
  if (has_parent && folder != root) {
    fs::path parent = folder.parent_path();
    if (path_is_within(parent, root)) listing.parent_path = display_path(parent);
  }

  // No object owns this handle, so each return before the closedir after the loop has to close it
  // first.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Sentence{system_error_text(errno)};
  struct Read {
    DesktopArtifactDirectoryEntry entry;
    std::string key;
  };
  std::vector<Read> entries;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    dirent* item = ::readdir(dir);
    if (item == nullptr) {
      int error = errno;
      if (error != 0) {
        ::closedir(dir);
        return Sentence{system_error_text(error)};
      }
      break;
    }
    std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    // The cleaned name serves for display and sorting only; the entry's path is built from the raw
    // name, so that it still leads to the real file.
    const std::string name(text::trim(core::json::sanitize_utf8(raw)));
    if (name.empty() || name == ".DS_Store") continue;
    struct stat entry_stat {};
    // Links are described as themselves: a link to a folder is listed as a non-directory with the
    // link's own size, and a dangling link doesn't fail the call. An entry that can't be examined
    // ends the whole listing.
    if (::fstatat(::dirfd(dir), item->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      ::closedir(dir);
      return Sentence{system_error_text(error)};
    }
    Read read;
    read.entry.name = name;
    const fs::path entry_path = folder / std::string(raw);
    read.entry.path = display_path(entry_path);
    read.entry.is_directory = S_ISDIR(entry_stat.st_mode);
    read.entry.kind = read.entry.is_directory ? "directory" : artifact_file_kind(entry_path);
    if (!read.entry.is_directory) read.entry.size_bytes = static_cast<std::uint64_t>(entry_stat.st_size);
    // Computed once for each entry, rather than in every comparison of the sort.
    read.key = text::to_lower_full(name);
    entries.push_back(std::move(read));
  }
  ::closedir(dir);
  // Folders come first, then names regardless of case: "src", "Apple.md", "banana.md". Entries
  // with equal keys, such as "A" and "a", keep the order in which they were read.
  std::stable_sort(entries.begin(), entries.end(), [](const Read& a, const Read& b) {
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    return a.key < b.key;
  });
  // Cut after sorting, so the entries dropped are the last in the sorted order, with files going
  // before folders.
  if (entries.size() > kDirectoryEntries) entries.resize(kDirectoryEntries);
  for (Read& read : entries) listing.entries.push_back(std::move(read.entry));
  return listing;
}

void register_commands(shell::CommandRegistry& registry) {
  using shell::CommandCall;
  using shell::CommandOwner;
  namespace json = core::json;
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_artifact_preview", [](const CommandCall& call) {
    auto args = call.args();
    std::string path = args.string("path");
    std::optional<std::string> base_root = args.optional("baseRoot", json::read_string);
    // The strings are passed as parameters because a coroutine moves those into its own frame;
    // captures would be lost with the temporary lambda at the end of this statement.
    return [](std::string path, std::optional<std::string> base_root) -> asio::awaitable<std::string> {
      co_return attachments::detail::record_text(
          attachments::detail::value_or_throw(desktop_chat_artifact_preview(path, base_root)));
    }(std::move(path), std::move(base_root));
  });
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_artifact_directory", [](const CommandCall& call) {
    auto args = call.args();
    std::optional<std::string> path = args.optional("path", json::read_string);
    std::optional<std::string> base_root = args.optional("baseRoot", json::read_string);
    return [](std::optional<std::string> path, std::optional<std::string> base_root) -> asio::awaitable<std::string> {
      co_return attachments::detail::record_text(
          attachments::detail::value_or_throw(desktop_chat_artifact_directory(path, base_root)));
    }(std::move(path), std::move(base_root));
  });
}

}  // namespace tamsu::desktop::chat::artifacts
