/*
 * Checks how global and project settings combine into one record. Tests fill two Settings records
 * by hand or from file text, merge them with the global one first, and compare the result. The
 * rule depends on the kind of field: optional values are overridden, numbers give way while they
 * hold the default, flags combine, string lists are united, and models, providers and packages are
 * matched by key and replaced in place. List trimming, package identity and the choice of
 * execution mode are also tested through their own functions.
 */
#include <gtest/gtest.h>

#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/settings/settings.hpp"

namespace {

using namespace tamsu::core::settings;
using Strings = std::vector<std::string>;

// Builds a model whose provider is fixed, so that entries differ only by id and name. Two entries
// with one id and different names let a test see which of them won.
ModelOverride model(std::string id, std::optional<std::string> name = std::nullopt) {
  ModelOverride m;
  m.id = std::move(id);
  m.provider = "p";
  m.name = std::move(name);
  return m;
}

TEST(SettingsMerge, DefaultsMergeToDefaults) { EXPECT_EQ(merge_settings(Settings{}, Settings{}), Settings{}); }

// Fields the project leaves unset fall back to the global record one by one, even inside storage:
// db_path comes from the project while root_dir stays global.
TEST(SettingsMerge, ProjectValuesWinWhenSet) {
  Settings global;
  global.execution_mode = ExecutionMode::Safety;
  global.project_name = "g";
  global.default_model = "gm";
  global.default_provider = "gp";
  global.color_theme = "pink";
  global.tools = Strings{"read"};
  global.storage.db_path = "/g.db";
  global.storage.root_dir = "/groot";
  Settings project;
  project.execution_mode = ExecutionMode::Yolo;
  project.project_name = "p";
  project.default_model = "pm";
  project.tools = Strings{};  // an empty selection still counts as set
  project.storage.db_path = "/p.db";

  Settings m = Settings::merge(global, project);
  EXPECT_EQ(m.execution_mode, ExecutionMode::Yolo);
  EXPECT_EQ(m.project_name, "p");
  EXPECT_EQ(m.default_model, "pm");
  EXPECT_EQ(m.default_provider, "gp");
  EXPECT_EQ(m.color_theme, "pink");
  EXPECT_EQ(m.tools, Strings{});
  EXPECT_EQ(m.storage.db_path, "/p.db");
  EXPECT_EQ(m.storage.root_dir, "/groot");
  // Inputs are left as they were.
  EXPECT_EQ(global.tools, Strings{"read"});
  EXPECT_EQ(project.project_name, "p");
}

// The project's name is ignored even when the global record has none; the result is then unset.
TEST(SettingsMerge, AgentNameComesFromTheGlobalFileOnly) {
  Settings global, project;
  global.agent_name = "Ada";
  project.agent_name = "Bob";
  EXPECT_EQ(merge_settings(global, project).agent_name, "Ada");
  EXPECT_FALSE(merge_settings(Settings{}, project).agent_name.has_value());
}

// A project number that holds the default gives way to the global one: max_retries is 3 in an
// untouched project, so the global 5 is taken.
TEST(SettingsMerge, NumbersGiveWayToGlobalWhenProjectKeepsTheDefault) {
  Settings global;
  global.retry.max_retries = 5;
  global.retry.max_delay_ms = 1;
  global.compaction.reserve_tokens = 1000;
  global.compaction.keep_recent_tokens = 7;
  global.update_check.ttl_hours = 1;
  global.update_check.enabled = false;
  global.compaction.enabled = false;
  global.retry.enabled = false;

  Settings project;  // as loaded from a missing file
  Settings m = merge_settings(global, project);
  EXPECT_EQ(m.retry.max_retries, 5u);
  EXPECT_EQ(m.retry.max_delay_ms, 1u);
  EXPECT_EQ(m.compaction.reserve_tokens, 1000u);
  EXPECT_EQ(m.compaction.keep_recent_tokens, 7u);
  EXPECT_EQ(m.update_check.ttl_hours, 1u);
  // A project that does not give the switches leaves the global ones.
  EXPECT_FALSE(m.update_check.enabled);
  EXPECT_FALSE(m.compaction.enabled);
  EXPECT_FALSE(m.retry.enabled);

  // Numbers that differ from the default win: 4 is not the default 3, so it replaces the global 5.
  // For base_delay_ms the global record still holds the default 2000, and 10 replaces it.
  project.retry.max_retries = 4;
  project.retry.base_delay_ms = 10;
  project.update_check.ttl_hours = 48;
  project.compaction.enabled = false;
  m = merge_settings(global, project);
  EXPECT_EQ(m.retry.max_retries, 4u);
  EXPECT_EQ(m.retry.base_delay_ms, 10u);
  EXPECT_EQ(m.update_check.ttl_hours, 48u);
  EXPECT_FALSE(m.compaction.enabled);
}

// The value alone cannot decide, because true is also the default. In the second row the project
// has the section without the switch, and the global false must stay; in the third the project
// writes true, and that must win. Both projects end up with the value true, so the record has to
// remember whether the file gave the switch. That is why these cases start from file text.
TEST(SettingsMerge, ProjectSwitchWinsOnlyWhereTheProjectFileGivesIt) {
  // Global file text, project file text, merged switch (the same for
  // compaction, retry and update_check).
  struct Case {
    std::string_view global, project;
    bool merged;
  };
  const Case cases[] = {
      {R"({"enabled": false})", "absent", false},
      {R"({"enabled": false})", "{}", false},
      {R"({"enabled": false})", R"({"enabled": true})", true},
      {R"({"enabled": true})", R"({"enabled": false})", false},
      {"{}", R"({"enabled": false})", false},
      {"absent", "absent", true},
  };
  // Puts the same section under all three keys, so that one row tests the three switches together.
  // The word "absent" gives a file without the sections, whereas "{}" gives sections that are
  // present but empty.
  auto file = [](std::string_view section) -> std::string {
    if (section == "absent") return "{}";
    std::string s(section);
    return R"({"compaction": )" + s + R"(, "retry": )" + s + R"(, "update_check": )" + s + "}";
  };
  for (const auto& c : cases) {
    Settings m = merge_settings(Settings::parse_result(file(c.global)), Settings::parse_result(file(c.project)));
    EXPECT_EQ(m.compaction.enabled, c.merged) << c.global << " / " << c.project;
    EXPECT_EQ(m.retry.enabled, c.merged) << c.global << " / " << c.project;
    EXPECT_EQ(m.update_check.enabled, c.merged) << c.global << " / " << c.project;
  }
}

// compatibility_mode is on when either side turns it on, while enable_skill_commands needs both
// sides. With global true and project false, the first comes out true and the second false.
TEST(SettingsMerge, FlagsCombine) {
  struct Case {
    bool global, project, compat, skills;
  };
  // Each element has to name Case, since the loop deduces the type of the braced list from its
  // elements.
  for (const auto& c : {Case{true, false, true, false}, Case{false, true, true, false}, Case{true, true, true, true},
                        Case{false, false, false, false}}) {
    Settings g, p;
    g.compatibility_mode = g.enable_skill_commands = c.global;
    p.compatibility_mode = p.enable_skill_commands = c.project;
    Settings m = merge_settings(g, p);
    EXPECT_EQ(m.compatibility_mode, c.compat) << c.global << c.project;
    EXPECT_EQ(m.enable_skill_commands, c.skills) << c.global << c.project;
  }
}

// An untouched, empty project list leaves the global sources in place. Once the project has an
// entry, its list replaces the global one: {a, b} with {c} gives {c}, not {a, b, c}.
TEST(SettingsMerge, SharedSourcesAreTakenWholeNotUnited) {
  Settings global, project;
  global.project_shared_sources = {{"a", {}, {}}, {"b", {}, {}}};
  EXPECT_EQ(merge_settings(global, project).project_shared_sources, global.project_shared_sources);
  project.project_shared_sources = {{"c", "/c", {}}};
  EXPECT_EQ(merge_settings(global, project).project_shared_sources, project.project_shared_sources);
}

TEST(SettingsMerge, StringListsAreTrimmedUnitedAndDeduplicated) {
  // Trimming comes before comparing. The first list gives "a" and "b", and its empty item is
  // dropped; from the second only "c" is new, so the result is a, b, c in order of first
  // appearance.
  EXPECT_EQ(merge_string_lists({" a ", "b", ""}, {"b", "c", "a"}), (Strings{"a", "b", "c"}));
  // Unicode white space (no-break and ideographic spaces) counts too; inner blanks stay.
  EXPECT_EQ(merge_string_lists({"\xC2\xA0x y\xE3\x80\x80", "\t\n"}, {"x y", "\xC3\xA9"}), (Strings{"x y", "\xC3\xA9"}));

  Settings global, project;
  global.skills = {"s1"};
  // The trailing blank in "s1 " is trimmed before the comparison, so it matches the global "s1"
  // and is not added again.
  project.skills = {"s1 ", "s2"};
  global.disabled_skills = {"d"};
  project.prompts = {"p"};
  Settings m = merge_settings(global, project);
  EXPECT_EQ(m.skills, (Strings{"s1", "s2"}));
  EXPECT_EQ(m.disabled_skills, Strings{"d"});
  EXPECT_EQ(m.prompts, Strings{"p"});
}

// A project entry with a known key takes the position of the global one, and new keys go to the
// end. The global order therefore survives: m1, m2 and then m3.
TEST(SettingsMerge, ModelsAndProvidersAreUnitedByKeyInPlace) {
  Settings global, project;
  global.models = std::vector<ModelOverride>{model("m1"), model("m2", "old")};
  project.models = std::vector<ModelOverride>{model("m2", "new"), model("m3")};
  Settings m = merge_settings(global, project);
  ASSERT_TRUE(m.models.has_value());
  ASSERT_EQ(m.models->size(), 3u);
  EXPECT_EQ((*m.models)[0], model("m1"));
  EXPECT_EQ((*m.models)[1], model("m2", "new"));
  EXPECT_EQ((*m.models)[2], model("m3"));

  // A later project entry with a key already present replaces the earlier one.
  project.models = std::vector<ModelOverride>{model("m9", "a"), model("m9", "b")};
  m = merge_settings(global, project);
  // Neither m9 is in the global list. The first is appended at index 2 and the second replaces it
  // there, so the size is 3 and not 4.
  ASSERT_EQ(m.models->size(), 3u);
  EXPECT_EQ((*m.models)[2], model("m9", "b"));

  // With no list on either side the result stays unset; an empty list would count as a value.
  EXPECT_FALSE(merge_settings(Settings{}, Settings{}).models.has_value());
  EXPECT_EQ(merge_settings(global, Settings{}).models, global.models);
  // Without a global list the project list comes through unchanged, so both m9 entries remain
  // here, although the merge above reduced them to one.
  EXPECT_EQ(merge_settings(Settings{}, project).models, project.models);

  ProviderOverride a{"openai", "http://g", {}, {}, {}};
  ProviderOverride b{"openai", "http://p", {}, {}, {}};
  ProviderOverride c{"groq", {}, "GROQ", {}, {}};
  global.providers = std::vector<ProviderOverride>{a, c};
  project.providers = std::vector<ProviderOverride>{b};
  m = merge_settings(global, project);
  // a and b share the name openai, so b takes the first position with its own URL. The groq entry
  // has no counterpart and stays where it was.
  EXPECT_EQ(m.providers, (std::vector<ProviderOverride>{b, c}));
}

TEST(SettingsMerge, PackagesByIdentity) {
  PackageFilter two{"npm:foo@two", {}, Strings{"s"}, {}};
  Settings global, project;
  // The first two entries are equal once trimmed, so one is dropped. The project filter has the
  // same identity, npm:foo, and takes that position; npm:bar is new and goes to the end.
  global.packages = {PackageEntry("npm:foo@one"), PackageEntry("npm:foo@one "), PackageEntry("./x")};
  project.packages = {PackageEntry(two), PackageEntry("npm:bar")};
  EXPECT_EQ(merge_settings(global, project).packages,
            (std::vector<PackageEntry>{PackageEntry(two), PackageEntry("./x"), PackageEntry("npm:bar")}));

  // Different trimmed sources of one identity both stay; the project entry replaces the first only.
  global.packages = {PackageEntry("npm:foo@one"), PackageEntry("npm:foo@two")};
  // All three sources have the identity npm:foo. The plain project entry takes index 0, and
  // npm:foo@two stays at index 1.
  project.packages = {PackageEntry("npm:foo")};
  EXPECT_EQ(merge_settings(global, project).packages,
            (std::vector<PackageEntry>{PackageEntry("npm:foo"), PackageEntry("npm:foo@two")}));

  // A filtered global entry is replaced whole by an unfiltered project one.
  global.packages = {PackageEntry(PackageFilter{"git:host/repo@main", Strings{"e"}, {}, {}})};
  // The @main part does not belong to the identity, so the two entries match. The list "e" of the
  // global filter goes with the entry it belonged to; nothing is combined.
  project.packages = {PackageEntry("git:host/repo")};
  EXPECT_EQ(merge_settings(global, project).packages, std::vector<PackageEntry>{PackageEntry("git:host/repo")});

  // Blank sources: dropped from the global list, ignored in the project's.
  global.packages = {PackageEntry("  "), PackageEntry("./a")};
  project.packages = {PackageEntry(""), PackageEntry("./a"), PackageEntry("./b")};
  EXPECT_EQ(merge_settings(global, project).packages,
            (std::vector<PackageEntry>{PackageEntry("./a"), PackageEntry("./b")}));

  // A project entry matching an earlier project entry replaces it in its place.
  global.packages = {};
  project.packages = {PackageEntry("npm:z@1"), PackageEntry("./c"), PackageEntry("npm:z@2")};
  EXPECT_EQ(merge_settings(global, project).packages,
            (std::vector<PackageEntry>{PackageEntry("npm:z@2"), PackageEntry("./c")}));
}

TEST(SettingsMerge, PackageEntryIdentity) {
  // The identity leaves out the version or ref after the last @, but not each @ starts one. In
  // npm:@scope/tool@next only the second does, and npm:@scope@1 stays whole because it has no
  // slash after the scope. In git and URL sources the @ of git@host belongs to the user part and
  // stays. Prefixes are case-sensitive, so NPM:foo@1 counts as a local path, and local paths keep
  // their @.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "local:abc"},
      {"./pkg", "local:./pkg"},
      {"npm:", "npm:"},
      {"npm:left-pad", "npm:left-pad"},
      {"npm:left-pad@latest", "npm:left-pad"},
      {"npm:@scope/tool@next", "npm:@scope/tool"},
      {"npm:@scope/tool", "npm:@scope/tool"},
      {"npm:@scope", "npm:@scope"},
      {"npm:@@x/y", "npm:@@x/y"},
      {"npm:@scope@1", "npm:@scope@1"},
      {"git:host/user/repo@main", "git:host/user/repo"},
      {"git:host/repo", "git:host/repo"},
      {"git:git@host:user/repo", "git:git@host:user/repo"},
      {"https://github.com/u/repo@v1.2", "git:https://github.com/u/repo"},
      {"http://host/u/repo", "git:http://host/u/repo"},
      {"ssh://git@host:22/u/repo", "git:ssh://git@host:22/u/repo"},
      {"ssh://git@host:u/repo@dev", "git:ssh://git@host:u/repo"},
      {"/abs/path@1", "local:/abs/path@1"},
      {"NPM:foo@1", "local:NPM:foo@1"},
  };
  for (const auto& [source, identity] : cases) EXPECT_EQ(package_entry_identity(source), identity) << source;
}

}  // namespace

