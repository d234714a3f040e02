/*
 * Copies, reads, describes and stores attachment files, and registers the commands that do so. The
 * copy helpers return 0 or an errno value, and the functions above them turn that into a sentence
 * inside Checked. Only the registered handlers throw, through value_or_throw, so the other
 * functions can be called from code that wants the failure as a value. Paths to be read or
 * downloaded go through ensure_attachment_file_path first, and the file is then opened by its
 * canonical path.
 */
#include "tamsu/desktop/chat/attachments/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "command_json.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat::attachments {

namespace fs = std::filesystem;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// Copies from the current offsets to the end of `in` and returns 0 or an errno value. It lets the
// kernel move the data first and falls back to a read and write loop.
int copy_contents(int in, int out) {
  for (;;) {
    // Null offsets make the call advance both descriptors' own positions. If it copies 1 GiB and
    // then reports EINVAL, the loop below carries on at 1 GiB instead of starting over.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors say that this kind of copy is not possible here, for instance across file
    // systems, so plain reads and writes may still work. Others, such as ENOSPC, would fail there
    // too and are returned.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::size_t done = 0;
    // A write may take fewer bytes than offered: with 1000 read and 600 written, the next round
    // offers the 400 from offset 600.
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

// `mode` of nothing takes the source's read and write bits.
int copy_file(const fs::path& source, const fs::path& target, int create_flags, bool remove_on_failure,
              std::optional<mode_t> mode = std::nullopt) {
  // The source is opened first, so a missing one returns its error before the target is created or
  // truncated.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  // A new file starts as 0600, so other users cannot open it while it is being filled. The final
  // mode is set after the contents are complete; a source of 0755 gives 0755 & 0666 = 0644.
  core::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create_flags, 0600));
  if (!out) return errno;
  int error = copy_contents(in.get(), out.get());
  // A copy keeps only the read and write bits: a received file never arrives runnable.
  if (error == 0 && ::fchmod(out.get(), mode ? *mode : st.st_mode & 0666) != 0) error = errno;
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // up ownership first, so the destructor does not close the descriptor again.
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  // A failed open has already returned above, so with O_EXCL this removes only a file that this
  // call created.
  if (error != 0 && remove_on_failure) ::unlink(target.c_str());
  return error;
}

}  // namespace

// Fails with EEXIST when the name is taken, even by a dangling link, and leaves no partial file
// behind.
int copy_into_new_file(const fs::path& source, const fs::path& target) {
  return copy_file(source, target, O_EXCL, true);
}

// Replaces the contents of an existing target and keeps the file after a failure, as it may have
// been there before. Source and target must be different files, because the truncation comes
// before the first read.
int copy_over_file(const fs::path& source, const fs::path& target) { return copy_file(source, target, O_TRUNC, false); }

// Ends as 0600 whatever the source's mode, also when the target already existed with wider bits.
int copy_over_private_file(const fs::path& source, const fs::path& target) {
  return copy_file(source, target, O_TRUNC, false, 0600);
}

// Prefers a name that is not blank, then the file's own name if it is valid UTF-8, then the
// fallback. A given name comes back unchanged and may still hold slashes, so callers pass the
// result through safe_attachment_name.
std::string chosen_copy_name(const fs::path& canonical, const std::optional<std::string>& name) {
  if (name && !core::text::is_blank(*name)) return *name;
  std::optional<std::string> own = path_file_name(canonical.native());
  if (own && core::text::is_valid_utf8(*own)) return *own;
  return std::string(kFallbackName);
}

Checked<std::string> store_attachment(std::string_view name, std::string_view bytes) {
  Checked<DesktopStoredChatAttachment> stored = store_chat_attachment_bytes(name, bytes);
  if (const std::string* failure = failure_of(stored)) return Sentence{*failure};
  return std::get<DesktopStoredChatAttachment>(stored).path;
}

// Describes the file where it lies, without copying it, and replaces only the record's name.
Checked<DesktopStoredChatAttachment> store_attachment_path(std::string_view path,
                                                           const std::optional<std::string>& name) {
  Checked<DesktopStoredChatAttachment> described = stored_chat_attachment_from_path(path);
  if (failure_of(described)) return described;
  DesktopStoredChatAttachment record = std::get<DesktopStoredChatAttachment>(std::move(described));
  // Folders carry no size and skip this limit; a file of exactly the limit passes.
  if (record.size_bytes && *record.size_bytes > kMaxAttachmentBytes) {
    return Sentence{"Attachments must be 2 GiB or smaller."};
  }
  std::string display;
  if (name && !core::text::is_blank(*name)) {
    display = *name;
  } else if (std::optional<std::string> own = path_file_name(path); own && core::text::is_valid_utf8(*own)) {
    display = *own;
  } else {
    display = std::string(kFallbackName);
  }
  record.name = safe_attachment_name(display);
  return record;
}

