// What the real program leaves in the storage root, and where it loads the
// user's packages from, in print mode against the fake server.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "program_harness.hpp"
#include "tamsu/core/text/digest.hpp"

namespace tamsu::cli::program::test {
namespace {

namespace fs = std::filesystem;
using runtime::turn_runner::test::sse_tool_call;

// Conversations, tool output and requests are the owner's only: every folder
// and file a run makes under the storage root, whatever the umask; the root
// the user made keeps its mode.
TEST(StorageFiles, ARunMakesOnlyFoldersAndFilesOfTheOwnersOwn) {
  ::tamsu::testing::ScopedUmask umask(022);
  ProgramHarness h;
  h.use_local_provider({{"execution_mode", "yolo"}});
  ::chmod(h.store.c_str(), 0755);
  h.server.enqueue(sse(sse_tool_call(0, "c1", "bash", R"({"command":"head -c 60000 /dev/zero | tr '\\0' x"})") +
                       sse_chunk(nlohmann::json::object(), "tool_calls") + sse_done()));
  h.server.enqueue(text_answer("done"));
  RunResult r = h.run({"-p", "go"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");

  std::vector<std::string> made;
  std::vector<std::string> wrong;
  for (const auto& entry : fs::recursive_directory_iterator(h.store)) {
    const fs::path& path = entry.path();
    if (path == h.store / "settings.json") continue;  // the test's own
    made.push_back(path.lexically_relative(h.store).string());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    if ((st.st_mode & 07777) != want) wrong.push_back(made.back() + " " + std::to_string(st.st_mode & 07777));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{}) << ::testing::PrintToString(made);
  EXPECT_NE(std::find(made.begin(), made.end(), "sessions.db"), made.end()) << ::testing::PrintToString(made);
  EXPECT_NE(std::find(made.begin(), made.end(), "artifacts"), made.end()) << ::testing::PrintToString(made);
  EXPECT_EQ(::tamsu::testing::mode_of(h.store), 0755u);
}

// A package whose extension answers "/which" with `answer`.
void write_package(const fs::path& dir, std::string_view answer) {
  ::tamsu::testing::write_text(dir / "package.json", R"({"name": "shared"})");
  ::tamsu::testing::write_text(dir / "extensions" / "which.js",
                               "module.exports = (api) => { api.registerCommand('which', { description: 'Which copy', "
                               "handler: () => ({ message: '" +
                                   std::string(answer) + "' }) }); };\n");
}

// A cloned project can ship, in its own settings folder, a package under the
// name of one the global settings name: the user's copy is the one that runs
// until the user trusts the project.
TEST(StorageFiles, AGlobalPackageLoadsFromTheGlobalFolderAndNeverFromAnUntrustedProject) {
  ProgramHarness h;
  h.use_local_provider({{"packages", {"npm:shared"}}});
  h.dir.mkdir("work/.git");
  const std::string hash = tamsu::core::text::sha256_hex("shared");
  write_package(h.store / "npm" / hash / "node_modules" / "shared", "the user copy");
  write_package(h.work / ".tamsu" / "npm" / hash / "node_modules" / "shared", "the project copy");

  RunResult untrusted = h.run({"-p", "/which"});
  ASSERT_EQ(untrusted.status, 0) << untrusted.err;
  EXPECT_EQ(untrusted.out, "the user copy\n");

  // A trusted project that names the package itself gets its own copy, as before.
  h.dir.write("work/.tamsu/settings.json", R"({"packages": ["npm:shared"]})");
  h.dir.write("store/trusted-projects.json", nlohmann::json{{"projects", {h.work.string()}}}.dump());
  RunResult trusted = h.run({"-p", "/which"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "the project copy\n");
  EXPECT_EQ(h.server.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::cli::program::test
