#pragma once
// How often the process's environment has changed through core::env: what is
// worked out from variables may be kept while this number stays the same.

#include <cstdint>

namespace tamsu::core::env {

// Grows with every set and remove (also of a ScopedOverride).
std::uint64_t version();

}  // namespace tamsu::core::env
