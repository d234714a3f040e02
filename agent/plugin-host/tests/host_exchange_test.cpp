// Events, tool calls, commands and user-interface requests against a real
// node host.

#include <signal.h>

#include <thread>

#include <gmock/gmock.h>

#include "host_fixture.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/hooks/event.hpp"

namespace tamsu::plugin_host::testing {
namespace {

using hooks::Event;
using nlohmann::json;
using ::testing::ElementsAre;

// Two entries but a one-entry branch, so a test can tell the two lists apart. Labels name an entry
// by its id, here a1. session_file and system_prompt stay unset, which lets a test see how absent
// values reach the script.
PluginContext sample_context() {
  PluginContext c;
  c.cwd = "/work/project";
  c.has_ui = true;
  c.session_entries = {std::make_shared<const std::string>(R"({"id":"a1","type":"message"})"),
                       std::make_shared<const std::string>(R"({"id":"b2","type":"label"})")};
  c.session_branch = {c.session_entries[0]};
  c.leaf_id = "b2";
  c.labels = {{"a1", "start"}};
  c.session_id = "s-1";
  return c;
}

class ExchangeTest : public HostTest {
 protected:
  std::optional<hooks::HookResult> send(PluginHost& host, Event event, PluginContext context = {}) {
    // The event and the context are by-value parameters, so they live in the coroutine's frame
    // while it is suspended. The host is taken by reference and must outlive run().
    auto op = [](PluginHost& h, Event e, PluginContext c) -> asio::awaitable<std::optional<hooks::HookResult>> {
      co_return co_await h.send_event_with_context(e, c);
    };
    return run(op(host, std::move(event), std::move(context)));
  }
  json tool(PluginHost& host, std::string name, json args = json::object()) {
    // The name is passed for both text arguments, so the script sees the tool's name as the call
    // id as well.
    auto op = host.execute_tool(name, name, std::move(args));
    return run(std::move(op));
  }
  // Expects the call to fail. An exception of another type passes through to the test, and a call
  // that succeeds is recorded as a failure, with no_plugins() returned just to have a value.
  PluginHostError tool_error(PluginHost& host, std::string name) {
    try {
      tool(host, std::move(name));
    } catch (const PluginHostError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return PluginHostError::no_plugins();
  }
};

// Shows what becomes of several handlers for one event. For input the first handler's text stands
// and the second's is not used. For turn_start a handler that throws is logged and passed over,
// the next one's blocking answer stands, and the third's reason is not used.
TEST_F(ExchangeTest, HandlersChainPerEventType) {
  auto plugin = write("p.js", R"(
    module.exports = (api) => {
      api.on('input', () => ({ text: 'rewritten', action: 'handled' }));
      api.on('input', () => ({ text: 'never' }));
      api.on('tool_call', (event) => { if (event.tool_name === 'edit') event.input.path = 'b.txt'; });
      api.on('tool_result', () => ({ isError: true, is_error: false, content: [{ type: 'text', text: 'new' }] }));
      api.on('turn_start', () => { throw new Error('broken handler'); });
      api.on('turn_start', () => ({ block: true, reason: 'stop' }));
      api.on('turn_start', () => ({ reason: 'not reached' }));
      api.on('agent_end', (event, ctx) => ({ message: {
        cwd: ctx.cwd, hasUI: ctx.hasUI, leaf: ctx.sessionManager.getLeafId(),
        entries: ctx.sessionManager.getEntries().length, branch: ctx.sessionManager.getBranch().length,
        label: ctx.sessionManager.getLabel('a1'), missing: ctx.sessionManager.getLabel('zz') === undefined,
        id: ctx.sessionManager.getSessionId(), file: ctx.sessionManager.getSessionFile() === undefined,
        prompt: ctx.getSystemPrompt() } }));
    };)");
  auto host = start({plugin});

  auto input = send(host, Event::Input{"original", "interactive"});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->text, "rewritten");
  EXPECT_EQ(input->action, "handled");

