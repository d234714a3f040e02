/*
 * Checks how builder drafts are found and described. The first tests need no files: they read
 * scope, kind and name out of target keys and reduce summaries to one per artifact. The Catalog
 * tests then write real drafts, each with a builder.json and an entry in the association index,
 * and compare what listing, resolving and retargeting make of the two. A draft's metadata and its
 * association must therefore be changed together.
 */
#include "tamsu/desktop/chat/agent_builder/catalog.hpp"

#include <gtest/gtest.h>

#include "builder_fixture.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using test::error_of;
using test::read_text;
using test::write_text;

TEST(BuilderTargetKeys, ScopesKindsFallbackNamesAndCreations) {
  struct Case {
    std::string_view key;
    std::string_view scope;
    std::string_view kind;
    std::string_view name;
    bool creation;
  };
  // "account:42:skill:daily_digest" splits into the scope "account:42:", the kind skill and the
  // name "daily digest", with dashes and underscores turned into spaces. "account:7" has no second
  // colon and so no scope, while "account::tool:x" has one with an empty id. In "tool:web-agent"
  // the ending decides the kind before the tool prefix does. A bare "create:" is a creation, a
  // bare "create-" is not.
  const Case cases[] = {
      {"agent:travel-planner", "", "agent", "travel planner", false},
      {"account:42:skill:daily_digest", "account:42:", "skill", "daily digest", false},
      {"device:create-skill", "device:", "skill", "skill", true},
      {"create:agent:new", "", "agent", "new", true},
      {"tool:web-agent", "", "agent", "agent", false},
      {"tool:web_search", "", "tool", "web search", false},
      {"device:plugin:my-plugin", "device:", "plugin", "my plugin", false},
      {"account:7", "", "agent", "agent", false},
      {"account:", "", "agent", "agent", false},
      {"account::tool:x", "account::", "tool", "x", false},
      {"device:", "device:", "agent", "agent", false},
      {"create:tool:fetcher", "", "tool", "fetcher", true},
      {"create:", "", "agent", "agent", true},
      {"create-", "", "agent", "agent", false},
      {"create-plugin", "", "plugin", "plugin", true},
      {"my-skill", "", "skill", "skill", false},
      {"something", "", "agent", "agent", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_scope_prefix(c.key), c.scope) << c.key;
    const std::string kind = artifact_kind_from_target(c.key);
    EXPECT_EQ(kind, c.kind) << c.key;
    // The name is derived with the kind just computed, so a wrong kind can show up as a wrong name
    // as well.
    EXPECT_EQ(fallback_name_from_target(c.key, kind), c.name) << c.key;
    EXPECT_EQ(is_creation_target(c.key), c.creation) << c.key;
  }
  EXPECT_EQ(checked_target_key("  agent:x\t"), "agent:x");
  EXPECT_EQ(checked_target_key(std::string(240, 'k')).size(), 240u);
  // The limits from both sides: a key that is empty after trimming and one of 241 characters are
  // refused, while 240 characters passed above.
  for (const std::string& bad : {std::string(" \n"), std::string(241, 'k')}) {
    EXPECT_EQ(error_of([&] { checked_target_key(bad); }), "Tamsu Factory target is invalid");
  }
}

TEST(BuilderSummaries, DeduplicationKeepsOnePerArtifactNewestFirst) {
  auto summary = [](std::string key, std::int64_t updated, bool available = true, std::string id = "") {
    DesktopAgentBuilderSummary s;
    // The draft id defaults to the key, so the expected list can tell entries apart. The two y
    // entries get ids of their own to show which of them was kept.
    s.draft_id = id.empty() ? key : id;
    s.target_key = std::move(key);
    s.updated_at_ms = updated;
    s.available = available;
    return s;
  };
  // Keys that differ only in scope mean the same artifact. For x the available entry at 10 beats
  // the unavailable one at 50, and it is then sorted by its own 10, so it comes last. The tie at
  // 30 between y and z comes out in input order.
  const auto out = deduplicate_builder_summaries({
      summary("account:7:agent:x", 50, false),
      summary("device:agent:x", 10),  // available beats newer unavailable
      summary("agent:y", 30, true, "first-y"),
      summary("device:agent:y", 30, true, "second-y"),  // equal time: the first met stays
      summary("agent:z", 30),
      summary("agent:w", 70),
  });
  std::vector<std::string> ids;
  for (const auto& s : out) ids.push_back(s.draft_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"agent:w", "first-y", "agent:z", "device:agent:x"}));
}

