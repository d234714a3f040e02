/*
 * Drives the local app tool against a small shell program that takes the place of osascript, so
 * nothing here needs macOS automation. The fixture writes that program into a temporary folder and
 * gives its path to the tool; each run saves its arguments in a file beside the program, and
 * recorded_args() reads them back. FAIL, HANG or BIG in the program text selects a failing,
 * sleeping or oversized answer, and other text prints null. The last test uses a
 * default-constructed tool instead and skips itself where the real osascript exists.
 */
#include "tamsu/tools/local_app/local_app_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;
using testing::tool_error_of;

// A stand-in for osascript: records its arguments, then acts on markers in
// the program text.
constexpr const char* kFakeOsascript = R"SH(#!/bin/bash
dir=$(dirname "$0")
printf '%s\0' "$@" > "$dir/args"
program="$4"
case "$program" in
  *FAIL*) echo "execution error: Error: Target application is not running; refresh action=list. (-2700)" >&2; exit 1 ;;
  *HANG*) exec sleep 30 ;;
  *BIG*) head -c 60000 /dev/zero | tr '\0' a; exit 0 ;;
esac
printf 'null'
)SH";

class LocalAppTest : public ::testing::Test {
 protected:
  // The 2s is the time limit that the HANG call runs into; the other calls finish long before it.
  LocalAppTest() : bin_("local-app"), tool_(bin_.write("osascript", kFakeOsascript, true), 2s) {
    ctx_.cwd = bin_.path().string();
    ctx_.execution_policy = ToolExecutionPolicy::Yolo;
  }
  // Splits the saved bytes at NUL, which cannot occur inside a process argument, so quotes and
  // line feeds in the program survive. The fake ends each argument with a NUL, so
  // "-l\0JavaScript\0" gives two entries and no empty third one. Each run overwrites the file, so
  // only the latest call is seen.
  std::vector<std::string> recorded_args() const {
    std::string raw = read_text(bin_.path() / "args");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(raw.substr(start, nul - start));
    }
    return args;
  }
  json script_call(const std::string& body, const std::string& bundle = "com.example.App") {
    return json{{"action", "script"}, {"bundle_id", bundle}, {"script", body}};
  }

  // bin_ must stay declared before tool_: members are initialised in declaration order, and tool_
  // is built from the path that bin_.write() returns.
  TempDir bin_;
  LocalAppTool tool_;
  ToolContext ctx_;
};

TEST_F(LocalAppTest, OnlyYoloRequestsRunAnything) {
  for (auto policy : {ToolExecutionPolicy::Safety, ToolExecutionPolicy::Shared}) {
    ToolContext ctx = ctx_;
    ctx.execution_policy = policy;
    EXPECT_EQ(tool_error_of(tool_, json{{"action", "list"}}, ctx),
              "Tool error: Local application automation requires an owner request with YOLO enabled.");
  }
  // The fake creates this file on each run, so its absence proves that the refusal comes before
  // any process is started. The check has to stay ahead of the permitted call below, which creates
  // it.
  EXPECT_FALSE(std::filesystem::exists(bin_.path() / "args"));

  ctx_.non_interactive = true;  // no one is asked anyway
  ToolResult r = run_tool(tool_, json{{"action", "list"}}, ctx_);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "null");
}

TEST_F(LocalAppTest, ArgumentChecks) {
  // Blank text counts as missing, for the bundle id as well as for the script. The action is
  // matched with its exact case, and a number in its place gets the same message as no action at
  // all.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"action", "LIST"}}, "action must be list or script."},
      {json{{"action", 1}}, "action must be list or script."},
      {json::object(), "action must be list or script."},
      {script_call("return 1;", "   "), "bundle_id is required; discover the app with action=list first."},
      {json{{"action", "script"}, {"script", "return 1;"}},
       "bundle_id is required; discover the app with action=list first."},
      {script_call(" \n\t "), "A non-empty JXA script of at most 32768 bytes is required."},
      {script_call(std::string(32769, 'x')), "A non-empty JXA script of at most 32768 bytes is required."},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(tool_error_of(tool_, args, ctx_), "Tool error: " + message) << args.dump();
  }
  // 32768 bytes is the largest script accepted, one less than the refused case above. The x's
  // contain no marker, so the fake answers null with success.
  EXPECT_FALSE(run_tool(tool_, script_call(std::string(32768, 'x')), ctx_).is_error);
}

