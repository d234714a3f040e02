/*
 * Implements the FileSystem interface by handing each call straight to the operating system, with
 * results and errno left as the system set them, so callers of the interface can also run over a
 * different implementation.
 */
#include "tamsu/core/fs/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tamsu::core::fs {

namespace {

class RealFileSystem final : public FileSystem {
 public:
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    return ::openat(dir_fd, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fsync(int fd) override { return ::fsync(fd); }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int close(int fd) override { return ::close(fd); }
  int unlinkat(int dir_fd, const char* name, int flags) override { return ::unlinkat(dir_fd, name, flags); }
};

}  // namespace

// The object is made on first use and has no data members, so callers share no state through it.
FileSystem& real_file_system() {
  static RealFileSystem files;
  return files;
}

}  // namespace tamsu::core::fs
