#pragma once
// The chat engine's failures: what() is the one sentence the interface shows.

#include <stdexcept>

namespace tamsu::desktop::chat {

class ChatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tamsu::desktop::chat
