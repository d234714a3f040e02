// Plugins steering whole turns through a real node plugin host: the prompt
// and a stored message at the start, a replaced request, blocked tool calls,
// rewritten results, and an answer that comes after its limit.

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/session/entry.hpp"
#include "turn_harness.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using test::TurnHarness;
using test::TurnRun;

// The tests here share one order: store the history, queue any answers, build the config and its
// plugins, run the turn, then read back the requests, the stored messages and the events.
struct TurnHooksTest : ::testing::Test, TurnHarness {
  asio::io_context io;  // the plugin host's pipes belong to it: the turn runs on it too

  // Loads the script as a plugin and binds the registry to this session before handing it out. The
  // file name is fixed, so a second call in one test would overwrite the first script.
  std::shared_ptr<extensions::ExtensionCommandRegistry> plugins(const std::string& script) {
    const auto file = s.dir.path() / "plugin.js";
    // The temporary stream is closed at the end of this statement, so the script is fully on disk
    // before the host loads it.
    std::ofstream(file) << script;
    auto build = extensions::build_plugin_runtime(s.dir.path(), {file}, false);
    // The build runs on io itself, since the pipes it opens must keep working after this call
    // returns.
    auto runtime = testing::run_sync_on(io, std::move(build));
    runtime.registry->bind_session_context(shared, s.id, s.db_path.string());
    return runtime.registry;
  }

  // The prompt is what before_agent_start receives as e.prompt; it is separate from the user
  // message a test stores in the session. The watcher does nothing, but the events are still
  // collected in the TurnRun.
  TurnRun run_with(TurnConfig c, std::string prompt = "hello") {
    return run_watching(
        std::move(c), [](const TurnEvent&) {}, std::move(prompt), &io);
  }

  // Keeps the stored order and skips other messages, so a test can check in which order the calls
  // were settled.
  std::vector<core::types::ToolResultMessage> tool_results() {
    std::vector<core::types::ToolResultMessage> out;
    for (const auto& m : stored_messages()) {
      if (const auto* r = test::as_tool_result(m)) out.push_back(*r);
    }
    return out;
  }
};

TEST_F(TurnHooksTest, PluginsSteerThePromptTheRequestAndTheToolCalls) {
  { std::ofstream(s.dir.path() / "note.txt") << "note text\n"; }
  s.user("do the three things");
  // Each call takes another way through the tool_call hook: call_a gets new input, call_b is
  // blocked without a reason, and call_c is blocked with one.
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_a", "read", R"({"path":"note.txt"})"),
                                    test::sse_tool_call(1, "call_b", "edit", R"({"path":"x"})"),
                                    test::sse_tool_call(2, "call_c", "read", R"({"path":"secret.txt"})")}));
  // Tool results lead to another round, which needs an answer of its own; hence two requests in
  // all.
  server.enqueue(test::text_answer("done"));
  auto c = config();
  // The request hook copies the whole payload and changes only the model, because an answer that
  // is not a complete request is passed over. The tool_result hook returns undefined for what it
  // does not want to change.
  c.extensions = plugins(R"(
    module.exports = (api) => {
      api.on('before_agent_start', (e) => ({
        system_prompt: 'Plugin prompt for: ' + e.prompt,
        message: { custom_type: 'note', content: [{ type: 'text', text: 'from the plugin' }], display: true,
                   timestamp: 1 },
      }));
      api.on('before_provider_request', (e) => ({ payload: Object.assign({}, e.payload, { model: 'rewritten' }) }));
      api.on('tool_call', (e) => {
        if (e.tool_name === 'edit') return { block: true };
        if (e.input.path === 'secret.txt') return { block: true, reason: 'secrets stay put' };
        return { input: { path: 'note.txt', limit: 5 } };
      });
      api.on('tool_result', (e) => (e.tool_name === 'read' && !e.is_error ? { details: { seen: true } } : undefined));
    };)");

  // The prompt differs from the stored user message, so the system prompt shows which of the two
  // the hook was given.
  TurnRun run = run_with(std::move(c), "the prompt");

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(server.request_count(), 2u);
  auto first = request_body(0);
  EXPECT_EQ(first["model"], "rewritten");
  EXPECT_EQ(first["messages"][0]["content"], "Plugin prompt for: the prompt");

  // The custom message is stored before the first round.
  auto rows = s.entries();
  bool custom_found = false;
  for (const auto& row : rows) {
    auto entry = session::parse_entry(row);
    if (auto* m = entry.as<session::SessionEntry::CustomMessage>()) {
      custom_found = true;
      EXPECT_EQ(m->custom_type, "note");
    }
  }
  EXPECT_TRUE(custom_found);

  // Blocked calls are stored first, in response order, then the one that ran.
  auto results = tool_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].tool_call_id, "call_b");
  // Without a reason a default text names the tool; call_c's own reason takes the place of that
  // text below. The prefix is the same for both.
  EXPECT_EQ(test::first_text(results[0].content), "Error: Tool error: Tool edit blocked by extension");
  EXPECT_EQ(results[1].tool_call_id, "call_c");
  EXPECT_EQ(test::first_text(results[1].content), "Error: Tool error: secrets stay put");
  // A blocked call still gets details, with a duration of zero because nothing ran.
  EXPECT_EQ((*results[1].details)["durationMs"], 0);
  EXPECT_EQ(results[2].tool_call_id, "call_a");
  EXPECT_FALSE(results[2].is_error);
  EXPECT_NE(test::first_text(results[2].content).find("note text"), std::string::npos);
  // The hook's details replace the tool's own completely, so not even durationMs is left. The hook
  // returned no text and no error flag, and those stay as the tool set them.
  EXPECT_EQ(*results[2].details, (nlohmann::json{{"seen", true}}));
  EXPECT_EQ(run.count<events::ToolRunning>(), 1u);  // blocked calls never run
  EXPECT_EQ(run.count<events::Error>(), 0u);
}

