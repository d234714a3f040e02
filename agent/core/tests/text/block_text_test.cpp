#include "tamsu/core/text/block_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsu::core::text {
namespace {

// The joined text is the pieces in order between head and end, whether they
// fill no block, one, or many, and a piece larger than a block stays whole.
TEST(BlockText, JoinsThePiecesInOrderAcrossBlocks) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b", ""},
      {std::string(3'000'000, 'x'), "y"},
      std::vector<std::string>(40'000, std::string(100, 'z')),
  };
  for (const auto& pieces : cases) {
    BlockText text;
    std::string expected = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string piece = pieces[i] + std::to_string(i);
      text.tail() += piece;
      expected += piece;
    }
    EXPECT_EQ(text.size(), expected.size() - 1);
    expected += "]";
    const std::string joined = text.join("[", "]");
    EXPECT_EQ(joined, expected) << pieces.size() << " pieces";
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(text.join(), "");
  }
}

}  // namespace
}  // namespace tamsu::core::text
