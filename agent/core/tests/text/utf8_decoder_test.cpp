#include "tamsu/core/text/utf8_decoder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamsu::core::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string decode_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  Utf8Decoder decoder;
  std::string out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    out += decoder.decode(std::string_view(bytes).substr(start, cut - start));
    start = cut;
  }
  out += decoder.decode(std::string_view(bytes).substr(start));
  out += decoder.finish();
  return out;
}

TEST(Utf8Decoder, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},            // stray continuation byte
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE2\x82z", R + "z"},               // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", R + R + R},          // surrogate: ED takes only 80..9F next
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},                  // cut off at the end of the stream
      {"\xFF\xFE", R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_in_pieces(c.input, {}), c.expected) << c.input;
    // Any single split, and a split before every byte, give the same text.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      EXPECT_EQ(decode_in_pieces(c.input, {cut}), c.expected) << c.input << " cut at " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(decode_in_pieces(c.input, every), c.expected) << c.input;
  }
}

TEST(Utf8Decoder, HoldsBackASplitCharacterAndPassesValidPiecesThrough) {
  Utf8Decoder decoder;
  std::string first = "price: \xE2\x82";
  std::string_view out = decoder.decode(first);
  EXPECT_EQ(out, "price: ");
  EXPECT_EQ(out.data(), first.data());  // no copy for the valid part
  EXPECT_EQ(decoder.decode("\xAC!"), "\xE2\x82\xAC!");
  std::string valid = "next piece";
  out = decoder.decode(valid);
  EXPECT_EQ(out.data(), valid.data());
  EXPECT_EQ(decoder.finish(), "");
  EXPECT_EQ(decoder.bytes_copied(), 4u);  // only the joined character and its follower
}

}  // namespace
}  // namespace tamsu::core::text
