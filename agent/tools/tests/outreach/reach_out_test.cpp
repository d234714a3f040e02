// reach_out: argument checks, the composed context from the project
// settings, the request handed to the host, and the rendered answer.

#include <gtest/gtest.h>

#include <thread>

#include "host_callbacks.hpp"
#include "tamsu/tools/outreach/reach_out.hpp"
#include "tool_test_support.hpp"

using namespace std::chrono_literals;
using namespace tamsu::tools;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::hanging_callback;
using tamsu::tools::testing::host_callback;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::TempDir;
using tamsu::tools::testing::text_of;

namespace {

// Plays the desktop host for the tool. The callback from context() stores each request and replies
// with whatever `answer` holds at that moment, so a test can alter `answer` between calls and keep
// using the same context.
class ReachOut : public ::testing::Test {
 protected:
  // Both callbacks capture the fixture by pointer, so the returned context must not be used after
  // the fixture is gone.
  ToolContext context() {
    ToolContext ctx;
    ctx.cwd = project.string();
    ctx.reach_out_runtime = host_callback<ReachOutRequest, ReachOutResponse>([this](ReachOutRequest r) {
      requests.push_back(r);
      return answer;
    });
    ctx.progress = [this](std::string_view chunk) { progress += chunk; };
    return ctx;
  }
  // Runs one call with a fresh context and returns the text of the error it throws.
  std::string fails(nlohmann::json args) {
    auto ctx = context();
    return error_of([&] { run_tool(tool, std::move(args), ctx); });
  }
  // Replaces the project's settings file. It is read anew on each call, so a change takes effect
  // without building a new context.
  void settings(const std::string& json) { dir.write("my-project/.tamsu/settings.json", json); }

  TempDir dir;
  // Needs dir to be constructed already, so it has to stay declared after it.
  std::filesystem::path project = dir.mkdir("my-project");
  ReachOutTool tool;
  std::vector<ReachOutRequest> requests;
  // Positional initialisation: the two empty optionals are the owner's name and the reply text,
  // and the final flag says whether the wait timed out.
  ReachOutResponse answer{"conv-1", "bridge-agent", "Research Bot", std::nullopt, std::nullopt, "delivered", false};
  std::string progress;
};

}  // namespace

TEST_F(ReachOut, WithoutAHostNothingIsReadOrSent) {
  settings("{ not json");  // would warn if it were read
  // Built by hand and not with context(), so that it has no host callback.
  ToolContext ctx;
  ctx.cwd = project.string();
  ctx.progress = [this](std::string_view chunk) { progress += chunk; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"target", "Ann"}, {"message", "hi"}}, ctx);
            }),
            "Tool error: reach_out is only available in the desktop app when bridge outreach is configured");
  // Parsing the broken settings would have left a warning here, so empty output shows that the
  // host check comes before the settings are read.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(progress, "");
}

// The first call has both fields blank and names only the target, which fixes the order of those
// two checks.
TEST_F(ReachOut, ArgumentChecksInOrder) {
  EXPECT_EQ(fails({{"target", "  "}, {"message", " "}}), "Tool error: reach_out target is required");
  EXPECT_EQ(fails({{"target", "Ann"}, {"message", " "}}), "Tool error: reach_out message is required");
  EXPECT_EQ(fails({{"target", "Ann"}, {"message", "m"}, {"contextPolicy", "everything"}}),
            "Tool error: reach_out contextPolicy must be last-message, recent-window, summary, or full-session");
  // An empty targetKind is refused, unlike a null one, which counts as not given. For
  // contextPolicy it is the other way round: blank text selects the default and null is a type
  // error.
  EXPECT_EQ(fails({{"target", "Ann"}, {"message", "m"}, {"targetKind", ""}}),
            "Tool error: reach_out targetKind must be bridge-agent or bridge-person");
  // rfind with position 0 returns 0 only if the message starts with this text, so the rest of the
  // message is left open.
  EXPECT_EQ(fails({{"target", "Ann"}, {"message", "m"}, {"contextPolicy", nullptr}})
                .rfind("Tool error: Invalid reach_out parameters: invalid type: unit value", 0),
            0u);
  EXPECT_EQ(fails({{"target", "Ann"}, {"message", "m"}, {"timeoutSeconds", 1.5}})
                .rfind("Tool error: Invalid reach_out parameters: invalid type: floating point", 0),
            0u);
  EXPECT_EQ(fails({{"message", "m"}}), "Tool error: Invalid reach_out parameters: missing field `target`");
  // None of the calls above got as far as the host.
  EXPECT_TRUE(requests.empty());
}

