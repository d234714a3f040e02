#pragma once
// Random bytes from the kernel's generator, for the tokens, ids and names
// that must not be guessed.

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <span>

namespace tamsu::core {

// Fills `bytes`; false, with errno set, when the generator fails. A short
// read, or a signal while it waits for its first seeding, is waited out.
inline bool fill_random(std::span<unsigned char> bytes) {
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tamsu::core
