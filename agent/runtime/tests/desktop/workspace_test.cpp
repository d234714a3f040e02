/*
 * Checks how a desktop turn gets its working folder and how that folder is described in the system
 * prompt. execution_workspace takes a session, the prompt text and a policy; a folder named as
 * @path/ is stored as a session entry, and later turns without a reference read it back. Calls
 * within a test therefore build on each other and their order matters. environment_prompt takes
 * the folder and policy as plain arguments, so it is tested without a session.
 */
#include "tamsu/runtime/desktop/workspace.hpp"

#include <fstream>

#include "desktop_session_fixture.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using tools::ToolExecutionPolicy;

class DesktopWorkspace : public test::DesktopSessionTest {
 protected:
  // Safety and Yolo runs return resolved paths, so expectations need the canonical form too.
  // Shared requests and profiled sessions return sb_.project() as it stands.
  fs::path canonical_project() const { return fs::canonical(sb_.project()); }
};

TEST_F(DesktopWorkspace, AReferencedFolderIsRememberedUntilAnotherIsNamed) {
  auto s = make();
  fs::create_directories(sb_.project() / "sub" / "deeper");
  const auto safety = ToolExecutionPolicy::Safety;

  EXPECT_EQ(execution_workspace(s, "no folder here", safety), canonical_project());
  EXPECT_FALSE(session_row_exists(s.setup)) << "nothing stored";

  EXPECT_EQ(execution_workspace(s, "work in @sub/ please", safety), canonical_project() / "sub");
  EXPECT_EQ(entry_types(s), std::vector<std::string>{"desktop_execution_workspace"});
  EXPECT_EQ(execution_workspace(s, "carry on", safety), canonical_project() / "sub") << "the remembered folder";
  // References resolve against the remembered folder, not the project: here @./ means sub itself,
  // so no second entry is written.
  EXPECT_EQ(execution_workspace(s, "again @./", safety), canonical_project() / "sub") << "the same folder again";
  EXPECT_EQ(entry_types(s).size(), 1u);
  // deeper exists only under sub, so this lookup succeeds only because sub is remembered from the
  // earlier turn.
  EXPECT_EQ(execution_workspace(s, "now @deeper/", safety), canonical_project() / "sub" / "deeper");
  EXPECT_EQ(entry_types(s).size(), 2u);

  EXPECT_EQ(s.detail().cwd, (canonical_project() / "sub" / "deeper").string()) << "the detail shows it";
  EXPECT_EQ(execution_workspace(s, "x", ToolExecutionPolicy::Shared), sb_.project())
      << "a shared request runs in the session's folder";

  // This also deletes the remembered sub/deeper. The next turn must fail rather than fall back
  // quietly to the project folder.
  fs::remove_all(sb_.project() / "sub");
  EXPECT_EQ(error_of([&] { execution_workspace(s, "go on", safety); }),
            "The selected local workspace is unavailable. Select an existing folder on this computer.");
}

TEST_F(DesktopWorkspace, SafetyKeepsTheTurnInsideTheSessionsFolder) {
  const fs::path outside = sb_.root() / "outside";
  fs::create_directories(outside);
  const std::string prompt = "look at @" + outside.string() + "/";
  auto s = make();
  EXPECT_EQ(error_of([&] { execution_workspace(s, prompt, ToolExecutionPolicy::Safety); }),
            "The selected folder is outside this session's safety-mode workspace.");
  // The refusal comes before anything is stored, so the rejected folder cannot become the
  // remembered one.
  EXPECT_FALSE(session_row_exists(s.setup));
  EXPECT_EQ(execution_workspace(s, prompt, ToolExecutionPolicy::Yolo), fs::canonical(outside));

  // The same prompt and policy that just selected the outside folder have no effect for this
  // session.
  auto profiled = make(false, "profiled");
  EXPECT_EQ(execution_workspace(profiled, prompt, ToolExecutionPolicy::Yolo), sb_.project())
      << "a profiled session always runs in its own folder";
}

TEST_F(DesktopWorkspace, TheEnvironmentSectionIsCompactSortedJsonAndThePolicysSentence) {
  core::env::ScopedOverride no_home("HOME", std::nullopt);
  const std::string yolo = environment_prompt("Base", "/w", ToolExecutionPolicy::Yolo, false);
  EXPECT_TRUE(yolo.starts_with(
      "Base\n\n<local_execution_context>\n{\"chatHistoryAvailable\":false,\"executionLocation\":\"local device\","
      "\"executionPolicy\":\"yolo\",\"homeDirectory\":null,\"platform\":\"linux\",\"workingDirectory\":\"/w\"}\n"
      "The owner has enabled YOLO."))
      << yolo;
  EXPECT_TRUE(yolo.ends_with("signed-in browser tabs.\n</local_execution_context>"));

  const fs::path folder = sb_.project();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before environment_prompt reads it.
  std::ofstream(folder / "AGENTS.md") << "Use tabs.\n";
  core::env::ScopedOverride home("HOME", sb_.home().string());
  const std::string safety = environment_prompt("Base", folder, ToolExecutionPolicy::Safety, true);
  EXPECT_NE(safety.find("{\"chatHistoryAvailable\":true,"), std::string::npos);
  EXPECT_NE(safety.find("\"homeDirectory\":\"" + sb_.home().string() + "\""), std::string::npos);
  EXPECT_NE(safety.find("\nSafety mode is enabled. Respect the configured workspace and execution restrictions.\n"),
            std::string::npos);
  EXPECT_NE(safety.find("</local_execution_context>\n\nInstructions applicable to the selected workspace (retain "
                        "their directory scope):\n"),
            std::string::npos);
  EXPECT_NE(safety.find("Use tabs."), std::string::npos);

  // The folder still holds AGENTS.md and the history flag is true, yet a shared request gets
  // neither the context block nor the instructions.
  EXPECT_EQ(environment_prompt("Base", folder, ToolExecutionPolicy::Shared, true),
            "Base\n\nRuntime authority: non-owner shared request. Local files, shell commands and desktop "
            "applications are unavailable. Do not claim to have used them.");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
