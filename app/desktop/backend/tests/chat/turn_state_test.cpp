/*
 * Checks the state of one chat turn, from runner events and mutations to the snapshot that a poll
 * copies out and its JSON text. Most tests make a handle from started(), change it with
 * apply_desktop_turn_event or update_turn, and compare a copy taken by snapshot_turn, so no turn
 * is shared between tests. The remaining tests call plain functions on hand-made data: choosing
 * the task tools of a transcript, closing a turn from a stored cancelled answer, and turning a
 * session id into its queue key.
 */
#include "tamsu/desktop/chat/turn_state.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamsu::desktop::chat {
namespace {

namespace ev = runtime::turn_runner::events;
using nlohmann::json;
using runtime::turn_runner::TurnEvent;

// The fixed id replaces the generated one so that the JSON can be compared as literal text. The
// start time of 1000 matters too: the reconciliation test places answers just before and after it.
DesktopChatTurnSnapshot started() {
  DesktopChatTurnSnapshot s = new_turn_snapshot("s1", "  hello  ", 1000);
  s.id = "t1";
  return s;
}

// Null details leave r.details unset, while an empty object is passed on, so a case can tell the
// two apart. The artifact travels in r.text and comes out of the fold as the tool's artifact_path.
ev::ToolResult result(std::string id, std::vector<core::types::ContentBlock> content, json details = nullptr,
                      bool is_error = false, std::optional<std::string> artifact = std::nullopt) {
  ev::ToolResult r;
  r.tool_call_id = std::move(id);
  r.content = std::move(content);
  if (!details.is_null()) r.details = std::move(details);
  r.is_error = is_error;
  r.text = std::move(artifact);
  return r;
}

core::types::ContentBlock text(std::string t) { return core::types::ContentBlock::Text{std::move(t)}; }

TEST(TurnSnapshot, ANewTurnWritesNullsAndLeavesOutTheEntryId) {
  DesktopChatTurnSnapshot s = started();
  EXPECT_EQ(s.prompt, "hello");
  // Compared as raw text, so the key order counts as well. An absent completion time and error are
  // written as null, but an absent transcript entry id drops its key altogether.
  EXPECT_EQ(to_json_text(s),
            R"({"id":"t1","sessionId":"s1","prompt":"hello","status":"starting","message":"Working…",)"
            R"("assistantText":"","thinkingText":"","tools":[],"completed":false,"succeeded":false,)"
            R"("startedAtMs":1000,"completedAtMs":null,"error":null,"transcriptRefreshRequired":false})");
  s.transcript_entry_id = "e1";
  // Filled by position: id, name, status, arguments, live output, result text, detail, artifact
  // path, tool layer, error flag. Reordering the struct's fields would silently shift these
  // strings.
  s.tools.push_back({"c1", "read", "done", "{}", "", "out", std::nullopt, "/a", "observation", false});
  const json parsed = json::parse(to_json_text(s));
  EXPECT_EQ(parsed["transcriptEntryId"], "e1");
  // nlohmann::json sorts object keys when dumping, so this compares names and values but says
  // nothing about the order in which the tool's keys were written.
  EXPECT_EQ(parsed["tools"][0].dump(),
            R"({"arguments":"{}","artifactPath":"/a","detail":null,"id":"c1","isError":false,"liveOutput":"",)"
            R"("name":"read","resultText":"out","status":"done","toolLayer":"observation"})");
  // A generated id has the length of a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(new_turn_snapshot("s", "x", 0).id.size(), 36U);
}

// A poll's copy shares the answer's bytes; neither side's later appends show
// in the other, also while one thread folds and another copies.
TEST(StreamedText, CopiesKeepWhatTheyHadWhileTheOriginalGrows) {
  StreamedText answer(std::string_view("one"));
  StreamedText copy = answer;
  // Both sides now append after the same "one". If the second append wrote into the shared bytes,
  // it would overwrite the " two" that the first one put there.
  answer += " two";
  copy += " 2";
  EXPECT_EQ(answer, "one two");
  EXPECT_EQ(copy, "one 2");
  StreamedText later = answer;
  // Assigning replaces the text for this object alone; the copy taken just before must still hold
  // "one two" when it appends.
  answer = std::string_view("new");
  later += "!";
  EXPECT_EQ(answer, "new");
  EXPECT_EQ(later, "one two!");
  EXPECT_TRUE(StreamedText().empty());

  auto handle = DesktopChatTurnHandle::create(started());
  std::string expected;
  // Repeating digits make a lost, doubled or shifted character show up as a mismatch, which a run
  // of one letter would hide.
  for (int i = 0; i < 20000; ++i) expected += std::to_string(i % 10);
  // The thread refers to handle and expected on this stack, so it has to be joined before the test
  // returns. That is why the loop below records a failure in a flag instead of leaving with
  // ASSERT: destroying a thread that is still joinable terminates the program.
  std::thread folder([&] {
    for (char c : expected) apply_desktop_turn_event(handle, ev::TextDelta{std::string(1, c)});
  });
  std::size_t seen = 0;
  bool prefixes = true;
  // Ends once a copy holds the full 20000 characters, or at the first bad copy.
  while (prefixes && seen < expected.size()) {
    const DesktopChatTurnSnapshot copy = snapshot_turn(handle);
    // The view points into copy, which therefore has to stay alive until the comparison is done.
    const std::string_view text = copy.assistant_text;
    // Each copy must be at least as long as the one before and equal the same-length start of the
    // expected text; a copy of 12 characters, for instance, has to read 012345678901.
    prefixes = text.size() >= seen && text == std::string_view(expected).substr(0, text.size());
    seen = text.size();
  }
  folder.join();
  EXPECT_TRUE(prefixes) << "a copy changed while the original grew";
  EXPECT_EQ(snapshot_turn(handle).assistant_text, expected);
}

// A running tool's arguments and output are shared by a poll's copy like the
// answer: the copy points at the turn's bytes and keeps its text while the
// tool streams on.
TEST(StreamedText, APollSharesARunningToolsArgumentsAndOutput) {
  auto handle = DesktopChatTurnHandle::create(started());
  apply_desktop_turn_event(handle, ev::ToolCallStart{"c1", "bash"});
  apply_desktop_turn_event(handle, ev::ToolCallArgsDelta{"c1", std::string(5000, 'a')});
  apply_desktop_turn_event(handle, ev::ToolRunning{"c1"});
  apply_desktop_turn_event(handle, ev::ToolOutput{"c1", std::string(5000, 'o')});
  const DesktopChatTurnSnapshot copy = snapshot_turn(handle);
  {
    // The live snapshot is read directly here, so the handle's mutex must be held. The block ends
    // the lock before the next event is applied to the same handle.
    std::lock_guard lock(handle.state->mutex);
    const auto& live = handle.state->snapshot.tools.at(0);
    // Comparing addresses is what proves the sharing; comparing the text would also pass for a
    // full copy of the bytes.
    EXPECT_EQ(copy.tools.at(0).arguments.view().data(), live.arguments.view().data());
    EXPECT_EQ(copy.tools.at(0).live_output.view().data(), live.live_output.view().data());
  }
  // This append comes while the copy still shares the output, so the turn's text must grow to 5004
  // characters and the copy's must stay at 5000.
  apply_desktop_turn_event(handle, ev::ToolOutput{"c1", "more"});
  EXPECT_EQ(copy.tools.at(0).live_output, std::string(5000, 'o'));
  EXPECT_EQ(snapshot_turn(handle).tools.at(0).live_output, std::string(5000, 'o') + "more");
  EXPECT_EQ(json::parse(to_json_text(copy))["tools"][0]["liveOutput"], std::string(5000, 'o'));
}

// Each case folds its events into a fresh turn and checks the outcome.
struct EventCase {
  std::string name;
  std::vector<TurnEvent> events;
  // Sees the state after the last event only. To prove that something is cleared, a case has to
  // set it with an earlier event.
  std::function<void(const DesktopChatTurnSnapshot&)> check;
};

TEST(TurnEventFolding, EveryEventKindMovesTheStateAsTheTableSays) {
  const std::vector<EventCase> cases = {
      {"round start clears the error",
       {ev::Error{"boom"}, ev::RoundStart{0}},
       [](const auto& s) {
         // The error event comes first, so the missing error at the end shows that the round start
         // removed it.
         EXPECT_EQ(s.status, "streaming");
         EXPECT_EQ(s.message, "Working…");
         EXPECT_FALSE(s.error);
       }},
      {"text deltas append",
       {ev::TextDelta{"Hel"}, ev::TextDelta{"lo"}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "writing");
         EXPECT_EQ(s.message, "Writing response…");
         EXPECT_EQ(s.assistant_text, "Hello");
       }},
      {"thinking deltas append",
       {ev::ThinkingDelta{"a"}, ev::ThinkingDelta{"b"}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "thinking");
         EXPECT_EQ(s.thinking_text, "ab");
       }},
      {"a tool runs and finishes",
       {ev::ToolCallStart{"c1", "bash"}, ev::ToolCallArgsDelta{"c1", "{\"x\""}, ev::ToolCallArgsDelta{"c1", ":1}"},
        ev::ToolRunning{"c1"}, ev::ToolOutput{"c1", "par"}, ev::ToolOutput{"c1", "tial"}},
       [](const auto& s) {
         // The turn and the tool have separate statuses: the turn is "tooling" while its one tool
         // is "running".
         EXPECT_EQ(s.status, "tooling");
         EXPECT_EQ(s.message, "Running tool…");
         ASSERT_EQ(s.tools.size(), 1U);
         // Argument deltas are joined as plain text, so a piece need not be valid JSON: {"x" and
         // :1} become {"x":1}.
         EXPECT_EQ(s.tools[0].arguments, "{\"x\":1}");
         EXPECT_EQ(s.tools[0].status, "running");
         EXPECT_EQ(s.tools[0].live_output, "partial");
       }},
      {"a result completes the first tool of its id",
       {ev::ToolCallStart{"c1", "bash"}, ev::ToolCallStart{"c1", "bash"}, ev::ToolOutput{"c1", "x"},
        result("c1", {text("one"), core::types::ContentBlock::Image{"AA", "image/png"}, text("two")},
               json{{"durationMs", 1200}, {"exitCode", -1}, {"truncated", true}, {"toolLayer", " execution "}}, true,
               "/tmp/out.txt")},
       [](const auto& s) {
         EXPECT_EQ(s.message, "Tool failed");
         // Both starts use the id c1 and still make two entries. The result settles the first and
         // leaves the second "preparing".
         ASSERT_EQ(s.tools.size(), 2U);
         const auto& t = s.tools[0];
         EXPECT_EQ(t.status, "error");
         // Text blocks are joined by a blank line and the image between them adds nothing.
         EXPECT_EQ(t.result_text, "one\n\ntwo");
         // Built from durationMs 1200, exitCode -1 and truncated, in that order, with a dot
         // between the parts.
         EXPECT_EQ(t.detail, "1200ms • exit -1 • truncated");
         EXPECT_EQ(t.artifact_path, "/tmp/out.txt");
         EXPECT_EQ(t.tool_layer, "execution");
         EXPECT_TRUE(t.is_error);
         // The streamed "x" is dropped once the result has come, as result_text takes its place.
         EXPECT_EQ(t.live_output, "");
         EXPECT_EQ(s.tools[1].status, "preparing");
       }},
      {"blank or image-only output, fractional duration, layer fallback",
       {ev::ToolCallStart{"a", "read"}, ev::ToolCallStart{"b", "read"}, ev::ToolCallStart{"c", "read"},
        result("a", {text("  \n ")}, json{{"durationMs", 12.5}, {"cancelled", true}, {"tool_layer", " planning "}}),
        result("b", {core::types::ContentBlock::Image{"AA", "image/png"}},
               json{{"toolLayer", "   "}, {"tool_layer", "observation"}}),
        result("c", {text("ok")}, json::object())},
       [](const auto& s) {
         EXPECT_EQ(s.message, "Tool finished");
         EXPECT_EQ(s.tools[0].result_text, "(no text output)");
         // A fractional duration such as 12.5 is left out of the detail, so the cancelled flag
         // stands alone.
         EXPECT_EQ(s.tools[0].detail, "cancelled");
         EXPECT_EQ(s.tools[0].tool_layer, "planning");
         EXPECT_EQ(s.tools[1].result_text, "(no text output)");
         // A toolLayer that is present but blank still wins over tool_layer, so no layer results.
         // Tool "a" has no toolLayer key at all and falls back to tool_layer.
         EXPECT_EQ(s.tools[1].tool_layer, std::nullopt);
         EXPECT_EQ(s.tools[2].detail, std::nullopt);
         EXPECT_EQ(s.tools[2].status, "done");
       }},
      {"a result for an unknown id changes only the turn",
       {ev::ToolCallStart{"a", "read"}, result("zz", {text("x")})},
       [](const auto& s) {
         EXPECT_EQ(s.message, "Tool finished");
         // The turn's message moves on even though no tool matched, while the tool that was
         // started stays as it was.
         EXPECT_EQ(s.tools[0].status, "preparing");
       }},
      {"round end", {ev::RoundEnd{}}, [](const auto& s) { EXPECT_EQ(s.message, "Finalizing response…"); }},
      {"a warning fails in passing",
       {ev::Warning{"context overflow"}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "failed");
         EXPECT_EQ(s.message, "context overflow");
         EXPECT_EQ(s.error, "context overflow");
         // "failed" is not the end here: the turn stays open, so later events or a mutation can
         // still move it.
         EXPECT_FALSE(s.completed);
       }},
      {"retry then cleared",
       {ev::Retrying{"rate", 100, 2, 5}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "retrying");
         // The counts are the third and fourth values of the event; the reason "rate" and the 100
         // do not appear in the message.
         EXPECT_EQ(s.message, "Retrying request (2/5)…");
       }},
      {"retry cleared clears the error",
       {ev::Error{"x"}, ev::Retrying{"rate", 100, 2, 5}, ev::RetryCleared{}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "streaming");
         EXPECT_EQ(s.message, "Retry complete. Continuing…");
         EXPECT_FALSE(s.error);
       }},
      {"compaction notice sticks through the end",
       {ev::CompactionStarted{}, ev::Error{"x"}, ev::Notice{"Auto-compacted session:"}, ev::TextDelta{"a"}},
       [](const auto& s) {
         // The refresh flag outlives the later text delta, which moves the status on to "writing".
         EXPECT_TRUE(s.transcript_refresh_required);
         EXPECT_FALSE(s.error);
         EXPECT_EQ(s.status, "writing");
       }},
      {"a compaction failure carries the whole notice",
       {ev::Notice{"Auto-compaction failed: disk"}},
       [](const auto& s) {
         EXPECT_EQ(s.status, "compaction_failed");
         EXPECT_EQ(s.message, "Auto-compaction failed: disk");
         EXPECT_EQ(s.error, "Auto-compaction failed: disk");
         EXPECT_FALSE(s.completed);
       }},
      {"other notices, a short prefix and the final answer change nothing",
       {ev::Notice{"Auto-compacted session"}, ev::Notice{"hello"}, ev::Finished{"done"}},
       [](const auto& s) {
         // "Auto-compacted session" lacks the colon that the compaction case above has, so it
         // counts as an ordinary notice. The finished event's text is not copied into the answer
         // either.
         EXPECT_EQ(s.status, "starting");
         EXPECT_FALSE(s.transcript_refresh_required);
         EXPECT_EQ(s.assistant_text, "");
       }},
  };
  for (const auto& c : cases) {
    // A new handle for each case keeps errors, tools and flags of one case out of the next.
    auto handle = DesktopChatTurnHandle::create(started());
    for (const auto& e : c.events) apply_desktop_turn_event(handle, e);
    SCOPED_TRACE(c.name);
    c.check(snapshot_turn(handle));
  }
}

