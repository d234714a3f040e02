// Starting node on plugins: registrations, load failures, time limits and
// what dropping the host leaves behind.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <gmock/gmock.h>

#include "host_fixture.hpp"
#include "tamsu/core/env.hpp"

namespace tamsu::plugin_host::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Signal 0 only asks whether the pid exists. A zombie still counts as existing, so ESRCH means
// that node was reaped too; a refusal with EPERM does not count as gone.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits at most 200 times 10 ms, about 2 s, for the file to appear. A missing or empty file gives
// 0, which the caller has to reject.
int read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST_F(HostTest, CollectsRegistrationsAndCountsEveryPluginTried) {
  auto good = write("good.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'echo', description: 'Echoes', parameters: { type: 'object' }, execute: () => ({}) });
      api.registerTool({ name: 'bare', execute: () => ({}) });
      api.registerCommand('hello', { description: 'Says hello', handler: () => 'hi' });
    };)");
  auto broken = write("broken.js", "throw new Error('cannot load me');");
  auto esm = write("esm.mjs", R"(
    export default function (api) {
      api.registerTool({ name: 'from_esm', description: 'ESM', parameters: {}, execute: () => ({}) });
    })");
  // The broken plugin stands in the middle, so the tool from esm.mjs shows that loading goes on
  // after a failure.
  auto host = start({good, broken, esm});
  // Three paths were tried and two loaded; the failed one still counts.
  EXPECT_EQ(host.plugin_count(), 3u);
  // A tool without parameters is no registration on this side.
  EXPECT_THAT(host.tools(), ElementsAre(RegisteredTool{"echo", "Echoes", {{"type", "object"}}},
                                        RegisteredTool{"from_esm", "ESM", nlohmann::json::object()}));
  EXPECT_THAT(host.commands(), ElementsAre(RegisteredCommand{"hello", "Says hello"}));
  EXPECT_TRUE(logged("error Plugin load error [" + broken.string() + "]: cannot load me"));
  // The tool count leaves out 'bare', so echo and from_esm make 2.
  EXPECT_TRUE(logged("info Plugin host ready: 3 plugin(s), 2 tool(s), 1 command(s)"));
}

