#pragma once

namespace tamsu::cli::program {

// A failure already reported in full (on standard error, or in a
// subcommand's own dialogue): start-up only exits with the status.
struct ReportedFailure {
  int status = 1;
};

}  // namespace tamsu::cli::program