TEST(TurnMutations, CancelRequestsDependOnWhereTheTurnIs) {
  auto queued = DesktopChatTurnHandle::create(started());
  update_turn(queued, mutation::MarkQueued{}, 1);
  // A queued turn is ended by the request itself, with the request's time of 50 as its completion
  // time. A turn that is past the queue is merely asked to stop, as the next part shows.
  update_turn(queued, mutation::RequestCancel{}, 50);
  auto s = snapshot_turn(queued);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.message, "Request stopped.");
  EXPECT_TRUE(s.completed);
  EXPECT_EQ(s.completed_at_ms, 50);
  // False tells the caller that the turn must not run.
  EXPECT_FALSE(update_turn(queued, mutation::MarkPreparing{}, 60));

  // Cancelled while starting: "Stopping…" stays as the message of the end.
  auto starting = DesktopChatTurnHandle::create(started());
  update_turn(starting, mutation::RequestCancel{}, 5);
  EXPECT_EQ(snapshot_turn(starting).message, "Stopping…");
  // The mutation alone set the message; the token is cancelled by hand here, as the two are
  // separate steps.
  starting.cancel.cancel();
  // MarkPreparing finds the token cancelled, so it closes the turn instead of starting it and
  // returns false.
  EXPECT_FALSE(update_turn(starting, mutation::MarkPreparing{}, 6));
  s = snapshot_turn(starting);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.message, "Stopping…");
  EXPECT_TRUE(s.completed);

  // A lapsed lease while queued: the message stays "Queued next".
  auto lapsed = DesktopChatTurnHandle::create(started());
  update_turn(lapsed, mutation::MarkQueued{}, 1);
  lapsed.cancel.cancel();
  EXPECT_FALSE(update_turn(lapsed, mutation::MarkPreparing{}, 7));
  EXPECT_EQ(snapshot_turn(lapsed).message, "Queued next");

  auto done = DesktopChatTurnHandle::create(started());
  update_turn(done, mutation::MarkSucceeded{{}, "e9"}, 9);
  const auto before = snapshot_turn(done);
  update_turn(done, mutation::RequestCancel{}, 10);
  // The whole snapshot is compared, so a late request may not touch the status, message, times or
  // entry id of a finished turn.
  EXPECT_EQ(snapshot_turn(done), before);

  auto fresh = DesktopChatTurnHandle::create(started());
  EXPECT_TRUE(update_turn(fresh, mutation::MarkPreparing{}, 77));
  // The start time moves from the creation time of 1000 to the moment the turn leaves the queue.
  EXPECT_EQ(snapshot_turn(fresh).started_at_ms, 77);
  EXPECT_EQ(snapshot_turn(fresh).message, "Preparing response…");
}

