/*
 * Tests the policy that decides whether a requested session title replaces the stored one, and
 * which provenance keys the resulting metadata holds. Each table row gives the stored state, the
 * request and the expected outcome, and one loop runs them all against a fake clock that stands
 * still. The helper functions for source precedence, placeholder detection and tie-breaking are
 * then checked directly, which explains many of the table's results.
 */
#include "tamsu/desktop/canonical_sessions/title_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::desktop::canonical_sessions::title_policy {
namespace {

using nlohmann::json;

constexpr std::int64_t kNow = 1'735'689'600'000;  // the fake clock's time

// One decision as plain strings. A null stored_title means there is no stored session at all,
// whereas a null stored_metadata means a session without metadata.
struct TitleCase {
  const char* name;
  const char* stored_title;     // nullptr: no stored session
  const char* stored_metadata;  // JSON text or nullptr
  const char* kind;
  const char* title;
  const char* metadata;  // JSON text or nullptr
  const char* want_title;
  const char* want_metadata;  // JSON text ("absent" for none)
};

// A stronger source wins: a stored manual title (4) survives an auto request (1). For equal manual
// titles the account decides: stored acct_a stays against acct_b, but a stored title with no
// account yields to a request that names one. With auto against auto, revision 2 replaces 1 while
// revision 3 does not. A request without a source counts as auto for project and self-agent,
// legacy for group, and external for direct-agent, so it replaces a legacy title there.
TEST(TitlePolicyTest, DecidesTitleAndProvenanceKeys) {
  // The request's metadata is the base of the result, and the title keys come from the winning
  // side. In "manual survives auto" the request's x stays, the stored key other is lost, and the
  // request's time 9 is removed. In "carried keys" a blank customName falls back to the stored
  // one, trimmed to "Mine", while a filled groupId wins. A stored createdFrom of canonical-fork
  // outlasts the request's value, but import does not. Metadata that is a list is returned
  // untouched, and the new title is taken.
  const TitleCase cases[] = {
      {"new self-agent placeholder", nullptr, nullptr, "self-agent", "My Tamsu", "null", "My Tamsu",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":0,"sessionTitleSource":"placeholder",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"placeholder"})"},
      {"new project auto", nullptr, nullptr, "project", "Build", nullptr, "Build",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"auto",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"auto"})"},
      {"new group legacy without titleSource", nullptr, nullptr, "group", "Build", R"({"sessionTitleUpdatedAtMs":"x"})",
       "Build",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"legacy",)"
       R"("sessionTitleUpdatedAtMs":"x"})"},
      {"manual survives auto", "Kept", R"({"sessionTitleSource":"manual","sessionTitleRevision":3,"other":1})",
       "direct-agent", "Asked",
       R"({"sessionTitleSource":"auto","sessionTitleRevision":2,"sessionTitleUpdatedAtMs":9,"x":true})", "Kept",
       R"({"sessionTitleRevision":3,"sessionTitleSource":"manual","x":true})"},
      {"manual tie: request names the account", "Kept",
       R"({"sessionTitleSource":"manual","sessionTitleUpdatedAtMs":5})", "group", "Asked",
       R"({"sessionTitleSource":"manual","sessionTitleUpdatedAtMs":5,"sessionTitleUpdatedByAccountId":" acct_b "})",
       "Asked",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"manual",)"
       R"("sessionTitleUpdatedAtMs":5,"sessionTitleUpdatedByAccountId":" acct_b "})"},
      {"manual tie: later account sorts after", "Kept",
       R"({"sessionTitleSource":"manual","sessionTitleUpdatedByAccountId":"acct_a"})", "group", "Asked",
       R"({"sessionTitleSource":"manual","sessionTitleUpdatedByAccountId":"acct_b"})", "Kept",
       R"({"sessionTitleSource":"manual","sessionTitleUpdatedByAccountId":"acct_a"})"},
      {"manual tie: request without account never wins", "Kept", R"({"sessionTitleSource":"manual"})", "group", "Asked",
       R"({"sessionTitleSource":"manual"})", "Kept", R"({"sessionTitleSource":"manual"})"},
      {"auto revision 2 over 1", "Old", R"({"sessionTitleSource":"auto","sessionTitleRevision":1})", "project", "New",
       R"({"sessionTitleSource":"auto","sessionTitleRevision":2})", "New",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":2,"sessionTitleSource":"auto",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"auto"})"},
      {"auto revision 3 does not", "Old", R"({"sessionTitleSource":"auto","sessionTitleRevision":1})", "project", "New",
       R"({"sessionTitleSource":"auto","sessionTitleRevision":3})", "Old",
       R"({"sessionTitleRevision":1,"sessionTitleSource":"auto"})"},
      {"no source replaces legacy direct-agent", "Old", R"({"sessionTitleSource":"legacy"})", "direct-agent", "New",
       nullptr, "New",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"external",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"external"})"},
      {"no source keeps imported", "Old", R"({"titleSource":"Imported"})", "relationship", "New", nullptr, "Old",
       R"({"titleSource":"Imported"})"},
      {"self-agent only replaces a placeholder", "My Agent", nullptr, "self-agent", "Trip", nullptr, "Trip",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"auto",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"auto"})"},
      {"self-agent keeps a real title, gaining derived keys", "Trip", nullptr, "self-agent", "Other", nullptr, "Trip",
       R"({"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"legacy",)"
       R"("sessionTitleUpdatedAtMs":77,"titleSource":"legacy"})"},
      {"kept placeholder gets revision 0", "New chat", R"({"fork":{"from":"s"},"createdFrom":"canonical-fork"})",
       "self-agent", "new session", R"({"createdFrom":"mine"})", "New chat",
       R"({"createdFrom":"canonical-fork","fork":{"from":"s"},"sessionTitlePolicyVersion":1,)"
       R"("sessionTitleRevision":0,"sessionTitleSource":"placeholder","sessionTitleUpdatedAtMs":77,)"
       R"("titleSource":"placeholder"})"},
      {"carried keys", "Old",
       R"({"customName":"  Mine ","groupId":" g ","groupNameUpdatedAtMs":null,)"
       R"("createdFrom":"import","sessionTitleSource":"legacy"})",
       "direct-person", "New", R"({"customName":"  ","groupId":"keep","fork":1,"createdFrom":"mine"})", "New",
       R"({"createdFrom":"mine","customName":"Mine","fork":1,"groupId":"keep","groupNameUpdatedAtMs":null,)"
       R"("sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"external",)"
       R"("sessionTitleUpdatedAtMs":1735689600000,"titleSource":"external"})"},
      {"list metadata passes through", "Old", R"({"sessionTitleSource":"manual"})", "group", "New", "[1,2]", "New",
       "[1,2]"},
      {"placeholder against placeholder keeps a real title", "Trip", R"({"sessionTitleSource":"placeholder"})", "group",
       "Group", R"({"sessionTitleSource":"placeholder"})", "Trip", R"({"sessionTitleSource":"placeholder"})"},
  };
  // Not advanced during the loop, so every accepted title that needs a new time gets
  // 1735689600000.
  tamsu::testing::FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CanonicalSession> stored;
    if (c.stored_title) {
      stored.emplace();
      stored->title = c.stored_title;
      // Differs clearly from the clock's time, so the expected JSON shows which one was used: keys
      // derived for a kept title take 77, those of a newly accepted title take the clock's time.
      stored->updated_at_ms = 77;
      if (c.stored_metadata) stored->metadata = json::parse(c.stored_metadata);
    }
    OptionalTree requested;
    // The text "null" passes a JSON null, while a null pointer leaves the request without
    // metadata; the first table row covers the former.
    if (c.metadata) requested = json::parse(c.metadata);
    auto got = reconcile_session_title_metadata(stored ? &*stored : nullptr, c.kind, c.title, requested, clock);
    EXPECT_EQ(got.title, c.want_title);
    // Parsing and dumping the expected text brings both sides to the same spacing and sorted key
    // order, so the layout of the JSON in the table does not matter.
    EXPECT_EQ(got.metadata ? got.metadata->dump() : "absent", json::parse(c.want_metadata).dump());
  }
}

