/*
 * Checks the one-line titles shown for tool calls, built from a tool name and the raw text of its
 * JSON arguments. That text may be cut off anywhere because arguments arrive as a stream, so many
 * cases pass broken JSON on purpose. Most cases run through expect_titles as tables. For bash the
 * title passes several stages: choosing a line, dropping leading assignments, hiding credentials
 * and cutting to length, and the later tests pin how these stages combine.
 */
#include "tamsu/tui/tool_format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"

namespace tamsu::tui::tool_format {
namespace {

struct TitleCase {
  std::string tool;
  std::string arguments;
  std::string title;
};

// EXPECT lets the table run on after a mismatch, and the tool and arguments in the message tell
// which row failed.
void expect_titles(const std::vector<TitleCase>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(format_tool_call_title(c.tool, c.arguments), c.title) << c.tool << " " << c.arguments;
}

// Dumping through the library escapes quotes and line breaks in the command. It throws on bytes
// that are not UTF-8, so the case with such bytes writes its JSON by hand.
std::string bash_args(const std::string& command) { return nlohmann::json{{"command", command}}.dump(); }

// Fixes the home folder for the whole test body, so that /Users/al is shortened to ~ whoever runs
// the tests.
struct TitleWithHome : ::testing::Test {
  core::env::ScopedOverride home{"HOME", "/Users/al"};
};

// A read range ends at offset + limit - 1: 10 and 20 give 10-29, and a limit alone starts at 1.
// Zero and zero stay 0-0 instead of wrapping below zero. Negative or fractional limits are
// ignored. Text fields are taken even from unfinished JSON, as in the path cut to ~/s, but numbers
// are not, since a cut 200 could pass for 20. Tools without a title of their own become "Tool".
TEST_F(TitleWithHome, FileAndSearchToolsShowTheirMainArgument) {
  expect_titles({
      {"ls", "", "LS(.)"},
      {"ls", R"({"path": "/Users/al/src", "limit": 20})", "LS(~/src limit=20)"},
      {"ls", R"({"path": "/Users/al/src", "limit": -1})", "LS(~/src)"},
      {"ls", R"({"path": "/Users/al/src", "limit": 20)", "LS(~/src)"},  // numbers only from a whole parse
      {"read", R"({"path": "/Users/al/notes/plan.txt", "offset": 10, "limit": 20})", "Read(~/notes/plan.txt:10-29)"},
      {"read", R"({"path": "a", "limit": 50})", "Read(a:1-50)"},
      {"read", R"({"path": "a", "offset": 5})", "Read(a:5)"},
      {"read", R"({"path": "a", "limit": -5})", "Read(a)"},
      {"read", R"({"path": "a", "limit": 2.5})", "Read(a)"},
      {"read", R"({"path": "a", "offset": 0, "limit": 0})", "Read(a:0-0)"},
      {"read", R"({"path": "a", "offset": 18446744073709551615, "limit": 5})",
       "Read(a:18446744073709551615-18446744073709551614)"},
      {"read", R"({"offset": 3})", "Read(:3)"},
      {"read", "{}", "Read"},
      {"edit", R"({"pa)", "Edit"},
      {"edit", R"({"path": "/Users/al/s)", "Edit(~/s)"},
      {"write", R"({"path": "/tmp/x", "content": "...)", "Write(/tmp/x)"},
      {"grep", R"({"pattern": "fixme", "glob": "*.txt"})", "Grep(/fixme/ . *.txt)"},
      {"grep", R"({"pattern": "", "path": "src", "glob": ""})", "Grep(src)"},
      {"grep", R"({"pattern": "a b", "path": "/Users/al/x"})", "Grep(/a b/ ~/x)"},
      {"find", R"({"path": "src"})", "Find(src)"},
      {"find", R"({"pattern": "*.rs", "path": "src"})", "Find(*.rs src)"},
      {"find", R"({"pattern": "*.rs"})", "Find(*.rs .)"},
      {"web_fetch", R"({"url": "https://example.com/a"})", "WebFetch(https://example.com/a)"},
      {"browser_fetch", R"({"url": "/Users/al/page.html"})", "BrowserFetch(~/page.html)"},
      {"browser_fetch", "{}", "BrowserFetch"},
      {"web_search", R"({"query": "tamsu docs"})", "WebSearch(\"tamsu docs\")"},
      {"web_search", R"({"query": ""})", "WebSearch"},
      {"web_search", R"({"query": "   "})", "WebSearch(\"   \")"},
      {"update_plan", R"({"path": "/x"})", "Tool"},
      {"my_plugin_tool", R"({"command": "ls"})", "Tool"},
  });
  const std::string q120(120, 'q');
  // One character more than the 120 that fit: the title then keeps 119 and spends the last place
  // on the ellipsis.
  const std::string q121 = std::string(120, 'q') + "ä";
  EXPECT_EQ(format_tool_call_title("web_search", nlohmann::json{{"query", q120}}.dump()),
            "WebSearch(\"" + q120 + "\")");
  EXPECT_EQ(format_tool_call_title("web_search", nlohmann::json{{"query", q121}}.dump()),
            "WebSearch(\"" + std::string(119, 'q') + "…\")");
}

// Blank lines, comments and set lines are passed over; if nothing else is left, the first line
// that is not blank is shown, as with "set -e" above a comment. Leading assignments go only when a
// command follows, so FOO=1 alone stays, and "=x" or "A-B=1" do not count as assignments. Timeouts
// beyond the signed 64-bit range are held at its ends, 30.0 loses its fraction, and a timeout
// given as text is ignored.
TEST(BashTitle, ShowsTheFirstRealCommandLine) {
  expect_titles({
      {"bash", bash_args("set -euo pipefail\n# run the tests\nnpm test"), "Bash(npm test)"},
      {"bash", bash_args("set -e\n# only a comment"), "Bash(set -e)"},
      {"bash", bash_args("# first\n# second"), "Bash(# first)"},
      {"bash", bash_args("\n  \n  make  \n"), "Bash(make)"},
      {"bash", bash_args("  set -o pipefail  \r\nls -la"), "Bash(ls -la)"},
      {"bash", bash_args(""), "Bash"},
      {"bash", bash_args("   "), "Bash"},
      {"bash", "", "Bash"},
      {"bash", R"({"command": 5})", "Bash"},
      {"bash", bash_args("FOO=1 BAR=2 make build"), "Bash(make build)"},
      {"bash", bash_args("FOO=1"), "Bash(FOO=1)"},
      {"bash", bash_args("FOO=1 BAR=2"), "Bash(FOO=1 BAR=2)"},
      {"bash", bash_args("a=b=c d"), "Bash(d)"},
      {"bash", bash_args("=x make"), "Bash(=x make)"},
      {"bash", bash_args("A-B=1 make"), "Bash(A-B=1 make)"},
      {"bash", bash_args("FOO=1   make    build"), "Bash(make build)"},
      {"bash", R"({"command": "ls", "timeout": 30})", "Bash(ls timeout=30s)"},
      {"bash", R"({"command": "ls", "timeout": 2.5})", "Bash(ls timeout=2.5s)"},
      {"bash", R"({"command": "ls", "timeout": 30.0})", "Bash(ls timeout=30s)"},
      {"bash", R"({"command": "ls", "timeout": 0.1})", "Bash(ls timeout=0.1s)"},
      {"bash", R"({"command": "ls", "timeout": -3})", "Bash(ls timeout=-3s)"},
      {"bash", R"({"command": "ls", "timeout": 1e30})", "Bash(ls timeout=9223372036854775807s)"},
      {"bash", R"({"command": "ls", "timeout": -1e30})", "Bash(ls timeout=-9223372036854775808s)"},
      {"bash", R"({"command": "ls", "timeout": 18446744073709551615})", "Bash(ls timeout=9223372036854775807s)"},
      {"bash", R"({"command": "ls", "timeout": 1.5e-7})", "Bash(ls timeout=0.00000015s)"},
      {"bash", R"({"command": "ls", "timeout": "30"})", "Bash(ls)"},
      {"bash", R"({"command": "ls", "timeout": 30)", "Bash(ls)"},  // still streaming
      {"bash", R"({"timeout": 30})", "Bash( timeout=30s)"},
  });
}

// A name counts by how it ends, so API_KEY is hidden while KEYS and TOKENS are left alone. Only
// the value is replaced: the quote that closes a header survives, and the command stays readable.
// Matching headers ignores case but writes one spelling, so "AUTHORIZATION:Bearer" becomes
// "Authorization: Bearer". Bearer must start a word, hence xBearer is untouched.
TEST(BashTitle, HidesCredentials) {
  expect_titles({
      {"bash", bash_args("export API_KEY=sk-123 && run"), "Bash(export API_KEY=[REDACTED] && run)"},
      {"bash", bash_args("DB_PASSWORD=hunter2"), "Bash(DB_PASSWORD=[REDACTED])"},
      {"bash", bash_args("GITHUB_TOKEN=ghp_x"), "Bash(GITHUB_TOKEN=[REDACTED])"},
      {"bash", bash_args("echo my_secret=abc"), "Bash(echo my_secret=[REDACTED])"},
      {"bash", bash_args("mysql --password=pw db"), "Bash(mysql --password=[REDACTED] db)"},
      {"bash", bash_args("echo AWS_ACCESS_KEY=a MY_PASSWD=b X_REFRESH_TOKEN=c"),
       "Bash(echo AWS_ACCESS_KEY=[REDACTED] MY_PASSWD=[REDACTED] X_REFRESH_TOKEN=[REDACTED])"},
      {"bash", bash_args("echo PATH=/bin MODE=fast KEYS=x TOKENS=y"), "Bash(echo PATH=/bin MODE=fast KEYS=x TOKENS=y)"},
      {"bash", bash_args("curl -H 'authorization: bearer abc.def' x"),
       "Bash(curl -H 'Authorization: Bearer [REDACTED]' x)"},
      {"bash", bash_args("curl -H \"AUTHORIZATION:Bearer abc\" x"),
       "Bash(curl -H \"Authorization: Bearer [REDACTED]\" x)"},
      {"bash", bash_args("curl -H 'Authorization: token ghp_1' x"),
       "Bash(curl -H 'Authorization: token [REDACTED]' x)"},
      {"bash", bash_args("curl -H 'X-Auth: BEARER abc' x"), "Bash(curl -H 'X-Auth: Bearer [REDACTED]' x)"},
      {"bash", bash_args("echo xBearer abc"), "Bash(echo xBearer abc)"},
      {"bash", bash_args("curl -H 'Authorization: Basic abc' x"), "Bash(curl -H 'Authorization: Basic abc' x)"},
      // A byte that is not UTF-8 neither stops a pass nor ends a credential.
      {"bash",
       "{\"command\": \"echo \xff API_KEY=se\xffret && curl -H 'Authorization: Bearer ab\xff"
       "cd'",
       "Bash(echo \xEF\xBF\xBD API_KEY=[REDACTED] && curl -H 'Authorization: Bearer [REDACTED]')"},
  });
}

TEST(BashTitle, LongCommandsAreCutAtACharacterBoundary) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(format_tool_call_title("bash", bash_args(ascii)), "Bash(" + std::string(119, 'a') + "…)");
  const std::string exact(120, 'a');
  EXPECT_EQ(format_tool_call_title("bash", bash_args(exact)), "Bash(" + exact + ")");
  // 118 ASCII bytes then a two-byte letter: byte 119 falls inside it.
  const std::string mixed = std::string(118, 'a') + "ää";
  // The limit counts bytes: this command has 120 characters but 122 bytes, so it is cut. Keeping
  // 119 bytes would split the first ä, so the cut moves back to 118.
  EXPECT_EQ(format_tool_call_title("bash", bash_args(mixed)), "Bash(" + std::string(118, 'a') + "…)");
  // Redaction happens before the cut.
  const std::string secret = std::string(100, 'b') + " API_KEY=" + std::string(40, 's');
  // The raw command is 100 + 9 + 40 = 149 bytes, but with the 10 bytes of [REDACTED] it is 119 and
  // fits. Cutting first would have added an ellipsis.
  EXPECT_EQ(format_tool_call_title("bash", bash_args(secret)),
            "Bash(" + std::string(100, 'b') + " API_KEY=[REDACTED])");
}

TEST(BashTitle, StreamedArgumentsNeverShowWhatTheWholeTitleHides) {
  // A streamed prefix can take another path than the whole command. The finished GITHUB_TOKEN line
  // shows only "gh pr list", but until gh arrives the assignment is all there is, so redaction
  // must hide its value.
  const std::vector<std::string> commands = {
      "export API_KEY=sk-live-123456 && curl -H 'Authorization: Bearer tok_abcdef' https://x",
      "GITHUB_TOKEN=ghp_zzzz9999 gh pr list",
      "curl -H \"authorization: token s3cr3tvalue\" api",
      "set -e\nDB_PASSWORD=pa55word psql\n",
  };
  const std::vector<std::string> secrets = {"sk-live-123456", "tok_abcdef", "ghp_zzzz9999", "s3cr3tvalue", "pa55word"};
  for (const auto& command : commands) {
    const std::string args = nlohmann::json{{"command", command}, {"timeout", 30}}.dump();
    // Runs from no text to the full text, so cuts also land inside keys, escapes and the
    // credentials themselves.
    for (std::size_t cut = 0; cut <= args.size(); ++cut) {
      const std::string title = format_tool_call_title("bash", args.substr(0, cut));
      // Four characters are enough to fail, so a partly streamed value counts as shown: "ghp_"
      // alone would be caught.
      for (const auto& s : secrets) {
        // No piece of a credential long enough to mean anything may show.
        EXPECT_EQ(title.find(s.substr(0, 4)), std::string::npos) << title << " at " << cut;
      }
    }
  }
}

TEST(TaskOperatorAndReflectionTitles, UseTheirOwnDetails) {
  core::env::ScopedOverride home("HOME", "/Users/al");
  // The wait time needs a whole parse, so the same arguments without the closing brace give the
  // bare name. A reflection needs its scope; a missing source reads as "lesson", and the colon
  // appears only when there is lesson text.
  expect_titles({
      {"task_operator", R"({"action": "wait", "timeoutMs": 30000})", "TaskOperator(wait 30000ms)"},
      {"task_operator", R"({"action": "wait", "timeoutMs": 30000)", "TaskOperator"},
      {"task_operator", R"({"action": "create", "title": "x"})", "TaskOperator"},
      {"reflection", R"({"scope": "project", "source": "user_correction", "lesson": "Run tests"})",
       "Reflection(project/user_correction: Run tests)"},
      {"reflection", R"({"scope": "project"})", "Reflection(project/lesson)"},
      {"reflection", R"({"lesson": "x"})", "Reflection"},
  });
}

}  // namespace
}  // namespace tamsu::tui::tool_format