TEST(TurnMutations, TerminalMutationsSetTheirTexts) {
  auto h = DesktopChatTurnHandle::create(started());
  update_turn(h, mutation::MarkFailed{"Execution lease expired"}, 3);
  auto s = snapshot_turn(h);
  EXPECT_EQ(s.message, "Execution lease expired");
  EXPECT_EQ(s.error, "Execution lease expired");
  EXPECT_TRUE(s.completed);

  // The handle has already ended, yet another terminal mutation is still applied over it. The
  // steps build on each other: the error "boom" set here is what the cancellation below must
  // clear.
  update_turn(h, mutation::MarkRequestFailed{"boom"}, 4);
  s = snapshot_turn(h);
  EXPECT_EQ(s.message, "Chat request failed");
  EXPECT_EQ(s.error, "boom");

  update_turn(h, mutation::MarkCancelledWithEntry{"e2"}, 5);
  s = snapshot_turn(h);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.message, "Response stopped");
  EXPECT_EQ(s.transcript_entry_id, "e2");
  EXPECT_FALSE(s.error);

  auto prompt = DesktopChatTurnHandle::create(started());
  rd::DesktopChatMessage answer;
  answer.text = "the answer";
  update_turn(prompt, mutation::AgentPromptComplete{{}, answer}, 8);
  EXPECT_EQ(snapshot_turn(prompt).status, "complete");
  EXPECT_EQ(snapshot_turn(prompt).assistant_text, "the answer");
  auto silent = DesktopChatTurnHandle::create(started());
  update_turn(silent, mutation::AgentPromptComplete{{}, std::nullopt}, 8);
  // An agent prompt that completes without an answer ends as a failure with its own error text.
  EXPECT_EQ(snapshot_turn(silent).error, "Agent returned no text response");
  EXPECT_FALSE(snapshot_turn(silent).succeeded);
}

