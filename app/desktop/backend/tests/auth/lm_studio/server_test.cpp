// `lms` found in a temporary home and driven as a fake program, and the
// loopback check of LM Studio endpoints.

#include "tamsu/desktop/auth/lm_studio/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../local_machine.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

// Covers finding the `lms` program, running its server commands, and deciding which addresses
// count as local. The first tests feed strings, parsed URLs and an environment variable to
// functions that need no program. The LmStudioHome tests build on LocalMachine, which points the
// lookup into a temporary home with no login shells, and then add fake shells or a fake `lms` step
// by step. Each fake appends to a log file, so the tests can count lookups and compare exact
// arguments. The steps within a test build on one another, so their order matters.
TEST(LmStudioServerStatus, ReadsRunningFromTheMessage) {
  EXPECT_EQ(server_status_from_output(" The server is running on port 1234 ", "x"),
            (DesktopLmStudioServerStatus{true, "The server is running on port 1234"}));
  // Blank stdout falls through to stderr, and the negation wins although the text contains
  // `running`.
  EXPECT_EQ(server_status_from_output("", "Server is NOT running"),
            (DesktopLmStudioServerStatus{false, "Server is NOT running"}));
  EXPECT_EQ(server_status_from_output("stopped", ""), (DesktopLmStudioServerStatus{false, "stopped"}));
  EXPECT_EQ(server_status_from_output(" ", "\n"),
            (DesktopLmStudioServerStatus{false, "Unknown LM Studio server status."}));
  // Case is ignored, but `already exists` without a mention of the identifier is not enough.
  EXPECT_TRUE(is_lm_studio_identifier_exists_error("Error: Identifier 'x' ALREADY EXISTS"));
  EXPECT_FALSE(is_lm_studio_identifier_exists_error("already exists"));
}

TEST(LmStudioLocalUrl, AcceptsOnlyLoopbackHttpHosts) {
  for (const char* good : {"http://LOCALHOST:1234/v1", "https://127.9.9.9/x", "http://[::1]:5/api"}) {
    auto url = tools::web::Url::parse_whatwg(good);
    ASSERT_TRUE(url.has_value()) << good;
    EXPECT_EQ(validate_lm_studio_local_url(*url).text(), url->text());
  }
  // All four parse, so the refusal comes from the validation and not from the parser.
  // `localhost:1234` parses with `localhost` as its scheme, and `localhost.evil` shows that the
  // whole host must match, not just its beginning.
  for (const char* bad : {"http://10.0.0.1:1234", "ftp://localhost/", "localhost:1234", "http://localhost.evil/"}) {
    auto url = tools::web::Url::parse_whatwg(bad);
    ASSERT_TRUE(url.has_value()) << bad;
    EXPECT_EQ(error_of([&] { validate_lm_studio_local_url(*url); }),
              "LM Studio status checks only run against localhost endpoints.")
        << bad;
  }
}

TEST(LmStudioWebOrigin, AnotherOriginIsTakenOnlyOnALoopbackHost) {
  // A refused value raises no error; the public origin is used in its place. An accepted one loses
  // its trailing slash.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:4567/", "http://127.0.0.1:4567"}, {"https://localhost:9", "https://localhost:9"},
      {"https://lmstudio.example", "https://lmstudio.ai"}, {"http://10.0.0.1:80", "https://lmstudio.ai"},
      {"file:///tmp/models", "https://lmstudio.ai"},       {"not a url", "https://lmstudio.ai"},
  };
  for (const auto& [named, used] : cases) {
    core::env::ScopedOverride origin("TAMSU_LM_STUDIO_ORIGIN", named);
    EXPECT_EQ(default_lm_studio_web_origin(), used) << named;
  }
  core::env::ScopedOverride none("TAMSU_LM_STUDIO_ORIGIN", std::nullopt);
  EXPECT_EQ(default_lm_studio_web_origin(), "https://lmstudio.ai");
}

class LmStudioHome : public LocalMachine {};

