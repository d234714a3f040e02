#include "tamsu/session/export.hpp"

#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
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

}  // namespace

void export_jsonl(sqlite::Connection& conn, std::string_view session_id, const std::filesystem::path& output) {
  auto row = get_session(conn, session_id);
  if (!row) throw StoreError("Session not found: " + std::string(session_id));

  // The file holds the whole conversation: a new one is the owner's only; an
  // existing one keeps its mode.
  core::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw core::IoError::from_errno(errno);

  core::fs::write_all(fd.get(), header_line(*row, session_id));
  for (const auto& entry : get_entries(conn, session_id)) {
    core::fs::write_all(fd.get(), entry.payload);
    core::fs::write_all(fd.get(), "\n");
  }
}

}  // namespace tamsu::session::import_export
