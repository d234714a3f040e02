/*
 * Exercises the update check from its configuration to the note shown in the UI, with a local HTTP
 * server playing both the release source and the npm registry. A check reads its configuration
 * from the environment, looks in the cache, and sends a request when the entry is missing, stale,
 * written for another version, or bypassed by force. A newer version becomes a notice, which the
 * background task turns into text for a callback or a UI channel. Answers are queued before the
 * check that consumes them, and request counts and cache contents carry over between the steps of
 * one test.
 */
#include "tamsu/cli/update_check.hpp"
#include "tamsu/cli/update_check_ui.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "extensions/support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::cli::update_check {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using tamsu::testing::FakeResponse;
using Kind = UpdateCheckOutcome::Kind;

// The fixture clears these before each test so that values from the machine running the tests
// cannot leak in. A new variable that changes the configuration belongs in this list too.
constexpr const char* kVariables[] = {"TAMSU_UPDATE_CHECK_PACKAGE",   "TAMSU_UPDATE_CHECK_URL",
                                      "TAMSU_UPDATE_CHECK_INSTALL",   "TAMSU_UPDATE_CHECK_CHANGELOG",
                                      "TAMSU_UPDATE_CHECK_TTL_HOURS", "TAMSU_UPDATE_CHECK_CACHE_PATH",
                                      "TAMSU_NPM_WRAPPER_ACTIVE"};

// The member order matters: server_ is declared before sources_, because the constructor builds
// the sources from the server's addresses. Destruction runs in reverse, so the replaced sources
// are gone before the server stops.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : sources_(UpdateSources{server_.url("/updates/releases/version"), server_.base_url()}) {
    for (const char* name : kVariables) set(name, std::nullopt);
  }
  // Overrides pile up until the test ends, so a value set in an early step stays in force for
  // later ones unless it is set again. The pointer keeps each override at a fixed address while
  // the vector grows.
  void set(const std::string& name, std::optional<std::string> value) {
    overrides_.push_back(std::make_unique<ScopedOverride>(name, std::move(value)));
  }
  fs::path cwd() const { return sandbox_.project(); }
  // Blocks until the check has finished, so its outcome or its exception reaches the test
  // directly.
  UpdateCheckOutcome check(bool force = false) { return testing::run_sync(check_for_updates(cwd(), force)); }
  fs::path cache() const { return sandbox_.global() / "update-check.json"; }
  std::string release_url() const { return server_.url("/updates/releases/version"); }

  ext_test::Sandbox sandbox_;
  tamsu::testing::FakeHttpServer server_;
  ScopedUpdateSources sources_;
  std::vector<std::unique_ptr<ScopedOverride>> overrides_;
};

TEST_F(UpdateCheckTest, HostedConfigurationAndVariables) {
  auto config = *load_config(cwd());
  // Without a package variable the release address doubles as the package name, which is also the
  // name stored in the cache.
  EXPECT_EQ(config.package_name, release_url());
  EXPECT_EQ(config.release_url, release_url());
  EXPECT_EQ(config.install_command, "Install the latest Tamsu release from " + release_url());
  EXPECT_EQ(config.changelog_url, release_url());
  EXPECT_EQ(config.ttl, std::chrono::hours(24));
  // Other tests here rely on this number, such as the one where 0.0.19 must count as newer, so
  // raising the program's version means changing them as well.
  EXPECT_EQ(config.current_version, "0.0.18");

  set("TAMSU_UPDATE_CHECK_URL", "   ");
  set("TAMSU_UPDATE_CHECK_INSTALL", "  ");
  // An address or install command made of blanks alone counts as not set and falls back to the
  // default.
  EXPECT_EQ(load_config(cwd())->release_url, release_url());
  EXPECT_EQ(load_config(cwd())->install_command, "Install the latest Tamsu release from " + release_url());
  set("TAMSU_UPDATE_CHECK_URL", " http://other/v ");
  set("TAMSU_UPDATE_CHECK_CHANGELOG", "");
  config = *load_config(cwd());
  // Once there is other text the value is kept as written, blanks included, and the changelog
  // accepts even an empty string. The default install command still names the built-in source, not
  // the new address.
  EXPECT_EQ(config.release_url, " http://other/v ");
  EXPECT_EQ(config.install_command, "Install the latest Tamsu release from " + release_url());
  EXPECT_EQ(config.changelog_url, "");

  struct Ttl {
    const char* text;
    std::chrono::seconds ttl;
  };
  // A text that is not a plain number, even " 5" with its leading blank, falls back to 24 hours,
  // while "+5" is read as 5. The last value is the largest 64-bit count of hours; times 3600 it
  // would overflow, so the result is capped at the largest duration.
  for (const Ttl& t :
       {Ttl{"abc", std::chrono::hours(24)}, Ttl{" 5", std::chrono::hours(24)}, Ttl{"+5", std::chrono::hours(5)},
        Ttl{"0", std::chrono::seconds(0)}, Ttl{"18446744073709551615", std::chrono::seconds::max()}}) {
    set("TAMSU_UPDATE_CHECK_TTL_HOURS", t.text);
    EXPECT_EQ(load_config(cwd())->ttl, t.ttl) << t.text;
  }
}