Checked<std::string> read_attachment(std::string_view path) {
  Checked<fs::path> checked = ensure_attachment_file_path(path);
  if (const std::string* failure = failure_of(checked)) return Sentence{*failure};
  const fs::path& canonical = std::get<fs::path>(checked);
  auto unreadable = [&](int error) {
    return Sentence{"Unable to read attachment " + canonical.native() + ": " + system_error_text(error)};
  };
  core::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unreadable(errno);
  struct stat st {};
  // A failed fstat counts as size 0 instead of ending the read, since the size is only an
  // expectation and the limit passed beside it is the largest possible.
  const std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  try {
    return core::fs::read_all(fd.get(), std::numeric_limits<std::size_t>::max(), expected);
  } catch (const core::IoError& e) {
    return Sentence{"Unable to read attachment " + canonical.native() + ": " + e.message()};
  }
}

Checked<std::string> download_attachment(std::string_view path, const std::optional<std::string>& name) {
  Checked<fs::path> checked = ensure_attachment_file_path(path);
  if (const std::string* failure = failure_of(checked)) return Sentence{*failure};
  const fs::path& canonical = std::get<fs::path>(checked);
  const std::string safe = safe_attachment_name(chosen_copy_name(canonical, name));
  // The first free name is taken by creating it exclusively, so a download
  // that took a name meanwhile makes this one move on instead of replacing it.
  Checked<fs::path> first = unique_download_path(safe);
  if (const std::string* failure = failure_of(first)) return Sentence{*failure};
  // Only the folder is taken from this result; unique_download_path has also created it. The loop
  // tries the names again from the start.
  const fs::path folder = std::get<fs::path>(first).parent_path();
  for (int n = 0; n <= 999; ++n) {
    fs::path target = folder / download_candidate_name(safe, n);
    int error = copy_into_new_file(canonical, target);
    // Only a taken name moves on: if "report.pdf" exists, n = 1 tries "report (1).pdf". Another
    // error, such as a full disk, would repeat for each name and ends the download.
    if (error == EEXIST) continue;
    if (error != 0) return Sentence{system_error_text(error)};
    return display_path(target);
  }
  return Sentence{"Unable to choose a unique download filename"};
}

// Each handler reads its arguments first, then calls a lambda coroutine that captures nothing and
// takes them by value. Parameters live in the coroutine's frame, whereas captures would be gone
// with the temporary lambda once the handler returns.
void register_file_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_store_attachment", [](const CommandCall& call) {
    auto args = call.args();
    std::string name = args.string("name");
    std::string data = args.get("data", detail::read_byte_array);
    return [](std::string name, std::string data) -> asio::awaitable<std::string> {
      co_return detail::string_text(detail::value_or_throw(store_attachment(name, data)));
    }(std::move(name), std::move(data));
  });
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_store_attachment_path", [](const CommandCall& call) {
    auto args = call.args();
    std::string path = args.string("path");
    std::optional<std::string> name = args.optional("name", core::json::read_string);
    return [](std::string path, std::optional<std::string> name) -> asio::awaitable<std::string> {
      co_return detail::record_text(detail::value_or_throw(store_attachment_path(path, name)));
    }(std::move(path), std::move(name));
  });
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_read_attachment", [](const CommandCall& call) {
    std::string path = call.args().string("path");
    return [](std::string path) -> asio::awaitable<std::string> {
      // Bytes travel as a JSON array of numbers, so "AB" is answered as [65,66].
      co_return detail::byte_array_text(detail::value_or_throw(read_attachment(path)));
    }(std::move(path));
  });
  registry.add_async_text(CommandOwner::Attachments, "desktop_chat_download_attachment", [](const CommandCall& call) {
    auto args = call.args();
    std::string path = args.string("path");
    std::optional<std::string> name = args.optional("name", core::json::read_string);
    return [](std::string path, std::optional<std::string> name) -> asio::awaitable<std::string> {
      co_return detail::string_text(detail::value_or_throw(download_attachment(path, name)));
    }(std::move(path), std::move(name));
  });
}

}  // namespace tamsu::desktop::chat::attachments
