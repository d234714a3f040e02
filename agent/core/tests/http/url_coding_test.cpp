// Percent coding and form pairs.

#include "tamsu/core/http/url_coding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamsu::core::http {
namespace {

using namespace std::string_literals;

// The two encoders differ in three characters: form encoding turns a blank into `+`, keeps `*` and
// escapes `~`, while percent encoding does the opposite. Bytes above 0x7F are escaped one by one,
// so a two-byte character gives two escapes.
TEST(UrlCoding, EncodersKeepTheirOwnSetsAndWriteUpperCaseEscapes) {
  struct Case {
    std::string in, percent, form;
  };
  const Case cases[] = {
      {"a b/c:d~e-f.g_h", "a%20b%2Fc%3Ad~e-f.g_h", "a+b%2Fc%3Ad%7Ee-f.g_h"},
      {"*+&=?#%", "%2A%2B%26%3D%3F%23%25", "*%2B%26%3D%3F%23%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"\n\x7F\xFF"s, "%0A%7F%FF", "%0A%7F%FF"},
      {"\0"s, "%00", "%00"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_encode(c.in), c.form) << c.in;
  }
}

TEST(UrlCoding, DecodersReadEscapesPlusAndBadEscapesAsAsked) {
  struct Case {
    std::string in, percent, form, padded_form;
  };
  // Padded takes a digit missing at the end of the text as 0: `x%4` is read as 0x40, which is `@`.
  // It also passes over three characters at a time when an escape is bad, so `%%41` stays whole,
  // where the others keep the first `%` and still decode `%41`.
  const Case cases[] = {
      {"a+b", "a+b", "a b", "a b"},
      {"%41%4a", "AJ", "AJ", "AJ"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF%fe", "\xFF\xFE", "\xFF\xFE", "\xFF\xFE"},
      {"100%25", "100%", "100%", "100%"},
      {"%2B+", "++", "+ ", "+ "},
      {"%zz", "%zz", "%zz", "%zz"},
      {"x%4", "x%4", "x%4", "x@"},
      {"x%", "x%", "x%", "x\0"s},
      {"%z", "%z", "%z", "%z0"},
      {"%+A", "%+A", "% A", "\n"},
      {"%%41", "%A", "%A", "%%41"},
      {"%00", "\0"s, "\0"s, "\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_decode(c.in), c.form) << c.in;
    EXPECT_EQ(form_decode(c.in, BadEscape::Padded), c.padded_form) << c.in;
  }
  for (std::string text : {"a b&c=d/é~*", "\x01\xFF%+"}) {
    EXPECT_EQ(percent_decode(percent_encode(text)), text);
    EXPECT_EQ(form_decode(form_encode(text)), text);
  }
}

TEST(UrlCoding, FormPairsSkipEmptyPiecesAndDecodeBothSides) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pieces are split at the first raw `=` before decoding, so `%3D` cannot split a key. A lone `=`
  // still makes a pair of empty strings.
  EXPECT_EQ(form_pairs("a=1&&b&a=2&k=v=w&x%3Dy=x%3Dy&s=a+b&="),
            (Pairs{{"a", "1"}, {"b", ""}, {"a", "2"}, {"k", "v=w"}, {"x=y", "x=y"}, {"s", "a b"}, {"", ""}}));
  EXPECT_EQ(form_pairs(""), Pairs{});
  EXPECT_EQ(form_pairs("&"), Pairs{});
}

}  // namespace
}  // namespace tamsu::core::http
