/*
 * Checks how a desktop prompt is assembled from tagged blocks and which folder a prompt refers to.
 * The block helpers take a whole prompt and return a new one, removing their old block before
 * adding a fresh one, so repeated calls refresh and do not stack. Several tests feed one result
 * into the next call, because the persona and the dynamic context exclude each other.
 */
#include "tamsu/runtime/desktop/prompt_context.hpp"

#include <gtest/gtest.h>

#include "support/credential_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

// A block goes only when an opening tag is followed by a closing one. Whitespace left at the end
// of the text is trimmed, while spaces before or between the remaining words stay.
TEST(DesktopPromptSections, StripTaggedRemovesOnlyTheFirstCompleteBlock) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"base <a>x</a> tail", "base  tail"},
      {"base <a>open only", "base <a>open only"},
      {"base </a> before <a>x", "base </a> before <a>x"},
      {"one<a>1</a> two<a>2</a>", "one two<a>2</a>"},
      {"head\n\n<a>x</a>\n \t", "head"},
      {"<a>x</a>  rest", "  rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tagged(c.in, "<a>", "</a>"), c.out) << c.in;
}

TEST(DesktopPromptSections, SessionContextIsOneTrimmedBlockAtTheEnd) {
  std::string prompt = with_session_context("Base", std::string("  first "));
  EXPECT_EQ(prompt, "Base\n\n<desktop_session_context>\nfirst\n</desktop_session_context>");
  prompt = with_session_context(prompt, std::string("second"));
  EXPECT_EQ(prompt, "Base\n\n<desktop_session_context>\nsecond\n</desktop_session_context>");
  const std::string outreach =
      prompt + "\n\n<desktop_bridge_outreach_context>\nreach\n</desktop_bridge_outreach_context>";
  // A blank or absent context removes the old block and adds none. The outreach block behind it
  // goes too, which leaves exactly "Base".
  EXPECT_EQ(with_session_context(outreach, std::string(" \n ")), "Base");
  EXPECT_EQ(with_session_context(outreach, std::nullopt), "Base");
}

TEST(DesktopPromptSections, SystemContextJoinsTheSystemMessagesOnly) {
  auto msg = [](std::optional<std::string> role, std::string text) {
    DesktopChatContextMessage m;
    m.context_role = std::move(role);
    m.text = std::move(text);
    return m;
  };
  // The role is compared without regard to case but not trimmed, so "system " does not count.
  EXPECT_EQ(system_context({msg("System", " one "), msg("system ", "two"), msg("user", "three")}),
            std::optional<std::string>("one"));
  // Blank texts are skipped before joining, so a and c are parted by a single blank line.
  EXPECT_EQ(system_context({msg("SYSTEM", "a"), msg(std::nullopt, "b"), msg("system", "  "), msg("system", "c")}),
            std::optional<std::string>("a\n\nc"));
  EXPECT_EQ(system_context({msg("system", " ")}), std::nullopt);
}

class DesktopPersona : public runtime::testing::CredentialTest {
 protected:
  // The agent's name is a global setting.
  static void name_agent(const std::string& json) {
    const fs::path path = core::config::global_settings_path();
    fs::create_directories(path.parent_path());
    runtime::testing::write_text(path, json);
  }
  runtime::testing::TempDir work_{"desktop-persona"};
  // Initialised from work_, which must therefore be declared first.
  fs::path cwd_ = work_.path();
};

TEST_F(DesktopPersona, ThePersonaHeadsThePromptOnceAndNamesTheAgent) {
  const std::string tamsu =
      "<desktop_owner_agent_persona>\nYou are Tamsu, the user's local Tamsu agent. Use Tamsu as your name in chats, "
      "mentions, and replies.\n</desktop_owner_agent_persona>\n\nBase";
  const std::string once = with_saved_agent_persona("Base", cwd_, true);
  EXPECT_EQ(once, tamsu);
  EXPECT_EQ(with_saved_agent_persona(once, cwd_, true), once) << "a refresh is idempotent";
  EXPECT_EQ(with_saved_agent_persona(once, cwd_, false), "Base");

  // A blank name counts as none, so the default persona is expected again.
  name_agent(R"({"agentName": "  "})");
  EXPECT_EQ(with_saved_agent_persona("Base", cwd_, true), tamsu);
  // The prompt passed in already carries the Tamsu persona, so the refresh has to bring in the
  // new, trimmed name.
  name_agent(R"({"agentName": " Nova "})");
  EXPECT_NE(with_saved_agent_persona(once, cwd_, true).find("You are Nova, the user's local Tamsu agent. Use Nova "),
            std::string::npos);
}

TEST_F(DesktopPersona, ADynamicContextReplacesThePersonaUntilItIsCleared) {
  const std::string with_persona = with_saved_agent_persona("Base", cwd_, true);
  const std::string dynamic = with_dynamic_system_context(with_persona, cwd_, true, std::string(" ctx "));
  EXPECT_EQ(dynamic, "Base\n\n<desktop_dynamic_system_context>\nctx\n</desktop_dynamic_system_context>");
  // While the dynamic block is present, the persona stays out even though it is asked for.
  EXPECT_EQ(with_saved_agent_persona(dynamic, cwd_, true), dynamic);
  // Clearing the dynamic block lets the flag decide: true restores the persona, false leaves the
  // bare prompt.
  EXPECT_EQ(with_dynamic_system_context(dynamic, cwd_, true, std::string("")), with_persona);
  EXPECT_EQ(with_dynamic_system_context(dynamic, cwd_, false, std::nullopt), "Base");
}

TEST_F(DesktopPersona, TheReferencedWorkspaceIsTheOneFolderTheReferencesName) {
  fs::create_directories(cwd_ / "a" / "b");
  fs::create_directories(cwd_ / "c");
  runtime::testing::write_text(cwd_ / "notes.txt", "x");
  // Results are canonical paths, and the temporary folder may itself lie behind a symlink, so the
  // expected paths are resolved too.
  const fs::path a = fs::canonical(cwd_ / "a");
  struct Case {
    std::string prompt;
    std::optional<fs::path> out;
  } cases[] = {
      {"look at @a/ please", a},
      {"@a/ and @./a/b/.. are one", a},
      {"@a/ and @c/ are two", std::nullopt},
      {"a bare @notes.txt or @a is no workspace", std::nullopt},
      {"mail@a/ is no reference", std::nullopt},
      {"see (@" + (cwd_ / "c").string() + " )", fs::canonical(cwd_ / "c")},
      {"@missing/ folder", std::nullopt},
      {"home @~ counts", fs::canonical(core::env::get("HOME").value_or("/"))},
  };
  // Two references that resolve to one folder count once, as with a/ and ./a/b/.., while two
  // different folders give no answer and not the first one.
  for (const auto& c : cases) EXPECT_EQ(referenced_workspace(c.prompt, cwd_), c.out) << c.prompt;
}

}  // namespace
}  // namespace tamsu::runtime::desktop
