#pragma once
// The desktop runtime's own failures: a sentence the interface shows as it is.

#include <stdexcept>

namespace tamsu::runtime::desktop {

class DesktopRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tamsu::runtime::desktop
