#include "tamsu/tools/bash/output.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tamsu/core/env.hpp"

namespace tamsu::tools::bash::output {
namespace {

// Values here are made up; they only need the shape of secrets.
TEST(BashRedaction, HidesSecretsAndLeavesTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"export API_KEY=abc123", "export API_KEY=[REDACTED]"},
      {"GITHUB_TOKEN=ghp_x1", "GITHUB_TOKEN=[REDACTED]"},
      {"DB_PASSWORD=hunter2 next", "DB_PASSWORD=[REDACTED] next"},
      {"MY_SECRET_THING=s3", "MY_SECRET_THING=[REDACTED]"},
      {"my-api-key=zzz", "my-api-key=[REDACTED]"},
      {"TOKEN=t0k", "TOKEN=[REDACTED]"},
      {"TOKENS=5 PATH=/usr/bin", "TOKENS=5 PATH=/usr/bin"},
      {"password: pa55", "password: [REDACTED]"},
      {R"({"token": "abc.def"})", R"({"token": "[REDACTED]"})"},
      {"apikey=k1,next", "apikey=[REDACTED]"},
      {"apikey: k1,next", "apikey: [REDACTED],next"},
      {"Authorization: Bearer eyJabc", "Authorization: Bearer [REDACTED]"},
      {"authorization: TOKEN ghp_1", "Authorization: TOKEN [REDACTED]"},
      {"curl -H 'x' bearer abc.def", "curl -H 'x' Bearer [REDACTED]"},
      {"nothing to hide\n", "nothing to hide\n"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_bash_output_text(input), expected) << input;
  }
}

// Values of the process's own secret variables are hidden wherever they
// stand; values under 8 bytes are not looked for (they would hide words).
TEST(BashRedaction, HidesTheValuesOfTheProcessSecretVariables) {
  core::env::ScopedOverride a("OPENAI_API_KEY", "sk-made-up-0123456789");
  core::env::ScopedOverride b("GITHUB_COPILOT_TOKEN", "ghu_madeup987654");
  core::env::ScopedOverride c("GH_COPILOT_CLIENT_SECRET", "cs-madeup-value");
  core::env::ScopedOverride d("TAMSU_PROBE_TOKEN", "probe-token-value");
  core::env::ScopedOverride e("TAMSU_PROBE_LONGER_TOKEN", "probe-token-value-and-more");
  core::env::ScopedOverride f("SHORT_API_KEY", "abc1234");
  core::env::ScopedOverride g("TAMSU_PROBE_SETTING", "an-ordinary-value");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sk-made-up-0123456789\n", "[REDACTED]\n"},
      {"key is ghu_madeup987654, twice: ghu_madeup987654", "key is [REDACTED], twice: [REDACTED]"},
      {"[cs-madeup-value]", "[[REDACTED]]"},
      {"probe-token-value-and-more probe-token-value", "[REDACTED] [REDACTED]"},
      {"abc1234 stays", "abc1234 stays"},
      {"an-ordinary-value stays", "an-ordinary-value stays"},
      {"sk-made-up-012345678", "sk-made-up-012345678"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_bash_output_text(input), expected) << input;
  }
  // A redactor reads the environment once, when it is made.
  BashOutputRedactor r;
  core::env::ScopedOverride later("TAMSU_PROBE_LATER_TOKEN", "set-after-the-start");
  EXPECT_EQ(r.push("sk-made-up-0123456789 set-after-the-start\n"), "[REDACTED] set-after-the-start\n");
}

TEST(BashRedaction, SurvivesInvalidUtf8) {
  std::string text = "\xff\xfe API_KEY=abc \xc3";
  EXPECT_EQ(redact_bash_output_text(text), "\xff\xfe API_KEY=[REDACTED] \xc3");
}

TEST(BashRedactor, ReleasesOnlyCompleteLines) {
  BashOutputRedactor r;
  EXPECT_EQ(r.push("export API_K"), "");
  EXPECT_EQ(r.push("EY=abc\nnext"), "export API_KEY=[REDACTED]\n");
  EXPECT_EQ(r.push(" part\r"), "next part\r");
  EXPECT_EQ(r.push("tail"), "");
  EXPECT_EQ(r.take_pending(), "tail");
  EXPECT_EQ(r.take_pending(), "");

  // A line without end is released once it passes the bound, not held whole.
  std::string piece(BashOutputRedactor::kMaxPendingBytes / 2, 'x');
  EXPECT_EQ(r.push(piece), "");
  EXPECT_EQ(r.push(piece), "");
  EXPECT_EQ(r.push("y"), piece + piece + "y");
  EXPECT_EQ(r.take_pending(), "");
}

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST(BashStorage, CutsLinesAfterTwoThousand) {
  StoredBashOutput kept = store_bash_output(lines(2000), "/nonexistent");
  EXPECT_EQ(kept.text, lines(2000));
  EXPECT_FALSE(kept.truncated);

  StoredBashOutput cut = store_bash_output(lines(2001), "/nonexistent");
  std::string expected = lines(2000);
  expected.pop_back();
  expected += "\n\n[1 more lines truncated]";
  EXPECT_EQ(cut.text, expected);
  EXPECT_TRUE(cut.truncated);
  EXPECT_FALSE(cut.full_output_path.has_value());

  StoredBashOutput crlf = store_bash_output("a\r\nb\r\n" + lines(2000), "/nonexistent");
  EXPECT_EQ(crlf.text.substr(0, 4), "a\nb\n");
  EXPECT_NE(crlf.text.find("[2 more lines truncated]"), std::string::npos);
}

TEST(BashStorage, OffloadsPastTheByteLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("tamsu-bash-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string exact(kBashOffloadBytes, 'x');
  StoredBashOutput same = store_bash_output(exact, dir);
  EXPECT_EQ(same.text, exact);
  EXPECT_FALSE(same.full_output_path.has_value());

  std::string longer = exact + "y";
  StoredBashOutput moved = store_bash_output(longer, dir);
  ASSERT_TRUE(moved.full_output_path.has_value());
  EXPECT_TRUE(moved.truncated);
  std::ifstream in(*moved.full_output_path, std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  EXPECT_EQ(whole.str(), longer);
  EXPECT_NE(moved.text.find("[Truncated. Full output (51201 bytes, 1 lines) saved to "), std::string::npos);

  // Without a writable folder the text stays whole, then the line rule applies.
  StoredBashOutput unwritable = store_bash_output(longer, "/proc/tamsu-no-such-dir");
  EXPECT_EQ(unwritable.text, longer);
  EXPECT_FALSE(unwritable.full_output_path.has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamsu::tools::bash::output
