// Loading an LM Studio model with the best context against a fake `lms`
// whose answers follow its arguments and a state folder (what was unloaded).

#include "tamsu/desktop/auth/lm_studio/loading.hpp"

#include <gtest/gtest.h>

#include "../local_machine.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

using namespace std::chrono_literals;

// Large values go down in steps of 1024 and stop after eight entries: 40000 - 7 * 1024 = 32832.
// The list also ends before zero, so 1500 gives 1500 and 476, and a small value such as 5 goes
// down by one.
TEST(LmStudioFallbacks, StepDownFromTheEstimate) {
  const std::pair<std::uint64_t, std::vector<std::uint64_t>> cases[] = {
      {24576, {24576, 23552, 22528, 21504, 20480, 19456, 18432, 17408}},
      {2048, {2048, 1024}},
      {1500, {1500, 476}},
      {5, {5, 4, 3, 2, 1}},
      {0, {}},
      {40000, {40000, 38976, 37952, 36928, 35904, 34880, 33856, 32832}},
  };
  for (const auto& [n, lengths] : cases) EXPECT_EQ(load_context_fallbacks(n), lengths) << n;
}

class LmStudioLoad : public LocalMachine {
 protected:
  // Three checks a millisecond apart keep the wait after an unload short, and their number is what
  // the give-up test counts.
  LmStudioLoad() {
    lm_studio_system().unload_checks = 3;
    lm_studio_system().unload_interval = 1ms;
  }
  // `ps` prints `ps` until something is unloaded (then `after_unload`), `ls`
  // prints `ls`; an estimate above `fits` tokens does not fit; a real load
  // runs `load`.
  void script(std::string ps, std::string ls, std::uint64_t fits, std::string load = "echo 'model ready'",
              std::string after_unload = "[]") {
    // The existence of this file is the fake's memory between runs, since each `lms` call is a new
    // process. It lasts for the whole test, even when script() installs another fake.
    std::string state = (home() / "unloaded").string();
    // In "load p/m --context-length N" the fourth argument is N, which is compared with `fits`. An
    // estimate exits with 0 even when it is refused, so the caller has to recognise the refusal by
    // its text.
    install_lms(
        "case \"$1\" in\n"
        "  ps) if [ -e '" +
        state + "' ]; then echo '" + after_unload + "'; else echo '" + ps +
        "'; fi ;;\n"
        "  ls) echo '" +
        ls +
        "' ;;\n"
        "  unload) touch '" +
        state +
        "' ;;\n"
        "  load) case \"$*\" in\n"
        "    *--estimate-only*) [ \"$4\" -gt " +
        std::to_string(fits) +
        " ] && echo 'Insufficient System Resources' ; exit 0 ;;\n"
        "    *) " +
        load +
        " ;;\n"
        "  esac ;;\n"
        "esac");
  }
  // One line per `lms` run, with its arguments, in the order of the runs.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::stringstream in(read_log("lms"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts the estimates apart from real loads, as both use the `load` subcommand.
  std::size_t estimates() const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.find("--estimate-only") != std::string::npos;
    return n;
  }
};

TEST_F(LmStudioLoad, ReplacesOtherInstancesAndLoadsTheBestEstimate) {
  // The loaded instance has 4096 of 40000 tokens, so it is below the maximum and has to be
  // replaced.
  script(R"([{"identifier":"p/m:2","modelKey":"p/m","contextLength":4096}])",
         R"([{"modelKey":"p/m","maxContextLength":40000}])", 30000);
  auto result = run_sync(load_lm_studio_model_with_best_context(" p/m "));
  // Estimates up to 30000 fit, and probing goes in steps of 1024: 29 * 1024 = 29696 fits, 30 *
  // 1024 = 30720 does not. The blanks around the id are gone.
  EXPECT_EQ(result.command, "lms load p/m --context-length 29696 --identifier p/m --yes");
  // The plain id p/m is unloaded as well, though `ps` listed just p/m:2, because the new load
  // takes that identifier.
  EXPECT_EQ(result.stdout_text,
            "Loaded `p/m` at the largest context length LM Studio estimated as loadable (29696 of 40000 tokens). "
            "Replaced existing instances: p/m:2, p/m.\nmodel ready");
  auto log = calls();
  ASSERT_GE(log.size(), 6u);
  // Old instances are unloaded, and `ps` has confirmed it, before the first estimate, so their
  // memory does not count against the new context.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
            (std::vector<std::string>{"ps --json", "ls --json", "unload p/m:2", "unload p/m", "ps --json"}));
  // 40 probe values: at most six estimates.
  EXPECT_LE(estimates(), 6u);
  EXPECT_EQ(log.back(), "load p/m --context-length 29696 --identifier p/m --yes");
}

