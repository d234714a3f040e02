#include "spool.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"
#include "uuid.hpp"

namespace tamsu::tools::bash::detail {
namespace {

// A line longer than this is redacted in pieces rather than held whole.
constexpr std::size_t kMaxPendingLine = 1 << 20;
// Text collected before a redaction pass.
constexpr std::size_t kRedactBatch = 64 << 10;
// Output kept in memory past this size has its whole room reserved.
constexpr std::size_t kReserveFrom = 64 << 10;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

StreamSpool::StreamSpool(std::filesystem::path artifacts_dir, std::size_t memory_limit, std::size_t head_bytes,
                         const output::EnvSecrets& secrets)
    : artifacts_dir_(std::move(artifacts_dir)),
      memory_limit_(memory_limit),
      head_bytes_(head_bytes),
      secrets_(secrets) {}

StreamSpool::~StreamSpool() {
  if (file_ && !keep_file_) {
    file_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void StreamSpool::append(std::string_view bytes) {
  if (cut_) {
    append_tail(bytes);
    return;
  }
  if (file_) {
    write_redacted(decoder_.decode(bytes), false);
    return;
  }
  // Past a pipeful the output is likely long: room for all it may keep in
  // memory is taken at once, so the bytes are not copied again as it grows.
  if (memory_.size() + bytes.size() > kReserveFrom && memory_.capacity() < memory_limit_) {
    memory_.reserve(memory_limit_ + bytes.size());
  }
  memory_.append(bytes);
  if (memory_.size() > memory_limit_) spill();
}

void StreamSpool::spill() {
  std::error_code ec;
  core::fs::create_private_directories(artifacts_dir_, ec);
  if (ec) {
    spdlog::warn("Failed to create artifacts dir: {}", ec.message());
  } else {
    path_ = artifacts_dir_ / (tools::detail::random_uuid() + ".txt");
    core::UniqueFd out = core::fs::open_private_file(path_, O_WRONLY | O_EXCL);
    if (out) {
      file_ = std::move(out);
      write_redacted(decoder_.decode(memory_), false);
      if (file_) {
        memory_.clear();
        memory_.shrink_to_fit();
        return;
      }
      // A full disk: the file was made but takes no bytes (emit gave up on it).
    } else {
      spdlog::warn("Failed to write artifact: {}", std::error_code(errno, std::generic_category()).message());
    }
  }
  if (cut_) {
    // emit already cut the stream, from the redacted head; start again
    // from the raw bytes, which are all still here.
    cut_ = false;
    tail_.clear();
    tail_next_ = tail_filled_ = 0;
    dropped_ = 0;
  }
  std::size_t half = memory_limit_ / 2;
  std::size_t head = std::min(memory_.size(), half);
  while (head > 0 && head < memory_.size() && is_continuation(memory_[head])) --head;
  std::string rest = memory_.substr(head);
  memory_.resize(head);
  memory_.shrink_to_fit();
  start_cut(std::move(memory_), rest);
  memory_ = std::string();
}

void StreamSpool::start_cut(std::string head, std::string_view rest) {
  if (file_) {
    file_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  cut_ = true;
  cut_head_ = std::move(head);
  tail_.assign(memory_limit_ / 2, '\0');
  append_tail(rest);
}

void StreamSpool::append_tail(std::string_view bytes) {
  std::size_t cap = tail_.size();
  if (cap == 0) {
    dropped_ += bytes.size();
    return;
  }
  if (bytes.size() >= cap) {
    dropped_ += tail_filled_ + (bytes.size() - cap);
    std::memcpy(tail_.data(), bytes.data() + bytes.size() - cap, cap);
    tail_next_ = 0;
    tail_filled_ = cap;
    return;
  }
  std::size_t overwritten = tail_filled_ + bytes.size() > cap ? tail_filled_ + bytes.size() - cap : 0;
  dropped_ += overwritten;
  std::size_t first = std::min(bytes.size(), cap - tail_next_);
  std::memcpy(tail_.data() + tail_next_, bytes.data(), first);
  std::memcpy(tail_.data(), bytes.data() + first, bytes.size() - first);
  tail_next_ = (tail_next_ + bytes.size()) % cap;
  tail_filled_ = std::min(cap, tail_filled_ + bytes.size());
}

std::string StreamSpool::take_text() {
  // Well-formed output, the common case, is its own decoding.
  if (!cut_) return core::text::is_valid_utf8(memory_) ? std::move(memory_) : utf8_lossy(memory_);
  std::string tail;
  if (tail_filled_ < tail_.size()) {
    tail = tail_.substr(0, tail_filled_);
  } else {
    tail = tail_.substr(tail_next_) + tail_.substr(0, tail_next_);
  }
  // The tail may begin inside a character: its first bytes go with the middle.
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && is_continuation(tail[skip])) ++skip;
  std::string out = utf8_lossy(cut_head_);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += "[... " + std::to_string(dropped_ + skip) + " " + std::string(kCutMarker) + " ...]\n";
  out += utf8_lossy(std::string_view(tail).substr(skip));
  return out;
}

void StreamSpool::write_redacted(std::string_view decoded, bool final) {
  // Redaction runs on whole lines, in batches, so a secret within a line is
  // seen whole however the reads split it.
  // The last terminator is tracked as text arrives, so a long line is not
  // scanned again with every piece.
  if (std::size_t at = decoded.find_last_of("\r\n"); at != std::string_view::npos) {
    pending_terminator_ = pending_.size() + at;
  }
  pending_.append(decoded);
  if (final) {
    std::string rest = std::move(pending_);
    pending_.clear();
    pending_terminator_ = std::string::npos;
    if (!rest.empty()) emit(output::redact_bash_output_text(rest, secrets_));
    return;
  }
  if (pending_.size() < kRedactBatch) return;
  std::size_t at = pending_terminator_;
  if (at == std::string::npos) {
    if (pending_.size() <= kMaxPendingLine) return;
    at = pending_.size() - 1;
  }
  std::string ready = output::redact_bash_output_text(std::string_view(pending_).substr(0, at + 1), secrets_);
  pending_.erase(0, at + 1);
  pending_terminator_ = std::string::npos;
  emit(ready);
}

void StreamSpool::emit(std::string_view text) {
  if (cut_ || !file_) return;
  if (head_.size() < head_bytes_) head_.append(text.substr(0, head_bytes_ - head_.size()));
  size_ += text.size();
  line_feeds_ += core::text::count_line_feeds(text);
  if (!text.empty()) last_ = text.back();
  try {
    core::fs::write_all(file_.get(), text);
  } catch (const core::IoError&) {
    give_up_file();
  }
}

void StreamSpool::give_up_file() {
  // The disk filled up: what the file holds is lost; the redacted head and,
  // from here on, the tail are kept instead. A character the decoder still
  // holds goes with the middle.
  spdlog::warn("Failed to write artifact: {}", path_.string());
  std::string rest = std::move(pending_);
  pending_.clear();
  pending_terminator_ = std::string::npos;
  start_cut(head_, "");
  dropped_ = size_ > head_.size() ? size_ - head_.size() : 0;
  append_tail(rest);
}

void StreamSpool::finish() {
  if (!file_) return;
  std::string_view tail = decoder_.finish();
  write_redacted(tail, true);
}

}  // namespace tamsu::tools::bash::detail