  // Unchanged input echoed back is no answer; a change in place is.
  EXPECT_FALSE(send(host, Event::ToolCall{"c1", "read", {{"path", "a.txt"}}}));
  auto changed = send(host, Event::ToolCall{"c2", "edit", {{"path", "a.txt"}}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->input, (json{{"path", "b.txt"}}));

  // The handler's answer has both isError true and is_error false; false must come out, so the
  // snake-case spelling takes precedence. The event itself carried true, so the value is not just
  // the one sent.
  auto result = send(host, Event::ToolResult{"c3", "read", json::object(), {}, std::nullopt, true});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->is_error, false);
  ASSERT_TRUE(result->content);
  EXPECT_EQ(result->content->at(0)->at("text"), "new");

  auto blocked = send(host, Event::TurnStart{1});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->block, true);
  EXPECT_EQ(blocked->reason, "stop");
  EXPECT_TRUE(logged("warning Plugin handler error [turn_start]: broken handler"));

  // The handler packs what it read from ctx into its answer. missing and file are comparisons with
  // undefined: an unknown label and an absent session file both read as undefined in the script,
  // while an absent system prompt reads as an empty string.
  auto ctx = send(host, Event::AgentEnd{}, sample_context());
  ASSERT_TRUE(ctx && ctx->message);
  EXPECT_EQ(*ctx->message, (json{{"cwd", "/work/project"},
                                 {"hasUI", true},
                                 {"leaf", "b2"},
                                 {"entries", 2},
                                 {"branch", 1},
                                 {"label", "start"},
                                 {"missing", true},
                                 {"id", "s-1"},
                                 {"file", true},
                                 {"prompt", ""}}));
}

// With no handler, before_agent_start is answered with the system prompt it was given and input
// with its text. session_start has no such member, so there is no answer.
TEST_F(ExchangeTest, EventsWithoutHandlersEchoTheirMember) {
  auto plugin = write("p.js", "module.exports = () => {};");
  auto host = start({plugin});
  auto start_event = send(host, Event::BeforeAgentStart{"hi", "You are helpful."});
  ASSERT_TRUE(start_event);
  EXPECT_EQ(start_event->system_prompt, "You are helpful.");
  auto input = send(host, Event::Input{"typed", "rpc"});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->text, "typed");
  EXPECT_FALSE(send(host, Event::SessionStart{}));
}

