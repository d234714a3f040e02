#pragma once
// The text of the error a call throws, for tests that compare sentences.

#include <exception>
#include <string>
#include <utility>

namespace tamsu::testing {

// what() of the `E` that `f()` throws; "" when it throws nothing. Any other
// exception passes through, so a wrong error type fails the test loudly.
template <class E = std::exception, class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace tamsu::testing
