// The credential file on disk: reading, checking, migration, the bytes
// written, refusing to replace a damaged file, and writers in several
// processes at once.

#include "tamsu/runtime/credentials/auth_store.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/credential_fixture.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/testing/faulty_file_system.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::runtime::login {
namespace {

using testing::CredentialTest;

// The writer in another process (process_helpers_test.cpp).
constexpr std::string_view kSavesApiKeys = "CredentialHelper.DISABLED_SavesApiKeys";

// The exact text written for a store that holds nothing: this key order, two-space indent and no
// newline at the end. It is compared byte for byte, so a change in how the writer lays out its
// fields shows up here first. A file with only version 1 must also come out as this text, with
// version 3.
constexpr const char* kEmptyStoreText = R"({
  "version": 3,
  "last_provider": null,
  "active_auth_methods": {},
  "active_env_auth_methods": {},
  "active_auth_profiles": {},
  "profiles": {},
  "provider_configs": {}
})";

// One file text with its fate. A row sets either error or written: the test reads written only
// when error is empty, and then dereferences it without asking, so a valid row must carry it. A
// row with an error must also have a file, since its bytes are compared afterwards.
struct FileCase {
  const char* name;
  // None and an empty string are different cases: no file is a valid empty store, while a file of
  // zero bytes is damaged.
  std::optional<std::string> file;     // none: no file at all
  std::optional<std::string> error;    // validate_auth_store fails with this text in it
  std::optional<std::string> written;  // what load → save writes (when the file is valid)
};

