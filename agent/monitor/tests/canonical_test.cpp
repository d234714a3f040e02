/*
 * Pins the exact bytes of the canonical JSON writer, the SHA-256 text form and the token estimate
 * to fixed expected values. Request hashes and prompt comparisons work on such bytes, so a small
 * change of format would alter them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/digest.hpp"
#include "tamsu/monitor/canonical.hpp"

namespace tamsu::monitor {
namespace {

using nlohmann::json;

TEST(CanonicalJson, SortsKeysByBytesWithoutWhiteSpace) {
  // Keys sort by byte value: "B" before "a", "a" before "aa", and the two bytes of the accented
  // letter last. 2.0 keeps its fraction.
  json v = json::parse(R"({"b": [1, 2.0, -3, {"z": null, "a": true}], "a": false, "\u00e9": "x", "B": 0.5, "aa": 1})");
  EXPECT_EQ(canonical_json_from_serializable(v),
            "{\"B\":0.5,\"a\":false,\"aa\":1,\"b\":[1,2.0,-3,{\"a\":true,\"z\":null}],\"\xC3\xA9\":\"x\"}");
  EXPECT_EQ(canonical_json_from_serializable(json::parse(R"({"x": 1, "y": 2})")),
            canonical_json_from_serializable(json::parse(R"({"y": 2, "x": 1})")));
  EXPECT_EQ(canonical_json_from_serializable(json(1.0)), "1.0");
  // The largest unsigned 64-bit value would lose digits if it went through a double.
  EXPECT_EQ(canonical_json_from_serializable(json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(canonical_json_from_serializable(json::object()), "{}");
  EXPECT_EQ(canonical_json_from_serializable(json::array()), "[]");

  std::string out = "prefix:";
  write_canonical_json(json("y"), out);
  EXPECT_EQ(out, "prefix:\"y\"");
}

TEST(CanonicalJson, EscapesOnlyQuotesBackslashesAndControls) {
  // 0x7f, the slash and UTF-8 bytes pass unescaped.
  std::string raw = "q\" b\\ \b\t\n\f\r \x01\x1f \x7f / \xE2\x82\xAC";
  EXPECT_EQ(canonical_json_from_serializable(json(raw)),
            "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f / \xE2\x82\xAC\"");
}

TEST(Sha256Hex, IsLowercaseHex) {
  EXPECT_EQ(tamsu::core::text::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tamsu::core::text::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TokenEstimate, DependsOnTheModelFamily) {
  // The results fit 3.45 bytes per token, rounded up, for the first two names, and 4 for "gpt-5"
  // and the capitalised "Claude-3".
  EXPECT_EQ(estimate_tokens_from_bytes_for_model(345, "claude-sonnet-4"), 100u);
  EXPECT_EQ(estimate_tokens_from_bytes_for_model(346, "anthropic/claude-x"), 101u);
  EXPECT_EQ(estimate_tokens_from_bytes_for_model(400, "Claude-3"), 100u);
  EXPECT_EQ(estimate_tokens_from_bytes_for_model(401, "gpt-5"), 101u);
  EXPECT_EQ(estimate_tokens_from_bytes_for_model(0, "claude"), 0u);
}

}  // namespace
}  // namespace tamsu::monitor
