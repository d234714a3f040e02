#include "tamsu/session/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::session::import_export {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// nlohmann's default object keeps its keys in byte order, which is the
// header's key order.
std::string header_line(const SessionRow& row, std::string_view session_id) {
  nlohmann::json header = {
      {"cwd", row.cwd},
      {"id", session_id},
      {"name", text_or_null(row.name)},
      {"parent_session", text_or_null(row.parent_session_id)},
      {"parent_session_message", text_or_null(row.parent_session_message_id)},
      {"project_root", text_or_null(row.project_root)},
      {"session_scope", row.session_scope},
      {"timestamp", row.created_at},
      {"title_generated_from_entry_id", text_or_null(row.title_generated_from_entry_id)},
      {"title_policy_version", row.title_policy_version},
      {"title_revision", row.title_revision},
      {"title_source", session_title_source_db_text(row.title_source)},
      {"title_updated_at", text_or_null(row.title_updated_at)},
      {"type", "session"},
      {"version", kSessionExportVersion},
  };
  return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

core::IoError not_a_regular_file(const std::filesystem::path& output) {
  return core::IoError(core::IoError::Kind::InvalidInput, output.string() + " is not a regular file");
}

// The file holds the whole conversation: a new one is the owner's only; an
// existing one keeps its mode. The default name lies in the working folder,
// which may be a cloned project: a link planted there is never followed, and
// nothing but a regular file is opened (a FIFO would block, a device could
// act on the open).
core::UniqueFd open_export_file(const std::filesystem::path& output) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat named {};
    if (::lstat(output.c_str(), &named) != 0) {
      if (errno != ENOENT) throw core::IoError::from_errno(errno);
      core::UniqueFd created = core::fs::open_private_file(output, O_WRONLY | O_EXCL | O_NOFOLLOW);
      if (created) return created;
      // Made by someone else since the look: look again.
      if (errno == EEXIST) continue;
      throw core::IoError::from_errno(errno);
    }
    if (!S_ISREG(named.st_mode)) throw not_a_regular_file(output);
    core::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      // Swapped for a link or a FIFO without a reader since the look.
      if (errno == ELOOP || errno == ENXIO) throw not_a_regular_file(output);
      throw core::IoError::from_errno(errno);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw core::IoError::from_errno(errno);
    if (!S_ISREG(opened.st_mode)) throw not_a_regular_file(output);
    if (::ftruncate(fd.get(), 0) != 0) throw core::IoError::from_errno(errno);
    return fd;
  }
  throw core::IoError::from_errno(EEXIST);
}

}  // namespace

void export_jsonl(sqlite::Connection& conn, std::string_view session_id, const std::filesystem::path& output) {
  auto row = get_session(conn, session_id);
  if (!row) throw StoreError("Session not found: " + std::string(session_id));

  core::UniqueFd fd = open_export_file(output);
  core::fs::write_all(fd.get(), header_line(*row, session_id));
  for (const auto& entry : get_entries(conn, session_id)) {
    core::fs::write_all(fd.get(), entry.payload);
    core::fs::write_all(fd.get(), "\n");
  }
}

}  // namespace tamsu::session::import_export
