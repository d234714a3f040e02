/*
 * Holds one process-wide set of OAuth endpoints behind a mutex. Readers get a copy, while
 * ScopedEndpoints swaps in another set for its lifetime; nested scopes must end in reverse order,
 * because each restores what it found.
 */
#include "tamsu/runtime/credentials/endpoints.hpp"

#include <mutex>
#include <utility>

namespace tamsu::runtime::oauth {

namespace {

std::mutex& endpoints_mutex() {
  static std::mutex m;
  return m;
}

OAuthEndpoints& current() {
  static OAuthEndpoints record;
  return record;
}

}  // namespace

OAuthEndpoints endpoints() {
  std::lock_guard lock(endpoints_mutex());
  return current();
}

ScopedEndpoints::ScopedEndpoints(OAuthEndpoints replacement) {
  std::lock_guard lock(endpoints_mutex());
  previous_ = std::exchange(current(), std::move(replacement));
}

ScopedEndpoints::~ScopedEndpoints() {
  std::lock_guard lock(endpoints_mutex());
  current() = std::move(previous_);
}

}  // namespace tamsu::runtime::oauth
