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

namespace tamsu::tools {

namespace stdfs = std::filesystem;
using core::IoError;
using core::TamsuError;

namespace {

bool starts_with_components(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows up as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

stdfs::path canonical_write_target(const stdfs::path& target) {
  std::error_code ec;
  std::vector<stdfs::path> missing;
  stdfs::path current = target;
  int hops = 0;
  for (;;) {
    if (stdfs::exists(current, ec)) break;
    if (stdfs::is_symlink(current, ec)) {
      // A dangling link is written through, so it is judged by where it points.
      if (++hops > 40) throw TamsuError::io(IoError::from_errno(ELOOP));
      stdfs::path link = stdfs::read_symlink(current, ec);
      if (ec) throw TamsuError::io(IoError::from_error_code(ec));
      current = link.is_absolute() ? link : current.parent_path() / link;
      continue;
    }
    stdfs::path last = current.filename();
    if (last == "." || (last.empty() && !current.native().empty() && current.native().back() == '/' &&
                        current.has_relative_path())) {
      // "a/." and "a/" name "a".
      current = current.parent_path();
      continue;
    }
    if (last.empty() || last == "..") {
      throw TamsuError::tool("Cannot resolve write target outside filesystem root: " + target.string());
    }
    missing.push_back(last);
    if (!current.has_parent_path() || current.parent_path() == current) {
      throw TamsuError::tool("Cannot resolve write target parent for " + target.string());
    }
    current = current.parent_path();
  }
  stdfs::path base = stdfs::canonical(current, ec);
  if (ec) throw TamsuError::io(IoError::from_error_code(ec));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
  return base;
}

}  // namespace

void ensure_write_allowed(const ToolContext& ctx, const stdfs::path& target, std::string_view label) {
  if (ctx.execution_policy == ToolExecutionPolicy::Yolo) return;
  std::error_code ec;
  stdfs::path root = stdfs::canonical(ctx.cwd, ec);
  if (ec) root = ctx.cwd;
  stdfs::path canonical = canonical_write_target(target);
  if (starts_with_components(canonical, root)) return;
  throw TamsuError::tool(std::string(label) + " is restricted to the workspace in safety mode: " + canonical.string() +
                         " is outside " + root.string());
}

ToolScheduling path_argument_scheduling(const nlohmann::json& args, const ToolContext& ctx) {
  const std::string* path = detail::string_arg(args, "path");
  if (!path) return ToolScheduling::mutating_unknown();
  return ToolScheduling::mutating_paths({core::local_paths::resolve_local_path(ctx.cwd, *path)});
}

void replace_file_content(const stdfs::path& path, std::string_view content) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or FIFO is written into, never replaced (renaming over
    // /dev/null would break the system); a FIFO without a reader fails
    // instead of blocking.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw IoError::from_errno(errno);
    detail::Fd guard(fd);
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::from_errno(errno);
      }
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    return;
  }
  core::fs::AtomicWriteOptions options;
  options.mode = 0666 & ~detail::current_umask();
  options.keep_existing_mode = true;
  core::fs::write_file_atomically(path, content, options);
}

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

  ensure_write_allowed(ctx, path, "write");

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
  const std::uint64_t bytes = content.size();
  try {
    auto job = [path, content = std::move(content)] { replace_file_content(path, content); };
    co_await run_blocking(std::move(job));
  } catch (const IoError& e) {
    throw TamsuError::tool("Failed to write " + path.string() + ": " + e.message());
  }
  co_return text_result_with("Successfully wrote " + std::to_string(bytes) + " bytes to " + shown_path,
                             nlohmann::json{{"path", shown_path}, {"bytes", bytes}});
}

}  // namespace tamsu::tools
