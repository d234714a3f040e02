/*
 * Stores a reflection lesson in two places: as a line in a Markdown file, then as a record in the
 * session store that names the file. The callback built at the end hands each request to
 * store_lesson, which checks the scope and source, appends the line, and saves the record under
 * the connection's lock. A failed append therefore leaves no record, while a failed save leaves
 * the line in the file. File and database work both go through run_blocking.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "tamsu/core/clock.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/session/tasks.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::reflection {

namespace {

using tools::ReflectionLessonRequest;
using tools::ReflectionLessonResponse;

// Compares against each scope's own text, so the match is exact: other case or outer spaces are
// refused. A new scope must join the list below, or its name is rejected.
std::optional<session::ReflectionScope> parse_scope(std::string_view text) {
  using session::ReflectionScope;
  for (auto scope : {ReflectionScope::Conversation, ReflectionScope::Group, ReflectionScope::Project}) {
    if (session::reflection_scope_text(scope) == text) return scope;
  }
  return std::nullopt;
}

std::optional<session::ReflectionSource> parse_source(std::string_view text) {
  using session::ReflectionSource;
  for (auto source : {ReflectionSource::UserCorrection, ReflectionSource::RepeatedFailure, ReflectionSource::Outcome,
                      ReflectionSource::Manual}) {
    if (session::reflection_source_text(source) == text) return source;
  }
  return std::nullopt;
}

// Every run of white space, line breaks included, becomes one space.
std::string one_line(std::string_view text) {
  std::string line;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (core::text::is_white_space(core::text::next_char(text, i))) {
      // The space is only remembered here and written before the next visible character, so none
      // appears at either end: "  a \n b " becomes "a b".
      pending_space = !line.empty();
      continue;
    }
    if (pending_space) line.push_back(' ');
    pending_space = false;
    line.append(text.substr(start, i - start));
  }
  return line;
}

// Trims the ID just as the path's slug and hash do, so IDs that differ only in outer white space
// share a file and a header.
std::string header_text(std::string_view scope, std::string_view scope_id) {
  std::string header = "# Scoped reflection lessons\n\nScope: `";
  header.append(scope).append("`\nScope ID: `").append(core::text::trim(scope_id));
  header.append("`\n\nLessons are stored here so the system prompt only needs this artifact path.\n\n## Lessons\n");
  return header;
}

// Must directly follow the failed call, since a later library call may overwrite errno.
[[noreturn]] void fail_with_errno() { throw core::TamsuError::tool(core::IoError::from_errno(errno).message()); }

// The header (for a new or empty file) and the line go out in one append
// write while the file's lock is held, so two writers never interleave and
// never both write the header.
void append_lesson(const std::filesystem::path& path, std::string_view scope, std::string_view scope_id,
                   const std::string& line) {
  std::error_code ec;
  core::fs::create_private_directories(path.parent_path(), ec);
  if (ec) throw core::TamsuError::tool(core::IoError::from_error_code(ec).message());
  const core::UniqueFd fd = core::fs::open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) fail_with_errno();
  try {
    core::fs::lock_file(fd, core::fs::LockMode::Exclusive);
    struct stat info {};
    // The size is read only after the lock is taken; two writers that both saw 0 would each add a
    // header. A failed fstat counts as empty, so the lesson still gets written.
    const bool needs_header = ::fstat(fd.get(), &info) != 0 || info.st_size == 0;
    std::string text = needs_header ? header_text(scope, scope_id) : std::string();
    text.append(line);
    core::fs::write_all(fd.get(), text);
  } catch (const core::IoError& e) {
    throw core::TamsuError::tool(e.message());
  }
}

asio::awaitable<ReflectionLessonResponse> store_lesson(session::SessionConnection conn, std::string artifacts_dir,
                                                       ReflectionLessonRequest request) {
  const auto scope = parse_scope(request.scope);
  if (!scope) throw core::TamsuError::tool("unknown reflection scope `" + request.scope + "`");
  const auto source = parse_source(request.source);
  if (!source) throw core::TamsuError::tool("unknown reflection source `" + request.source + "`");
  // The scope becomes a folder name in this path, so it must have passed parse_scope first.
  const std::filesystem::path path = reflection_lesson_artifact_path(artifacts_dir, request.scope, request.scope_id);
  std::string line = "- " + core::time::format_rfc3339_offset(core::system_clock().wall()) + " [";
  line.append(core::text::trim(request.source)).append("] ").append(one_line(request.lesson)).append("\n");
  auto write_job = [&path, &request, &line] { append_lesson(path, request.scope, request.scope_id, line); };
  co_await tools::run_blocking(std::move(write_job));

  const std::string path_text = path.string();
  session::NewReflectionLesson lesson{*scope, request.scope_id, path_text, *source};
  std::string lesson_id;
  {
    // Taken after the file work, so the connection is not held during the append; it stays locked
    // until the save has finished.
    auto guard = co_await conn->lock();
    auto save_job = [&conn = guard.conn(), &lesson] {
      try {
        return session::save_reflection_lesson(conn, lesson);
      } catch (const core::TamsuError&) {
        throw;
      } catch (const std::exception& e) {
        throw core::TamsuError::tool(e.what());
      }
    };
    lesson_id = co_await tools::run_blocking(std::move(save_job));
  }
  // The request is moved from only now, since the write job and the lesson above read it.
  co_return ReflectionLessonResponse{std::move(lesson_id), std::move(request.scope), std::move(request.scope_id),
                                     path_text};
}

}  // namespace

ReflectionCallback build_reflection_runtime(session::SessionConnection sibling_conn, std::string artifacts_dir) {
  auto callback = [conn = std::move(sibling_conn), dir = std::move(artifacts_dir)](
                      ReflectionLessonRequest request) -> asio::awaitable<ReflectionLessonResponse> {
    // Not a coroutine itself: store_lesson takes its parameters by value, so its frame owns them
    // and does not depend on this closure.
    return store_lesson(conn, dir, std::move(request));
  };
  return std::make_shared<const std::function<asio::awaitable<ReflectionLessonResponse>(ReflectionLessonRequest)>>(
      std::move(callback));
}

}  // namespace tamsu::runtime::reflection