TEST_F(UpdateCheckTest, NpmModeAndItsInstallCommand) {
  set("TAMSU_UPDATE_CHECK_PACKAGE", "@acme/tool");
  set("TAMSU_NPM_WRAPPER_ACTIVE", "1");
  auto config = *load_config(cwd());
  EXPECT_EQ(config.package_name, "@acme/tool");
  // Naming a package switches to the npm registry, so there is no release address.
  EXPECT_EQ(config.release_url, std::nullopt);
  EXPECT_EQ(config.install_command, "npm install -g @acme/tool@latest");
  set("TAMSU_UPDATE_CHECK_PACKAGE", "");
  // An empty package name is kept, unlike a blank address, and an explicit install command
  // replaces the built one with its blanks intact.
  EXPECT_EQ(load_config(cwd())->package_name, "");
  set("TAMSU_UPDATE_CHECK_INSTALL", " run this ");
  EXPECT_EQ(load_config(cwd())->install_command, " run this ");

  set("TAMSU_NPM_WRAPPER_ACTIVE", "1 ");
  const std::string npm = "npm install -g p@latest";
  // The program's path picks the command: these install locations, or no known path, give the npm
  // one.
  EXPECT_EQ(npm_install_command("p", fs::path("/opt/Homebrew/bin/tamsu")), npm);
  EXPECT_EQ(npm_install_command("p", std::nullopt), npm);
  EXPECT_EQ(npm_install_command("p", fs::path("/usr/local/bin/tamsu")), npm);
  // A program running from a build tree is rebuilt from its source folder.
  ext_test::write_text(sandbox_.root() / "build" / "CMakeCache.txt",
                       "X:STRING=1\nCMAKE_HOME_DIRECTORY:INTERNAL=/src/it's tamsu\n");
  // The CMakeCache.txt lies two folders above the program's own, so the search has to climb. The
  // source folder is quoted for the shell, where the apostrophe in "it's" closes the quotes, adds
  // an escaped one and opens them again.
  EXPECT_EQ(npm_install_command("p", sandbox_.root() / "build" / "agent" / "cli" / "tamsu"),
            "cd '/src/it'\\''s tamsu' && git pull --ff-only && scripts/setup && scripts/build");
}