// Two things can arrive while the host waits: registrations made inside a handler, and the answer
// to an exchange that has already timed out. The first must be taken in, the second must not be
// mistaken for the current answer.
TEST_F(ExchangeTest, LateRegistrationsAndLateAnswersAreHandledWhileWaiting) {
  auto plugin = write("p.js", R"(
    module.exports = (api) => {
      api.on('session_start', () => {
        api.registerTool({ name: 'late', description: 'Late', parameters: {}, execute: () => ({ text: 'late' }) });
        api.registerCommand('late_cmd', { description: 'Late command' });
      });
      api.on('turn_end', () => new Promise((resolve) => setTimeout(() => resolve({ reason: 'too late' }), 600)));
    };)");
  PluginHostLimits limits;
  // turn_end resolves after 600 ms, so a 200 ms limit passes first. Adding the 700 ms sleep makes
  // about 900 ms, by which time the late answer should have been sent ahead of the tool's answer.
  limits.event_response = std::chrono::milliseconds(200);
  auto host = start({plugin}, limits);
  EXPECT_FALSE(send(host, Event::SessionStart{}));
  EXPECT_THAT(host.tools(), ElementsAre(RegisteredTool{"late", "Late", json::object()}));
  EXPECT_THAT(host.commands(), ElementsAre(RegisteredCommand{"late_cmd", "Late command"}));
  EXPECT_TRUE(logged("info Plugin registered tool (late): late"));

  EXPECT_FALSE(send(host, Event::TurnEnd{1}));
  EXPECT_TRUE(logged("warning Timeout waiting for event response"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The late answer carries the old id and is skipped by the next exchange.
  EXPECT_EQ(tool(host, "late"), (json{{"text", "late"}}));
  EXPECT_TRUE(logged("debug Ignoring notification during response wait: "));
}

TEST_F(ExchangeTest, ToolCallsAnswerOrFailWithTheScriptsMessage) {
  auto plugin = write("p.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'echo', description: '', parameters: {},
                         execute: (id, params) => ({ id, params }) });
      api.registerTool({ name: 'nothing', description: '', parameters: {}, execute: () => undefined });
      api.registerTool({ name: 'throws', description: '', parameters: {},
                         execute: async () => { throw new Error('disk on fire'); } });
      api.registerTool({ name: 'slow', description: '', parameters: {}, execute: () => new Promise(() => {}) });
      api.registerCommand('greet', { description: '', handler: (args, ctx) => 'hello ' + args + ' in ' + ctx.cwd });
      api.registerCommand('quiet', { description: '', handler: () => undefined });
    };)");
  PluginHostLimits limits;
  // Only the slow tool, whose promise never settles, should reach this limit; the others answer or
  // fail before it.
  limits.tool_response = std::chrono::milliseconds(300);
  auto host = start({plugin}, limits);
  EXPECT_EQ(tool(host, "echo", {{"n", 1}}), (json{{"id", "echo"}, {"params", {{"n", 1}}}}));
  // undefined from a tool becomes {}, while the quiet command's undefined below becomes null.
  EXPECT_EQ(tool(host, "nothing"), json::object());

  auto thrown = tool_error(host, "throws");
  EXPECT_EQ(thrown.kind(), PluginHostError::Kind::Remote);
  EXPECT_STREQ(thrown.what(), "disk on fire");
  EXPECT_TRUE(logged(R"(warning Plugin host returned error: {"code":-1,"message":"disk on fire"})"));
  EXPECT_STREQ(tool_error(host, "nope").what(), "Tool nope not found");
  auto slow = tool_error(host, "slow");
  EXPECT_EQ(slow.kind(), PluginHostError::Kind::Timeout);
  EXPECT_STREQ(slow.what(), "timeout waiting for execute_tool slow");

  PluginContext context;
  context.cwd = "/here";
  // Runs after the slow tool timed out, so it also shows that a timeout leaves the host usable.
  auto greet = host.execute_command_with_context("greet", "you", context);
  EXPECT_EQ(run(std::move(greet)), "hello you in /here");
  auto quiet = host.execute_command_with_context("quiet", "", context);
  EXPECT_EQ(run(std::move(quiet)), nullptr);
  try {
    auto missing = host.execute_command_with_context("missing", "", context);
    run(std::move(missing));
    FAIL();
  } catch (const PluginHostError& e) {
    EXPECT_STREQ(e.what(), "Command missing not found");
  }
}

// The pending call is told that the process ended, not that its time ran out. Later events give no
// answer instead of throwing, and two of them together must take under 2 seconds.
TEST_F(ExchangeTest, AHostWhoseNodeExitedFailsAtOnce) {
  auto plugin = write("p.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'exit', description: '', parameters: {}, execute: () => process.exit(0) });
    };)");
  auto host = start({plugin});
  EXPECT_EQ(tool_error(host, "exit").kind(), PluginHostError::Kind::ProcessExited);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(send(host, Event::SessionShutdown{}));
  EXPECT_FALSE(send(host, Event::SessionShutdown{}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // Writing to the gone process is an I/O error, not SIGPIPE.
  json big = {{"pad", std::string(1 << 20, 'x')}};
  auto write_op = host.send_json(big);
  EXPECT_THROW(run(std::move(write_op)), core::IoError);
}

// Records each request before answering with the default.
class RecordingUi : public UiHandler {
 public:
  asio::awaitable<UiResponse> handle_request(UiRequest request) override {
    seen.push_back(request.id + " " + request.method);
    co_return default_ui_response(request);
  }
  std::vector<std::string> seen;
};

// The first eight ui calls are not awaited; the four dialogs are, so each of those needs its
// answer before the script goes on. Dialogs that come back undefined are reported through a
// comparison, since JSON.stringify leaves out members that are undefined.
constexpr const char* kDialogPlugin = R"(
  module.exports = (api) => {
    api.on('session_start', async (event, ctx) => {
      const ui = ctx.ui;
      ui.notify('hello');
      ui.notify('careful', 'warning');
      ui.setStatus('k', 'one');
      ui.setStatus('k', 'two');
      ui.setStatus('other', null);
      ui.setTitle('title');
      ui.setWidget('w', ['a', 1]);
      ui.setEditorText('text');
      const select = await ui.select('pick', ['a', 'b']);
      const confirm = await ui.confirm('sure?');
      const input = await ui.input('name', 'placeholder');
      const editor = await ui.editor('edit');
      return { message: { select: select === undefined, confirm, input: input === undefined,
                          editor: editor === undefined, theme: ui.setTheme('x'), text: ui.getEditorText() } };
    });
  };)";

