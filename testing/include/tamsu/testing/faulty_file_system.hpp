#pragma once
// A file layer (core/fs/file_system.hpp) that passes every call to another
// one (the system's by default) until told to fail: the nth call of a kind
// fails with a chosen errno and does nothing, or the nth write writes only
// part of what it was given. For tests of what a writer does on a full disk,
// a failed fsync or a refused rename, on real files.

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "tamsu/core/fs/file_system.hpp"

namespace tamsu::testing {

class FaultyFileSystem : public core::fs::FileSystem {
 public:
  enum class Call { Open, Write, Chmod, Fsync, Rename, Close, Unlink };

  explicit FaultyFileSystem(core::fs::FileSystem& base = core::fs::real_file_system()) : base_(base) {}

  // The `nth` call of `call` from now on (1: the next one) fails with `error`.
  void fail(Call call, int error, int nth = 1);
  // The `nth` write from now on writes at most `bytes` bytes and reports that.
  void shorten_write(std::size_t bytes, int nth = 1);
  // The calls of `call` made so far, failed ones included.
  int count(Call call) const;

  int openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fchmod(int fd, mode_t mode) override;
  int fsync(int fd) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int close(int fd) override;
  int unlinkat(int dir_fd, const char* name, int flags) override;

 private:
  struct Fault {
    Call call;
    int at;  // the count of `call` it fires on
    int error;
    std::size_t short_bytes;  // for a shortened write (error 0)
  };
  // Counts the call; the fault planned for it, if any.
  std::optional<Fault> next(Call call);
  // Counts the call; true (errno set) when it is to fail.
  bool fails(Call call);

  core::fs::FileSystem& base_;
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  int counts_[7] = {};
};

}  // namespace tamsu::testing
