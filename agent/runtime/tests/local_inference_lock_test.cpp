// The local-server lock across processes, its folder checks, label, texts
// and the silence limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tamsu/core/env.hpp"
#include "tamsu/runtime/local_inference_lock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime {
namespace {

namespace fs = std::filesystem;

// Points the runtime folder at a temporary directory for the life of the object, so a test's locks
// cannot meet those of a real session. The order of the members matters: the override needs the
// path of root, and on destruction it is undone before the directory goes.
struct LockWorld {
  tamsu::testing::TempDir root;
  core::env::ScopedOverride runtime{"XDG_RUNTIME_DIR", root.path().string()};
};

// Tries to take the lock and returns the text of the refusal, or an empty string if there was
// none. A lock it does get is released when the try block ends, so a successful probe leaves the
// server free. Exceptions of other types pass through and fail the test.
std::string error_of(std::string_view provider, std::string_view model, std::string_view url) {
  try {
    auto lock = acquire_local_inference_lock(provider, model, url);
  } catch (const LocalInferenceLockError& e) {
    return e.what();
  }
  return "";
}

TEST(LocalInferenceLock, RemoteServerNeedsNoLock) {
  LockWorld world;
  // The result is empty rather than an error, and the check below shows that not even the lock
  // folder was created.
  EXPECT_FALSE(acquire_local_inference_lock("openai", "gpt", "https://api.openai.com/v1"));
  EXPECT_FALSE(fs::exists(world.root.path() / "tamsu-local-inference-locks"));
}

TEST(LocalInferenceLock, OneServerOneHolderSharedAcrossSpellings) {
  LockWorld world;
  auto held = acquire_local_inference_lock("lm-studio", "qwen3", "http://localhost:1234/v1");
  ASSERT_TRUE(held);
  // The folder must grant everything to its owner and nothing to group or others.
  EXPECT_EQ(fs::status(held->path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(held->path().filename().string().size(), 64u + 5u);
  // The added slashes do not make this a different server. The request comes from the process that
  // already holds the lock, so a second request inside one process has to be refused as well.
  EXPECT_EQ(error_of("lm-studio", "qwen3", "http://localhost:1234/v1//"),
            "Local model is busy: LM Studio `qwen3` is already running another Tamsu request. To avoid overloading "
            "this machine, Tamsu only allows one local inference per local server at a time. Wait for the other "
            "response to finish or stop it, then try again.");
  // "openai-codex" and "openai" on one loopback URL are one server.
  auto openai = acquire_local_inference_lock("openai", "m", "http://127.0.0.1:9000");
  ASSERT_TRUE(openai);
  EXPECT_NE(error_of("openai-codex", "m", "http://127.0.0.1:9000/"), "");
  // A different server proceeds side by side.
  EXPECT_TRUE(acquire_local_inference_lock("ollama", "llama3", "http://localhost:11434/v1"));
  // Releasing the holder is what lets the last request through; the same request was refused
  // above.
  held.reset();
  EXPECT_TRUE(acquire_local_inference_lock("lm-studio", "qwen3", "http://localhost:1234/v1"));
}

// Reads the bytes unchanged, so that the comparison below covers every newline and any leftover
// text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LocalInferenceLock, TheFileNamesOnlyItsLastHolder) {
  LockWorld world;
  const std::string url = "http://127.0.0.1:8080/v1";
  const std::string pid = std::to_string(::getpid());
  fs::path path;
  {
    // The longest name goes first. If a later holder wrote over the file without shortening it,
    // the tail of this text would remain and the exact comparison below would fail.
    auto longer = acquire_local_inference_lock("ollama", "a-model-with-a-much-longer-name", url);
    ASSERT_TRUE(longer);
    path = longer->path();
  }
  for (const char* model : {"short", "mid-size"}) {
    auto held = acquire_local_inference_lock("ollama", model, url);
    ASSERT_TRUE(held);
    EXPECT_EQ(file_text(path), "pid=" + pid + "\nprovider=ollama\nmodel=" + model + "\nbase_url=" + url + "\n");
  }
}

TEST(LocalInferenceLock, HolderInAnotherProcessBlocksUntilItDies) {
  LockWorld world;
  // The pipe tells the parent when the child has the lock. Without it the parent could probe too
  // early and find the server free.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child inherits the overridden environment and so uses the same lock folder. It leaves
  // through _exit, which skips the destructors and keeps it from deleting the temporary directory
  // the parent still needs.
  if (child == 0) {
    int code = 1;
    try {
      auto lock = acquire_local_inference_lock("ollama", "llama3", "http://localhost:11434/v1");
      char byte = lock ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) == 1) ::pause();  // killed while holding it
      code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  char byte = 0;
  // Blocks until the child reports. 'y' means it got a lock, 'n' that the call returned none.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_NE(error_of("ollama", "llama3", "http://localhost:11434/v1").find("Local model is busy: Ollama `llama3`"),
            std::string::npos);
  // A holder that ends by a crash leaves nothing that blocks the server.
  ::kill(child, SIGKILL);
  // The signal does not end the child at once. Waiting for it makes sure the process is gone, and
  // its hold with it, before the lock is tried again.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(acquire_local_inference_lock("ollama", "llama3", "http://localhost:11434/v1"));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LocalInferenceLock, FolderOthersCanUseIsRefused) {
  LockWorld world;
  const fs::path dir = world.root.path() / "tamsu-local-inference-locks";
  // The mode is set by a separate chmod because the permissions of a newly created directory are
  // reduced by the umask.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  EXPECT_NE(error_of("ollama", "m", "http://localhost:11434/v1").find("is not a private folder"), std::string::npos);
  fs::remove(dir);
  // The target itself is private, with mode 0700, so the refusal must come from the symbolic link
  // in its path.
  fs::create_directory(world.root.path() / "elsewhere");
  ::chmod((world.root.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(world.root.path() / "elsewhere", dir);
  EXPECT_NE(error_of("ollama", "m", "http://localhost:11434/v1").find("is not a private folder"), std::string::npos);
}

TEST(LocalRequestLabel, Table) {
  // A known provider id is replaced by its display name, an unknown one is used as it stands, and
  // an empty one becomes "local model". The URL decides whether there is a label: ollama on a
  // remote host gets none.
  EXPECT_EQ(local_request_label("lm-studio", "qwen3", "http://localhost:1234/v1"), "LM Studio `qwen3`");
  EXPECT_EQ(local_request_label("acme", "x", "http://[::1]:8080"), "acme `x`");
  EXPECT_EQ(local_request_label("", "x", "http://127.0.0.1:8080"), "local model `x`");
  EXPECT_EQ(local_request_label("ollama", "x", "https://ollama.example.com"), std::nullopt);
}

TEST(LocalModelOverloadTimeout, Table) {
  struct Case {
    std::optional<std::string> value;
    long seconds;
  };
  // Fifteen is the lowest accepted value. A smaller one is not raised to it but gives the default,
  // so "14" means 120 seconds. Outer spaces and a single plus sign are accepted; a number too
  // large to hold falls back like any other unusable text.
  const Case cases[] = {{std::nullopt, 120},
                        {"14", 120},
                        {"15", 15},
                        {"+30", 30},
                        {"  45 ", 45},
                        {"abc", 120},
                        {"-20", 120},
                        {"+", 120},
                        {"", 120},
                        {"++30", 120},
                        {"99999999999999999999999", 120}};
  for (const auto& c : cases) {
    // A nullopt value stands for the variable being unset. The override ends with each pass, so no
    // case sees the value of the one before.
    core::env::ScopedOverride value("TAMSU_LOCAL_MODEL_OVERLOAD_TIMEOUT_SECS", c.value);
    EXPECT_EQ(local_model_overload_timeout().count(), c.seconds) << c.value.value_or("<unset>");
  }
  // A duration of zero is reported as one second.
  EXPECT_EQ(local_model_overload_message("Ollama `x`", std::chrono::seconds(0)),
            "Local model overloaded or unresponsive: Ollama `x` did not produce response data for 1 seconds. Tamsu "
            "stopped this request to keep the app responsive. Try a smaller model, shorter context, fewer concurrent "
            "local requests, or restart the local model server.");
}

}  // namespace
}  // namespace tamsu::runtime
