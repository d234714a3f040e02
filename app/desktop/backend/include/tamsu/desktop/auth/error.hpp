#pragma once
// The sentence a sign-in or local-server command fails with, shown to the
// user as it stands.

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tamsu::desktop::auth {

class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A local server's model ids, or the sentence for why none could be read. A
// machine without the server is the usual case, answered without an exception.
using IdsOrFailure = std::variant<std::vector<std::string>, std::string>;

// The ids, or AuthError with the sentence: for a command that shows it.
inline std::vector<std::string> ids_or_throw(IdsOrFailure answer) {
  if (auto* failure = std::get_if<std::string>(&answer)) throw AuthError(*failure);
  return std::move(std::get<std::vector<std::string>>(answer));
}

}  // namespace tamsu::desktop::auth
