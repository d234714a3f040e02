#include "tamsu/desktop/chat/streamed_text.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

namespace tamsu::desktop::chat {

StreamedText& StreamedText::operator=(std::string_view text) {
  // Copies may still read the block, and `text` may lie in it: the new text
  // gets a block of its own.
  StreamedText fresh(text);
  *this = std::move(fresh);
  return *this;
}

void StreamedText::append(std::string_view more) {
  if (more.empty()) return;
  const std::size_t grown = size_ + more.size();
  if (block_ && grown <= block_->capacity) {
    std::size_t end = size_;
    // Claims the bytes past our end, unless another copy wrote there first.
    if (block_->used.compare_exchange_strong(end, grown)) {
      std::memcpy(block_->bytes.get() + size_, more.data(), more.size());
      size_ = grown;
      return;
    }
  }
  const std::size_t capacity = std::max({grown, 2 * size_, std::size_t{64}});
  auto fresh = std::make_shared<Block>(capacity);
  if (size_ > 0) std::memcpy(fresh->bytes.get(), block_->bytes.get(), size_);
  std::memcpy(fresh->bytes.get() + size_, more.data(), more.size());
  fresh->used.store(grown);
  block_ = std::move(fresh);
  size_ = grown;
}

std::ostream& operator<<(std::ostream& out, const StreamedText& text) { return out << text.view(); }

}  // namespace tamsu::desktop::chat