// The status follows the error flag, so a stored tool cannot contradict itself.
rd::DesktopChatStoredTool stored(std::string id, std::string name, bool is_error = false) {
  rd::DesktopChatStoredTool t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.status = is_error ? "error" : "done";
  t.is_error = is_error;
  return t;
}

rd::DesktopChatMessage message(std::string role, std::vector<rd::DesktopChatStoredTool> tools = {}) {
  rd::DesktopChatMessage m;
  m.role = std::move(role);
  m.tools = std::move(tools);
  return m;
}

TEST(TaskTools, TheCurrentRequestsTaskToolsComeOldestFirst) {
  const std::vector<rd::DesktopChatMessage> transcript = {
      message("assistant", {stored("old", "update_plan")}),
      message("user"),
      message("assistant", {stored("r", "read"), stored("p", " Update_Plan "), stored("f", "read", true)}),
      message("system"),
      message("assistant", {stored("t", "task_operator")}),
  };
  // The walk goes back from the end to the last "user" message, so "old" is not reached, and the
  // "system" message does not stop it. The name " Update_Plan " counts in spite of its spaces and
  // capitals. A plain read is passed over, but the failed read "f" is kept.
  const auto tools = desktop_task_tools_from_messages(transcript);
  ASSERT_EQ(tools.size(), 3U);
  EXPECT_EQ(tools[0].id, "p");
  EXPECT_EQ(tools[1].id, "f");
  EXPECT_EQ(tools[2].id, "t");

  // Roles are compared exactly here: "User" does not end the walk.
  EXPECT_EQ(
      desktop_task_tools_from_messages({message("assistant", {stored("x", "update_plan")}), message("User")}).size(),
      1U);
}

