/*
 * Checks which spellings of a UUID are accepted: hyphenated, bare hex, braced, or with a urn:uuid:
 * prefix.
 */
#include "tamsu/desktop/chat/uuid_text.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::chat {
namespace {

TEST(UuidText, ReadsTheFourFormsAndKeepsTheTextAsWritten) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                 "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                 "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto read = read_uuid_text(form);
    ASSERT_TRUE(read) << form;
    // The text stays as written while hyphenated() gives one lower-case form, so differently
    // written ids can be compared through it.
    EXPECT_EQ(read->text, form);
    EXPECT_EQ(read->hyphenated(), canonical) << form;
  }
}

TEST(UuidText, RefusesEveryOtherShape) {
  // Near misses: a digit short, a trailing space, a missing hyphen, a non-hex "g", braces around
  // bare hex or without their end, and the prefix in capitals.
  for (const std::string bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                                "67e5504410b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                                "{67e5504410b1426f9247bb680e5fe0c8}", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                                "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                                "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace tamsu::desktop::chat
