#pragma once
// Advisory locks on a whole file (flock), shared or exclusive. The lock
// belongs to the open file behind the descriptor, so it is released when the
// last descriptor of that opening closes (the UniqueFd is dropped), also when
// its process dies; no file has to be cleaned up after a crash. Errors other
// than "held by someone else" throw IoError with the system's text.

#include <chrono>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::core::fs {

enum class LockMode { Shared, Exclusive };

// Waits as long as it takes.
void lock_file(const UniqueFd& fd, LockMode mode);

// Takes the lock only if nobody else holds it in a conflicting mode; false
// when someone does.
bool try_lock_file(const UniqueFd& fd, LockMode mode);

// Waits at most `limit` (steady clock), retrying every `poll`; false when
// the lock was still held by someone else at the end.
bool lock_file_within(const UniqueFd& fd, LockMode mode, std::chrono::steady_clock::duration limit,
                      std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10));

}  // namespace tamsu::core::fs
