#pragma once
// The sentence a sign-in or local-server command fails with, shown to the
// user as it stands.

#include <stdexcept>

namespace tamsu::desktop::auth {

class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tamsu::desktop::auth
