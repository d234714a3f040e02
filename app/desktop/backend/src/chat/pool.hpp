#pragma once
// The chat engine's blocking steps (store reads and writes of a runtime
// session, canonical-store work) on the blocking pool, their exceptions
// handed back as thrown so their sentences reach the interface unchanged.

#include <utility>

#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::detail {

template <class F>
auto on_pool(F job) {
  return tools::run_blocking_as_thrown(std::move(job));
}

}  // namespace tamsu::desktop::chat::detail