TEST_F(ExchangeTest, EveryDialogGetsItsDefaultAnswer) {
  auto plugin = write("p.js", kDialogPlugin);
  auto host = start({plugin});
  auto ui = std::make_shared<RecordingUi>();
  host.set_ui_handler(ui);
  auto answer = send(host, Event::SessionStart{});
  ASSERT_TRUE(answer && answer->message);
  // A cancelled answer makes select, input and editor undefined in the script, and confirm gives
  // plain false. setTheme and getEditorText return their values without a request, which is why
  // they are missing from the recorded list below.
  EXPECT_EQ(*answer->message, (json{{"select", true},
                                    {"confirm", false},
                                    {"input", true},
                                    {"editor", true},
                                    {"theme", {{"success", false}, {"error", "not supported"}}},
                                    {"text", ""}}));
  // Ids count up across both sorts of request: ui_0 to ui_7 for the calls that are not awaited,
  // ui_8 to ui_11 for the dialogs.
  EXPECT_THAT(ui->seen, ElementsAre("ui_0 notify", "ui_1 notify", "ui_2 setStatus", "ui_3 setStatus", "ui_4 setStatus",
                                    "ui_5 setTitle", "ui_6 setWidget", "ui_7 set_editor_text", "ui_8 select",
                                    "ui_9 confirm", "ui_10 input", "ui_11 editor"));
  EXPECT_TRUE(logged("debug Handled fire-and-forget UI request: notify"));
  EXPECT_TRUE(logged("debug Handled dialog UI request: select"));
}

TEST_F(ExchangeTest, InteractiveHandlerKeepsNotificationsAndStatuses) {
  auto plugin = write("p.js", kDialogPlugin);
  auto host = start({plugin});
  auto handler = std::make_shared<ExtensionUiHandler>();
  host.set_ui_handler(handler);
  ASSERT_TRUE(send(host, Event::SessionStart{}));
  // The lambda returns by value, so the test compares a copy of the list and not a reference into
  // the handler.
  auto notes = handler->notifications()->with([](auto& v) { return v; });
  EXPECT_THAT(notes, ElementsAre(UiNotification{"hello", "info"}, UiNotification{"careful", "warning"}));
  auto statuses = handler->statuses()->with([](auto& m) { return m; });
  // The second setStatus for k replaces one with two; the null status keeps its key with no text.
  EXPECT_EQ(statuses, (std::map<std::string, std::optional<std::string>>{{"k", "two"}, {"other", std::nullopt}}));
}

TEST_F(ExchangeTest, PrintHandlerLogsNotificationsByType) {
  auto plugin = write("p.js", kDialogPlugin);
  auto host = start({plugin});
  // false picks PrintUiHandler, which writes notifications to the module's logger; the first has
  // no type given and must log as info.
  host.set_ui_handler(make_ui_handler(false));
  ASSERT_TRUE(send(host, Event::SessionStart{}));
  EXPECT_TRUE(logged("info [extension] hello"));
  EXPECT_TRUE(logged("warning [extension] careful"));
}

}  // namespace
}  // namespace tamsu::plugin_host::testing
