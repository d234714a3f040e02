#pragma once
// The one failure of the updater: its text is the sentence the interface shows.

#include <stdexcept>

namespace tamsu::desktop::updater {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tamsu::desktop::updater
