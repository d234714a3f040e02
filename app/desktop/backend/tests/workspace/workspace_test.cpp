/*
 * Drives the workspace commands through a command harness against a throwaway checkout and
 * compares their replies with exact texts. Each test gets its own temporary directory, registers
 * the commands for a layout and then calls them by name with JSON arguments, as a caller of the
 * registry would. The checkout is reached through a symbolic link, so the expectations tell apart
 * paths that are merely joined (status) from paths that are resolved (writes). Refusals are
 * checked by their message, which shows which check stopped the call. Two tests stand apart: one
 * calls the configuration parser directly, the other compares a registry with the command table.
 */
#include "tamsu/desktop/workspace/workspace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::workspace {
namespace {

namespace fs = std::filesystem;
using desktop::testing::CommandHarness;
using desktop::testing::err;
using desktop::testing::ok;
using tamsu::testing::read_text;
using tamsu::testing::write_text;

// A string reply has a JSON string as its body, so the expected text needs the same quotes and
// escapes.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// A checkout at <tmp>/repo reached through the link <tmp>/link, with its
// desktop sources in app/desktop.
class WorkspaceCommands : public ::testing::Test {
 protected:
  WorkspaceCommands() {
    fs::create_directories(repo / "app" / "desktop" / "backend");
    fs::create_directories(repo / "agents" / "x");
    write_text(repo / "agents" / "x" / "identity.md", "I am x");
    // The layout below goes through this link, so a containment check that compared unresolved
    // paths with resolved ones would refuse the checkout's own files.
    fs::create_symlink(repo, link);
  }

  // The layout is captured by value, so the registering function does not depend on this call's
  // parameter.
  CommandHarness harness_for(WorkspaceLayout layout) {
    return CommandHarness([layout](shell::CommandRegistry& r) { register_commands(r, layout); });
  }

  // Declaration order matters here: repo and link are built from dir, and layout from link, before
  // the constructor's body creates anything on disk.
  tamsu::testing::TempDir dir{"workspace"};
  fs::path repo = dir / "repo";
  fs::path link = dir / "link";
  WorkspaceLayout layout{link / "app" / "desktop", "x86_64-unknown-linux-gnu"};
};

TEST_F(WorkspaceCommands, TheWorkspaceFileIsReadStrictlyWithBothDefaultsTogether) {
  struct Case {
    const char* text;
    std::optional<WorkspaceConfig> config;
  };
  // Three spellings are accepted: the current keys with unknown ones ignored, the older ovra keys,
  // and an array in the order path, binary. The others must give nothing: a missing binary, the
  // path under both of its names, a repeated key, text after the object, a number for a path, and
  // an array that is too short.
  for (const Case& c : {
           Case{R"({"tamsuRuntimePath":"../a","tamsuRuntimeBinary":"b","other":1})", WorkspaceConfig{"../a", "b"}},
           Case{R"({"ovraAgentPath":"p","ovraAgentBinary":"b"})", WorkspaceConfig{"p", "b"}},
           Case{R"(["p","b"])", WorkspaceConfig{"p", "b"}},
           Case{R"({"tamsuRuntimePath":"p"})", std::nullopt},
           Case{R"({"tamsuRuntimePath":"p","ovraAgentPath":"q","tamsuRuntimeBinary":"b"})", std::nullopt},
           Case{R"({"tamsuRuntimePath":"p","tamsuRuntimePath":"q","tamsuRuntimeBinary":"b"})", std::nullopt},
           Case{R"({"tamsuRuntimePath":"p","tamsuRuntimeBinary":"b"} x)", std::nullopt},
           Case{R"({"tamsuRuntimePath":1,"tamsuRuntimeBinary":"b"})", std::nullopt},
           Case{R"(["p"])", std::nullopt},
       }) {
    EXPECT_EQ(parse_workspace_config(c.text), c.config) << c.text;
  }
}

TEST_F(WorkspaceCommands, StatusReportsTheCheckoutsPathsAsJoined) {
  auto harness = harness_for(layout);
  // Built from the link and not from the real directory: status must give paths as joined, with
  // their ".." parts kept, as in "/../../agent/../build/agent/cli/tamsu".
  const std::string root = (link / "app" / "desktop").string();
  EXPECT_EQ(harness.invoke("desktop_workspace_status"),
            ok(R"({"appRoot":")" + root + R"(","workspaceFile":")" + root +
               R"(/tamsu.workspace.json","tamsuRuntime":{"label":"Tamsu runtime","repoPath":")" + root +
               R"(/../../agent","exists":false},"buildManifestExists":false,"expectedBinaryPath":")" + root +
               R"(/../../agent/../build/agent/cli/tamsu","binaryExists":false,"sidecars":[{"label":"Tamsu runtime",)"
               R"("bundledPath":")" +
               root + R"(/backend/binaries/tamsu-x86_64-unknown-linux-gnu","exists":false}]})"));

  // The harness was made before this file existed, so the second status call shows that the
  // configuration is read at the time of the call. It also uses the older key names.
  write_text(repo / "app" / "desktop" / "tamsu.workspace.json",
             R"({"ovraAgentPath":"../../rt","ovraAgentBinary":"out/tamsu"})");
  // One file for each flag that was false above: this one turns buildManifestExists true, the next
  // binaryExists, and the last the sidecar's exists.
  write_text(repo / "rt" / "cli" / "CMakeLists.txt", "");
  write_text(repo / "rt" / "out" / "tamsu", "");
  write_text(repo / "app" / "desktop" / "backend" / "binaries" / "tamsu-x86_64-unknown-linux-gnu", "");
  auto status = nlohmann::json::parse(harness.invoke("desktop_workspace_status").body);
  EXPECT_EQ(status["tamsuRuntime"]["repoPath"], root + "/../../rt");
  EXPECT_EQ(status["tamsuRuntime"]["exists"], true);
  EXPECT_EQ(status["buildManifestExists"], true);
  EXPECT_EQ(status["binaryExists"], true);
  EXPECT_EQ(status["sidecars"][0]["exists"], true);
}

