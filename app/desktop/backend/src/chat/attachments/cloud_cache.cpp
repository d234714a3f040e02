/*
 * Keeps private local copies of cloud attachments, in a folder for each account and under names
 * derived from the attachment id. write and copy differ only in how they fill a temporary file;
 * store does the rest: it looks for an existing copy, renames the filled file into place and
 * prunes the folder. Since a copy appears under its final name only by that rename, cached can
 * take a non-empty regular file there as complete.
 */
#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"
#include "tamsu/core/text/digest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/file_commands.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::attachments::cloud_cache {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::string_view kInvalidId = "Cloud attachment id is invalid";
constexpr std::string_view kNoAccount = "Cloud account storage is unavailable";
// "." + a 36-character UUID + ".tmp" in place of the extension.
constexpr std::size_t kTemporaryTail = 41;

std::string hex_of(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed, and a byte such as 0xC3 would then give a negative index; as unsigned it
    // gives "c3".
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Bytes of the name before the dot its temporary name replaces from.
std::size_t temporary_base_length(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  // A dot at the start doesn't begin an extension: ".env" counts 4 bytes, while "a.tar.gz" counts
  // the 5 of "a.tar".
  return dot == std::string_view::npos || dot == 0 ? file_name.size() : dot;
}

// The temporary name must fit as well and can be the longer one: "x.md" has 4 bytes, but its
// temporary name has 1 + 41 = 42.
bool fits(std::string_view file_name) {
  return file_name.size() <= kMaxFileNameBytes &&
         temporary_base_length(file_name) + kTemporaryTail <= kMaxFileNameBytes;
}

}  // namespace

// The id leads the name, so equal file names of different attachments stay apart: id "ab" with the
// safe name "n.md" gives "6162-n.md". Only when that is too long are the id hashed, if need be,
// and the name shortened. The result depends on nothing but the arguments, which is what lets a
// later lookup find the copy.
std::string cache_file_name(std::string_view trimmed_id, std::string_view name) {
  const std::string safe = safe_attachment_name(name);
  const std::string hex = hex_of(trimmed_id);
  std::string whole = hex + "-" + safe;
  if (fits(whole)) return whole;
  // At most 65 bytes: an id of 32 bytes still fits as 64 hex digits, a longer one is replaced by
  // its SHA-256, also 64 digits, and the dash is added.
  const std::string prefix = (hex.size() <= 64 ? hex : core::text::sha256_hex(trimmed_id)) + "-";
  std::size_t dot = safe.rfind('.');
  std::string_view stem = dot == std::string::npos ? std::string_view(safe) : std::string_view(safe).substr(0, dot);
  std::string_view suffix = dot == std::string::npos ? std::string_view() : std::string_view(safe).substr(dot);
  const std::size_t limit = kMaxFileNameBytes - prefix.size();
  // An ending this long leaves no room for the stem, so the name is the prefix and the start of
  // the ending.
  if (suffix.size() > limit) {
    return prefix + std::string(text::take_bytes(suffix, limit));
  }
  // The stem is bounded by the final name and by the temporary one. With the ending ".pdf" the
  // second bound is tighter, as its tail takes 41 bytes instead of 4.
  const std::size_t room = std::min(limit - suffix.size(), kMaxFileNameBytes - kTemporaryTail - prefix.size());
  return prefix + std::string(text::take_bytes(stem, room)) + std::string(suffix);
}

// The file lies next to its target, so the later rename stays within one folder, and the UUID
// keeps simultaneous stores of the same attachment from writing into one file. "6162-n.md" becomes
// "6162-n.", the UUID and ".tmp".
fs::path temporary_path(const fs::path& cache_path) {
  const std::string file_name = cache_path.filename().native();
  const std::string base = file_name.substr(0, temporary_base_length(file_name));
  return cache_path.parent_path() / (base + "." + session::generate_uuid() + ".tmp");
}

// The account is told by the last component of TAMSU_STORAGE_ROOT, written in hex: a root ending
// in "/ab" gives "cloud/6162". The folder is created here, so even a mere lookup through cached
// creates it.
Checked<fs::path> account_folder() {
  std::optional<std::string> root = core::env::get("TAMSU_STORAGE_ROOT");
  if (!root) return Sentence{std::string(kNoAccount)};
  std::optional<std::string> last = path_file_name(*root);
  if (!last || !text::is_valid_utf8(*last) || text::is_blank(*last)) return Sentence{std::string(kNoAccount)};
  Checked<fs::path> storage = storage_folder();
  if (failure_of(storage)) return storage;
  fs::path folder = std::get<fs::path>(storage) / "cloud" / hex_of(*last);
  std::error_code ec;
  core::fs::create_private_directories(folder, ec);
  if (ec) return Sentence{system_error_text(ec.value())};
  return folder;
}

