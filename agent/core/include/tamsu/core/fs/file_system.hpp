#pragma once
// The system calls through which files are replaced (atomic_file.hpp), behind
// one interface, so a test can make any of them fail on a real file: a full
// disk, a failed fsync, a refused rename, a short write. The calls keep the
// system's shape (-1 with errno set) and the descriptors are the system's
// own, so callers may mix them with plain calls (fstat, the close of a
// UniqueFd dropped on an error path). One virtual call per system call: the
// real form costs nothing next to the call itself.

#include <sys/types.h>

#include <cstddef>

namespace tamsu::core::fs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int openat(int dir_fd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int close(int fd) = 0;
  virtual int unlinkat(int dir_fd, const char* name, int flags) = 0;
};

// The operating system's calls; what every writer uses unless a test passes another.
FileSystem& real_file_system();

}  // namespace tamsu::core::fs