TEST_F(LmStudioHome, FindsLmsInTheHomeThenThroughTheShells) {
  // The fixture's home is still empty and its shell list cleared, so both ways of finding `lms`
  // fail.
  EXPECT_EQ(error_of([] { lms_command(); }),
            "LM Studio CLI `lms` was not found. Open LM Studio once, then click Add lms to PATH in Tamsu.");
  testing::FakeBin shells(home() / "shells");
  // The shells are asked in order. One that exits with 1 and one that prints a blank line are
  // passed over; from the third only the first line counts, trimmed. The path it names does not
  // exist, yet it is returned.
  lm_studio_system().login_shells = {shells.script("fails", "exit 1"), shells.script("empty", "echo"),
                                     shells.script("answers", "echo ' /somewhere/lms '\necho second")};
  auto from_shell = resolve_lms_path();
  ASSERT_TRUE(from_shell.has_value());
  EXPECT_EQ(from_shell->path, "/somewhere/lms");
  EXPECT_EQ(from_shell->source, "shell-path");

  // The shells could still answer, but a program in the home comes first.
  install_lms("exit 0");
  auto from_home = resolve_lms_path();
  EXPECT_EQ(from_home->path, home() / ".lmstudio" / "bin" / "lms");
  EXPECT_EQ(from_home->source, "lm-studio-home");

  // A home pointer naming another folder wins over the default places.
  auto elsewhere = home() / "elsewhere";
  testing::FakeBin(elsewhere / "bin").script("lms", "exit 0");
  // The temporary stream closes at the end of this statement, so the pointer is on disk before the
  // next lookup. The blanks and the newline around the path must be trimmed off.
  std::ofstream(home() / ".lmstudio-home-pointer") << "  " << elsewhere.string() << "\n";
  EXPECT_EQ(find_lm_studio_home_dir(), elsewhere);
  EXPECT_EQ(resolve_lms_path()->path, elsewhere / "bin" / "lms");
}

// A login shell costs a tenth of a second, and every listing of running
// models looks `lms` up: the answer is reused until something it depends on
// changes.
TEST_F(LmStudioHome, TheShellsAnswerIsAskedAgainOnlyWhenItMayHaveChanged) {
  testing::FakeBin found(home() / "found");
  const auto lms = found.script("lms", "exit 0");
  testing::FakeBin shells(home() / "shells");
  // Each run of this shell appends one line to its log, so counting newlines in `asks` counts the
  // lookups.
  lm_studio_system().login_shells = {
      shells.script("counting", "echo asked >> '" + log("shell") + "'\necho '" + lms.string() + "'")};
  const auto asks = [&] {
    const std::string text = read_log("shell");
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(resolve_lms_path()->path, lms);
  // lms_command shares the remembered answer with resolve_lms_path, so the count below is still 1.
  EXPECT_EQ(lms_command().program, lms.string());
  EXPECT_EQ(asks(), 1);
  {
    core::env::ScopedOverride path("PATH", core::env::get("PATH").value_or("") + ":" + found.path());
    EXPECT_EQ(resolve_lms_path()->path, lms);
    EXPECT_EQ(asks(), 2);
  }
  // Going back to the old PATH asks a third time: the answer found under the first PATH was not
  // kept beside the newer one.
  EXPECT_EQ(resolve_lms_path()->source, "shell-path");
  EXPECT_EQ(asks(), 3);
  std::filesystem::remove(lms);  // the answer is used unchanged, but asked for again each time
  EXPECT_EQ(resolve_lms_path()->path, lms);
  EXPECT_EQ(resolve_lms_path()->path, lms);
  EXPECT_EQ(asks(), 5);
  // Once the file is back, the remembered answer holds again without a new question, so the count
  // stays at 5.
  found.script("lms", "exit 0");
  resolve_lms_path();
  resolve_lms_path();
  EXPECT_EQ(asks(), 5);
  forget_shell_command_path();
  resolve_lms_path();
  EXPECT_EQ(asks(), 6);
  // With a lifetime of zero the answer from the sixth question has already expired, so a seventh
  // follows.
  lm_studio_system().shell_lookup_lifetime = std::chrono::seconds(0);
  resolve_lms_path();
  EXPECT_EQ(asks(), 7);
}

TEST_F(LmStudioHome, ServerCommandsRunLmsWithTheirArguments) {
  // The arguments arrive as `server status`, so the word to test is `$2`. The final `exit 0` keeps
  // the other commands from ending with the failed test's status.
  install_lms("[ \"$2\" = status ] && echo 'The server is running on port 1234.'\nexit 0");
  EXPECT_EQ(run_sync(desktop_lm_studio_server_status()),
            (DesktopLmStudioServerStatus{true, "The server is running on port 1234."}));
  auto started = run_sync(desktop_lm_studio_start_server(4321));
  EXPECT_EQ(started.command, "lms server start");
  run_sync(desktop_lm_studio_start_server(std::nullopt));
  run_sync(desktop_lm_studio_stop_server());
  // These are the nearest values outside the range on either side. Neither leaves a line in the
  // log checked below, so the port is refused before `lms` runs.
  for (std::uint32_t port : {0u, 65536u}) {
    EXPECT_EQ(error_of([&] { run_sync(desktop_lm_studio_start_server(port)); }), "Port must be between 1 and 65535");
  }
  EXPECT_EQ(read_log("lms"),
            "server status\nserver start --port 4321 --bind 127.0.0.1\nserver start --bind 127.0.0.1\nserver stop\n");
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