// The first valid rows are empty stores; the later ones show how old top-level entries are
// converted. An entry under "openai-codex" becomes the openai profile "legacy:openai-codex:0" and
// is made active, and last_provider is renamed with it. An unknown field such as "Zone" is carried
// along. A blank access token keeps its profile but activates nothing. Newer data wins over old:
// with profile "groq-1" present the key "legacy-1" is dropped, and an existing Copilot record for
// github.com beats the old target.
const FileCase kFileCases[] = {
    {"no file", std::nullopt, std::nullopt, kEmptyStoreText},
    {"empty file", "", "EOF while parsing", std::nullopt},
    {"only an opening brace", "{", "EOF while parsing", std::nullopt},
    {"only a version", R"({"version": 1})", std::nullopt, kEmptyStoreText},
    {"duplicate top-level key", R"({"version": 3, "profiles": {}, "version": 3})", "duplicate field `version`",
     std::nullopt},
    {"duplicate key inside a profile",
     R"({"profiles": {"openai": [{"id": "p", "method": "api_key", "type": "api_key", "key": "a", "key": "b"}]}})",
     "duplicate field `key`", std::nullopt},
    {"duplicate legacy key", R"({"groq": {"type": "api_key", "key": "a"}, "groq": {"type": "api_key", "key": "b"}})",
     "duplicate field `groq`", std::nullopt},
    {"profile without id", R"({"profiles": {"openai": [{"method": "api_key", "type": "api_key", "key": "a"}]}})",
     "missing field `id`", std::nullopt},
    {"oauth entry without expires",
     R"({"profiles": {"openai": [{"id": "p", "method": "o_auth", "type": "oauth", "access": "a", "refresh": "r"}]}})",
     "missing field `expires`", std::nullopt},
    {"unknown entry type", R"({"profiles": {"groq": [{"id": "p", "method": "api_key", "type": "token"}]}})",
     "unknown variant `token`, expected one of `api_key`, `oauth`, `provider_config`", std::nullopt},
    {"unknown method", R"({"active_auth_methods": {"groq": "password"}})",
     "unknown variant `password`, expected one of `o_auth`, `api_key`", std::nullopt},
    {"unknown top-level key holding a number", R"({"version": 3, "surprise": 5})", "invalid type", std::nullopt},
    {"text after the value", R"({"version": 3} x)", "trailing characters", std::nullopt},
    {"legacy ChatGPT sign-in",
     R"({"openai-codex": {"type": "oauth", "access": "acc", "refresh": "ref", "expires": 5, "accountId": "acct-1"}})",
     std::nullopt, R"({
  "version": 3,
  "last_provider": null,
  "active_auth_methods": {
    "openai": "o_auth"
  },
  "active_env_auth_methods": {},
  "active_auth_profiles": {
    "openai": "legacy:openai-codex:0"
  },
  "profiles": {
    "openai": [
      {
        "id": "legacy:openai-codex:0",
        "method": "o_auth",
        "created_at_ms": null,
        "updated_at_ms": null,
        "type": "oauth",
        "access": "acc",
        "refresh": "ref",
        "expires": 5,
        "accountId": "acct-1"
      }
    ]
  },
  "provider_configs": {}
})"},
    {"legacy Claude sign-in under the API-key name, variant given by number",
     R"({"last_provider": "openai-codex", "anthropic": {"type": 1, "access": "a", "refresh": "r", "expires": 1, "Zone": 1, "accountId": "x"}})",
     std::nullopt, R"({
  "version": 3,
  "last_provider": "openai",
  "active_auth_methods": {
    "anthropic": "o_auth"
  },
  "active_env_auth_methods": {},
  "active_auth_profiles": {
    "anthropic": "legacy:anthropic-oauth:0"
  },
  "profiles": {
    "anthropic": [
      {
        "id": "legacy:anthropic-oauth:0",
        "method": "o_auth",
        "created_at_ms": null,
        "updated_at_ms": null,
        "type": "oauth",
        "access": "a",
        "refresh": "r",
        "expires": 1,
        "Zone": 1,
        "accountId": "x"
      }
    ]
  },
  "provider_configs": {}
})"},
    {"legacy Claude entry with a blank access token stays under its own key",
     R"({"anthropic": {"type": "oauth", "access": " ", "refresh": "r", "expires": 1}})", std::nullopt, R"({
  "version": 3,
  "last_provider": null,
  "active_auth_methods": {},
  "active_env_auth_methods": {},
  "active_auth_profiles": {},
  "profiles": {
    "anthropic": [
      {
        "id": "legacy:anthropic:0",
        "method": "o_auth",
        "created_at_ms": null,
        "updated_at_ms": null,
        "type": "oauth",
        "access": " ",
        "refresh": "r",
        "expires": 1
      }
    ]
  },
  "provider_configs": {}
})"},
    {"legacy Copilot target, given as an array, without a record",
     R"({"github-copilot": ["provider_config", "ghe.example.com"]})", std::nullopt, R"({
  "version": 3,
  "last_provider": null,
  "active_auth_methods": {},
  "active_env_auth_methods": {},
  "active_auth_profiles": {},
  "profiles": {},
  "provider_configs": {
    "github-copilot": {
      "domain": "ghe.example.com",
      "created_at_ms": null,
      "updated_at_ms": null
    }
  }
})"},
    {"legacy Copilot target beside a record, and legacy keys beside an API-key profile",
     R"({"provider_configs": {"github-copilot": ["github.com", 1, 2]},
         "github-copilot": {"type": "provider_config", "domain": "ghe.example.com"},
         "groq": {"type": "api_key", "key": "legacy-1"},
         "profiles": {"groq": [{"id": "groq-1", "method": "api_key", "type": "api_key", "key": "kept"}]}})",
     std::nullopt, R"({
  "version": 3,
  "last_provider": null,
  "active_auth_methods": {
    "groq": "api_key"
  },
  "active_env_auth_methods": {},
  "active_auth_profiles": {
    "groq": "groq-1"
  },
  "profiles": {
    "groq": [
      {
        "id": "groq-1",
        "method": "api_key",
        "created_at_ms": null,
        "updated_at_ms": null,
        "type": "api_key",
        "key": "kept"
      }
    ]
  },
  "provider_configs": {
    "github-copilot": {
      "domain": "github.com",
      "created_at_ms": 1,
      "updated_at_ms": 2
    }
  }
})"},
};

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class AuthFileTest : public CredentialTest {};