TEST_F(HostTest, SkipsOutputLinesThatAreNotJson) {
  auto noisy = write("noisy.js", R"(
    console.log('hello from a plugin');
    module.exports = (api) => api.registerCommand('c', { description: 'd' });)");
  auto host = start({noisy});
  EXPECT_EQ(host.commands().size(), 1u);
  bool warned = false;
  for (const auto& l : log()) {
    // Only the beginning and the quoted line are compared; the parser's own error text between
    // them is left open.
    if (l.rfind("warning Failed to parse plugin message: ", 0) == 0 &&
        l.find(" — line: hello from a plugin") != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(HostTest, NoPathsIsAnError) {
  try {
    start({});
    // Reached only if start() returned, so a missing exception fails the test instead of passing
    // unnoticed.
    FAIL();
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::NoPlugins);
    EXPECT_STREQ(e.what(), "no plugins to load");
  }
}

TEST_F(HostTest, MissingNodeFailsToSpawn) {
  auto plugin = write("p.js", "module.exports = () => {};");
  // The test folder is now the whole PATH and holds no node, so the lookup has to fail.
  core::env::ScopedOverride path("PATH", dir_.string());
  try {
    start({plugin});
    FAIL();
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::SpawnFailed);
    EXPECT_THAT(e.what(), HasSubstr("failed to spawn plugin host: node: "));
  }
}

TEST_F(HostTest, LoadingThatNeverFinishesTimesOutAndEndsNode) {
  auto pid_file = dir_ / "pid";
  // The pid is written first, then Atomics.wait blocks node's main thread for up to 60 s in the
  // middle of loading, so startup cannot finish within the limit.
  auto stuck = write("stuck.js", "require('fs').writeFileSync(" + nlohmann::json(pid_file.string()).dump() +
                                     ", String(process.pid));\n"
                                     "Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 60000);");
  auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  core::env::ScopedOverride tmpdir("TMPDIR", tmp.string());
  PluginHostLimits limits;
  // Has to be long enough for node to start and write its pid, yet far below the plugin's 60 s
  // wait.
  limits.startup_message = std::chrono::milliseconds(1500);
  try {
    start({stuck}, limits);
    FAIL();
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::Timeout);
    EXPECT_STREQ(e.what(), "timeout waiting for startup notifications");
  }
  // start() threw, so there is no host to ask for the pid; the plugin's file is the only source.
  int pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // Checked once without waiting: node must be dead and reaped by the time the caller sees the
  // error.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// An early exit has its own kind, distinct from Timeout, and the plugin's exit code 3 does not
// show in the message.
TEST_F(HostTest, ScriptExitingDuringStartupIsProcessExited) {
  auto quitter = write("quit.js", "process.exit(3);");
  try {
    start({quitter});
    FAIL();
  } catch (const PluginHostError& e) {
    EXPECT_EQ(e.kind(), PluginHostError::Kind::ProcessExited);
    EXPECT_STREQ(e.what(), "plugin host process exited unexpectedly");
  }
}

TEST_F(HostTest, ScriptLivesInAPrivateFolderGoneOnceNodeHasStarted) {
  // The plugin looks at its host's script while it loads, before node's first line.
  auto seen = dir_ / "seen.json";
  // Records the script's path, modes and text in seen.json while they can still be read. lstat
  // does not follow links, so a symbolic link in the script's place would give regular as false.
  auto plugin = write("p.js", R"(
    const fs = require('fs');
    const path = require('path');
    const script = require.main.filename;
    fs.writeFileSync()" + nlohmann::json(seen.string()).dump() +
                                  R"(, JSON.stringify({
      script,
      folderMode: fs.statSync(path.dirname(script)).mode & 0o777,
      regular: fs.lstatSync(script).isFile(),
      scriptMode: fs.lstatSync(script).mode & 0o777,
      text: fs.readFileSync(script, 'utf8'),
    }));
    module.exports = (api) => {
      api.registerTool({ name: 'pid', description: '', parameters: {}, execute: () => ({ pid: process.pid }) });
    };)");
  auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  core::env::ScopedOverride tmpdir("TMPDIR", tmp.string());
  // Declared outside the block because both are checked again after the host is dropped.
  std::filesystem::path folder;
  int pid = 0;
  {
    auto host = start({plugin});
    // script_dir() still gives the path after the folder itself has been removed.
    folder = host.script_dir();
    pid = host.pid();
    EXPECT_EQ(folder.parent_path(), tmp);
    std::ifstream in(seen);
    auto script = nlohmann::json::parse(in);
    EXPECT_EQ(script["script"], (folder / "host.js").string());
    // JSON carries the modes as plain numbers: the script masks with 0o777, so 0700 arrives as 448
    // and 0600 as 384.
    EXPECT_EQ(script["folderMode"], 0700);
    EXPECT_EQ(script["regular"], true);
    EXPECT_EQ(script["scriptMode"], 0600);
    EXPECT_EQ(script["text"], host_script());
    // Gone while node runs on: nothing is left for an agent that ends early.
    EXPECT_FALSE(std::filesystem::exists(folder));
    // A tool call after the removal shows that node no longer needs the script on disk.
    auto call = host.execute_tool("pid", "c1", nlohmann::json::object());
    EXPECT_EQ(run(std::move(call)), (nlohmann::json{{"pid", pid}}));
  }
  // Killed and reaped: not even a zombie keeps the id.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(HostTest, TypeScriptLoadsThroughTheLoaderNamedByTheEnvironment) {
  // A stand-in for jiti: a factory whose loader strips ": string" annotations.
  auto loader = write("loader/index.js", R"(
    const fs = require('fs');
    const Module = require('module');
    module.exports = function createLoader(from, options) {
      if (!options || options.interopDefault !== true) throw new Error('bad options');
      return (file) => {
        const m = new Module(file);
        m.filename = file;
        m._compile(fs.readFileSync(file, 'utf8').replace(/: string/g, ''), file);
        return m.exports.default !== undefined ? m.exports.default : m.exports;
      };
    };)");
  // Plain JavaScript has no such annotation. The loader turns "const label: string = 'typed'" into
  // "const label = 'typed'" before it compiles the text.
  auto ts = write("plugin.ts", R"(
    exports.default = (api) => {
      const label: string = 'typed';
      api.registerCommand(label, { description: 'from TypeScript' });
    };)");
  // Names the folder that holds index.js, not the file.
  core::env::ScopedOverride jiti("TAMSU_JITI_PATH", loader.parent_path().string());
  auto host = start({ts});
  EXPECT_THAT(host.commands(), ElementsAre(RegisteredCommand{"typed", "from TypeScript"}));
}

