#pragma once
// The material of a branch summary: the conversation of the entries a move
// leaves behind and the files read and changed on that branch.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/clock.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/compaction.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

// Every stored branch summary text begins with it (103 characters).
extern const std::string_view kBranchSummaryPreamble;
// The summariser's built-in instructions (689 characters, 28 lines).
extern const std::string_view kBranchSummaryInstructions;

struct BranchSummaryPreparation {
  std::vector<core::types::AgentMessage> messages;
  FileOperations files;  // each list sorted, without duplicates
  bool operator==(const BranchSummaryPreparation&) const = default;
};

// Tool results and state entries contribute no message; compactions, earlier
// branch summaries and custom messages become their summary messages, and an
// earlier summary's file lists join the new ones, stamped with `clock`.
// Throws EntryReadError.
BranchSummaryPreparation prepare_branch_summary_entries(std::span<const EntryRow> entries,
                                                        const core::Clock& clock = core::system_clock());

}  // namespace tamsu::session
