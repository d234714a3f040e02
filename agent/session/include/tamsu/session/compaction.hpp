#pragma once
// What a compaction needs from the store: where to cut, the plan for a path,
// the files the summarised history touched and the text handed to the summariser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

struct CompactionPreparation {
  std::string first_kept_entry_id;
  std::vector<EntryRef> rows_to_summarize;
  std::vector<EntryRef> kept_rows;
  std::optional<std::string> previous_summary;
  std::uint64_t tokens_before = 0;
  // Compares what the rows hold.
  bool operator==(const CompactionPreparation&) const;
};

struct FileOperations {
  std::vector<std::string> read_files;      // ascending byte order, no duplicates
  std::vector<std::string> modified_files;  // ascending byte order, no duplicates
  bool operator==(const FileOperations&) const = default;
};

inline constexpr std::size_t kSerializedOutputChars = 2000;
inline constexpr std::size_t kSerializedArgumentChars = 100;
inline constexpr std::size_t kMaxFileOperationPathBytes = 4096;

// Index of the first row to keep within [start, end); `start` when no cut is possible.
std::size_t find_cut_point(std::span<const EntryRef> rows, std::size_t start, std::size_t end,
                           std::uint64_t keep_recent_tokens);
// None when nothing can be compacted.
std::optional<CompactionPreparation> prepare_compaction(std::span<const EntryRef> rows,
                                                        const core::settings::CompactionConfig& config);
FileOperations extract_file_operations(std::span<const core::types::AgentMessage> messages);
std::optional<std::string> sanitize_file_operation_path(std::string_view text);
std::string serialize_conversation(std::span<const core::types::AgentMessage> messages);
// More than 2000 Unicode scalar values: the first 2000 and "...(truncated)".
std::string truncate_serialized_output(std::string_view text);

}  // namespace tamsu::session
