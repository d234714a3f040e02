/*
 * Runs the community skill commands from JSON request to JSON reply, after two table tests of the
 * pure helpers they share a header with. A command test registers a reply for a path on the
 * catalogue server, invokes a command through the harness, then checks both the returned text and
 * the request the server recorded. Input that must be refused before any traffic is checked by
 * taking the request count first and comparing it afterwards. Environment overrides last until the
 * end of their block, so those declared late in a test leave the earlier calls unaffected.
 */
#include "tamsu/desktop/skill_library/community.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::skill_library {
namespace {

using namespace tamsu::desktop::skill_library::test;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::runtime::skills::SkillLibraryEntry;
using tamsu::testing::RecordedRequest;
using tamsu::testing::TlsResponse;
using json = nlohmann::json;

// The block has to open on the very first line: a "---" after "title" does not count, and a key
// after the closing fence is not seen. The opening fence may have blanks around it, and a missing
// closing fence is tolerated. Keys are case sensitive, one pair of double or single quotes is
// taken off, and the value starts after the first colon, so "name: a: b" yields "a: b".
TEST(FrontmatterField, ReadsTheFirstMatchingLineOfTheFrontMatter) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"---\nname: \"Quoted\"\n---\n", "name", "Quoted"},
      {"---\r\nname: 'single'\r\n---\r\n", "name", "single"},
      {"---\nname:\n---\n", "name", ""},
      {"---\nName: Big\n---\n", "name", std::nullopt},
      {"title\n---\nname: late\n---\n", "name", std::nullopt},
      {"---\ndescription: x\n---\nname: after\n", "name", std::nullopt},
      {"  ---  \nname: a: b\nname: second\n", "name", "a: b"},
      {"---\nno colon here\nname: x\n", "name", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_field(c.text, c.key), c.value) << c.text;
}

// Provider, owner and slug must all agree with one entry. The slug is compared with the last path
// segment of the source URL, so "mo" does not match ".../demo". An absent owner matches the entry
// without one, but is no wildcard: it does not find the skill owned by "ann".
TEST(InstalledMatch, ProviderOwnerAndSlugSegment) {
  SkillLibraryEntry with_owner;
  with_owner.provider = "clawhub";
  with_owner.owner = "ann";
  with_owner.source_url = "https://clawhub.ai/ann/skills/demo";
  SkillLibraryEntry no_owner = with_owner;
  no_owner.owner.reset();
  no_owner.source_url = "https://clawhub.ai/skills/other";
  const InstalledSkills installed{with_owner, no_owner};
  struct Case {
    const char* provider;
    std::optional<std::string> owner;
    const char* slug;
    bool match;
  } cases[] = {
      {"clawhub", "ann", "demo", true}, {"clawhub", std::nullopt, "demo", false}, {"skills-sh", "ann", "demo", false},
      {"clawhub", "ann", "mo", false},  {"clawhub", std::nullopt, "other", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installed_match(installed, c.provider, c.owner, c.slug), c.match) << c.slug;
  }
  // "my-demo" ends in "demo", so a plain suffix test on the URL would report a different skill as
  // installed. The match has to begin right after a slash.
  SkillLibraryEntry hyphen = with_owner;
  hyphen.source_url = "https://clawhub.ai/ann/skills/my-demo";
  EXPECT_FALSE(installed_match({hyphen}, "clawhub", std::string("ann"), "demo"));
}

class CommunityCommands : public ::testing::Test {
 protected:
  // Registers the commands once, before a test sets its overrides. The tests depend on the
  // commands reading tokens and origins at each call, not at registration.
  CommandHarness harness{register_reading_commands};
  SkillHome home;
  Catalogs catalogs;
};

TEST_F(CommunityCommands, ProvidersFollowTheToken) {
  EXPECT_EQ(harness.invoke("desktop_skill_community_providers").body, R"(["clawhub"])");
  // A token of nothing but blanks counts as unset and does not block the second variable, whose "
  // tok " is enough to make skills-sh appear.
  tamsu::core::env::ScopedOverride blank("TAMSU_SKILLS_SH_TOKEN", "  ");
  tamsu::core::env::ScopedOverride oidc("VERCEL_OIDC_TOKEN", " tok ");
  EXPECT_EQ(harness.invoke("desktop_skill_community_providers").body, R"(["clawhub","skills-sh"])");
}

