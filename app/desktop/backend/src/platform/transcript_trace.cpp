/*
 * Appends number lists to a JSON Lines file in the folder named by an environment variable, one
 * array per line. A batch is validated in full and rendered in memory before the lock is taken and
 * the file is opened, so a rejected batch leaves the file as it was.
 */
#include "tamsu/desktop/platform/transcript_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::desktop::platform {

namespace {

constexpr const char* kInvalid = "Invalid transcript geometry trace";

std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

bool desktop_transcript_trace(const std::vector<std::vector<double>>& frames) {
  auto folder = core::env::get("TAMSU_TRANSCRIPT_TRACE_DIR");
  if (!folder) return false;
  std::filesystem::path path = std::filesystem::path(*folder) / "transcript-trajectory.jsonl";
  if (frames.size() > kMaxTraceFrames || !path.is_absolute()) throw TranscriptTraceError(kInvalid);
  // An empty batch counts as written and does not create the file, but the path has already been
  // checked.
  if (frames.empty()) return true;
  for (const auto& frame : frames) {
    if (frame.size() > kMaxTraceNumbersPerFrame) throw TranscriptTraceError(kInvalid);
    for (double v : frame) {
      // JSON has no form for NaN or infinity, so one such value rejects the whole batch.
      if (!std::isfinite(v)) throw TranscriptTraceError(kInvalid);
    }
  }
  std::string buffer;
  for (const auto& frame : frames) {
    buffer.push_back('[');
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i > 0) buffer.push_back(',');
      buffer += core::json::format_f64(frame[i]);
    }
    buffer += "]\n";
  }

  std::lock_guard lock(write_lock());
  struct stat st;
  std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The limit applies to the size the file would reach. A batch that would pass it is dropped
  // whole with false, the same answer as when tracing is off.
  if (size + buffer.size() > kMaxTraceBytes) return false;
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw TranscriptTraceError("Unable to open local geometry trace");
  // The size where this batch starts, so a failed write leaves no half line.
  struct stat opened;
  off_t before = ::fstat(fd.get(), &opened) == 0 ? opened.st_size : -1;
  try {
    core::fs::write_all(fd.get(), buffer);
  } catch (const std::exception&) {
    if (before >= 0 && ::ftruncate(fd.get(), before) != 0) {
      // Nothing more can be done; the error below reports the write.
    }
    throw TranscriptTraceError("Unable to write geometry trace");
  }
  return true;
}

}  // namespace tamsu::desktop::platform