TEST_F(UpdateCheckTest, SwitchedOffTouchesNothing) {
  // The switch must be saved before the check, which takes it from the global settings. It
  // outranks an address given in the environment.
  core::settings::Settings settings;
  settings.update_check.enabled = false;
  settings.save_global();
  set("TAMSU_UPDATE_CHECK_URL", "http://127.0.0.1:1/never");
  EXPECT_EQ(check().kind, Kind::NotConfigured);
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdateCheckTest, ANewerReleaseIsCachedAndShownFromTheCache) {
  server_.enqueue(FakeResponse::json(200, R"({"latestVersion":" 1.2.3 ","installCommand":"get it"})"));
  auto outcome = check();
  ASSERT_EQ(outcome.kind, Kind::Available);
  // The version loses its blanks, the response's install command beats the configured one, and the
  // absent notes address is filled in from the configuration.
  EXPECT_EQ(*outcome.notice, (UpdateNotice{"1.2.3", "get it", release_url()}));
  EXPECT_EQ(server_.requests().at(0).path, "/updates/releases/version");
  EXPECT_EQ(build_update_available_note(*outcome.notice),
            "tamsu update available: 1.2.3 • use get it\nrelease notes: " + release_url());

  const std::string text = ext_test::read_text(cache());
  auto stored = parse_cache(text);
  EXPECT_EQ(stored.package_name, release_url());
  EXPECT_EQ(stored.notice, outcome.notice);
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(text.starts_with("{\n  \"package_name\": ")) << text;
  EXPECT_NE(text.find("\n    \"latest_version\": \"1.2.3\",\n"), std::string::npos) << text;

  // Within the TTL the cache answers, without a request.
  EXPECT_EQ(check(), outcome);
  EXPECT_EQ(server_.request_count(), 1u);
  // A forced check asks again and rewrites the cache.
  server_.enqueue(FakeResponse::text(200, "0.0.18\n"));
  // The answer equals the running version, so the stored notice is replaced by none. Otherwise
  // later unforced checks would go on announcing 1.2.3.
  EXPECT_EQ(check(true).kind, Kind::UpToDate);
  EXPECT_EQ(parse_cache(ext_test::read_text(cache())).notice, std::nullopt);
}

