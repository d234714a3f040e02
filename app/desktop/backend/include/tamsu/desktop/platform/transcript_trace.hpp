#pragma once
// A diagnostic trace of the chat transcript's geometry: batches of numeric
// frames appended as JSON lines to TAMSU_TRANSCRIPT_TRACE_DIR/
// transcript-trajectory.jsonl, only while that variable names a folder.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamsu::desktop::platform {

class TranscriptTraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxTraceFrames = 120;
inline constexpr std::size_t kMaxTraceNumbersPerFrame = 2048;
inline constexpr std::uint64_t kMaxTraceBytes = 16777216;

// False when tracing is off or the batch would take the file past its limit;
// true once the batch is appended whole (or is empty). A failed write cuts the
// file back to its size before the batch. Throws TranscriptTraceError.
bool desktop_transcript_trace(const std::vector<std::vector<double>>& frames);

}  // namespace tamsu::desktop::platform
