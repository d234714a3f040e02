#pragma once
// A synchronous command whose work touches the disk or the session database
// answers from the blocking pool, so the main thread never waits on it.

#include <exception>
#include <utility>

#include "tamsu/desktop/shell/command_reply.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::shell {

// `job` returns the result as JSON text; an exception's text rejects.
template <class F>
void answer_json_from_pool(shell::CommandReply reply, F job) {
  tools::post_blocking([reply = std::move(reply), job = std::move(job)]() mutable {
    try {
      reply.resolve_json_text(job());
    } catch (const std::exception& e) {
      reply.reject(e.what());
    }
  });
}

}  // namespace tamsu::desktop::shell