TEST_F(UpdateCheckTest, NotFoundIsRememberedAndOtherKeysAreMisses) {
  server_.enqueue(FakeResponse::text(404, "none"));
  // A 404 means there is no release to offer, so it is stored like any other result, and the
  // second check is answered without a request.
  EXPECT_EQ(check().kind, Kind::UpToDate);
  EXPECT_NE(ext_test::read_text(cache()).find("\"notice\": null"), std::string::npos);
  EXPECT_EQ(check().kind, Kind::UpToDate);
  EXPECT_EQ(server_.request_count(), 1u);

  // Another version or package in the cache: a fresh request.
  auto stale = parse_cache(ext_test::read_text(cache()));
  // This imitates a cache written before the program was upgraded. Its verdict was reached against
  // 0.0.17, so it must not be reused for 0.0.18.
  stale.current_version = "0.0.17";
  ext_test::write_text(cache(), cache_to_text(stale));
  server_.enqueue(FakeResponse::text(200, "\"0.0.19\""));
  EXPECT_EQ(check().kind, Kind::Available);
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(parse_cache(ext_test::read_text(cache())).current_version, "0.0.18");

  // An old entry is stale.
  set("TAMSU_UPDATE_CHECK_TTL_HOURS", "1");
  auto old = parse_cache(ext_test::read_text(cache()));
  // The limit is now 1 hour, or 3600 seconds, so 3601 puts the entry just past it.
  old.checked_at_unix_secs -= 3601;
  ext_test::write_text(cache(), cache_to_text(old));
  server_.enqueue(FakeResponse::text(404, ""));
  EXPECT_EQ(check().kind, Kind::UpToDate);
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(UpdateCheckTest, FailuresLeaveTheCacheAlone) {
  server_.enqueue(FakeResponse::text(500, "down"));
  // A server error is thrown and not stored, so the next check asks again instead of waiting out
  // the TTL.
  EXPECT_THROW(check(), std::runtime_error);
  EXPECT_FALSE(fs::exists(cache()));
  server_.enqueue(FakeResponse::text(200, "  "));
  try {
    check();
    // Reached only if check() returned normally, since this test expects a throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "empty update version response");
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(UpdateCheckTest, ASilentSourceIsGivenUpOnWithinTheLimit) {
  FakeResponse silent = FakeResponse::text(200, "9.9.9");
  // The server holds back even the response head, so only the check's own time limit can end the
  // wait.
  silent.stall_before_head = true;
  server_.enqueue(silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(check(), std::runtime_error);
  // 1.5 s is the limit; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(UpdateCheckTest, NpmRegistryRequestAndExplicitCachePath) {
  set("TAMSU_UPDATE_CHECK_PACKAGE", "@acme/tool");
  // Neither "new" nor "folder" exists yet, so storing the result has to create them.
  const fs::path elsewhere = sandbox_.root() / "new" / "folder" / "cache.json";
  set("TAMSU_UPDATE_CHECK_CACHE_PATH", elsewhere.string());
  server_.enqueue(FakeResponse::json(200, R"({"name":"@acme/tool","version":"0.1.0"})"));
  auto outcome = check();
  ASSERT_EQ(outcome.kind, Kind::Available);
  // The slash inside the scoped name is encoded, which keeps "@acme/tool" a single path segment in
  // front of "/latest".
  EXPECT_EQ(server_.requests().at(0).target, "/@acme%2Ftool/latest");
  EXPECT_EQ(parse_cache(ext_test::read_text(elsewhere)).package_name, "@acme/tool");
  server_.enqueue(FakeResponse::json(200, R"({"name":"x"})"));
  // The check is forced because the entry just cached would otherwise answer, and the body without
  // a version would never be requested.
  EXPECT_THROW(check(true), std::exception);
}

TEST_F(UpdateCheckTest, TheBackgroundTaskSendsOneNoteOrNothing) {
  server_.enqueue(FakeResponse::text(200, "9.9.9"));
  std::vector<std::string> notes;
  asio::io_context io;
  spawn_update_check_notice_task(io.get_executor(), cwd(), [&](std::string note) { notes.push_back(note); });
  // run() returns once the task has no work left, so the notes are complete when they are counted.
  io.run();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("tamsu update available: 9.9.9 • use ")) << notes[0];

  // A failure is only logged.
  set("TAMSU_UPDATE_CHECK_URL", server_.url("/broken"));
  // The 9.9.9 entry cached above must not answer for the new address, or a second note would
  // arrive.
  server_.enqueue(FakeResponse::text(503, "no"));
  // A context whose run() has finished stays stopped until it is restarted, so the second task
  // gets a new one.
  asio::io_context again;
  spawn_update_check_notice_task(again.get_executor(), cwd(), [&](std::string note) { notes.push_back(note); });
  again.run();
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(UpdateCheckTest, TheNoteReachesTheUiAsAHighlightAndTheTaskLetsGoOfItsSender) {
  server_.enqueue(FakeResponse::text(200, "1.0.0"));
  auto [sender, receiver] = core::async::make_unbounded_channel<tui::events::TuiCommand>();
  asio::io_context io;
  spawn_update_check_notice_task(io.get_executor(), cwd(), std::move(sender));
  io.run();
  auto first = receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  // The pointer refers into first, which therefore has to outlive every use of note.
  const auto* note = std::get_if<tui::events::cmd::Note>(&*first);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->kind, tui::events::TuiNoteKind::Highlight);
  EXPECT_TRUE(note->text.starts_with("tamsu update available: 1.0.0 • use ")) << note->text;
  EXPECT_FALSE(receiver.try_receive().has_value());
  // The channel counts as closed once its last sender is gone. A task that held on to its sender
  // after sending would leave the receiver waiting for more.
  EXPECT_TRUE(receiver.closed());
}

TEST(ReleaseVersionResponse, BodiesAndErrors) {
  struct Case {
    std::string body;
    ReleaseVersion parsed;
  };
  // The body may be plain text, a JSON string, a bare number or an object, with keys in camel or
  // snake case. Unknown keys are skipped, and an empty install command stays empty instead of
  // counting as absent.
  for (const Case& c : std::vector<Case>{
           {"1.2.3\n", {"1.2.3", std::nullopt, std::nullopt}},
           {" \"1.2.3\" ", {"1.2.3", std::nullopt, std::nullopt}},
           {R"({"latestVersion":" 1.2.3 ","installCommand":"x","other":[1]})", {"1.2.3", "x", std::nullopt}},
           {R"({"version":"2","releaseNotesUrl":"u","install_command":""})", {"2", "", "u"}},
           {"7", {"7", std::nullopt, std::nullopt}},
       }) {
    EXPECT_EQ(parse_release_version_response(c.body), c.parsed) << c.body;
  }
  struct Bad {
    std::string body, error;
  };
  // The first message is for a body with nothing but blanks. An empty JSON string is a readable
  // body without a version, so it gets the second message.
  for (const Bad& b : std::vector<Bad>{{"", "empty update version response"},
                                       {" \n\t", "empty update version response"},
                                       {"{}", "update version response did not include a version"},
                                       {"\"\"", "update version response did not include a version"},
                                       {R"({"version":"  "})", "update version response did not include a version"}}) {
    try {
      parse_release_version_response(b.body);
      ADD_FAILURE() << b.body;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), b.error) << b.body;
    }
  }
}

TEST(VersionComparison, AgainstTheCurrentVersion) {
  // Numbers are compared part by part, so "0.1" wins at the second part (1 against 0) and "1" at
  // the first. A leading "v" is ignored.
  for (const char* newer : {"0.0.19", "0.1", "1", "v0.0.19"}) EXPECT_TRUE(is_newer_version(newer, "0.0.18")) << newer;
  // An extra zero part or a build suffix does not make a version newer, and a pre-release ranks
  // below the release with the same numbers.
  for (const char* older : {"0.0.18", "0.0.18.0", "0.0.18+build7", "0.0.18-rc.1", "0.0.17"}) {
    EXPECT_FALSE(is_newer_version(older, "0.0.18")) << older;
  }
  EXPECT_TRUE(is_newer_version("1.0.0", "1.0.0-beta"));
  // A different pre-release label on the same numbers is not offered as an update.
  EXPECT_FALSE(is_newer_version("1.0.0-rc", "1.0.0-beta"));
  UpdateCheckConfig config;
  config.install_command = "default";
  config.changelog_url = "notes";
  EXPECT_EQ(update_notice_from_latest_version(config, "0.0.18", std::nullopt, std::nullopt), std::nullopt);
  // Only an absent install command falls back to the configured "default"; an empty one is passed
  // through. The absent notes address takes "notes".
  EXPECT_EQ(update_notice_from_latest_version(config, "1.0", std::string(""), std::nullopt),
            (UpdateNotice{"1.0", "", "notes"}));
}

TEST(UpdateCacheRecord, StrictReading) {
  UpdateCheckCache cache{"pkg", "0.0.18", 5, UpdateNotice{"1.0", "cmd", std::nullopt}};
  const std::string text = cache_to_text(cache);
  // The exact text pins the key order and the indentation, and an absent address is written as
  // null instead of being left out.
  EXPECT_EQ(text,
            "{\n  \"package_name\": \"pkg\",\n  \"current_version\": \"0.0.18\",\n  \"checked_at_unix_secs\": 5,\n"
            "  \"notice\": {\n    \"latest_version\": \"1.0\",\n    \"install_command\": \"cmd\",\n"
            "    \"changelog_url\": null\n  }\n}");
  EXPECT_EQ(parse_cache(text), cache);
  // A missing notice reads as none, and unknown keys are ignored.
  EXPECT_EQ(parse_cache(R"({"package_name":"p","current_version":"v","checked_at_unix_secs":1,"extra":2})").notice,
            std::nullopt);
  // In order: a repeated key, a missing time, a negative time and an incomplete notice. Each must
  // throw instead of yielding a half-filled record.
  for (const char* bad :
       {R"({"package_name":"p","package_name":"p","current_version":"v","checked_at_unix_secs":1})",
        R"({"package_name":"p","current_version":"v"})",
        R"({"package_name":"p","current_version":"v","checked_at_unix_secs":-1})",
        R"({"package_name":"p","current_version":"v","checked_at_unix_secs":1,"notice":{"latest_version":"1"}})"}) {
    EXPECT_THROW(parse_cache(bad), core::json::ReadError) << bad;
  }
  EXPECT_EQ(encode_registry_package_name("@scope/name"), "@scope%2Fname");
}

}  // namespace
}  // namespace tamsu::cli::update_check