TEST_F(CommunityCommands, ClawHubSearchMapsTheFirstFortyItems) {
  json results = json::array();
  // This item exercises the fallbacks: the blank display name gives way to the slug, and the
  // missing owner becomes "unknown" in the id, stays null in the owner field and drops out of the
  // source URL.
  results.push_back({{"slug", "first"}, {"displayName", "  "}, {"downloads", 5}});
  // Adds 54 items to the one above, 55 in all, so a result of 40 can only come from the command's
  // own limit, even if the server ignores the limit in the query.
  for (int i = 1; i < 55; ++i) {
    results.push_back({{"slug", "s" + std::to_string(i)},
                       {"displayName", "S"},
                       {"ownerHandle", "ann"},
                       {"version", "1"},
                       {"updatedAt", 7}});
  }
  catalogs.server.on("/api/v1/search", [&](const RecordedRequest&) {
    return TlsResponse::bytes(200, json{{"results", results}}.dump());
  });
  // The blanks around both values are trimmed before use: " clawhub " is accepted as a provider,
  // and " two words " is sent as q=two+words.
  auto outcome = harness.invoke("desktop_skill_community_search", R"({"provider":" clawhub ","query":" two words "})");
  ASSERT_TRUE(outcome.ok) << outcome.body;
  const json list = json::parse(outcome.body);
  ASSERT_EQ(list.size(), 40u);
  const std::string origin = catalogs.server.url("");
  // Compares the raw text up to the end of the first object, because parsing into json sorts the
  // keys and would hide a change in their order. The first "}," is the right place to cut since
  // the object has no nested objects.
  EXPECT_EQ(outcome.body.substr(0, outcome.body.find("},") + 1),
            R"([{"id":"clawhub:unknown:first","provider":"clawhub","owner":null,"slug":"first","name":"first",)"
            R"("description":"","version":null,"downloads":5,"stars":0,"updatedAtMs":null,"sourceUrl":")" +
                origin + R"(/skills/first","installed":false})");
  EXPECT_EQ(list[1]["sourceUrl"], origin + "/ann/skills/s1");
  EXPECT_EQ(catalogs.server.requests().back().query, "q=two+words&nonSuspiciousOnly=true&limit=40");
  EXPECT_FALSE(catalogs.server.requests().back().header("Authorization"));

  // A query that trims down to one character is answered with an empty list and no request. This
  // holds for skills-sh even though no token is set here.
  const std::size_t before = catalogs.server.request_count();
  EXPECT_EQ(harness.invoke("desktop_skill_community_search", R"({"provider":"skills-sh","query":" a "})").body, "[]");
  EXPECT_EQ(catalogs.server.request_count(), before);
  // Provider names are trimmed but not case folded, so "ClawHub" is unknown.
  EXPECT_EQ(harness.invoke("desktop_skill_community_search", R"({"provider":"ClawHub","query":"ab"})"),
            err("Unknown community skill provider"));
}

