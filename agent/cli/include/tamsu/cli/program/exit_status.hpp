#pragma once

namespace tamsu::cli::program {

// A failure already written to standard error in full: start-up only exits
// with the status.
struct ReportedFailure {
  int status = 1;
};

}  // namespace tamsu::cli::program
