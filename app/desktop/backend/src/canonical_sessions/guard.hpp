#pragma once
// Inside the store, steps throw: SQLite's errors, the JSON library's and the
// store's own sentences. `guarded` turns whatever a step threw into the
// failure of its `Result`, and `unwrap` lets one operation build on another.

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::detail {

// A fixed sentence of the store ("Session not found").
class Sentence : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class F>
auto guarded(F&& step) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      step();
      return {};
    } else {
      return Result<R>(step());
    }
  } catch (const std::exception& e) {
    return Result<R>::failure(e.what());
  }
}

template <class T>
T unwrap(Result<T> result) {
  if (!result.ok()) throw Sentence(result.error());
  return std::move(result).value();
}

inline void unwrap(const Result<void>& result) {
  if (!result.ok()) throw Sentence(result.error());
}

}  // namespace tamsu::desktop::canonical_sessions::detail