class Catalog : public test::BuilderTest {};

TEST_F(Catalog, TheListHidesUntouchedCreationsAndShowsUnavailableDrafts) {
  EXPECT_TRUE(list_builders().empty());
  EXPECT_FALSE(fs::exists(root())) << "an empty list creates nothing";

  const auto created = make_draft("create-agent");
  EXPECT_TRUE(is_untouched_creation(created));
  // An untouched creation is left out of the list but can still be resolved by its key, so opening
  // it again can find the same draft.
  EXPECT_TRUE(list_builders().empty());
  ASSERT_TRUE(resolve_builder_summary(" create-agent "));
  EXPECT_EQ(resolve_builder_summary("create-agent")->name, "agent");

  auto touched = created;
  // One millisecond is enough for the creation to count as touched. The stamp goes into both
  // builder.json and the association, so that the two agree.
  touched.updated_at_ms += 1;
  write_metadata(workspace_of(touched), touched);
  associate_builder(touched);
  ASSERT_EQ(list_builders().size(), 1u);

  // The time lies 5 ms after the touched draft, which puts this entry first in the list.
  const auto gone = make_draft("skill:gone_one", "draft", touched.updated_at_ms + 5);
  // With the folder gone, the entry can only come from the association index. Its kind and name
  // are derived from the key, so "skill:gone_one" gives "gone one", and available is false.
  fs::remove_all(root() / gone.draft_id);
  const auto list = list_builders();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DesktopAgentBuilderSummary{gone.draft_id, "skill:gone_one", gone.session_id, "skill", "gone one",
                                                 "unavailable", gone.updated_at_ms, false}));
  EXPECT_EQ(list[1].lifecycle, "draft");
}

// The target's kind decides which name is shown: a skill target takes the draft's skill, a tool
// target its tool, and an agent target the name in agent.json.
TEST_F(Catalog, SummaryNamesComeFromTheValidatedDraft) {
  const auto skill = make_draft("skill:notes");
  test::write_valid_workspace(workspace_of(skill));
  EXPECT_EQ(summary_from_metadata(skill).name, "notes");
  const auto tool = make_draft("tool:fetch");
  test::write_valid_workspace(workspace_of(tool));
  EXPECT_EQ(summary_from_metadata(tool).name, "Trip helper") << "no tools in the draft: its name";
  // The first argument is the skill list and the second the tools, so this draft now has one tool
  // and no skill, and the tool's name replaces the agent's.
  write_text(workspace_of(tool) / "agent.json", test::agent_json("[]", R"(["web_fetch"])"));
  EXPECT_EQ(summary_from_metadata(tool).name, "web_fetch");
  const auto agent = make_draft("agent:x");
  test::write_valid_workspace(workspace_of(agent));
  EXPECT_EQ(summary_from_metadata(agent).name, "Trip helper");
}

// A refused retarget must leave builder.json as it was. An accepted one moves the association to
// the new key and stamps both records with the same time.
TEST_F(Catalog, RetargetingStampsTheDraftAndReturnsItsStatus) {
  const auto a = make_draft("agent:a");
  // This draft exists to occupy "agent:b", so that moving the first draft there is a conflict.
  const auto b = make_draft("agent:b");
  const std::string before = read_text(root() / a.draft_id / "builder.json");
  EXPECT_EQ(error_of([&] { retarget_draft(a.draft_id, "agent:b", clock_); }),
            "That artifact already belongs to another Factory build session");
  EXPECT_EQ(read_text(root() / a.draft_id / "builder.json"), before);
  EXPECT_EQ(error_of([&] { retarget_draft(a.draft_id, std::string(241, 'x'), clock_); }),
            "Tamsu Factory target is invalid");

  // Three seconds on the fake clock make the expected stamp exactly 3000 ms later. The refused
  // attempts before it must not have stamped anything.
  clock_.advance(std::chrono::seconds(3));
  const auto status = retarget_draft(a.draft_id, " agent:c ", clock_);
  EXPECT_EQ(status.target_key, "agent:c");
  const auto stored = load_metadata(a.draft_id).metadata;
  EXPECT_EQ(stored.target_key, "agent:c");
  EXPECT_EQ(stored.updated_at_ms, a.updated_at_ms + 3000);
  const auto index = read_associations(root());
  EXPECT_EQ(index.associations.at("agent:c").updated_at_ms, stored.updated_at_ms);
  EXPECT_FALSE(index.associations.contains("agent:a"));
  (void)b;
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
