#pragma once
// The session export file: one compact JSON header line describing the
// session row, then every stored entry of the session (all branches, in
// storage order), each line its stored payload byte for byte.

#include <filesystem>
#include <string_view>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session::import_export {

inline constexpr int kSessionExportVersion = 4;

// Writes the file at `output`: a new file is created 0600 (whatever the
// umask), an existing regular file is truncated and keeps its mode. A link
// at `output` is never followed, and anything there that is not a regular
// file (a link, a FIFO, a device, a folder) is refused with IoError
// "{output} is not a regular file" without being opened, so the export never
// blocks on it. An unknown session throws StoreError "Session not found: {id}"
// before the file is touched; database errors (sqlite::Error) and file errors
// (IoError) pass through. A failure after the header leaves the lines written so far.
void export_jsonl(sqlite::Connection& conn, std::string_view session_id, const std::filesystem::path& output);

}  // namespace tamsu::session::import_export
