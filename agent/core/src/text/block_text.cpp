#include "tamsu/core/text/block_text.hpp"

#include <malloc.h>

namespace tamsu::core::text {

namespace {
constexpr std::size_t kBlock = 1u << 20;
constexpr std::size_t kTrimEvery = 4;  // blocks
}  // namespace

std::string& BlockText::tail() {
  if (blocks_.empty() || blocks_.back().size() >= kBlock) {
    if (!blocks_.empty()) full_ += blocks_.back().size();
    // Room for a last piece past the mark, so a block is seldom grown.
    blocks_.emplace_back().reserve(kBlock + kBlock / 4);
  }
  return blocks_.back();
}

std::size_t BlockText::size() const { return full_ + (blocks_.empty() ? 0 : blocks_.back().size()); }

std::string BlockText::join(std::string_view head, std::string_view end) {
  std::string out;
  out.reserve(head.size() + size() + end.size());
  out += head;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    out += blocks_[i];
    std::string().swap(blocks_[i]);  // assigning an empty string would keep the block
    // Freed blocks stay with malloc, which would hold the text twice by the end.
    if ((i + 1) % kTrimEvery == 0) ::malloc_trim(0);
  }
  out += end;
  blocks_.clear();
  full_ = 0;
  return out;
}

}  // namespace tamsu::core::text
