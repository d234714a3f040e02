#pragma once
// A long text written in blocks of about 1 MiB and joined once into one block
// of its size. Grown by doubling, a text of tens of megabytes is held up to
// twice its size while it is copied into a larger block, and three times with
// the copy it is joined into.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::core::text {

class BlockText {
 public:
  // The block to append the next piece to; a new one once the last is full.
  std::string& tail();
  std::size_t size() const;
  // `head`, the text and `end` in one block of their size; the blocks are
  // released as they are copied, their pages given back to the system.
  std::string join(std::string_view head = {}, std::string_view end = {});

 private:
  std::vector<std::string> blocks_;
  std::size_t full_ = 0;  // bytes in the blocks before the last
};

}  // namespace tamsu::core::text
