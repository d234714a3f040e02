#include "tamsu/tools/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "args.hpp"
#include "file_io.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/blocking.hpp"
#include "workspace_io.hpp"

namespace tamsu::tools {

namespace stdfs = std::filesystem;
using core::IoError;
using core::TamsuError;

void ensure_write_allowed(const ToolContext& ctx, const stdfs::path& target, std::string_view label) {
  detail::check_write_target(ctx, target, label, false);
}

ToolScheduling path_argument_scheduling(const nlohmann::json& args, const ToolContext& ctx) {
  const std::string* path = detail::string_arg(args, "path");
  if (!path) return ToolScheduling::mutating_unknown();
  return ToolScheduling::mutating_paths({core::local_paths::resolve_local_path(ctx.cwd, *path)});
}

namespace {

core::fs::AtomicWriteOptions replacement_options() {
  core::fs::AtomicWriteOptions options;
  options.mode = 0666 & ~detail::current_umask();
  options.keep_existing_mode = true;
  return options;
}

// A device or FIFO is written into, never replaced (renaming over /dev/null
// would break the system); a FIFO without a reader fails instead of blocking.
bool is_written_into(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

void write_into(int fd, std::string_view content) {
  if (fd < 0) throw IoError::from_errno(errno);
  core::UniqueFd guard(fd);
  core::fs::write_all(fd, content);
}

constexpr int kWriteIntoFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

void replace_file_content(const stdfs::path& path, std::string_view content) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && is_written_into(st)) {
    write_into(::open(path.c_str(), kWriteIntoFlags), content);
    return;
  }
  core::fs::write_file_atomically(path, content, replacement_options());
}

namespace detail {

void replace_entry_content(const BeneathEntry& entry, std::string_view content) {
  struct stat st;
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_written_into(st)) {
    write_into(::openat(entry.dir.get(), entry.name.c_str(), kWriteIntoFlags | O_NOFOLLOW), content);
    return;
  }
  core::fs::write_file_atomically_at(entry.dir.get(), entry.name, content, replacement_options());
}

}  // namespace detail

std::string_view WriteTool::description() const {
  return "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Automatically "
         "creates parent directories.";
}

nlohmann::json WriteTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Path to the file to write"}}},
            {"content", {{"type", "string"}, {"description", "Content to write to the file"}}}}},
          {"required", {"path", "content"}}};
}

asio::awaitable<ToolResult> WriteTool::execute(nlohmann::json args, const ToolContext& ctx,
                                               core::CancellationToken) const {
  const std::string* path_arg = detail::string_arg(args, "path");
  if (!path_arg) throw TamsuError::tool("Missing 'path' parameter");
  const std::string* content_arg = detail::string_arg(args, "content");
  if (!content_arg) throw TamsuError::tool("Missing 'content' parameter");
  std::string shown_path = *path_arg;
  std::string content = *content_arg;
  stdfs::path path = core::local_paths::resolve_local_path(ctx.cwd, shown_path);

  detail::WriteTarget target = detail::check_write_target(ctx, path, "write", true);
  if (after_check_) after_check_();

  const std::uint64_t bytes = content.size();
  if (target.root) {
    auto job = [target = std::move(target), content = std::move(content)] {
      detail::BeneathEntry entry;
      try {
        entry = detail::open_beneath(*target.root, target.relative, true, "write");
      } catch (const IoError& e) {
        throw TamsuError::tool("Failed to create directories: " + e.message());
      }
      try {
        detail::replace_entry_content(entry, content);
      } catch (const IoError& e) {
        throw TamsuError::tool("Failed to write " + target.path.string() + ": " + e.message());
      }
    };
    co_await run_blocking(std::move(job));
  } else {
    if (path.has_parent_path()) {
      try {
        auto make_parents = [parent = path.parent_path()] {
          std::error_code ec;
          stdfs::create_directories(parent, ec);
          if (ec) throw IoError::from_error_code(ec);
        };
        co_await run_blocking(std::move(make_parents));
      } catch (const IoError& e) {
        throw TamsuError::tool("Failed to create directories: " + e.message());
      }
    }
    try {
      auto job = [path, content = std::move(content)] { replace_file_content(path, content); };
      co_await run_blocking(std::move(job));
    } catch (const IoError& e) {
      throw TamsuError::tool("Failed to write " + path.string() + ": " + e.message());
    }
  }
  co_return text_result_with("Successfully wrote " + std::to_string(bytes) + " bytes to " + shown_path,
                             nlohmann::json{{"path", shown_path}, {"bytes", bytes}});
}

}  // namespace tamsu::tools