// Each row is loaded first and checked second, because the two report damage differently:
// load_auth quietly gives an empty store, and validate_auth_store throws with the reason. Both
// answers are needed to tell a damaged file from one that is merely empty.
TEST_F(AuthFileTest, FixturesReadCheckAndWriteAsTabled) {
  for (const auto& c : kFileCases) {
    SCOPED_TRACE(c.name);
    // Clears what the row before left behind. The "no file" row depends on it, and removing a path
    // that does not exist is no error.
    std::filesystem::remove(auth_file());
    if (c.file) write_auth(*c.file);

    AuthStore loaded = load_auth();
    // Holds for damaged files, missing files and older versions alike: a file saying version 1 is
    // already at the current version once loaded.
    EXPECT_EQ(loaded.version, kAuthStoreVersion);
    // Old entries have been turned into profiles or provider records, or dropped, by the time
    // load_auth returns.
    EXPECT_TRUE(loaded.legacy.empty());

    if (c.error) {
      try {
        validate_auth_store();
        // A non-fatal failure, so the remaining checks and rows still run.
        ADD_FAILURE() << "validate_auth_store accepted the file";
      } catch (const AuthStoreError& e) {
        EXPECT_NE(std::string(e.what()).find(*c.error), std::string::npos) << e.what();
        // The message has to name the file, or the user could not tell which one to repair.
        EXPECT_NE(std::string(e.what()).find(auth_file().string()), std::string::npos) << e.what();
      }
      // The version is set by hand so that the comparison does not rest on what a new AuthStore
      // starts with.
      AuthStore empty;
      empty.version = kAuthStoreVersion;
      EXPECT_EQ(loaded, empty);
      // A damaged file is never replaced: neither by a whole-store save nor by a change.
      EXPECT_THROW(save_auth(loaded), AuthStoreError);
      EXPECT_THROW(save_api_key("openai", "sk-new"), AuthStoreError);
      // Compared after both refused saves, so neither may have touched a byte.
      EXPECT_EQ(auth_text(), *c.file);
      // Rows with an error have no written text, so they must not reach the dereference below.
      continue;
    }
    EXPECT_NO_THROW(validate_auth_store());
    // Nothing is changed between load and save, so any difference from the input is the conversion
    // and the writer's layout.
    save_auth(loaded);
    EXPECT_EQ(auth_text(), *c.written);
    // Reading what was written gives the same record.
    EXPECT_EQ(load_auth(), loaded);
  }
}