namespace {

// The last argument says whether the project is trusted. A trusted project overrides the global
// mode in both directions; an untrusted one can move it from Yolo to Safety but not back.
TEST(SettingsMerge, ExecutionModeOfAnUntrustedProjectOnlyTightens) {
  using M = std::optional<ExecutionMode>;
  constexpr auto S = ExecutionMode::Safety;
  constexpr auto Y = ExecutionMode::Yolo;
  struct Case {
    M global;
    M project;
    ExecutionMode trusted;
    ExecutionMode untrusted;
  };
  // The two results differ only for global Safety with project Yolo: trusted gives Yolo, untrusted
  // stays at Safety. With nothing set the result is Yolo, so an untrusted project that asks for
  // Yolo over an unset global mode changes nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, Y, Y},
      {std::nullopt, S, S, S},
      {std::nullopt, Y, Y, Y},
      {S, std::nullopt, S, S},
      {S, Y, Y, S},
      {S, S, S, S},
      {Y, std::nullopt, Y, Y},
      {Y, S, S, S},
      {Y, Y, Y, Y},
  };
  for (const auto& c : cases) {
    Settings global;
    global.execution_mode = c.global;
    Settings project;
    project.execution_mode = c.project;
    // Adds the two modes to the message of a failed check in this pass, since the checks
    // themselves show only the resulting modes.
    SCOPED_TRACE(::testing::Message() << "global " << (c.global ? execution_mode_name(*c.global) : "unset")
                                      << ", project " << (c.project ? execution_mode_name(*c.project) : "unset"));
    EXPECT_EQ(merge_execution_mode(global, project, true), c.trusted);
    EXPECT_EQ(merge_execution_mode(global, project, false), c.untrusted);
  }
}

}  // namespace
