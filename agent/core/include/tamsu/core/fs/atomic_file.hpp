#pragma once
// Replacing a file so that readers see the old content or the new, never a
// half-written file: the bytes go to a temporary file in the same folder,
// are flushed to disk, get their permissions, and the temporary file is
// renamed over the target (then the folder itself is flushed).
//
// A symbolic link at the path is followed: its target is replaced and the
// link stays. The parent folder must exist. Errors throw IoError naming the
// failed call (`operation()`); a failed write leaves the target as it was and
// removes the temporary file.

#include <filesystem>
#include <string_view>

#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/file_system.hpp"

namespace tamsu::core::fs {

struct AtomicWriteOptions {
  // Mode of the written file (not subject to the umask).
  unsigned mode = 0600;
  // When the file exists: keep its mode (and, where permitted, its owner)
  // instead of `mode`.
  bool keep_existing_mode = false;
  // The calls that create, write, sync, rename and remove the temporary file;
  // none: the system's (a test passes one that fails on command).
  FileSystem* file_system = nullptr;
};

void write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                           const AtomicWriteOptions& options = {});

// The same inside an open folder: `name` (one component) is replaced in
// `dir_fd` and the temporary file is created there, so a folder renamed or
// swapped for a link meanwhile cannot carry the write elsewhere. A link at
// `name` itself is replaced, not followed.
void write_file_atomically_at(int dir_fd, std::string_view name, std::string_view contents,
                              const AtomicWriteOptions& options = {});

// Removes the temporary files that writes of `path` left behind when their
// process was killed before the rename (a link at `path` is followed, as the
// write does). A temporary file of a write still running would go too, so the
// caller must hold the lock its writers take. Best effort: errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace tamsu::core::fs