// Points the store at a path whose two folders the test does not create, so the save has to make
// them before it can write.
TEST_F(AuthFileTest, WritesAPrivateFileAndLeavesNoTemporaryBehind) {
  set_env("TAMSU_AUTH_PATH", (root_.path() / "nested" / "deeper" / "creds.json").string());
  save_api_key("groq", "gsk-1");
  auto file = root_.path() / "nested" / "deeper" / "creds.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What is left, 0600, is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole folder is listed and compared as a set, so a leftover of any name fails the test,
  // not just one that looks like a temporary file.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) names.insert(e.path().filename());
  // The store lock stays beside the file; nothing else is left.
  EXPECT_EQ(names, (std::set<std::string>{"creds.json", ".creds.json.lock"}));
  struct stat lock {};
  ASSERT_EQ(::stat((file.parent_path() / ".creds.json.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  // The text ends at its closing brace, with no newline after it.
  EXPECT_EQ(testing::read_text(file).back(), '}');
}

TEST_F(AuthFileTest, SiblingNamesFallBackToAuthJson) {
  EXPECT_EQ(auth_sibling_path("/x/creds.json", ".lock"), std::filesystem::path("/x/.creds.json.lock"));
  EXPECT_EQ(auth_sibling_path("/x/\xff\xfe", ".refresh.lock"), std::filesystem::path("/x/.auth.json.refresh.lock"));
  EXPECT_EQ(auth_sibling_path("/x/", ".lock"), std::filesystem::path("/x/.auth.json.lock"));
}

// Guards against lost updates. Every save reads the store, adds a key and writes the whole store
// back, so two writers starting from the same text would drop one key unless the lock covers the
// read as well as the write. Two providers are used so that a loss across providers shows too.
TEST_F(AuthFileTest, ProcessesSavingAtOnceKeepEveryChange) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 15;
  std::vector<core::process::Child> children;
  // All helpers are started before any is waited for; otherwise they would run one after another
  // and never compete.
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(
        tamsu::testing::start_helper(kSavesApiKeys, {{"TAMSU_TEST_PROVIDER", "groq"},
                                                     {"TAMSU_TEST_PREFIX", "key-" + std::to_string(p) + "-"},
                                                     {"TAMSU_TEST_COUNT", std::to_string(kEach)}}));
  }
  // Threads of this process write at the same time.
  std::thread local([] {
    // The lambda may use kEach without capturing it because it is a constexpr whose value alone is
    // read.
    for (int i = 0; i < kEach; ++i) save_api_key("xai", "local-" + std::to_string(i));
  });
  // The thread and then the helpers must be done before the store is loaded, so the counts below
  // are final.
  local.join();
  for (auto& child : children) EXPECT_EQ(tamsu::testing::wait_helper(child), 0);
  AuthStore store = load_auth();
  // Four processes with 15 keys each give 60 profiles. The prefixes key-0- to key-3- keep the keys
  // of different processes apart.
  EXPECT_EQ(store.profiles["groq"].size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(store.profiles["xai"].size(), static_cast<std::size_t>(kEach));
}

// SIGKILL cannot be caught, so the writer gets no chance to tidy up. The file must still be whole
// and hold each key the writer had reported as saved.
TEST_F(AuthFileTest, AWriterKilledMidwayLosesNothingItFinished) {
  // The writer names each key it finished on a line of this file.
  const auto finished_path = root_.path() / "finished.txt";
  // No count is passed: the test ends this writer itself.
  auto writer = tamsu::testing::start_helper(kSavesApiKeys, {{"TAMSU_TEST_PROVIDER", "openrouter"},
                                                             {"TAMSU_TEST_PREFIX", "k"},
                                                             {"TAMSU_TEST_FINISHED", finished_path.string()}});
  std::string finished;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Twenty finished lines make sure the kill lands on a writer that is well under way.
  while (std::count(finished.begin(), finished.end(), '\n') < 20) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer finished only: " << finished;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The list may not exist until the writer has finished its first key.
    if (std::filesystem::exists(finished_path)) finished = testing::read_text(finished_path);
  }
  ::kill(writer.pid(), SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. Any other status
  // would mean the writer ended by itself and the kill tested nothing.
  ASSERT_EQ(tamsu::testing::wait_helper(writer), 128 + SIGKILL);
  // Read again now that the writer is gone, to take in keys it finished between the last poll and
  // the kill.
  finished = testing::read_text(finished_path);

  // This has to come before the load: a damaged file loads as an empty store, and the test would
  // then report missing keys instead of the damage.
  ASSERT_NO_THROW(validate_auth_store());
  std::set<std::string> stored;
  auto store = load_auth();
  for (const auto& profile : store.profiles["openrouter"]) stored.insert(std::get<ApiKeyEntry>(profile.entry).key);
  std::stringstream lines(finished);
  // Checked in one direction only. The store may hold a key that the list lacks, if the kill fell
  // between saving it and naming it.
  for (std::string key; std::getline(lines, key);) EXPECT_TRUE(stored.contains(key)) << key;
  // The killed writer's lock went with it: the next change goes through.
  EXPECT_NO_THROW(save_api_key("openrouter", "after"));
}

// A sign-in or refresh killed between its write and its rename leaves a
// temporary file holding the secrets it was writing. The next change removes
// it, so a sign-out leaves the removed key in no file of the folder.
TEST_F(AuthFileTest, ASignOutAfterAWriterWasKilledMidWriteLeavesTheKeyInNoFile) {
  const std::string stored = "sk-or-STORED-key";
  // Long enough that the store's text cannot fit in the 4096 bytes allowed below. The fixed start
  // is 18 characters, so the 20 searched for later are that start and two x's, which reach the
  // disk before the limit cuts the write off.
  const std::string written = "sk-or-WRITTEN-key-" + std::string(8000, 'x');
  // The files of the folder whose bytes hold `secret`.
  const auto holding = [&](std::string_view secret) {
    // Subfolders are searched as well, and the bytes are read raw, so a half-written file that
    // would not parse is found too.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      if (e.is_regular_file() && testing::read_text(e.path()).find(secret) != std::string::npos) {
        out.push_back(e.path().filename());
      }
    }
    return out;
  };
  // The order matters: the first pass stores a key and signs out, which leaves the second pass
  // with no key for the provider.
  for (const bool first_sign_in : {false, true}) {
    SCOPED_TRACE(first_sign_in ? "a first sign-in" : "a refresh of a stored key");
    if (!first_sign_in) save_api_key("openrouter", stored);
    // The file size limit stops the write part-way: SIGXFSZ ends the writer
    // once its temporary file holds the start of the new key.
    ASSERT_EQ(tamsu::testing::run_helper(kSavesApiKeys, {{"TAMSU_TEST_PROVIDER", "openrouter"},
                                                         {"TAMSU_TEST_PREFIX", written},
                                                         {"TAMSU_TEST_COUNT", "1"},
                                                         {"TAMSU_TEST_FILE_LIMIT", "4096"}}),
              128 + SIGXFSZ);
    // One file and no more: the secret is in the temporary file and has not reached the credential
    // file. Without this the checks after the sign-out could pass with nothing to clean up.
    ASSERT_EQ(holding(written.substr(0, 20)).size(), 1u) << "the killed writer left its temporary file";

    // The result says whether a key was there to remove. It is false on a first sign-in, yet the
    // leftover file must be gone in that case too.
    EXPECT_EQ(remove_auth("openrouter"), !first_sign_in);
    EXPECT_EQ(holding(stored), std::vector<std::string>{});
    EXPECT_EQ(holding(written.substr(0, 20)), std::vector<std::string>{});
    // What stays: the credential file and its store lock.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.path())) names.insert(e.path().filename());
    EXPECT_EQ(names.count(".auth.json.lock"), 1u);
    for (const auto& name : names) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// A disk that fails under the credential file's write: the change is
// reported as not written, naming the file and the failed call, and the file
// keeps what it held, with its mode, and nothing beside it but its lock.
TEST_F(AuthFileTest, AFailedWriteReportsItAndKeepsTheFileAsItWas) {
  using Call = tamsu::testing::FaultyFileSystem::Call;
  // The plan is a plain function pointer. The generic lambdas below convert to it because they
  // capture nothing, and their auto parameter takes its type from it.
  struct Case {
    const char* name;
    void (*plan)(tamsu::testing::FaultyFileSystem&);
    const char* reason;
  };
  const Case cases[] = {
      {"a full disk", [](auto& f) { f.fail(Call::Write, ENOSPC); }, "(write): No space left on device"},
      {"a short write, then a full disk",
       [](auto& f) {
         // Only 10 bytes go through at first, so the rest needs another write, and the 2 in the
         // next line makes that second call the one to fail.
         f.shorten_write(10);
         f.fail(Call::Write, ENOSPC, 2);
       },
       "(write): No space left on device"},
      {"a failed fsync", [](auto& f) { f.fail(Call::Fsync, EIO); }, "(fsync): Input/output error"},
      {"a failed rename", [](auto& f) { f.fail(Call::Rename, EIO); }, "(rename): Input/output error"},
  };
  save_api_key("groq", "gsk-before");
  const std::string before = auth_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each row, so a planned fault or a call count cannot carry over to the next.
    tamsu::testing::FaultyFileSystem files;
    c.plan(files);
    // The change itself succeeds in memory; only putting it on disk fails. Its key is searched for
    // in the error text.
    auto add_key = [](AuthStore& store) {
      store.profiles["openai"].push_back(
          AuthProfile{"p", ProviderAuthMethod::ApiKey, std::nullopt, std::nullopt, ApiKeyEntry{"sk-never-written"}});
      return true;
    };
    try {
      update_auth_store(add_key, files);
      ADD_FAILURE() << "the change reported success";
    } catch (const AuthStoreError& e) {
      const std::string text = e.what();
      // For the full disk the text reads "cannot write credential file", the path, then "(write):
      // No space left on device".
      EXPECT_NE(text.find("cannot write credential file " + auth_file().string() + " " + c.reason), std::string::npos)
          << text;
      // Error texts end up in logs and on screens, so the key must not be in them.
      EXPECT_EQ(text.find("sk-never-written"), std::string::npos) << text;
    }
    // The new text goes to a temporary file that is renamed into place as the last step, so a
    // failure up to and including the rename leaves the old bytes alone.
    EXPECT_EQ(auth_text(), before);
    EXPECT_EQ(tamsu::testing::mode_of(auth_file()), 0600u);
    // Exactly these two names: the failed write also has to take its temporary file away.
    EXPECT_EQ(tamsu::testing::names_in(root_.path()), (std::set<std::string>{"auth.json", ".auth.json.lock"}));
    EXPECT_EQ(std::get<ApiKeyEntry>(load_auth().profiles["groq"].at(0).entry).key, "gsk-before");
  }
  // The same layer without faults writes.
  tamsu::testing::FaultyFileSystem files;
  // Shows that the failures above came from the planned faults and not from the layer itself.
  // Saving an empty store replaces the whole file, so the groq key is gone afterwards.
  save_auth(AuthStore{}, files);
  EXPECT_TRUE(load_auth().profiles.empty());
  // Proves that the save goes through the passed layer and flushes its data at least once.
  EXPECT_GE(files.count(Call::Fsync), 1);
}

}  // namespace
}  // namespace tamsu::runtime::login
