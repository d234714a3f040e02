/*
 * Builds an exception whose what() joins the message to the text of its cause, while the bare
 * message and the cause are also kept apart.
 */
#include "tamsu/runtime/extensions/error.hpp"

#include <utility>

namespace tamsu::runtime::extensions {

namespace {

std::string text_of(const std::exception_ptr& cause) {
  if (!cause) return {};
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string with_cause(const std::string& message, const std::exception_ptr& cause) {
  if (!cause) return message;
  return message + ": " + text_of(cause);
}

}  // namespace

// The base class is initialised first, so it reads both arguments before they are moved into the
// members.
ExtensionError::ExtensionError(std::string message, std::exception_ptr cause)
    : std::runtime_error(with_cause(message, cause)), message_(std::move(message)), cause_(std::move(cause)) {}

std::string ExtensionError::cause_text() const { return text_of(cause_); }

}  // namespace tamsu::runtime::extensions
