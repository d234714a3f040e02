#include "tamsu/tools/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "args.hpp"
#include "file_io.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/image.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools {

using core::IoError;
using core::TamsuError;

bool is_image_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext = core::text::ascii_lower(std::string_view(ext).substr(1));
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp";
}

std::string_view ReadTool::description() const {
  return "Read the contents of a file. Supports text files and images (jpg, png, gif, webp). Images are sent as "
         "attachments. For text files, output is truncated to 2000 lines or 50KB (whichever is hit first). Use "
         "offset/limit for large files.";
}

nlohmann::json ReadTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Path to the file to read (relative or absolute)"}}},
            {"offset", {{"type", "number"}, {"description", "Line number to start reading from (1-indexed)"}}},
            {"limit", {{"type", "number"}, {"description", "Maximum number of lines to read"}}}}},
          {"required", {"path"}}};
}

namespace {

// Checked in the job that reads the file: one trip to the blocking pool is
// most of what reading a small file costs.
struct stat throw_if_missing(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw TamsuError::tool("File not found: " + path.string());
  return st;
}

struct TextWindow {
  std::uint64_t total = 0;
  // The window's lines joined with "\n", kept only up to a little past the byte cap.
  std::string joined;
  bool overflow = false;
};

// Streams the file once: counts every line, keeps lines [start, start + limit)
// and never holds more than the cap of them, whatever the file's size.
TextWindow scan_text(const std::filesystem::path& path, std::uint64_t start, std::uint64_t limit,
                     const core::CancellationToken& cancel) {
  core::UniqueFd fd = detail::open_regular_file(path);
  const std::uint64_t end = limit > UINT64_MAX - start ? UINT64_MAX : start + limit;
  // Enough bytes to place the cut on a character boundary.
  constexpr std::size_t kKeep = kReadMaxBytes + 8;

  TextWindow w;
  detail::Utf8Validator utf8;
  std::uint64_t line = 0;       // index of the line being read
  bool line_has_bytes = false;  // the current line has any byte (for the last line)
  bool window_started = false;

  auto keep = [&](const char* p, std::size_t n) {
    if (w.overflow) return;
    std::size_t room = kKeep - w.joined.size();
    if (n > room) {
      w.joined.append(p, room);
      w.overflow = true;
    } else {
      w.joined.append(p, n);
    }
  };
  auto begin_line = [&] {
    if (window_started) keep("\n", 1);
    window_started = true;
  };

  // Small enough to stay in cache between the copy and the scans. On a cache
  // line: the kernel copies into a buffer at 16 or 48 bytes past one (where
  // malloc leaves it) about a fifth slower.
  struct alignas(64) Buffer {
    char bytes[128 * 1024];
  };
  const std::unique_ptr<Buffer> buffer(new Buffer);  // not zeroed: every byte read is written first
  bool pending_cr = false;                           // a kept line ended in '\r' that may precede '\n'
  for (;;) {
    if (cancel.is_cancelled()) throw TamsuError::aborted();
    ssize_t got = ::read(fd.get(), buffer->bytes, sizeof buffer->bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    if (got == 0) break;
    std::string_view chunk(buffer->bytes, static_cast<std::size_t>(got));
    if (line >= end || w.overflow) {
      // Past the window only the count matters, and the check: an ASCII
      // run needs none, so both are one pass over it.
      line_has_bytes = chunk.back() != '\n';
      if (utf8.between_characters()) {
        const core::text::AsciiLineFeeds ascii = core::text::count_ascii_line_feeds(chunk);
        line += ascii.line_feeds;
        chunk.remove_prefix(ascii.end);
      }
      if (!utf8.feed(chunk)) throw IoError(IoError::Kind::InvalidData, std::string(detail::kInvalidUtf8));
      line += core::text::count_line_feeds(chunk);
      continue;
    }
    if (!utf8.feed(chunk)) throw IoError(IoError::Kind::InvalidData, std::string(detail::kInvalidUtf8));
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const char* lf = static_cast<const char*>(std::memchr(chunk.data() + pos, '\n', chunk.size() - pos));
      std::size_t seg_end = lf ? static_cast<std::size_t>(lf - chunk.data()) : chunk.size();
      bool in_window = line >= start && line < end;
      if (seg_end > pos) {
        if (in_window) {
          if (!line_has_bytes) begin_line();
          if (pending_cr) keep("\r", 1);
          pending_cr = false;
          std::size_t n = seg_end - pos;
          // Hold back a trailing '\r' until we know whether '\n' follows.
          if (chunk[seg_end - 1] == '\r') {
            pending_cr = true;
            --n;
          }
          keep(chunk.data() + pos, n);
        }
        line_has_bytes = true;
      }
      if (!lf) break;
      if (in_window && !line_has_bytes) begin_line();
      pending_cr = false;
      ++line;
      line_has_bytes = false;
      pos = seg_end + 1;
    }
  }
  if (!utf8.finish()) throw IoError(IoError::Kind::InvalidData, std::string(detail::kInvalidUtf8));
  if (pending_cr) keep("\r", 1);
  w.total = line + (line_has_bytes ? 1 : 0);
  return w;
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint64_t lf = core::text::count_line_feeds(text);
  return lf + (text.back() == '\n' ? 0 : 1);
}

asio::awaitable<ToolResult> read_text(std::filesystem::path path, const nlohmann::json& args,
                                      core::CancellationToken cancel) {
  const std::uint64_t offset = detail::u64_arg(args, "offset").value_or(1);
  const std::uint64_t limit = detail::u64_arg(args, "limit").value_or(kReadDefaultLimit);
  const std::uint64_t start = offset == 0 ? 0 : offset - 1;

  TextWindow w;
  try {
    auto job = [path, start, limit, cancel] {
      throw_if_missing(path);
      return scan_text(path, start, limit, cancel);
    };
    w = co_await run_blocking(std::move(job));
  } catch (const TamsuError&) {
    throw;
  } catch (const IoError& e) {
    throw TamsuError::tool("Failed to read " + path.string() + ": " + e.message());
  }

  if (start >= w.total) {
    co_return text_result_with(
        "File has " + std::to_string(w.total) + " lines. Offset " + std::to_string(offset) + " is past end of file.",
        std::nullopt, true);
  }
  std::uint64_t end = std::min(w.total, limit > UINT64_MAX - start ? UINT64_MAX : start + limit);
  std::string text = std::move(w.joined);
  if (text.size() > kReadMaxBytes) {
    std::size_t cut = safe_char_boundary_at_or_before(text, kReadMaxBytes);
    std::string_view kept(text.data(), cut);
    if (auto lf = kept.rfind('\n'); lf != std::string_view::npos) cut = lf;
    text.resize(cut);
    end = start + count_lines(text);
  }
  if (end < w.total) {
    text += "\n\n[" + std::to_string(w.total - end) + " more lines in file. Use offset=" + std::to_string(end + 1) +
            " to continue.]";
  }
  nlohmann::json details = {{"path", path.string()}, {"totalLines", w.total}, {"startLine", offset}, {"endLine", end}};
  co_return text_result_with(std::move(text), std::move(details));
}

asio::awaitable<ToolResult> read_image(std::filesystem::path path) {
  auto load = [path] {
    struct stat st = throw_if_missing(path);
    if (!S_ISREG(st.st_mode)) throw TamsuError::tool("Image input must be a regular file.");
    core::UniqueFd fd = [&] {
      try {
        return detail::open_regular_file(path, &st);
      } catch (const IoError& e) {
        // Replaced by something else since the check above.
        if (e.kind() == IoError::Kind::InvalidInput || e.kind() == IoError::Kind::IsADirectory) {
          throw TamsuError::tool("Image input must be a regular file.");
        }
        throw;
      }
    }();
    // More than the size limit is never needed to give the same answer.
    return core::fs::read_all(fd.get(), kMaxImageBytes);
  };
  std::string bytes = co_await run_blocking(std::move(load));
  ContentBlock block;
  try {
    auto decode = [bytes = std::move(bytes)] { return image_content(bytes); };
    block = co_await run_blocking(std::move(decode));
  } catch (const TamsuError&) {
    throw;
  } catch (...) {
    throw TamsuError::tool("Image decoding failed.");
  }
  ToolResult result;
  result.content.push_back(std::move(block));
  co_return result;
}

}  // namespace

asio::awaitable<ToolResult> ReadTool::execute(nlohmann::json args, const ToolContext& ctx,
                                              core::CancellationToken cancel) const {
  const std::string* path_arg = detail::string_arg(args, "path");
  if (!path_arg) throw TamsuError::tool("Missing 'path' parameter");
  std::filesystem::path path = core::local_paths::resolve_local_path(ctx.cwd, *path_arg);
  if (is_image_path(path)) co_return co_await read_image(std::move(path));
  co_return co_await read_text(std::move(path), args, std::move(cancel));
}

}  // namespace tamsu::tools