TEST(TaskTools, SucceedKeepsALiveListThatAlreadyShowsATaskTool) {
  const std::vector<DesktopChatToolSnapshot> plan = {{"p", "update_plan", "done", "", "", {}, {}, {}, {}, false}};
  struct Case {
    std::vector<DesktopChatToolSnapshot> live;
    std::vector<DesktopChatToolSnapshot> given;
    std::string first_name;
  };
  // In turn: a live list without a task tool gives way to the given plan; a live update_plan stays
  // although another task tool is given; a failed read counts as a task tool and stays; an empty
  // given list leaves the live tools alone.
  const std::vector<Case> cases = {
      {{{"r", "read", "done", "", "", {}, {}, {}, {}, false}, {"b", "bash", "done", "", "", {}, {}, {}, {}, false}},
       plan,
       "update_plan"},
      {{{"q", "update_plan", "done", "", "", {}, {}, {}, {}, false}}, {{"z", "task_operator"}}, "update_plan"},
      {{{"f", "read", "error", "", "", {}, {}, {}, {}, true}}, plan, "read"},
      {{{"r", "read", "done", "", "", {}, {}, {}, {}, false}}, {}, "read"},
  };
  for (const auto& c : cases) {
    auto s = started();
    s.tools = c.live;
    auto h = DesktopChatTurnHandle::create(s);
    update_turn(h, mutation::MarkSucceeded{c.given, "e1"}, 9);
    const auto after = snapshot_turn(h);
    ASSERT_FALSE(after.tools.empty());
    EXPECT_EQ(after.tools[0].name, c.first_name);
    EXPECT_EQ(after.status, "succeeded");
    EXPECT_EQ(after.transcript_entry_id, "e1");
  }
}