TEST_F(LmStudioLoad, AnInstanceAtTheMaximumIsLeftAlone) {
  // The context length sits in a nested config, and the key p/m@q4 still counts as p/m. With
  // `fits` at 0 each estimate would be refused, so the success below cannot come from a load.
  script(R"({"instances":[{"identifier":"p/m","modelKey":"p/m@q4","config":{"contextLength":8192}}]})",
         R"([{"modelKey":"p/m","maxContextLength":8192}])", 0);
  auto result = run_sync(load_lm_studio_model_with_best_context("p/m"));
  // The result names the load command although it was not run, with status 0, so a caller sees the
  // same form as after a real load.
  EXPECT_EQ(result,
            (DesktopLmStudioCommandResult{
                "lms load p/m --context-length 8192 --identifier p/m --yes", 0,
                "`p/m` is already loaded as `p/m` with the maximum supported context length (8192 tokens).", ""}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"ps --json", "ls --json"}));
}

TEST_F(LmStudioLoad, NoLoadableEstimateNamesWhatWasUnloaded) {
  // With nothing loadable, the error says what was unloaded, since those instances are gone by
  // then, and ends with the text `lms` itself gave.
  script(R"([{"identifier":"p/m:2","modelKey":"p/m"}])", R"([{"modelKey":"p/m","maxContextLength":40000}])", 0);
  EXPECT_EQ(error_of([] { run_sync(load_lm_studio_model_with_best_context("p/m")); }),
            "Could not find a loadable context length for `p/m` up to its advertised maximum (40000 tokens). "
            "Unloaded existing instances first: p/m:2, p/m. Insufficient System Resources");

  // A maximum of 0 leaves no length to try, so there is no `lms` output to quote and a general
  // sentence takes its place.
  script("[]", R"([{"modelKey":"p/m","maxContextLength":0}])", 0);
  EXPECT_EQ(error_of([] { run_sync(load_lm_studio_model_with_best_context("p/m")); }),
            "Could not find a loadable context length for `p/m` up to its advertised maximum (0 tokens). "
            "LM Studio did not provide a loadable estimate for any context length.");
  // The list is valid but has just another model. A missing maximum is a different error from a
  // maximum of 0.
  script("[]", R"([{"modelKey":"q/other","maxContextLength":10}])", 0);
  EXPECT_EQ(error_of([] { run_sync(load_lm_studio_model_with_best_context("p/m")); }),
            "LM Studio did not report a maximum context length for `p/m`. Update LM Studio, then try Run again.");
  script("[]", "[{", 0);
  EXPECT_TRUE(error_of([] {
                run_sync(load_lm_studio_model_with_best_context("p/m"));
              }).starts_with("Unable to read `lms ls --json` output: "));
}

