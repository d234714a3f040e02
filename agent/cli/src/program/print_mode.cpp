#include "tamsu/cli/program/print_mode.hpp"

#include <stdexcept>

namespace tamsu::cli::program {

asio::awaitable<void> run_print_mode(Cli) {
  throw std::runtime_error("print mode is not available in this build");
  co_return;
}

}  // namespace tamsu::cli::program