TEST(Reconciliation, OnlyAStoppedAnswerAfterTheStartAndTheLastUserMessageCloses) {
  auto cancelled_answer = [](std::int64_t at, std::string role = "assistant") {
    rd::DesktopChatMessage m;
    m.role = std::move(role);
    m.cancelled = true;
    m.text = "partial answer";
    m.thinking_text = "th";
    m.timestamp_ms = at;
    m.entry_id = "e5";
    return m;
  };
  auto s = started();
  s.status = "cancelling";
  s.assistant_text = "part";
  // An answer stamped 999 predates the turn's start at 1000, so it belongs to an earlier turn.
  EXPECT_FALSE(reconcile_persisted_cancelled_turn(s, {cancelled_answer(999)}));
  // A user message after the stopped answer means the answer closed an earlier request. The role
  // is matched regardless of case here, unlike in the task tool walk.
  EXPECT_FALSE(reconcile_persisted_cancelled_turn(s, {cancelled_answer(2000), message("USER")}));
  EXPECT_TRUE(reconcile_persisted_cancelled_turn(s, {message("user"), cancelled_answer(2000, "Assistant")}));
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.message, "Response stopped");
  // The stored text replaces the shorter "part" that had been streamed, and the completion time is
  // taken from the message's timestamp.
  EXPECT_EQ(s.assistant_text, "partial answer");
  EXPECT_EQ(s.thinking_text, "th");
  EXPECT_EQ(s.completed_at_ms, 2000);
  EXPECT_EQ(s.transcript_entry_id, "e5");
  // The turn is closed by now, so a later cancelled answer does not close it again.
  EXPECT_FALSE(reconcile_persisted_cancelled_turn(s, {cancelled_answer(3000)}));
}