TEST_F(LocalAppTest, ListRunsTheFixedProgram) {
  // The bundle id has no use in a listing: the program compared below does not contain it, and it
  // only comes back in the details.
  ToolResult r = run_tool(tool_, json{{"action", "list"}, {"bundle_id", "com.x"}}, ctx_);
  auto args = recorded_args();
  // An ASSERT, because the lines after it index into the vector.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-l");
  EXPECT_EQ(args[1], "JavaScript");
  EXPECT_EQ(args[2], "-e");
  EXPECT_EQ(args[3],
            "ObjC.import('AppKit');\n"
            "var apps = $.NSWorkspace.sharedWorkspace.runningApplications;\n"
            "var result = [];\n"
            "for (var i = 0; i < apps.count; i++) {\n"
            "    var app = apps.objectAtIndex(i);\n"
            "    if (Number(app.activationPolicy) === 0) result.push({\n"
            "        name: ObjC.unwrap(app.localizedName), bundleId: ObjC.unwrap(app.bundleIdentifier),\n"
            "        pid: Number(app.processIdentifier), active: String(app.active) === 'true' || String(app.active) "
            "=== '1'\n"
            "    });\n"
            "}\n"
            "JSON.stringify(result);");
  EXPECT_EQ(*r.details,
            json({{"action", "list"}, {"bundleId", "com.x"}, {"executionLocation", "local"}, {"truncated", false}}));
  EXPECT_TRUE((*run_tool(tool_, json{{"action", "list"}}, ctx_).details)["bundleId"].is_null());
}

TEST_F(LocalAppTest, ScriptProgramEmbedsTheBundleAsAJsonLiteral) {
  // The id holds a quote, a backslash, a line feed and a control character, each of which would
  // break or alter the JavaScript literal if copied unescaped. The script body is inserted as it
  // is; its own final line feed plus the one the wrapper adds make the blank line in the expected
  // text.
  run_tool(tool_, script_call("  return app.name();\n", "com.\"odd\\id\n\x01"), ctx_);
  EXPECT_EQ(recorded_args()[3],
            "var app = Application(\"com.\\\"odd\\\\id\\n\\u0001\");\n"
            "if (!app.running()) throw new Error('Target application is not running; refresh action=list.');\n"
            "var result = (function(app) {\n"
            "  return app.name();\n"
            "\n"
            "})(app);\n"
            "JSON.stringify(result === undefined ? null : result);");
  EXPECT_EQ(local_app::json_string_literal("é\t\x1f\x7f"), "\"é\\t\\u001f\x7f\"");
}

TEST_F(LocalAppTest, FailedScriptAnswersWithTheErrorOutput) {
  // A failing exit status comes back as an error result, not as an exception. The line feed that
  // echo puts after the message is gone: exactly one blank line separates the error from the hint.
  ToolResult r = run_tool(tool_, script_call("FAIL"), ctx_);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r),
            "macOS application operation failed: execution error: Error: Target application is not running; refresh "
            "action=list. (-2700)\n\nIf macOS reports an authorization denial, grant the requesting Tamsu app access "
            "under System Settings > Privacy & Security > Automation or Accessibility. This is an OS permission, not "
            "a Tamsu approval.");
}

TEST_F(LocalAppTest, OutputIsCapped) {
  // The fake prints 60000 bytes. The answer keeps the first kLocalAppMaxOutputBytes of them and
  // still counts as a success; only the truncated flag tells that something was dropped.
  ToolResult r = run_tool(tool_, script_call("BIG"), ctx_);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), std::string(kLocalAppMaxOutputBytes, 'a'));
  EXPECT_EQ((*r.details)["truncated"], true);
}

// The fake uses exec for its 30-second sleep, so the sleep takes over the process the tool
// started, and ending that process leaves no child behind.
TEST_F(LocalAppTest, TimeLimitAndCancellationKillTheProcess) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tool_error_of(tool_, script_call("HANG"), ctx_),
            "Tool error: Local application operation timed out. Check whether macOS is waiting for an Automation or "
            "Accessibility permission grant.");
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit was waited out, the upper one that the call did not wait
  // for the 30-second sleep to end.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);

  core::CancellationToken token;
  // The thread holds its own copy of the token, yet cancelling it stops the call, so copies share
  // one state. The 200ms lies well inside the 2s limit, which keeps the timeout message from
  // appearing first.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  try {
    run_tool(tool_, script_call("HANG"), ctx_, token);
    ADD_FAILURE() << "a cancelled call succeeded";
  } catch (const core::TamsuError& e) {
    EXPECT_EQ(e.display(), "Tool error: Local application operation cancelled.");
  }
  // The thread must be joined before it is destroyed, otherwise std::terminate is called.
  canceller.join();
}

TEST(LocalApp, WithoutOsascriptEveryCallFailsToStart) {
  LocalAppTool tool;  // the real path, absent on this system
  ToolContext ctx;
  ctx.cwd = "/";
  ctx.execution_policy = ToolExecutionPolicy::Yolo;
  if (std::filesystem::exists("/usr/bin/osascript")) GTEST_SKIP() << "osascript exists here";
  EXPECT_EQ(tool_error_of(tool, json{{"action", "list"}}, ctx),
            "Tool error: Could not start macOS application automation.");
  ToolDescriptor d = tool.definition();
  EXPECT_EQ(d.name, "local_app");
  EXPECT_EQ((*d.parameters)["additionalProperties"], false);
  EXPECT_EQ((*d.parameters)["properties"]["action"]["enum"], json::array({"list", "script"}));
  // Even a listing, which changes nothing, is scheduled as a mutating call.
  EXPECT_EQ(tool.scheduling(json{{"action", "list"}}, ctx), ToolScheduling::mutating_unknown());
  EXPECT_FALSE(tool.allows_shared_requests());
}

}  // namespace
}  // namespace tamsu::tools