TEST_F(LmStudioLoad, AStaleIdentifierIsClearedOnceThenTheFallbacksFollow) {
  // The first real load finds the identifier taken; every later one fails.
  std::string first = (home() / "first-load").string();
  // The maximum is 3 and all of it fits, so the estimate settles on 3 and the failures come from
  // the real loads alone.
  script("[]", R"([{"modelKey":"p/m","maxContextLength":3}])", 3,
         "if [ ! -e '" + first + "' ]; then touch '" + first +
             "'; echo 'Error: identifier p/m ALREADY EXISTS' >&2; else echo boom >&2; fi; exit 1");
  // "ALREADY EXISTS" on the error stream is recognised in capitals too. That first failure is not
  // listed; the retry at 3 is, followed by the fallbacks 2 and 1.
  EXPECT_EQ(error_of([] { run_sync(load_lm_studio_model_with_best_context("p/m")); }),
            "LM Studio estimated `p/m` could load at 3 tokens, but loading failed. Attempts: "
            "3 tokens after unloading stale identifier: `lms load p/m --context-length 3 --identifier p/m --yes` "
            "failed: boom | 2 tokens: `lms load p/m --context-length 2 --identifier p/m --yes` failed: boom | "
            "1 tokens: `lms load p/m --context-length 1 --identifier p/m --yes` failed: boom");

  // Without its marker the fake reports the taken identifier once more, so the next part starts
  // from the same state.
  std::filesystem::remove(first);
  script("[]", R"([{"modelKey":"p/m","maxContextLength":3}])", 3,
         "if [ ! -e '" + first + "' ]; then touch '" + first +
             "'; echo 'identifier already exists' >&2; exit 1; fi; echo '  '");
  // The successful retry prints just blanks, so the sentence stands alone, with no empty line
  // after it.
  EXPECT_EQ(run_sync(load_lm_studio_model_with_best_context("p/m")).stdout_text,
            "Loaded `p/m` at 3 tokens after clearing the stale LM Studio identifier `p/m`.");
}

TEST_F(LmStudioLoad, TheUnloadWaitGivesUp) {
  // The last argument keeps the instance listed even after the unload, so the wait cannot succeed.
  script(R"([{"identifier":"p/m","modelKey":"p/m"}])", R"([{"modelKey":"p/m","maxContextLength":4}])", 4, "echo ok",
         R"([{"identifier":"p/m","modelKey":"p/m"}])");
  EXPECT_EQ(error_of([] { run_sync(load_lm_studio_model_with_best_context("p/m")); }),
            "LM Studio still reports `p/m` as loaded after unload; wait a moment and try again.");
  std::size_t polls = 0;
  for (const auto& c : calls()) polls += c == "ps --json";
  // One `ps` for the first look and three for the configured checks.
  EXPECT_EQ(polls, 1u + 3u);
}

TEST_F(LmStudioLoad, StopAndGet) {
  script(R"([{"identifier":"a/b:2","modelKey":"a/b"},{"identifier":"a/b","modelKey":"a/b@q4"},)"
         R"({"identifier":"c/d","modelKey":"c/d"}])",
         "[]", 0);
  // Both instances of a/b go, sorted by identifier although `ps` lists a/b:2 first, and c/d is
  // left alone. The key a/b@q4 still matches a/b.
  EXPECT_EQ(run_sync(desktop_lm_studio_stop_model("a/b")),
            (DesktopLmStudioCommandResult{"lms unload a/b, a/b:2", 0, "Unloaded a/b, a/b:2.", ""}));
  // No match is a success with status 0, and the log below shows no unload for it.
  EXPECT_EQ(run_sync(desktop_lm_studio_stop_model("x/y")),
            (DesktopLmStudioCommandResult{"lms unload x/y", 0, "No loaded LM Studio instances matched `x/y`.", ""}));
  EXPECT_EQ(run_sync(desktop_lm_studio_get_model("p/m@q4")).command, "lms get p/m@q4");
  // The id is refused before `lms` runs; passed on, it would be read as an option. The log has no
  // line for it.
  EXPECT_EQ(error_of([] { run_sync(desktop_lm_studio_get_model("-x")); }), "Model ids cannot begin with '-'.");
  auto log = calls();
  // The whole log shows that each stop asks `ps` afresh, and that a download keeps the variant
  // suffix @q4.
  EXPECT_EQ(log, (std::vector<std::string>{"ps --json", "unload a/b", "unload a/b:2", "ps --json", "get p/m@q4"}));
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
