#include "spool.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "uuid.hpp"

namespace tamsu::tools::bash::detail {
namespace {

// A line longer than this is redacted in pieces rather than held whole.
constexpr std::size_t kMaxPendingLine = 1 << 20;
// Text collected before a redaction pass.
constexpr std::size_t kRedactBatch = 64 << 10;

}  // namespace

StreamSpool::StreamSpool(std::filesystem::path artifacts_dir, std::size_t memory_limit, std::size_t head_bytes)
    : artifacts_dir_(std::move(artifacts_dir)), memory_limit_(memory_limit), head_bytes_(head_bytes) {}

StreamSpool::~StreamSpool() {
  if (file_ && !keep_file_) {
    file_->close();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void StreamSpool::append(std::string_view bytes) {
  if (file_) {
    write_redacted(decoder_.decode(bytes), false);
    return;
  }
  memory_.append(bytes);
  if (memory_.size() > memory_limit_ && !spill_failed_) spill();
}

void StreamSpool::spill() {
  std::error_code ec;
  std::filesystem::create_directories(artifacts_dir_, ec);
  if (ec) {
    spdlog::warn("Failed to create artifacts dir: {}", ec.message());
    spill_failed_ = true;
    return;
  }
  path_ = artifacts_dir_ / (tools::detail::random_uuid() + ".txt");
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out) {
    spdlog::warn("Failed to write artifact: {}", std::error_code(errno, std::generic_category()).message());
    spill_failed_ = true;
    return;
  }
  file_.emplace(std::move(out));
  std::string pending = std::move(memory_);
  memory_.clear();
  memory_.shrink_to_fit();
  write_redacted(decoder_.decode(pending), false);
}

void StreamSpool::write_redacted(std::string_view decoded, bool final) {
  // Redaction runs on whole lines, in batches, so a secret within a line is
  // seen whole however the reads split it.
  pending_.append(decoded);
  if (final) {
    if (!pending_.empty()) emit(output::redact_bash_output_text(pending_));
    pending_.clear();
    return;
  }
  if (pending_.size() < kRedactBatch) return;
  std::size_t at = pending_.find_last_of("\r\n");
  if (at == std::string::npos) {
    if (pending_.size() <= kMaxPendingLine) return;
    at = pending_.size() - 1;
  }
  emit(output::redact_bash_output_text(std::string_view(pending_).substr(0, at + 1)));
  pending_.erase(0, at + 1);
}

void StreamSpool::emit(std::string_view text) {
  if (head_.size() < head_bytes_) head_.append(text.substr(0, head_bytes_ - head_.size()));
  size_ += text.size();
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++line_feeds_;
  }
  if (!text.empty()) last_ = text.back();
  file_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void StreamSpool::finish() {
  if (!file_) return;
  std::string_view tail = decoder_.finish();
  write_redacted(tail, true);
  file_->flush();
}

}  // namespace tamsu::tools::bash::detail
