// Runs of `lms` through fake programs, the cleaning of their output, and the
// sentences failed runs and page fragments become.

#include "tamsu/desktop/auth/lm_studio/runner.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/parsing.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

using namespace std::chrono_literals;

// Checks how the output of an `lms` run becomes text fit to show. The first tests call the pure
// functions directly: the cleaner, the failure sentence, the summary line and the HTML-to-text
// step. The LmStudioRun fixture then writes shell scripts into a temporary directory and sends
// them through run_command or run_command_capture, so cleaning, environment, timeout and failure
// sentences are seen working together on a real child process.
TEST(LmStudioClean, FiltersEscapesSpinnersAndRepeats) {
  struct Case {
    std::string in, out;
  };
  // Only neighbouring repeats collapse, so the last `x` of `x x y x` stays. A carriage return ends
  // a line, which keeps each progress step. `[2K` goes even without its escape byte, while a lone
  // escape byte goes and leaves the `X` after it. The literal is split after `\x7f` because `b` is
  // a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"\x1b[32mOK\x1b[0m", "OK"},
      {"a\r\nb", "a\nb"},
      {"10%\r20%\r30%", "10%\n20%\n30%"},
      {"x\nx\ny\nx", "x\ny\nx"},
      {"Loading \u2819\nLoading model", "Loading model"},
      {"\x1b"
       "Xa\x01\x7f"
       "b\x1b",
       "Xab"},
      {"  [?25l \n[2K\nreal\t \n\n", "real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_command_output(c.in), c.out);
  }
}

TEST(LmStudioClean, CutsLongOutputOnACharacterBoundary) {
  std::string ascii(13000, 'a');
  EXPECT_EQ(clean_command_output(ascii), std::string(12000, 'a') + "\n\u2026 output truncated \u2026");
  // The limit counts bytes: the two-byte é would fill bytes 12000 and 12001, so it is dropped
  // whole and 11999 letters remain.
  std::string wide = std::string(11999, 'a') + "\u00e9" + std::string(100, 'b');
  EXPECT_EQ(clean_command_output(wide), std::string(11999, 'a') + "\n\u2026 output truncated \u2026");
}

TEST(LmStudioFailure, ChoosesThePasskeyAdviceOnlyForARejectedKey) {
  EXPECT_EQ(friendly_lms_command_failure("lms server stop", "  "), "`lms server stop` failed");
  // These words alone keep the plain sentence; the advice needs the longer wording in the loop
  // below, or the invalid passkey text.
  EXPECT_EQ(friendly_lms_command_failure("lms ls", "failed to authenticate"),
            "`lms ls` failed: failed to authenticate");
  for (const char* detail : {"Error: Invalid Passkey", "failed to authenticate the lms CLI client"}) {
    SCOPED_TRACE(detail);
    std::string sentence = friendly_lms_command_failure("lms ps", detail);
    EXPECT_TRUE(sentence.starts_with("LM Studio rejected the lms CLI passkey while running `lms ps`."));
    EXPECT_TRUE(sentence.ends_with(std::string("\n\nOriginal lms output:\n") + detail));
  }
}

TEST(LmStudioSummary, JoinsTheLastFourLines) {
  // Stdout lines come before stderr lines and blank ones are skipped: a, b, c, d, e leaves the
  // last four.
  DesktopLmStudioCommandResult result{"x", 0, "a\nb\n\nc", "d\ne"};
  EXPECT_EQ(result_output_summary(result), "b c d e");
  EXPECT_EQ(result_output_summary({"x", 0, " \n", ""}), "");
  EXPECT_EQ(to_json(DesktopLmStudioCommandResult{"lms ps", std::nullopt, "o", "e"}).dump(),
            R"({"command":"lms ps","statusCode":null,"stdout":"o","stderr":"e"})");
}

TEST(LmStudioHtml, DecodesFiveEntitiesThenDropsTags) {
  // Entities are decoded before tags are dropped, so a decoded bracket counts as markup: `x &gt;
  // y` turns into `x > y` and loses everything up to the bracket. `&amp;` is decoded before
  // `&lt;`, which is why `&amp;lt;` also ends as a bracket.
  const std::pair<const char*, const char*> cases[] = {
      {"<b>Model&amp;Co</b>  3", "Model&Co 3"},
      {"a &lt; b", "a b"},
      {"x &gt; y", "y"},
      {"&nbsp;", "&nbsp;"},
      {"a&amp;lt;b", "a b"},
      {"<p>&quot;it&#x27;s&quot;</p>", "\"it's\""},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parsing::html_text(in), out);
  }
}

class LmStudioRun : public ::testing::Test {
 protected:
  // Must stay above bin_, whose initializer uses this directory's path.
  testing::TempDir dir_{"lms-run"};
  testing::FakeBin bin_{dir_.path() / "bin"};

  core::process::Command command(const std::string& name, std::string_view body) {
    core::process::Command c;
    c.program = bin_.script(name, body).string();
    return c;
  }
};

TEST_F(LmStudioRun, CleansOutputAndSetsThePlainEnvironment) {
  // `read` fails at once because the child's input is empty, so no `read` line appears; the
  // closing `true` keeps the exit status 0.
  auto result = testing::run_sync(
      run_command(command("lms", R"(printf '\033[1mhi\033[0m\n%s %s %s %s\n' "$NO_COLOR" "$FORCE_COLOR" "$TERM" "$CI"
                            read line && echo "read $line"; true)"),
                  "lms version"));
  EXPECT_EQ(result, (DesktopLmStudioCommandResult{"lms version", 0, "hi\n1 0 dumb 1", ""}));
}

TEST_F(LmStudioRun, KeepsTheRawOutputBesideTheCleanedText) {
  auto capture = testing::run_sync(run_command_capture(command("lms", "printf '{\\n  \"a\": 1\\n}\\n\\n'"), "lms ls"));
  EXPECT_EQ(capture.raw_stdout, "{\n  \"a\": 1\n}\n\n");
  EXPECT_EQ(capture.result.stdout_text, "{\n\"a\": 1\n}");
}

TEST_F(LmStudioRun, FailuresBecomeSentences) {
  // The coroutine starts only inside run_sync, so its exceptions arise within the try block.
  auto error_of = [](asio::awaitable<DesktopLmStudioCommandResult> run) -> std::string {
    try {
      testing::run_sync(std::move(run));
    } catch (const AuthError& e) {
      return e.what();
    }
    return "no error";
  };
  // Trimmed stderr is preferred; stdout serves as the detail only when stderr is empty, as in the
  // next check.
  EXPECT_EQ(error_of(run_command(command("a", "echo out; echo ' bad thing ' >&2; exit 3"), "lms get x")),
            "`lms get x` failed: bad thing");
  EXPECT_EQ(error_of(run_command(command("b", "echo only-out; exit 1"), "lms ls")), "`lms ls` failed: only-out");
  EXPECT_EQ(error_of(run_command(command("c", "kill -9 $$"), "lms server stop")), "`lms server stop` failed");
  // `exec` makes the sleep the started process itself, so ending that process leaves no sleep
  // behind.
  EXPECT_EQ(error_of(run_command(command("d", "exec sleep 5"), "lms ps", 200ms)),
            "`lms ps` did not finish within 0.2 s");
  core::process::Command absent;
  absent.program = (dir_.path() / "none").string();
  std::string missing = error_of(run_command(absent, "lms"));
  EXPECT_TRUE(missing.starts_with("Unable to run `lms`: ")) << missing;
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