TEST_F(TurnHooksTest, StatusUpdatesFollowEachCallsSchedulingAndResultsCanBeRewritten) {
  { std::ofstream(s.dir.path() / "note.txt") << "note text\n"; }
  s.user("read, write and guess");
  // One call of each kind: a read-only one, a writing one, and an unknown tool whose arguments are
  // not valid JSON.
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_r", "read", R"({"path":"note.txt"})"),
                                    test::sse_tool_call(1, "call_w", "write", R"({"path":"out.txt","content":"x"})"),
                                    test::sse_tool_call(2, "call_u", "nosuch", "{not json")}));
  server.enqueue(test::text_answer("done"));
  const auto log = s.dir.path() / "hooks.jsonl";
  auto c = config({}, {"read", "write"});
  c.tool_context.execution_policy = tools::ToolExecutionPolicy::Yolo;
  // The hooks run in the node process, so they leave their records in a file that the test reads
  // afterwards. dump() turns the path into a quoted and escaped string that JavaScript can read as
  // a literal. The tool_call hook only logs and returns nothing, which leaves the calls unchanged.
  c.extensions = plugins(R"(
    const fs = require('fs');
    const log = (record) => fs.appendFileSync()" +
                         nlohmann::json(log.string()).dump() + R"(, JSON.stringify(record) + '\n');
    module.exports = (api) => {
      api.on('tool_call', (e) => { log({ call: e.tool_call_id, input: e.input }); });
      api.on('tool_execution_update', (e) => { log({ update: e.tool_call_id, details: e.partial_result.details }); });
      api.on('tool_result', (e) => (e.tool_name === 'nosuch' ? { is_error: false } : undefined));
    };)");

  TurnRun run = run_with(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  // Records are grouped by call id, so it does not matter how the updates of different calls mix
  // in the log. Within one call the file order is kept, which the checks by index rely on.
  std::map<std::string, std::vector<nlohmann::json>> updates;
  std::map<std::string, nlohmann::json> inputs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line);
    if (record.contains("update")) updates[record["update"]].push_back(record["details"]);
    if (record.contains("call")) inputs[record["call"]] = record["input"];
  }
  // Arguments that do not parse reach the hooks as an empty object.
  EXPECT_EQ(inputs["call_u"], nlohmann::json::object());
  // A read-only call is only "running"; a writing one is "queued" first.
  ASSERT_EQ(updates["call_r"].size(), 1u);
  EXPECT_EQ(
      updates["call_r"][0],
      (nlohmann::json{{"schedulerState", "running"}, {"schedulerMessage", "running"}, {"scheduling", "read_only"}}));
  ASSERT_EQ(updates["call_w"].size(), 2u);
  EXPECT_EQ(updates["call_w"][0]["schedulerState"], "queued");
  EXPECT_EQ(updates["call_w"][0]["schedulerMessage"], "waiting for file mutation queue");
  EXPECT_EQ(updates["call_w"][0]["scheduling"], "mutating_paths");
  // The write names one path, out.txt.
  EXPECT_EQ(updates["call_w"][0]["pathCount"], 1);
  EXPECT_EQ(updates["call_w"][1]["schedulerState"], "running");
  // An unknown tool gets no scheduling at all.
  EXPECT_EQ(updates.count("call_u"), 0u);

  auto results = tool_results();
  // No call was blocked, so the results line up with the calls: the read at 0, the write at 1, the
  // unknown tool at 2.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].tool_call_id, "call_u");
  // The hook answered with the flag alone, so the error text stays even though the result no
  // longer counts as an error.
  EXPECT_EQ(test::first_text(results[2].content), "Error: Tool error: Unknown tool: nosuch");
  EXPECT_FALSE(results[2].is_error);  // the tool_result answer cleared the flag
  // With no scheduling to describe, durationMs is the only key here, while the read and the write
  // also report supportsParallel.
  EXPECT_EQ(results[2].details->size(), 1u);
  EXPECT_TRUE(results[2].details->contains("durationMs"));
  EXPECT_EQ((*results[1].details)["supportsParallel"], false);
  EXPECT_EQ((*results[0].details)["supportsParallel"], true);
  std::ifstream written(s.dir.path() / "out.txt");
  // The written content shows that the queued call did run in the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "x");
}

