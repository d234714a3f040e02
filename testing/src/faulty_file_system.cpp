/*
 * Passes file system calls through to a base implementation, except where a test has planned a
 * fault. Each call is counted by kind, and a planned fault fires when its kind reaches the stored
 * count, either failing with an errno or shortening a write. Counts and faults are guarded by one
 * mutex, which is released before the base call.
 */
#include "tamsu/testing/faulty_file_system.hpp"

#include <algorithm>
#include <cerrno>

namespace tamsu::testing {

namespace {

std::size_t index_of(FaultyFileSystem::Call call) { return static_cast<std::size_t>(call); }

}  // namespace

void FaultyFileSystem::fail(Call call, int error, int nth) {
  std::lock_guard<std::mutex> guard(mutex_);
  // `nth` counts from now: after 3 calls of this kind, 1 means the fourth call.
  faults_.push_back({call, counts_[index_of(call)] + nth, error, 0});
}

void FaultyFileSystem::shorten_write(std::size_t bytes, int nth) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Error 0 marks a shortened write, as opposed to a failed one.
  faults_.push_back({Call::Write, counts_[index_of(Call::Write)] + nth, 0, bytes});
}

int FaultyFileSystem::count(Call call) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_[index_of(call)];
}

std::optional<FaultyFileSystem::Fault> FaultyFileSystem::next(Call call) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Calls that are made to fail are counted too, so later faults keep their positions.
  const int at = ++counts_[index_of(call)];
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return f.call == call && f.at == at; });
  if (it == faults_.end()) return std::nullopt;
  Fault fault = *it;
  // A fault is removed as it fires, so a retry of the same call gets through.
  faults_.erase(it);
  return fault;
}

bool FaultyFileSystem::fails(Call call) {
  const auto fault = next(call);
  if (!fault || fault->error == 0) return false;
  // A failing call does nothing and reports its errno, as the system would.
  errno = fault->error;
  return true;
}

int FaultyFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  if (fails(Call::Open)) return -1;
  return base_.openat(dir_fd, name, flags, mode);
}

ssize_t FaultyFileSystem::write(int fd, const void* data, std::size_t size) {
  if (auto fault = next(Call::Write)) {
    if (fault->error != 0) {
      errno = fault->error;
      return -1;
    }
    // The base really writes the shorter length and returns its own result, so the caller has to
    // carry on with the rest.
    size = std::min(size, fault->short_bytes);
  }
  return base_.write(fd, data, size);
}

int FaultyFileSystem::fchmod(int fd, mode_t mode) {
  if (fails(Call::Chmod)) return -1;
  return base_.fchmod(fd, mode);
}

int FaultyFileSystem::fsync(int fd) {
  if (fails(Call::Fsync)) return -1;
  return base_.fsync(fd);
}

int FaultyFileSystem::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (fails(Call::Rename)) return -1;
  return base_.renameat(from_dir, from, to_dir, to);
}

int FaultyFileSystem::close(int fd) {
  if (fails(Call::Close)) {
    // Linux closes the descriptor even when close reports an error.
    const int error = errno;
    (void)base_.close(fd);
    // The real close may change errno, so the planned error is put back.
    errno = error;
    return -1;
  }
  return base_.close(fd);
}

int FaultyFileSystem::unlinkat(int dir_fd, const char* name, int flags) {
  if (fails(Call::Unlink)) return -1;
  return base_.unlinkat(dir_fd, name, flags);
}

}  // namespace tamsu::testing