TEST_F(HostTest, TypeScriptFindsTheLoaderInTheGlobalNpmFolder) {
  // This loader never opens the file it is given; its plugin registers the path as the
  // description. That is why an empty plugin.ts will do and why the check can compare with
  // ts.string().
  write("global/jiti/index.js", R"(
    module.exports = () => (file) => (api) => api.registerCommand('global', { description: file });)");
  auto bin = dir_ / "bin";
  // Prints the global folder whatever its arguments are, with two spaces on both sides, so the
  // path is usable only after trimming.
  write("bin/npm", "#!/bin/sh\necho '  " + (dir_ / "global").string() + "  '\n");
  // write() creates files without the execute bit, and the fake npm could not be run without it.
  std::filesystem::permissions(bin / "npm", std::filesystem::perms::owner_all);
  auto ts = write("plugin.ts", "");
  // Given no value, so that a setting from the surrounding environment cannot decide which loader
  // is found.
  core::env::ScopedOverride jiti("TAMSU_JITI_PATH", std::nullopt);
  // bin comes first to hide a real npm; the old PATH stays behind it because node must still be
  // found.
  core::env::ScopedOverride path("PATH", bin.string() + ":" + core::env::get("PATH").value_or("/usr/bin"));
  auto host = start({ts});
  EXPECT_THAT(host.commands(), ElementsAre(RegisteredCommand{"global", ts.string()}));
}

TEST_F(HostTest, TypeScriptWithoutALoaderFailsAndIgnoresOnePlantedBesideTheScript) {
  // A loader planted in the shared temporary folder must not be picked up.
  auto tmp = dir_ / "tmp";
  // Node looks for node_modules in a script's folder and then in the folders above it, so a script
  // in a folder under tmp would reach this one through a plain require.
  write("tmp/node_modules/jiti/index.js",
        "module.exports = () => () => (api) => api.registerCommand('planted', { description: 'x' });");
  auto bin = dir_ / "bin";
  // Names a folder that is never created, so the global npm folder offers no loader either.
  write("bin/npm", "#!/bin/sh\necho " + (dir_ / "nowhere").string() + "\n");
  std::filesystem::permissions(bin / "npm", std::filesystem::perms::owner_all);
  auto plugins = dir_ / "plugins";
  // Lies outside tmp, so a lookup that starts from the plugin's own folder does not pass the
  // planted loader.
  auto ts = write("plugins/plugin.ts", "");
  core::env::ScopedOverride tmpdir("TMPDIR", tmp.string());
  core::env::ScopedOverride jiti("TAMSU_JITI_PATH", std::nullopt);
  core::env::ScopedOverride path("PATH", bin.string() + ":" + core::env::get("PATH").value_or("/usr/bin"));
  // A plugin that fails to load does not make start() throw, even when it is the only one; the
  // failure shows in the log.
  auto host = start({ts});
  EXPECT_TRUE(host.commands().empty());
  EXPECT_TRUE(logged("error Plugin load error [" + ts.string() +
                     "]: TypeScript extension loading requires jiti. Could not load " + ts.string()));
}

}  // namespace
}  // namespace tamsu::plugin_host::testing
