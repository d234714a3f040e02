/*
 * Checks the hash and the bounded store behind the markdown caches. Entries are found by hash and
 * width and confirmed by their text; a lookup makes an entry the most recent, and the oldest go
 * once the count or the byte budget is exceeded.
 */
#include "tamsu/tui/markdown/cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsu::tui::markdown::cache {
namespace {

std::shared_ptr<const int> v(int x) { return std::make_shared<const int>(x); }

TEST(TextHash, SipHashOneThreeWithTheEndByte) {
  // The written-out number pins the algorithm itself, which comparing two calls could not.
  EXPECT_EQ(text_hash("hello"), 16156531084128653017ull);
  EXPECT_NE(text_hash(""), text_hash("\xFF"));
  EXPECT_EQ(text_hash("hello"), text_hash(std::string("hello")));
}

TEST(LruCache, EvictsTheLeastRecentlyUsedAndLookupsRefresh) {
  // The byte budget is far out of reach, so only the limit of three entries acts.
  LruCache<int> lru(3, 1 << 20);
  for (int i = 0; i < 3; ++i) lru.put({std::uint64_t(i), 80}, "t" + std::to_string(i), v(i), 4);
  ASSERT_TRUE(lru.get({0, 80}, "t0"));  // 0 is now the most recent
  lru.put({3, 80}, "t3", v(3), 4);      // pushes out 1
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_FALSE(lru.get({1, 80}, "t1"));
  EXPECT_EQ(*lru.get({0, 80}, "t0"), 0);
  EXPECT_EQ(*lru.get({3, 80}, "t3"), 3);
  EXPECT_FALSE(lru.get({3, 81}, "t3"));  // widths are apart
}

TEST(LruCache, SameHashOtherTextIsAMissAndReplacingKeepsOneEntry) {
  LruCache<int> lru(8, 1 << 20);
  lru.put({7, 1}, "one", v(1), 4);
  EXPECT_FALSE(lru.get({7, 1}, "two"));
  lru.put({7, 1}, "two", v(2), 4);
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(*lru.get({7, 1}, "two"), 2);
  // Text length plus the given cost; the 7 bytes of the replaced entry are no longer counted.
  EXPECT_EQ(lru.bytes(), 3u + 4u);
}

TEST(LruCache, BoundedInBytes) {
  LruCache<int> lru(100, 100);
  lru.put({1, 0}, std::string(40, 'a'), v(1), 10);
  lru.put({2, 0}, std::string(40, 'b'), v(2), 10);  // 100 bytes: still fits
  EXPECT_EQ(lru.size(), 2u);
  lru.put({3, 0}, "c", v(3), 0);  // over by one: the oldest goes
  EXPECT_FALSE(lru.get({1, 0}, std::string(40, 'a')));
  EXPECT_EQ(lru.bytes(), 51u);
  lru.put({4, 0}, std::string(200, 'd'), v(4), 0);  // larger than the budget: not kept, nothing evicted
  EXPECT_EQ(lru.size(), 2u);
  EXPECT_FALSE(lru.get({4, 0}, std::string(200, 'd')));
}

}  // namespace
}  // namespace tamsu::tui::markdown::cache