TEST_F(WorkspaceCommands, OnlyAllowListedFilesInsideTheRepositoryAreRead) {
  auto harness = harness_for(layout);
  auto read = [&](const std::string& path) {
    return harness.invoke("desktop_read_workspace_text_file", nlohmann::json{{"path", path}}.dump());
  };
  // Through the symbolic link the checkout's own files still count as inside.
  EXPECT_EQ(read(" agents/x/identity.md "), ok(quoted("I am x")));
  EXPECT_EQ(read("  "), err("Path is required"));
  // The file name here is an allowed one, so the refusal can come only from the path being
  // absolute.
  EXPECT_EQ(read("/etc/settings.json"), err("Path must be repo-relative"));
  EXPECT_EQ(read("notes.txt"), err("Reading is only allowed for agent identity and config files"));
  // Allowed names are matched by case: identity.md passes, IDENTITY.md does not.
  EXPECT_EQ(read("agents/IDENTITY.md"), err("Reading is only allowed for agent identity and config files"));
  // The file really exists and has an allowed name, which leaves its place outside the checkout as
  // the reason for the refusal.
  write_text(dir / "identity.md", "outside");
  EXPECT_EQ(read("../identity.md"), err("Path must stay inside the repo"));
  // The link itself lies inside the checkout, but its target does not; the target decides.
  fs::create_symlink(dir / "identity.md", repo / "agents" / "AGENTS.md");
  EXPECT_EQ(read("agents/AGENTS.md"), err("Path must stay inside the repo"));
  EXPECT_EQ(read("agents/CLAUDE.md"), err("No such file or directory"));
  fs::create_directories(repo / "cfg" / "config.json");
  EXPECT_EQ(read("cfg/config.json"), err("Is a directory"));
  // Two bytes that are not valid UTF-8. Just the failure is checked, not its message.
  write_text(repo / "bad" / "settings.json", std::string("\xff\xfe", 2));
  EXPECT_FALSE(read("bad/settings.json").ok);
}

TEST_F(WorkspaceCommands, WritesReplaceTheFileWholeAndKeepItsMode) {
  auto harness = harness_for(layout);
  auto write = [&](const std::string& path, const std::string& contents) {
    return harness.invoke("desktop_write_workspace_text_file",
                          nlohmann::json{{"path", path}, {"contents", contents}}.dump());
  };
  ::chmod((repo / "agents" / "x" / "identity.md").c_str(), 0640);
  // The reply names the resolved path, without the link, so the expectation starts from the
  // canonical file.
  const fs::path canonical_file = fs::canonical(repo) / "agents" / "x" / "identity.md";
  EXPECT_EQ(write("agents/x/identity.md", "new self"), ok(quoted(canonical_file.string())));
  EXPECT_EQ(read_text(repo / "agents" / "x" / "identity.md"), "new self");
  struct stat st {};
  // An assertion, since the mode below means nothing if stat failed.
  ASSERT_EQ(::stat((repo / "agents" / "x" / "identity.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A new file in an existing folder is the path as joined.
  EXPECT_EQ(write("agents/x/settings.json", "{}"),
            ok(quoted((fs::canonical(repo) / "agents/x/settings.json").string())));
  EXPECT_EQ(read_text(repo / "agents" / "x" / "settings.json"), "{}");
  // Missing parent folders are an error and are not created, which the next line confirms.
  EXPECT_EQ(write("a/b/config.json", "{}"), err("No such file or directory"));
  EXPECT_FALSE(fs::exists(repo / "a"));
  EXPECT_EQ(write("notes.txt", "x"), err("Writing is only allowed for repo-relative agent identity and config files"));
  EXPECT_EQ(write("../AGENTS.md", "x"), err("Path must stay inside the repo"));
  EXPECT_FALSE(fs::exists(dir / "AGENTS.md"));
}

TEST_F(WorkspaceCommands, WithoutTheCheckoutEveryFileIsAFileSystemError) {
  // Nothing is created under "gone", and AGENTS.md is an allowed name, so the call gets as far as
  // the file system and reports its error.
  auto harness = harness_for({dir / "gone" / "app" / "desktop", "x86_64-unknown-linux-gnu"});
  EXPECT_EQ(harness.invoke("desktop_read_workspace_text_file", R"({"path":"AGENTS.md"})"),
            err("No such file or directory"));
  // The default layout must point at a real desktop source directory on the machine running the
  // test. A trailing slash would fail here too, as filename() would then be empty.
  EXPECT_EQ(built_layout().source_root.filename(), "desktop");
  EXPECT_TRUE(fs::exists(built_layout().source_root / "backend" / "CMakeLists.txt"));
}

TEST_F(WorkspaceCommands, EveryWorkspaceCommandHasItsBody) {
  shell::CommandRegistry registry;
  register_commands(registry);
  // Checks both directions: each table entry owned by the workspace is registered, and no entry of
  // another owner is.
  for (const auto& spec : shell::kCommandTable) {
    EXPECT_EQ(registry.has(spec.name), spec.owner == shell::CommandOwner::Workspace) << spec.name;
  }
}

}  // namespace
}  // namespace tamsu::desktop::workspace
