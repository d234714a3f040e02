/*
 * Pins case mapping and character classes beyond ASCII.
 */
#include "tamsu/core/text/case.hpp"

#include <gtest/gtest.h>

namespace tamsu::core::text {
namespace {

TEST(Case, SimpleAndFullLowering) {
  EXPECT_EQ(lower_chars("ÄBC\xff"), "äbc\xff");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307");
  // The sigma that ends a word lowers to ς, the one that starts a word to σ.
  EXPECT_EQ(to_lower_full("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(upper_char(U'é'), U'É');
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));
  EXPECT_FALSE(is_letter(U'-'));
}

}  // namespace
}  // namespace tamsu::core::text
