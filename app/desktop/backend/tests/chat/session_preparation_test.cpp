/*
 * Covers the building blocks of session preparation: two fixed texts, the folder of an agent
 * session, the labels a mention may use, and the rule that finds a mention in a message. The texts
 * are held by character count and SHA-256, so the smallest edit to them fails here. The other
 * tests are mostly tables of input and expected result, and the mention rule takes a label list of
 * the kind the label test builds.
 */
#include "tamsu/desktop/chat/session_preparation.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "chat/chat_runtime.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/session_texts.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat {
namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    // High half first: the byte 0xc3 gives 12, which is 'c', then 3, which is '3'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(SessionTexts, TheTwoFixedTextsAreExact) {
  EXPECT_EQ(core::text::char_count(session_texts::kSharedSessionPreamble), 2126U);
  EXPECT_EQ(sha256_hex(session_texts::kSharedSessionPreamble),
            "c33f57a42ed9e800bebd404938d8048bd923a4a447df3bcebac6c143aaa95283");
  EXPECT_EQ(core::text::char_count(session_texts::kHistoryGuidance), 872U);
  EXPECT_EQ(sha256_hex(session_texts::kHistoryGuidance),
            "5d25bdf51faee6d3d29f696e52a94ec77066fb4f1a2af97fedab8ac26f72960c");
}

TEST(AgentSessionFolders, SegmentsAreSanitisedAndTheFolderIsCreated) {
  // Outer blanks are trimmed, then each character that is not kept becomes one underscore. The
  // accented letter is two bytes in UTF-8 but gives a single underscore, so the work is done by
  // character. If nothing is left, the name is "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shape-agent-creator", "shape-agent-creator"},
      {"  My Agent.beta  ", "My_Agent_beta"},
      {"\u00e9/x", "__x"},
      {"a_b", "a_b"},
      {"   ", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_session_segment(in), out) << in;

  testing::TempDir dir;
  core::env::ScopedOverride app("APP_DATA_DIR", dir.path().string());
  const auto made = agent_session_cwd("shape-agent-creator", "shape-agent-draft");
  EXPECT_EQ(made, dir.path() / "tamsu" / "agent-sessions" / "shape-agent-creator" / "shape-agent-draft");
  EXPECT_TRUE(std::filesystem::is_directory(made));
  // A second call meets the existing folder and must return the same path, not fail.
  EXPECT_EQ(agent_session_cwd("shape-agent-creator", "shape-agent-draft"), made);
}

TEST(MentionLabels, OneEntryPerNormalFormWithTheFixedNameFirst) {
  EXPECT_EQ(normalize_mention_label("  My   AGENT "), "my agent");
  EXPECT_EQ(mention_labels_from("tamsu", "/work/Tamsu", "/home/u/tamsu"), std::vector<std::string>{"Tamsu"});
  // The order follows the normal form, so "proj" comes before "Scout"; plain byte order would put
  // the capital first.
  EXPECT_EQ(mention_labels_from("Ada", "/work/Scout", "/home/u/proj"),
            (std::vector<std::string>{"Ada", "proj", "Scout", "Tamsu"}));
  // An empty label is kept (it never matches); a blank folder name is not.
  EXPECT_EQ(mention_labels_from("", "", "/"), (std::vector<std::string>{"", "Tamsu"}));
}

TEST(MentionRule, AnAtSignThenALabelThenAnEnd) {
  const std::vector<std::string> labels = {"My Agent", "Tamsu"};
  struct Case {
    std::string text;
    bool expected;
  };
  // The at sign must open the text or follow white space, a no-break space included. Case and runs
  // of blanks in the label do not matter. A comma, colon, full stop, dash or the end of the text
  // closes it, but a letter or a closing bracket does not.
  const std::vector<Case> cases = {
      {"@Tamsu, what now?", true},
      {"hey @my  agent: look", true},
      {"@TAMSU", true},
      {"ask @Tamsu\u2014quickly", true},
      {"x\u00a0@Tamsu", true},
      {"see @tamsu.", true},
      {"mail@Tamsu", false},
      {"@Tamsuyo there", false},
      {"(@Tamsu)", false},
      {"@Tamsu)", false},
      {"@", false},
      {"@   ", false},
      {"@@Tamsu", false},
      {"no mention here", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_load_shared_session_context(false, c.text, labels), c.expected) << c.text;
  // The flag alone is enough, whatever the text says.
  EXPECT_TRUE(should_load_shared_session_context(true, "nothing", labels));
  EXPECT_FALSE(should_load_shared_session_context(false, "@", {""}));
}

}  // namespace
}  // namespace tamsu::desktop::chat