TEST_F(CommunityCommands, ReplyFailuresBecomeSentences) {
  // Each expected text is only the beginning of the error. The last reply is one byte over the
  // limit and, being all blanks, is not JSON either; expecting "too large" therefore also fixes
  // that size is judged before parsing.
  struct Case {
    TlsResponse reply;
    std::string error;
  } cases[] = {
      {TlsResponse::bytes(503, ""), "Community catalog returned 503 Service Unavailable"},
      {TlsResponse::bytes(503, "down for now\n"), "Community catalog returned 503 Service Unavailable: down for now"},
      {TlsResponse::bytes(200, R"({"results":[{"displayName":"x"}]})"),
       "Community catalog returned an invalid response: missing field `slug`"},
      {TlsResponse::bytes(200, R"({"results":[{"slug":"x","downloads":-1}]})"),
       "Community catalog returned an invalid response: invalid value: integer `-1`, expected u64"},
      {TlsResponse::bytes(200, std::string(kMaxCatalogReplyBytes + 1, ' ')), "Community catalog response is too large"},
  };
  for (const auto& c : cases) {
    // Registering the path again replaces the reply of the previous case. The handler holds its
    // own copy of the reply.
    catalogs.server.on("/api/v1/search", [reply = c.reply](const RecordedRequest&) { return reply; });
    auto outcome = harness.invoke("desktop_skill_community_search", R"({"provider":"clawhub","query":"ab"})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.body.substr(0, c.error.size()), c.error);
  }
  // Declared after the loop because it diverts every later ClawHub call in this test away from the
  // local server.
  tamsu::core::env::ScopedOverride plain("TAMSU_CLAWHUB_ORIGIN", "http://example.com");
  EXPECT_EQ(harness.invoke("desktop_skill_community_search", R"({"provider":"clawhub","query":"ab"})").body,
            "Community catalog URL is invalid: the origin must use https unless it is a loopback address");
}

TEST_F(CommunityCommands, ClawHubDetailWithItsVerdict) {
  catalogs.clawhub_skill("ann", "demo", "1.2", {{"SKILL.md", skill_md("demo")}, {"b/x.sh", "echo hi"}},
                         {{"status", "clean"}, {"hasWarnings", true}, {"sha256hash", "cafe"}});
  // Owner and version are left null, so both must be filled in from the catalogue's answers: "ann"
  // and "1.2".
  auto outcome = harness.invoke("desktop_skill_community_detail",
                                R"({"provider":"clawhub","owner":null,"slug":" demo ","version":null})");
  ASSERT_TRUE(outcome.ok) << outcome.body;
  const json d = json::parse(outcome.body);
  EXPECT_EQ(d["skill"]["id"], "clawhub:ann:demo");
  EXPECT_EQ(d["skill"]["name"], "Nice demo");
  EXPECT_EQ(d["skill"]["version"], "1.2");
  EXPECT_EQ(d["skill"]["stars"], 3);
  EXPECT_EQ(d["securityStatus"], "clean");
  EXPECT_EQ(d["securitySummary"],
            "ClawHub reports a clean scan with review notes. Inspect every file before installing.");
  // Two digests are returned. This one is the catalogue's own sha256hash, passed through, while
  // reviewDigest below is computed from the paths and contents of the files and is the one an
  // installation has to present.
  EXPECT_EQ(d["digest"], "cafe");
  EXPECT_EQ(d["skillMd"], skill_md("demo"));
  EXPECT_EQ(d["files"][0]["path"], "SKILL.md");
  EXPECT_EQ(d["reviewDigest"], reviewed_bundle_digest({{"SKILL.md", skill_md("demo")}, {"b/x.sh", "echo hi"}}));
  EXPECT_EQ(outcome.body.find(R"({"skill":{"id")"), 0u);

  // The string "true" is not the boolean true, so the second case gets the summary without review
  // notes. A "pending" status is reported as it stands but shares its summary with a missing
  // verdict.
  struct Case {
    json security;
    const char* status;
    const char* summary;
  } verdicts[] = {
      {nullptr, "unreviewed", "No complete security verdict is available. Inspect every file before installing."},
      {{{"status", "clean"}, {"hasWarnings", "true"}}, "clean", "ClawHub reports a clean scan for this version."},
      {{{"status", "suspicious"}},
       "suspicious",
       "ClawHub marked this version as suspicious. Installation requires explicit review."},
      {{{"status", "pending"}},
       "pending",
       "No complete security verdict is available. Inspect every file before installing."},
  };
  for (const auto& v : verdicts) {
    catalogs.clawhub_skill("ann", "demo", "1.2", {{"SKILL.md", skill_md("demo")}}, v.security);
    const json got = json::parse(harness
                                     .invoke("desktop_skill_community_detail",
                                             R"({"provider":"clawhub","owner":"ann","slug":"demo","version":"1.2"})")
                                     .body);
    EXPECT_EQ(got["securityStatus"], v.status);
    EXPECT_EQ(got["securitySummary"], v.summary);
  }
  EXPECT_EQ(catalogs.server.requests().back().query.find("owner=ann") != std::string::npos, true);

  // Each value carries its own JSON quotes, so it can be pasted straight into the request. A
  // version that could alter the request path is refused before anything is sent, whereas null is
  // accepted above.
  for (const char* bad : {R"("a/b")", R"("..")", R"("")"}) {
    const std::size_t before = catalogs.server.request_count();
    auto refused =
        harness.invoke("desktop_skill_community_detail",
                       std::string(R"({"provider":"clawhub","owner":null,"slug":"demo","version":)") + bad + "}");
    EXPECT_EQ(refused, err("Community skill identifier is invalid")) << bad;
    EXPECT_EQ(catalogs.server.request_count(), before);
  }
}

TEST_F(CommunityCommands, SecondCatalogueDetailAuditsAndToken) {
  tamsu::core::env::ScopedOverride token("TAMSU_SKILLS_SH_TOKEN", " secret-token ");
  const std::string md = "---\nname: \"Sh Skill\"\n---\nbody";
  // Three audits are reduced to one verdict. The failed one decides it, and its risk level is put
  // before its summary: "high" and "bad" become "high: bad".
  json audits = {{"audits",
                  {{{"status", "pass"}, {"summary", "ok"}},
                   {{"status", "warn"}, {"summary", "hmm"}},
                   {{"status", "fail"}, {"summary", "bad"}, {"riskLevel", "high"}}}}};
  // The reply has no name or description. The name therefore comes from the front matter of
  // SKILL.md, without its quotes, and the description is left blank.
  catalogs.server.on("/api/v1/skills/org/repo/tool", [&](const RecordedRequest&) {
    return TlsResponse::bytes(
        200, json{{"id", "org/repo/tool"},
                  {"source", "org/repo"},
                  {"slug", "tool"},
                  {"installs", 9},
                  {"hash", "h1"},
                  {"files", {{{"path", "SKILL.md"}, {"contents", md}}, {{"path", "NOTES.MD"}, {"contents", "n"}}}}}
                 .dump());
  });
  catalogs.server.on("/api/v1/skills/audit/org/repo/tool",
                     [&](const RecordedRequest&) { return TlsResponse::bytes(200, audits.dump()); });
  auto outcome = harness.invoke("desktop_skill_community_detail",
                                R"({"provider":"skills-sh","owner":"org/repo","slug":"tool","version":null})");
  ASSERT_TRUE(outcome.ok) << outcome.body;
  json d = json::parse(outcome.body);
  EXPECT_EQ(d["skill"]["id"], "skills-sh:org/repo/tool");
  EXPECT_EQ(d["skill"]["name"], "Sh Skill");
  EXPECT_EQ(d["skill"]["description"], "");
  EXPECT_EQ(d["skill"]["sourceUrl"], catalogs.server.url("/org/repo/tool"));
  EXPECT_EQ(d["securityStatus"], "fail");
  EXPECT_EQ(d["securitySummary"], "high: bad");
  // The extension is matched with its case: "NOTES.MD" is served as plain text, "SKILL.md" as
  // markdown.
  EXPECT_EQ(d["files"][1]["contentType"], "text/plain");
  EXPECT_EQ(d["files"][0]["contentType"], "text/markdown");
  // Sent as set, after "Bearer " (the server's reader trims the line's end).
  EXPECT_EQ(catalogs.server.requests().back().header("Authorization")->rfind("Bearer  secret-token", 0), 0u);

  // Only the audit path fails now. The detail must still be delivered, with the skill marked as
  // unreviewed rather than the whole command failing.
  catalogs.server.on("/api/v1/skills/audit/org/repo/tool",
                     [](const RecordedRequest&) { return TlsResponse::bytes(500, "no"); });
  d = json::parse(harness
                      .invoke("desktop_skill_community_detail",
                              R"({"provider":"skills-sh","owner":"org/repo","slug":"tool","version":null})")
                      .body);
  EXPECT_EQ(d["securityStatus"], "unreviewed");

  // Unlike ClawHub, this provider cannot look a skill up without its owner, so null is an error
  // here. Both refusals happen before any request.
  const std::size_t before = catalogs.server.request_count();
  EXPECT_EQ(harness.invoke("desktop_skill_community_detail",
                           R"({"provider":"skills-sh","owner":null,"slug":"tool","version":null})"),
            err(std::string(skills_sh_display_name()) + " source is required"));
  EXPECT_EQ(harness.invoke("desktop_skill_community_detail",
                           R"({"provider":"skills-sh","owner":"org","slug":"..","version":null})"),
            err(std::string(skills_sh_display_name()) + " skill identifier is invalid"));
  EXPECT_EQ(catalogs.server.request_count(), before);
  // The token never reaches an error text.
  tamsu::core::env::ScopedOverride gone("TAMSU_SKILLS_SH_ORIGIN", "https://127.0.0.1:1");
  auto failed = harness.invoke("desktop_skill_community_detail",
                               R"({"provider":"skills-sh","owner":"org/repo","slug":"tool","version":null})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body.find("secret-token"), std::string::npos);
  // Only the start is fixed, since the rest of the message depends on how the connection failed.
  EXPECT_EQ(failed.body.find(std::string(skills_sh_display_name()) + " could not be reached: "), 0u) << failed.body;
}

}  // namespace
}  // namespace tamsu::desktop::skill_library
