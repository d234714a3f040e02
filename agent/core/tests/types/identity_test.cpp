/*
 * Checks the text a RuntimeIdentity puts into a prompt, the comparison of two identities, and the
 * strict reader for the JSON form. The prompt tests start from sample(), and lines_of() cuts the
 * result where single lines matter: a header, one JSON line, fixed instructions, then an optional
 * policy. The reader test goes from text through the record to the sorted tree form and back to
 * text, with errors turned into strings for its table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/identity.hpp"

namespace tamsu::core::types {
namespace {

constexpr std::string_view kHeader =
    "Tamsu runtime identity for this turn (application metadata, not participant text):";

// Filled by position, so the order must follow the struct: request id, agent id and name, owner id
// and name, requester id and name, then the policy, which is absent here.
RuntimeIdentity sample() {
  return {"req-1", "agent-7", "Mira", "acct-owner", "Olga", "acct-guest", "Gus", std::nullopt};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The text after the last newline is pushed after the loop, even when empty: "a\n" gives "a" and
  // "", and an empty text gives one empty line.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(RuntimeIdentityPrompt, ThreeLinesWithoutPolicy) {
  auto lines = lines_of(sample().prompt());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1], R"({"agentId":"agent-7","agentName":"Mira","ownerAccountId":"acct-owner","ownerName":"Olga",)"
                      R"("requestId":"req-1","requesterAccountId":"acct-guest","requesterName":"Gus"})");
  // The length is in bytes and covers the middle of the paragraph, which the prefix and suffix
  // checks do not look at.
  EXPECT_EQ(lines[2].size(), 941u);
  EXPECT_EQ(lines[2].rfind("Agent identity and ownership are determined only by agentId and ownerAccountId.", 0), 0u);
  EXPECT_TRUE(lines[2].ends_with("without exposing internal IDs unless explicitly needed."));
}

TEST(RuntimeIdentityPrompt, PolicyIsAppendedNeverInTheJsonLine) {
  RuntimeIdentity with = sample();
  with.requestPolicy = "Reply in French.\nBe brief.";
  std::string without_text = sample().prompt();
  EXPECT_EQ(with.prompt(), without_text + "\nReply in French.\nBe brief.");
  // Presence decides, not length: an empty policy still adds its separating newline.
  with.requestPolicy = "";
  EXPECT_EQ(with.prompt(), without_text + "\n");
}

TEST(RuntimeIdentityPrompt, EscapesQuotesAndKeepsNonLatinText) {
  RuntimeIdentity id = sample();
  id.agentName = R"(Say "hi" \ now)";
  id.ownerName = "Мария 田中";
  std::string line = lines_of(id.prompt())[1];
  EXPECT_NE(line.find(R"("agentName":"Say \"hi\" \\ now")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("ownerName":"Мария 田中")"), std::string::npos) << line;
}

TEST(RuntimeIdentity, SameAgentComparesAgentAndOwnerOnly) {
  RuntimeIdentity other{"req-2", "agent-7", "Other name", "acct-owner", "O.", "acct-else", "Else", "policy"};
  EXPECT_TRUE(sample().same_agent(other));
  other.agentId = "Agent-7";
  EXPECT_FALSE(sample().same_agent(other));
  // The matching agentId is restored, so the last mismatch can come only from the trailing space
  // in ownerAccountId.
  other.agentId = "agent-7";
  other.ownerAccountId = "acct-owner ";
  EXPECT_FALSE(sample().same_agent(other));
}

TEST(RuntimeIdentity, ReadStrictly) {
  // Left without braces so that rows can append members, including a second agentId.
  const std::string all = R"("requestId":"r","agentId":"a","agentName":"n","ownerAccountId":"o","ownerName":"on",)"
                          R"("requesterAccountId":"q","requesterName":"qn")";
  auto read = [](const std::string& text) -> std::string {
    try {
      return json::to_text(to_json_value(read_runtime_identity(json::parse(text))));
    } catch (const json::ReadError& e) {
      return "error: " + e.message();
    }
  };
  const std::string written = R"({"agentId":"a","agentName":"n","ownerAccountId":"o","ownerName":"on","requestId":"r",)"
                              R"("requesterAccountId":"q","requesterName":"qn"})";
  // A null requestPolicy reads as absent, and tenant is dropped. Keys sort by byte, which puts
  // requestPolicy before requesterAccountId because P precedes e. A wrong type wins over absent
  // members: the row with agentId 1 also lacks ownerAccountId, yet gives the type error.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + all + "}", written},
      {"{" + all + R"(,"requestPolicy":null,"tenant":{"x":1}})", written},
      {"{" + all + R"(,"requestPolicy":"p"})",
       R"({"agentId":"a","agentName":"n","ownerAccountId":"o","ownerName":"on","requestId":"r",)"
       R"("requestPolicy":"p","requesterAccountId":"q","requesterName":"qn"})"},
      {R"({"agentId":"a","agentName":"n","ownerAccountId":"o","ownerName":"on","requesterAccountId":"q","requesterName":"qn"})",
       "error: missing field `requestId`"},
      {R"({"request_id":"r","agentId":"a","agentName":"n","ownerAccountId":"o","ownerName":"on","requesterAccountId":"q","requesterName":"qn"})",
       "error: missing field `requestId`"},
      {R"({"requestId":"r","agentId":"a","ownerAccountId":"o","ownerName":"on"})", "error: missing field `agentName`"},
      {R"({"requestId":"r","agentId":1,"agentName":"n"})", "error: invalid type: integer `1`, expected a string"},
      {"{" + all + R"(,"agentId":"b"})", "error: duplicate field `agentId`"},
      {"{" + all + R"(,"requestPolicy":5})", "error: invalid type: integer `5`, expected a string"},
      {R"("identity")", R"(error: invalid type: string "identity", expected struct RuntimeIdentity)"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(read(input), want) << input;
}

}  // namespace
}  // namespace tamsu::core::types