TEST(QueueKey, ACloudAgentIdWithOnePartAndAUuidIsKeyedByTheUuid) {
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  EXPECT_EQ(session_queue_key("cloud-agent:run-7:" + uuid), uuid);
  // The key keeps the UUID as written, so a braced id and a bare one give different keys.
  EXPECT_EQ(session_queue_key("cloud-agent:run-7:{" + uuid + "}"), "{" + uuid + "}");
  // With two parts before the UUID, with none, or with something else at the end, the whole id
  // stays the key.
  EXPECT_EQ(session_queue_key("cloud-agent:a:b:" + uuid), "cloud-agent:a:b:" + uuid);
  EXPECT_EQ(session_queue_key("cloud-agent:" + uuid), "cloud-agent:" + uuid);
  EXPECT_EQ(session_queue_key("cloud-agent:run-7:request:r1"), "cloud-agent:run-7:request:r1");
  EXPECT_EQ(session_queue_key(uuid), uuid);

  auto s = started();
  s.session_id = "cloud-agent:x:" + uuid;
  auto h = DesktopChatTurnHandle::create(s);
  EXPECT_TRUE(turn_matches_running_session(h, uuid));
  // The run part differs, x against y, but both ids reduce to the same UUID and so to the same
  // queue.
  EXPECT_TRUE(turn_matches_running_session(h, "cloud-agent:y:" + uuid));
  EXPECT_FALSE(turn_matches_running_session(h, "cloud-agent:" + uuid));
  update_turn(h, mutation::MarkCancelled{}, 1);
  // A finished turn no longer counts as running, even for its own session.
  EXPECT_FALSE(turn_matches_running_session(h, uuid));
}

}  // namespace
}  // namespace tamsu::desktop::chat
