#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tamsu/core/text/base64.hpp"

namespace tamsu::core::text {
namespace {

using namespace std::string_literals;

// Both encodings of one input; the URL-safe form is the standard one with
// "-_" for "+/" and the padding left off, and reads back to the input.
TEST(Base64, EncodesBothAlphabetsAndReadsTheUrlSafeFormBack) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url_safe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd", "//79", "__79"},
      {"\0\0\0\0"s, "AAAAAA==", "AAAAAA"},
      {"{\"sub\":\"\xc3\xa9\"}", "eyJzdWIiOiLDqSJ9", "eyJzdWIiOiLDqSJ9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode_base64(c.bytes), c.standard);
    EXPECT_EQ(encode_base64url(c.bytes), c.url_safe);
    EXPECT_EQ(decode_base64url(c.url_safe), c.bytes);
    EXPECT_EQ(decode_base64url_strict(c.url_safe), c.bytes);
    EXPECT_EQ(is_canonical_base64(c.standard), !c.bytes.empty());
  }
}

TEST(Base64, CanonicalStandardFormRefusesLooseOrForeignText) {
  for (const char* text : {"Zh==", "Zm9=", "Zg=", "Zg", "Zg=A", "Zm9v Yg==", "Zm9v\nYg==", "-_8=", "Zm9v===", "===="}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_canonical_base64(text));
  }
}

TEST(Base64, UrlSafeReadingRefusesPaddingStrayCharactersAndABrokenLength) {
  for (const char* text : {"Zg==", "Zm8=", "+/8", "Zm9v Yg", "Zm9v\nYg", "Zm9vY", "A", "Zm9v!", "Zm\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_base64url(text), std::nullopt);
    EXPECT_EQ(decode_base64url_strict(text), std::nullopt);
  }
  // Low bits the last character does not use are ignored, as a JWT reader does.
  EXPECT_EQ(decode_base64url("Zh"), "f");
  EXPECT_EQ(decode_base64url("Zm9"), "fo");
}

// The strict form accepts only the one text the encoder writes: a set bit
// below the last byte's end refuses the input.
TEST(Base64, StrictUrlSafeReadingRefusesNonZeroUnusedBits) {
  for (const char* text : {"Zh", "Zm9", "Zm9vYh", "Zm9vYmF", "-_9"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_base64url_strict(text), std::nullopt);
  }
  EXPECT_EQ(decode_base64url_strict("Zg"), "f");
  EXPECT_EQ(decode_base64url_strict("Zm8"), "fo");
  EXPECT_EQ(decode_base64url_strict("-_8"), "\xfb\xff");
}

}  // namespace
}  // namespace tamsu::core::text
