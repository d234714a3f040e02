// Every test program has a runtime folder (XDG_RUNTIME_DIR) of its own when
// the machine gives it none: what the code under test and the programs it
// starts keep there (the local servers' lock folder, an audio or
// accessibility service's sockets) would otherwise go to the shared
// temporary folder and stay. The folder goes when the program ends.
#include <stdlib.h>

#include <optional>

#include "tamsu/testing/temp_dir.hpp"

namespace {

struct RuntimeDir {
  RuntimeDir() {
    const char* given = ::getenv("XDG_RUNTIME_DIR");
    if (given && *given) return;
    dir.emplace("runtime");
    ::setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
  }
  std::optional<tamsu::testing::TempDir> dir;
};

// Made before main, so a helper run of the program inherits the folder instead of making one.
const RuntimeDir runtime_dir;

}  // namespace
