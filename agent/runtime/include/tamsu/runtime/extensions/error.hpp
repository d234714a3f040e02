#pragma once
// The error of extension discovery, packages and the skill library: a
// sentence of our own, optionally with the failure that caused it.

#include <exception>
#include <stdexcept>
#include <string>

namespace tamsu::runtime::extensions {

class ExtensionError : public std::runtime_error {
 public:
  explicit ExtensionError(std::string message, std::exception_ptr cause = nullptr);

  // The sentence without its cause.
  const std::string& message() const { return message_; }
  std::exception_ptr cause() const { return cause_; }
  // The cause's what(), empty without one.
  std::string cause_text() const;
  // what(): the sentence, then ": " and the cause's text when there is one.

 private:
  std::string message_;
  std::exception_ptr cause_;
};

}  // namespace tamsu::runtime::extensions
