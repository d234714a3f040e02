#pragma once
// One print-mode turn: the user message stored, the shared turn runner run,
// and its events folded as they arrive into the answer, the last error text
// and a stop reason.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/types/content.hpp"
#include "tamsu/runtime/turn_config.hpp"

namespace tamsu::cli::program {

struct PreparedPrintPrompt {
  std::string text;
  std::vector<core::types::ContentBlock::Image> images;
};

struct PrintTurnStopReason {
  enum class Kind { Completed, Error, Aborted, Other };
  Kind kind = Kind::Completed;
  std::string other;  // the text of Other
  // "Completed", "Error", "Aborted", or Other("text").
  std::string name() const;
  bool operator==(const PrintTurnStopReason&) const = default;
};

struct PrintTurnResult {
  std::string final_text;
  std::optional<std::string> error_text;
  PrintTurnStopReason stop_reason;
};

// Throws when the user message cannot be stored (the runner is not started)
// or when the runner itself throws. A turn that ends with an error text is a
// result, not an exception.
asio::awaitable<PrintTurnResult> run_print_turn(PreparedPrintPrompt prompt, runtime::turn_runner::TurnConfig& config);

}  // namespace tamsu::cli::program
