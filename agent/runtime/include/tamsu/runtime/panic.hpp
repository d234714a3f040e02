#pragma once
// Containing crashes inside a turn, a plugin hook event or a tool execution.
// A "panic" here is an exception that escapes the work: the scope catches it
// at its edge and hands its text back to the caller, which words it as its own
// error ("Tool {} panicked: {}" and the like). Caught exceptions print
// nothing, so the terminal display stays clean.
//
// Only the work itself is contained: a task the work starts with its own
// co_spawn is not part of the scope, and what escapes it goes to that task's
// own completion handler as before.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

namespace tamsu::runtime {

// The text of a contained panic.
struct ContainedPanic {
  std::string message;
  bool operator==(const ContainedPanic&) const = default;
};

// `what()` of a std::exception, a thrown C string or std::string as it is,
// else "unknown panic payload".
std::string panic_payload_to_string(const std::exception_ptr& payload);

// The process-wide run-once guard of containment; true only for the call that
// set it up, however many scopes start at once.
bool install_contained_panic_hook();

template <class T>
using Contained = std::variant<T, ContainedPanic>;

template <class T>
asio::awaitable<Contained<T>> catch_contained_panics(asio::awaitable<T> work) {
  install_contained_panic_hook();
  std::exception_ptr panic;
  try {
    co_return Contained<T>(std::in_place_index<0>, co_await std::move(work));
  } catch (...) {
    panic = std::current_exception();
  }
  co_return Contained<T>(std::in_place_index<1>, ContainedPanic{panic_payload_to_string(panic)});
}

// For work without a result: none when it finished.
inline asio::awaitable<std::variant<std::monostate, ContainedPanic>> catch_contained_panics(
    asio::awaitable<void> work) {
  install_contained_panic_hook();
  std::exception_ptr panic;
  try {
    co_await std::move(work);
    co_return std::monostate{};
  } catch (...) {
    panic = std::current_exception();
  }
  co_return ContainedPanic{panic_payload_to_string(panic)};
}

}  // namespace tamsu::runtime