TEST_F(ReachOut, RequestIsNormalised) {
  auto ctx = context();
  // Surrounding blanks are cut from the target, the message, the policy and the kind, but only the
  // last two are also lower-cased, since the target and message are free text. The unknown key
  // targetKind2 is passed over without an error.
  run_tool(tool,
           {{"target", " Research Bot "},
            {"message", " find it "},
            {"contextPolicy", "  SuMMary "},
            {"targetKind", " Bridge-AGENT "},
            {"includeProjectContext", false},
            {"timeoutSeconds", 30},
            {"waitForResponse", false},
            {"targetKind2", "ignored"}},
           ctx);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "Research Bot");
  EXPECT_EQ(r.message, "find it");
  EXPECT_EQ(r.context_policy, "summary");
  EXPECT_EQ(r.target_kind, "bridge-agent");
  // With the project context switched off and no extra context given, the field stays unset
  // instead of becoming an empty string.
  EXPECT_EQ(r.context, std::nullopt);
  EXPECT_EQ(r.timeout_seconds, 30u);
  EXPECT_FALSE(r.wait_for_response);
  EXPECT_FALSE(r.source_session_id || r.source_message_id || r.requester_id || r.requester_name || r.workspace_id);
  // The line shows the trimmed target, and the escaped bytes are the UTF-8 ellipsis. It is checked
  // before the next call because progress keeps adding up.
  EXPECT_EQ(progress, "Reaching out to Research Bot\xE2\x80\xA6\n");

  // A blank policy gives recent-window, a null kind gives no kind, and leaving out
  // includeProjectContext means true.
  run_tool(tool, {{"target", "Ann"}, {"message", "m"}, {"contextPolicy", "   "}, {"targetKind", nullptr}}, ctx);
  EXPECT_EQ(requests.back().context_policy, "recent-window");
  EXPECT_EQ(requests.back().target_kind, std::nullopt);
  EXPECT_TRUE(requests.back().include_project_context);
}

TEST_F(ReachOut, ContextFromProjectSettingsAndExtra) {
  // The blank project name falls back to the folder name, my-project. Of the four sources, the
  // first joins label and detail with a dash, the second has only a path and is dropped, the third
  // shows its label alone and the fourth its detail alone.
  settings(R"({"project_name": "   ", "project_context": " Ships the agent ", "project_system_prompt": "Be brief",
               "project_shared_sources": [{"label": " Spec ", "detail": " v2 "}, {"label": "", "path": "/only/path"},
                                          {"label": "Wiki"}, {"label": " ", "detail": "loose detail"}]})");
  auto ctx = context();
  run_tool(tool, {{"target", "Ann"}, {"message", "m"}, {"context", "  extra words  "}}, ctx);
  EXPECT_EQ(requests.back().context,
            "Project: my-project\nContext: Ships the agent\nStanding instruction: Be brief\n"
            "Shared sources: Spec \xE2\x80\x94 v2; Wiki; loose detail\n\nAdditional context:\nextra words");

  // The only source has nothing but a path, so the whole "Shared sources" line disappears, and
  // without extra text so does the "Additional context" part.
  settings(R"({"project_name": "Tamsu", "project_shared_sources": [{"label": " ", "path": "/p"}]})");
  run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx);
  EXPECT_EQ(requests.back().context, "Project: Tamsu");
}

TEST_F(ReachOut, RenderingOfTheAnswer) {
  auto ctx = context();
  EXPECT_EQ(text_of(run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx)),
            "Outreach conversation: conv-1 (Research Bot)\nStatus: delivered\nNo response text was returned yet.");
  // The owner's name is trimmed for display, whereas the remote reply is shown exactly as
  // received, blanks included.
  answer.target_owner_name = "  Ann Owner ";
  answer.response_text = "  spaced reply  ";
  auto replied = run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx);
  EXPECT_EQ(text_of(replied),
            "Outreach conversation: conv-1 (Research Bot)\nStatus: delivered\nOwner: Ann Owner\n\nRemote "
            "response:\n  spaced reply  ");
  // Assigning the whole struct also clears the owner and reply set above. Without a reply, the
  // timeout sentence takes the place of the "No response text" line.
  answer = {"conv-2", "bridge-person", "Ann", std::nullopt, std::nullopt, "waiting", true};
  auto timed_out = run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx);
  EXPECT_EQ(text_of(timed_out),
            "Outreach conversation: conv-2 (Ann)\nStatus: waiting\nTimed out while waiting; the outreach session "
            "remains visible and resumable.");
  // The key has to be tested separately, because operator[] on a mutable JSON object inserts a
  // null for a missing key and the next check would then pass as well.
  EXPECT_TRUE((*timed_out.details).contains("targetOwnerName"));
  EXPECT_TRUE((*timed_out.details)["targetOwnerName"].is_null());
  EXPECT_EQ((*timed_out.details)["timedOut"], true);
}

TEST_F(ReachOut, CancellationAndHostFailure) {
  // Shared with the hanging callback, so that the test can still read the flag after the call has
  // ended.
  auto stopped = std::make_shared<bool>(false);
  ToolContext ctx = context();
  ctx.reach_out_runtime = hanging_callback<ReachOutRequest, ReachOutResponse>(stopped);
  tamsu::core::CancellationToken cancel;
  // Captures cancel by reference, so the thread has to be joined before the test returns.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx, cancel);
            }),
            "Tool error: reach_out cancelled");
  canceller.join();
  // The pending host operation was told to stop, not left waiting.
  EXPECT_TRUE(*stopped);

  // An error thrown by the host reaches the caller with its own message, and nothing about
  // reach_out is added to it.
  ctx.reach_out_runtime = host_callback<ReachOutRequest, ReachOutResponse>(
      [](ReachOutRequest) -> ReachOutResponse { throw tamsu::core::TamsuError::tool("target not visible"); });
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"target", "Ann"}, {"message", "m"}}, ctx);
            }),
            "Tool error: target not visible");
}

TEST_F(ReachOut, Traits) {
  // Sending a message to someone else is rated medium risk, and shared requests may not use the
  // tool.
  EXPECT_EQ(tool.metadata(), (ToolMetadata{false, ToolRiskLevel::Medium, ToolLayer::Operator}));
  EXPECT_FALSE(tool.allows_shared_requests());
  EXPECT_EQ(tool.parameters_schema()["required"], nlohmann::json::array({"target", "message"}));
  EXPECT_EQ(outreach::normalize_context_policy(" FULL-session "), "full-session");
}