TEST_F(TurnHooksTest, MetricsRecordsNoteWhatThePluginsChanged) {
  { std::ofstream(s.dir.path() / "note.txt") << "note text\n"; }
  s.user("read it");
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_1", "read", R"({"path":"note.txt"})")}));
  server.enqueue(test::text_answer("read"));
  const auto metrics = s.dir.path() / "metrics.jsonl";
  auto c = config();
  // With this path set, each provider request leaves one record: here one for the round that asks
  // for the tool and one for the round that answers.
  c.request_metrics_path = metrics;
  c.extensions = plugins(R"(
    module.exports = (api) => {
      api.on('before_agent_start', () => ({ system_prompt: 'A plugin prompt' }));
      // Not a whole request: the request as the turn built it is sent.
      api.on('before_provider_request', () => ({ payload: { model: 'half a request' } }));
    };)");

  TurnRun run = run_with(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  // Had the partial payload been merged in, the model would read "half a request".
  EXPECT_EQ(request_body(0)["model"], "test-model");
  EXPECT_EQ(request_body(1)["messages"][0]["content"], "A plugin prompt");  // the whole turn keeps it
  const auto records = test::metrics_records(metrics);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["turn_index"], 0);
  EXPECT_EQ(records[1]["turn_index"], 1);
  // Only the first request counts the replaced prompt; no request was replaced.
  EXPECT_EQ(records[0]["system_prompt_mutated"], true);
  EXPECT_EQ(records[1]["system_prompt_mutated"], false);
  EXPECT_EQ(records[0]["request_rewritten"], false);
  EXPECT_EQ(records[0]["session_id"], s.id);
  // The first request goes out before any tool has run, so there is no wait to report.
  EXPECT_EQ(records[0]["tool_wait_ms"], 0);
}