TEST(TitlePolicyTest, Helpers) {
  EXPECT_EQ(title_source_precedence("manual"), 4);
  EXPECT_EQ(title_source_precedence("external"), 3);
  EXPECT_EQ(title_source_precedence("imported"), 3);
  EXPECT_EQ(title_source_precedence("legacy"), 2);
  EXPECT_EQ(title_source_precedence("auto"), 1);
  // The precedence lookup is case-sensitive, and an unknown word ranks lowest with 0.
  EXPECT_EQ(title_source_precedence("Manual"), 0);
  // An unrecognised sessionTitleSource blocks the fallback: the valid titleSource beside it is not
  // consulted.
  json m = json::parse(R"({"sessionTitleSource":"bogus","titleSource":"manual"})");
  EXPECT_EQ(explicit_session_title_source(&m, "direct-agent"), std::nullopt);
  // Without sessionTitleSource, titleSource is trimmed and lowercased before use, but for a
  // direct-agent and not for a group.
  m = json::parse(R"({"titleSource":" MANUAL "})");
  EXPECT_EQ(explicit_session_title_source(&m, "direct-agent"), "manual");
  EXPECT_EQ(explicit_session_title_source(&m, "group"), std::nullopt);
  EXPECT_EQ(explicit_session_title_source(nullptr, "group"), std::nullopt);
  // Placeholder titles are matched after trimming and without regard to case. "Group" counts as
  // one for the group kind but is an ordinary title for a project.
  EXPECT_TRUE(canonical_title_is_placeholder("group", " Group "));
  EXPECT_FALSE(canonical_title_is_placeholder("project", "Group"));
  EXPECT_TRUE(canonical_title_is_placeholder("project", "MY AGENT SESSION"));
  EXPECT_TRUE(canonical_title_is_placeholder("direct-agent", "Untitled session"));
  // The first argument is the stored account, the second the incoming one. The incoming account
  // wins when none is stored or when it sorts before the stored one, as "a" does before "ab"; a
  // missing or equal incoming account loses, so repeating a request changes nothing.
  EXPECT_TRUE(incoming_title_actor_wins(std::nullopt, std::string("a")));
  EXPECT_FALSE(incoming_title_actor_wins(std::string("a"), std::nullopt));
  EXPECT_TRUE(incoming_title_actor_wins(std::string("ab"), std::string("a")));
  EXPECT_FALSE(incoming_title_actor_wins(std::string("a"), std::string("a")));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::title_policy
