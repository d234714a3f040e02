#pragma once
// The answer of a command this build of the terminal client does not carry.

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace tamsu::cli::client {

[[noreturn]] inline void not_available(std::string_view what) {
  throw std::runtime_error(fmt::format("{} is not available in this version of the terminal client", what));
}

}  // namespace tamsu::cli::client