Checked<fs::path> path(std::string_view attachment_id, std::string_view name) {
  std::string_view trimmed = text::trim(attachment_id);
  if (trimmed.empty() || trimmed.size() > 256) return Sentence{std::string(kInvalidId)};
  Checked<fs::path> folder = account_folder();
  if (failure_of(folder)) return folder;
  return std::get<fs::path>(folder) / cache_file_name(trimmed, name);
}

// Three outcomes: a failure, no copy, or the path of the copy. An empty file or something other
// than a regular file counts as no copy, and only ENOENT counts as a missing file; other stat
// errors are failures.
Checked<std::optional<fs::path>> cached(std::string_view attachment_id, std::string_view name) {
  Checked<fs::path> file = path(attachment_id, name);
  if (const std::string* failure = failure_of(file)) return Sentence{*failure};
  struct stat st {};
  if (::stat(std::get<fs::path>(file).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return Sentence{system_error_text(errno)};
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) return std::optional<fs::path>(std::get<fs::path>(file));
  return std::optional<fs::path>();
}

namespace {

// A store: the lookup, the temporary file filled by `fill`, the rename, the pruning.
template <class Fill>
Checked<std::string> store(std::string_view attachment_id, std::string_view name, Fill fill) {
  // An existing copy wins: fill isn't called, and the new content is ignored.
  Checked<std::optional<fs::path>> present = cached(attachment_id, name);
  if (const std::string* failure = failure_of(present)) return Sentence{*failure};
  if (const auto& found = std::get<std::optional<fs::path>>(present)) return display_path(*found);
  Checked<fs::path> target = path(attachment_id, name);
  if (const std::string* failure = failure_of(target)) return Sentence{*failure};
  const fs::path& file = std::get<fs::path>(target);
  const fs::path temporary = temporary_path(file);
  // A temporary file that never becomes the copy is removed: pruning passes over them.
  if (std::optional<std::string> failed = fill(temporary)) {
    ::unlink(temporary.c_str());
    return Sentence{*failed};
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int error = errno;
    ::unlink(temporary.c_str());
    return Sentence{system_error_text(error)};
  }
  if (!file.has_parent_path()) return Sentence{"Cloud attachment cache is unavailable"};
  // The new copy is named as the one to keep, so it survives even if it alone exceeds the budget.
  if (std::optional<std::string> failed = prune(file.parent_path(), file)) return Sentence{*failed};
  return display_path(file);
}

}  // namespace

Checked<std::string> write(std::string_view attachment_id, std::string_view name, std::string_view bytes) {
  return store(attachment_id, name, [bytes](const fs::path& temporary) -> std::optional<std::string> {
    core::UniqueFd fd = core::fs::open_private_file(temporary, O_WRONLY | O_TRUNC);
    if (!fd) return system_error_text(errno);
    if (std::optional<std::string> failed = write_all_to(fd.get(), bytes)) return failed;
    // Closed by hand because a write error may show up only at close, which a destructor couldn't
    // report. release() gives up ownership first, so the descriptor isn't closed twice.
    if (::close(fd.release()) != 0) return system_error_text(errno);
    return std::nullopt;
  });
}

Checked<std::string> copy(std::string_view attachment_id, std::string_view name, std::string_view source) {
  return store(attachment_id, name, [&](const fs::path& temporary) -> std::optional<std::string> {
    // The source is checked inside fill, so it isn't looked at when a copy already exists.
    Checked<fs::path> checked = ensure_attachment_file_path(source);
    if (const std::string* failure = failure_of(checked)) return *failure;
    if (int error = copy_over_private_file(std::get<fs::path>(checked), temporary); error != 0) {
      return system_error_text(error);
    }
    return std::nullopt;
  });
}

// Deletes the oldest files until the total is within the budget: with sizes 5, 4 and 3 from oldest
// to newest and a budget of 8, removing the first leaves 7 and the loop stops. Only a folder that
// can't be opened is reported; entries that can't be examined or deleted are passed over.
std::optional<std::string> prune(const fs::path& folder, const fs::path& keep, std::uint64_t budget) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return system_error_text(errno);
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    struct timespec modified;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    candidates.push_back({folder / entry->d_name, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(dir);
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (const Candidate& candidate : candidates) {
    if (total <= budget) break;
    // A temporary file may still be being filled by another store. It counts towards the total but
    // is left in place, as is the copy to keep.
    if (candidate.path == keep || candidate.path.extension() == ".tmp") continue;
    // Only a file really deleted lowers the total, and std::min keeps the unsigned value from
    // wrapping below zero.
    if (::unlink(candidate.path.c_str()) == 0) total -= std::min(total, candidate.size);
  }
  return std::nullopt;
}

}  // namespace tamsu::desktop::chat::attachments::cloud_cache