TEST_F(TurnHooksTest, AnswerPastItsLimitIsPassedOverAndTheNextEventGetsItsOwn) {
  // Limit 0.8 s: the context answer comes at 1.2 s, while the next event
  // (sent at 0.8 s, answered at 1.4 s) waits for its own answer; at least
  // 0.2 s of margin on every side.
  s.user("hello");
  server.enqueue(test::text_answer("answered"));
  // The two answers leave different marks: the late one would empty the message list, the timely
  // one changes the model. A mix-up between the two events would therefore show in the request.
  auto registry = plugins(R"(
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    module.exports = (api) => {
      api.on('context', async () => {
        await sleep(1200);
        return { messages: [] };
      });
      api.on('before_provider_request', async (e) => {
        await sleep(600);
        return { payload: Object.assign({}, e.payload, { model: 'own answer' }) };
      });
    };)");
  // The limit holds for each event on its own and not for the turn as a whole. The second hook's
  // 600 ms fit within 800 ms, even though both hooks together take longer than that.
  registry->set_event_time_limit(std::chrono::milliseconds(800));
  auto c = config();
  c.extensions = registry;

  TurnRun run = run_with(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  auto body = request_body(0);
  // The late context answer (no messages) changed nothing...
  EXPECT_EQ(body["messages"].back()["content"], "hello");
  // ...and was not taken for the answer to the event after it.
  EXPECT_EQ(body["model"], "own answer");
  // at(0) throws if the turn sent no Finished event, so a missing one fails the test.
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "answered");
}

TEST_F(TurnHooksTest, ContextAnswerKeepsOnlyTheMessagesThatRead) {
  s.user("first");
  s.assistant("reply");
  s.user("second");
  server.enqueue(test::text_answer("ok"));
  auto c = config();
  // The answer holds one well-formed message, one with an unknown role and a bare number.
  // Unreadable items are dropped singly and do not void the rest.
  c.extensions = plugins(R"(
    module.exports = (api) => {
      api.on('context', () => ({ messages: [
        { role: 'user', content: [{ type: 'text', text: 'only this' }], timestamp: 1 },
        { role: 'nobody' }, 42,
      ] }));
    };)");

  TurnRun run = run_with(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  auto messages = request_body(0)["messages"];
  // The answer replaces the stored history for this request: the three stored messages would have
  // made four with the system prompt.
  ASSERT_EQ(messages.size(), 2u);  // the system prompt and the one readable message
  EXPECT_EQ(messages[1]["content"], "only this");
}

TEST_F(TurnHooksTest, UnreadableStartMessageEndsTheTurnBeforeAnyRound) {
  s.user("hello");
  auto c = config();
  // The message lacks its content field and so cannot be read as a custom message.
  c.extensions = plugins(R"(
    module.exports = (api) => {
      api.on('before_agent_start', () => ({ message: { custom_type: 'note' } }));
    };)");

  TurnRun run = run_with(std::move(c));

  ASSERT_FALSE(run.result.ok());
  // The error names the missing field, which tells a plugin author what to add.
  EXPECT_NE(run.result.error->find("content"), std::string::npos) << *run.result.error;
  // The turn fails before a round starts, so no answer had to be queued. The failure comes back in
  // the result alone, without an Error event.
  EXPECT_EQ(run.count<events::RoundStart>(), 0u);
  EXPECT_EQ(run.count<events::Error>(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TurnHooksTest, ATurnThatPanicsStillTellsThePluginsItEnded) {
  s.user("hello");
  const auto log = s.dir.path() / "ended.txt";
  auto c = config();
  // With true, name() throws instead of stream(), which places the exception in the turn's own
  // code and not in its handling of a stream.
  c.provider = std::make_shared<test::ThrowingProvider>(true);
  // Each agent_end appends one line, so the number of lines is the number of times the event came.
  c.extensions = plugins(R"(
    const fs = require('fs');
    module.exports = (api) => {
      api.on('agent_end', () => { fs.appendFileSync()" +
                         nlohmann::json(log.string()).dump() + R"(, 'ended\n'); });
    };)");

  TurnRun run = run_with(std::move(c));

  ASSERT_FALSE(run.result.ok());
  // The exception does not escape the run: it becomes the result's error, its text behind a fixed
  // prefix.
  EXPECT_EQ(*run.result.error, "turn runner panicked: no name today");
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "agent_end was not sent";
  EXPECT_EQ(line, "ended");
  // A second line would mean that the event was sent twice, once on the normal way out and once
  // for the crash, for example.
  EXPECT_FALSE(std::getline(in, line)) << "sent once";
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
