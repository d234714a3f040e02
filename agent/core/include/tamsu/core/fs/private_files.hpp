#pragma once
// Folders and files that only their owner may read. The storage root holds
// conversations, tool output, requests and credentials, so whatever we create
// there is made 0700 (folders) or 0600 (files) from the start, whatever the
// umask allows. What exists already keeps its mode: the user may have chosen it.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::core::fs {

// Creates `dir` and every missing folder above it, each 0700. An existing
// folder (or a link to one) is left as it is. Throws IoError.
void create_private_directories(const std::filesystem::path& dir);
// The same, reporting the failure in `ec` instead.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) noexcept;

// Makes `dir` 0700 when it is a folder (not a link) of this user that others
// may enter: for a folder of ours that an earlier version left open. Closing
// the folder closes what it holds. Anything else is left as it is.
void close_own_directory(const std::filesystem::path& dir) noexcept;

// open(2) with `flags` plus O_CREAT and O_CLOEXEC: a new file is 0600, an
// existing one keeps its mode. A failure gives an invalid descriptor with
// errno set, as open does.
UniqueFd open_private_file(const std::filesystem::path& path, int flags);

// Writes `contents` to the file that open_private_file(path, O_WRONLY |
// `flags`) opens (O_TRUNC replaces what is there, O_EXCL only makes a new
// file). Not atomic: see atomic_file.hpp for that. Throws IoError.
void write_private_file(const std::filesystem::path& path, std::string_view contents, int flags);

}  // namespace tamsu::core::fs
