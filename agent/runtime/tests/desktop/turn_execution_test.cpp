// Whole desktop turns against the fake provider server: begin, run and
// finish over the desktop's real session database.

#include "tamsu/runtime/desktop/turn_execution.hpp"

#include <fstream>

#include "desktop_session_fixture.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/shared_context.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/task_operator/runner.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/tools/types/session_observation.hpp"
#include "turn_runner/fake_provider.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using test::error_of;
using test::identity_message;
using tools::ToolExecutionPolicy;
using turn_runner::TurnEvent;
namespace ev = turn_runner::events;
namespace fake = turn_runner::test;

// A runner that sends one event of its own before the real turn.
TurnTaskRunner sending_first(TurnEvent event) {
  // The event is captured by value because the runner is called after this function has returned.
  // The lambda is a coroutine that reads the capture when it runs, so the runner object must live
  // until then.
  return [event](turn_runner::TurnConfig config, turn_runner::TurnEventSender events,
                 std::string prompt) -> asio::awaitable<std::pair<turn_runner::TurnConfig, turn_runner::TurnResult>> {
    // Sent before events is moved into the real turn, so it comes ahead of the events that turn
    // sends.
    events.send(event);
    co_return co_await turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
  };
}

// A runner that never got to run the turn: its task dies.
asio::awaitable<std::pair<turn_runner::TurnConfig, turn_runner::TurnResult>> throwing_runner(
    turn_runner::TurnConfig, turn_runner::TurnEventSender, std::string) {
  throw std::runtime_error("the task broke");
  // Not reached, but the co_return makes this function a coroutine. The exception therefore
  // appears when the task is awaited and not when the runner is called.
  co_return std::pair<turn_runner::TurnConfig, turn_runner::TurnResult>{};
}

// Stands for the chat engine's child-agent runner; never asked here.
class IdleChildRunner : public task_operator::ChildAgentRunner {
 public:
  // Being no coroutine, this throws at the call itself. The other methods finish at once, and wait
  // reports a timeout.
  asio::awaitable<task_operator::SpawnedTask> spawn(task_operator::SpawnRequest) override {
    throw std::runtime_error("not used");
  }
  asio::awaitable<void> send(std::string, std::string) override { co_return; }
  asio::awaitable<task_operator::ChildWaitOutcome> wait(std::uint64_t) override {
    co_return task_operator::ChildWaitOutcome{task_operator::ChildWaitOutcome::TimedOut{}};
  }
  asio::awaitable<void> close(std::string) override { co_return; }
};

class DesktopTurn : public test::DesktopSessionTest {
 protected:
  // A turn that succeeds fills detail; one that throws leaves it unset and puts the exception's
  // text in error. Events seen before a failure are kept in either case.
  struct Outcome {
    std::optional<DesktopChatSessionDetail> detail;
    std::string error;
    std::vector<TurnEvent> events;
  };

  // Takes a turn through its three steps: begin with the prompt and attachments, run while
  // collecting events, then finish to get the session detail. With the default arguments the
  // runner is empty and there is no request id, so tests pass a runner just where they want to
  // disturb the turn.
  Outcome turn(DesktopRuntimeSession& s, std::string prompt, std::vector<std::string> attachments = {},
               TurnTaskRunner runner = {}, std::optional<std::string> request_id = std::nullopt) {
    Outcome out;
    // Captures by reference, prompt and attachments included, and moves from them. That works
    // because the coroutine is run to its end below, inside this call.
    auto whole = [&]() -> asio::awaitable<DesktopChatSessionDetail> {
      auto begun = begin_message_streaming_with_request_id(s, std::move(prompt), std::move(attachments),
                                                           core::CancellationToken(), request_id, runner);
      auto started = co_await std::move(begun);
      auto running = started.run([&](const TurnEvent& e) { out.events.push_back(e); });
      auto result = co_await std::move(running);
      // Reached when neither beginning nor running threw. A failure can still surface here, and it
      // ends in the same catch.
      co_return finish_message_streaming(s, std::move(result));
    };
    try {
      out.detail = run(whole());
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  }

  // Body of the i-th request the fake server received, counted over the whole test and not per
  // turn. An index past the end throws.
  json request(std::size_t i) { return json::parse(server_.requests().at(i).body); }

  // The stored session entries as (type, text of the first block).
  std::vector<session::SessionEntry> entries(DesktopRuntimeSession& s) {
    std::vector<session::SessionEntry> out;
    for (const auto& row : session::get_entries(s.setup.conn, s.setup.session_id)) {
      out.push_back(session::parse_entry(row));
    }
    return out;
  }
};

// Counts events by their type alone, whatever they carry. E has to be one of the event variant's
// alternatives or this does not compile.
template <class E>
std::size_t count(const std::vector<TurnEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<E>(e);
  return n;
}

TEST_F(DesktopTurn, AWholeTurnReadsAFileAndFinishesWithTheSessionDetail) {
  std::ofstream(sb_.project() / "note.txt") << "the note says hello\n";
  // The answers are used in the order they are queued. The first turn takes two, the tool call and
  // the text that follows its result, and the second turn takes the third.
  server_.enqueue(fake::tool_answer({fake::sse_tool_call(0, "call_1", "read", R"({"path":"note.txt"})")}));
  server_.enqueue(fake::text_answer("It says hello"));
  server_.enqueue(fake::text_answer("Second answer"));
  auto s = make();
  s.set_task_operator_runner(std::make_shared<IdleChildRunner>());

  const auto out = turn(s, "  What does the note say?  ", {}, {}, std::string("request-1"));
  ASSERT_TRUE(out.detail) << out.error;
  EXPECT_EQ(count<ev::ToolResult>(out.events), 1u);
  EXPECT_EQ(count<ev::Finished>(out.events), 1u);
  // Two messages, although the turn stored a tool call and its result as well: these fold into the
  // assistant's message. The prompt was trimmed on the way in.
  ASSERT_EQ(out.detail->messages.size(), 2u);
  EXPECT_EQ(out.detail->messages[0].text, "What does the note say?");
  EXPECT_EQ(out.detail->messages[0].entry_id, "request-1") << "the request id is the user message's id";
  EXPECT_EQ(out.detail->messages[1].text, "It says hello");
  EXPECT_NE(out.detail->title, "New chat") << "named from the prompt";
  EXPECT_EQ(s.setup.tool_registry.tools.size(), 1u) << "the session has its tools back";

  // The first request carries the system prompt and the tool list; request 1 is the follow-up that
  // carries the file's text back to the model.
  const auto first = request(0);
  const std::string system = first["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("<desktop_owner_agent_persona>")) << system;
  EXPECT_NE(system.find("\"platform\":\"linux\""), std::string::npos);
  EXPECT_NE(system.find("\"executionPolicy\":\"safety\""), std::string::npos);
  EXPECT_EQ(first["tools"].size(), 1u);
  EXPECT_NE(request(1).dump().find("the note says hello"), std::string::npos) << "the tool's result went back";

  // Kept to compare with after the next turn, which must not replace the connection.
  const auto shared = s.setup.sibling_conn;
  ASSERT_TRUE(turn(s, "And now?").detail);
  EXPECT_EQ(s.setup.sibling_conn, shared) << "later turns reuse the store connection";
  // Refused before the server is asked, so the count below is 3: two requests for the first turn
  // and one for the second.
  EXPECT_EQ(turn(s, " \n ").error, "Message cannot be empty");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(DesktopTurn, OnlyAnErrorEventFailsATurnThatTheRunnerFinished) {
  auto s = make();
  server_.enqueue(fake::text_answer("Fine"));
  // The extra warning is passed on and the turn still ends with its detail.
  const auto warned = turn(s, "hello", {}, sending_first(ev::Warning{"context is nearly full"}));
  ASSERT_TRUE(warned.detail) << warned.error;
  EXPECT_EQ(count<ev::Warning>(warned.events), 1u) << "the warning reaches the callback";

  server_.enqueue(fake::text_answer("Fine again"));
  // The real turn runs and is answered as well, but the error event sent ahead of it decides the
  // outcome and its text becomes the turn's error.
  const auto errored = turn(s, "hello again", {}, sending_first(ev::Error{"a hook broke"}));
  EXPECT_EQ(errored.error, "a hook broke");
  EXPECT_EQ(s.setup.tool_registry.tools.size(), 1u);
}

TEST_F(DesktopTurn, ATurnTaskThatDiesOrPanicsFailsAndTheSessionKeepsItsTools) {
  auto s = make();
  // The exception leaves the runner itself, so its text arrives behind the prefix "turn task
  // failed: ". No answer is queued in this test, since neither turn gets as far as the fake
  // server.
  const auto died = turn(s, "hello", {}, throwing_runner);
  EXPECT_EQ(died.error, "turn task failed: the task broke");
  EXPECT_EQ(s.setup.tool_registry.tools.size(), 1u) << "tools at once, without a reload";

  // Changes just the provider and then runs the real turn, so here the failure happens inside
  // run_turn. That path has its own error text and also sends one error event, which the callback
  // sees.
  auto keep_provider = [](turn_runner::TurnConfig config, turn_runner::TurnEventSender events, std::string prompt) {
    config.provider = std::make_shared<fake::ThrowingProvider>(true);
    return turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
  };
  const auto panicked = turn(s, "hello", {}, keep_provider);
  EXPECT_EQ(panicked.error, "turn runner panicked: no name today");
  ASSERT_EQ(count<ev::Error>(panicked.events), 1u);
  EXPECT_EQ(s.setup.tool_registry.tools.size(), 1u);
}

TEST_F(DesktopTurn, ImagesAndFilesAreAttachedToTheStoredMessage) {
  const fs::path image = sb_.root() / "shot.png";
  // Not a picture that could be decoded; the turn attaches it all the same. The hex escape ends
  // before "P", which is not a hex digit.
  std::ofstream(image, std::ios::binary) << "\x89PNG fake bytes";
  const fs::path file = sb_.root() / "notes.txt";
  std::ofstream(file) << "attached notes text\n";
  server_.enqueue(fake::text_answer("Seen"));
  server_.enqueue(fake::text_answer("Seen alone"));
  auto s = make();

  // The two attachments take different ways: the image becomes a block of the user message, and
  // the text of the file goes into a custom message stored right after it.
  const auto out = turn(s, "Look at these", {image.string(), file.string()});
  ASSERT_TRUE(out.detail) << out.error;
  const auto stored = entries(s);
  ASSERT_GE(stored.size(), 3u);
  const auto* user = stored[0].as<session::SessionEntry::Message>();
  ASSERT_TRUE(user);
  const auto& content = std::get<core::types::UserMessage>(user->message.value).content;
  // The prompt and the image. The text file is not among these blocks.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(std::get<core::types::ContentBlock::Text>(content[0].value).text, "Look at these");
  EXPECT_TRUE(std::holds_alternative<core::types::ContentBlock::Image>(content[1].value));
  const auto* context = stored[1].as<session::SessionEntry::CustomMessage>();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->custom_type, "desktop_attachment_context");
  ASSERT_EQ(context->content.size(), 1u);
  EXPECT_NE(std::get<core::types::ContentBlock::Text>(context->content[0].value).text.find("attached notes text"),
            std::string::npos);
  // The details of the custom message list both attachments, the image too, which is how the
  // loaded chat message below comes to show two.
  EXPECT_EQ(attachments_from_details(&*context->details).size(), 2u);
  EXPECT_EQ(out.detail->messages.at(0).attachments.size(), 2u);
  EXPECT_NE(request(0).dump().find("image_url"), std::string::npos);

  // A second session with its own id, so that its title comes from its own first turn. An empty
  // prompt is accepted when something is attached.
  auto only_image = make(true, "s2");
  const auto alone = turn(only_image, "", {image.string()});
  ASSERT_TRUE(alone.detail) << alone.error;
  EXPECT_EQ(alone.detail->title, session::attachment_session_title(1, true)) << "named by the attachment";
  // A search that may match at position 0 alone, so this checks how the error begins and leaves
  // the rest of it open. The turn fails on the unreadable path, and no answer is queued for it.
  EXPECT_EQ(turn(only_image, "x", {(sb_.root() / "gone.png").string()}).error.rfind("Could not read image ", 0), 0u);
}

TEST_F(DesktopTurn, ASharedRequestRunsWithoutTheOwnersLocalPowers) {
  auto s = make();
  // The session itself has the widest settings of this test, so whatever is absent from the shared
  // configuration below was taken away for the request.
  s.setup.tool_context.execution_policy = ToolExecutionPolicy::Yolo;
  s.setup.tool_context.session_observation_runtime = std::make_shared<tools::SessionObservationRuntime>();
  s.set_task_operator_runner(std::make_shared<IdleChildRunner>());
  sync_runtime_identity(s, {identity_message("r1", "owner", "guest")});

  // With the flag off, a shared configuration loses the observation and task operator runtimes;
  // with it on, as in the next one, it keeps both. Under Yolo the task operator stays even with
  // the flag off, and the session's own extensions are used.
  auto shared = build_turn_config(s, core::CancellationToken(), ToolExecutionPolicy::Shared, false, sb_.project());
  EXPECT_FALSE(shared.tool_context.session_observation_runtime);
  EXPECT_FALSE(shared.tool_context.task_operator_runtime);
  ASSERT_TRUE(shared.extensions);
  EXPECT_FALSE(shared.extensions->host()) << "an empty registry: no plugin hears the turn";
  auto observing = build_turn_config(s, core::CancellationToken(), ToolExecutionPolicy::Shared, true, sb_.project());
  EXPECT_TRUE(observing.tool_context.session_observation_runtime);
  EXPECT_TRUE(observing.tool_context.task_operator_runtime);
  auto owner = build_turn_config(s, core::CancellationToken(), ToolExecutionPolicy::Yolo, false, sb_.project());
  EXPECT_TRUE(owner.tool_context.task_operator_runtime);
  EXPECT_EQ(owner.extensions, s.setup.extensions);

  const fs::path file = sb_.root() / "notes.txt";
  std::ofstream(file) << "x";
  // The path is refused while the turn is being set up, before a request goes out. That is why the
  // next turn's request is number 0.
  EXPECT_EQ(turn(s, "read this", {file.string()}).error,
            "Local attachment paths are unavailable for non-owner shared requests");

  server_.enqueue(fake::text_answer("Hello guest"));
  // Naming a file in the prompt does not fail the turn as attaching it does.
  const auto out = turn(s, "hi @notes.txt");
  ASSERT_TRUE(out.detail) << out.error;
  const std::string system = request(0)["messages"][0]["content"];
  // The notice must be the last thing in the system prompt, which is why the end is compared and
  // not just the presence of the text.
  EXPECT_TRUE(
      system.ends_with("Runtime authority: non-owner shared request. Local files, shell commands and "
                       "desktop applications are unavailable. Do not claim to have used them."));
  EXPECT_EQ(entry_types(s).at(1), "runtime_identity_prompt") << "the identity's first turn froze the prompt";

  // The newest identity message now names the owner on both sides, and the account signed in below
  // matches it. The turn then leaves the shared policy although an earlier prompt was frozen in
  // this session.
  sync_runtime_identity(s, {identity_message("r2", "owner", "owner")});
  s.set_signed_in_account(std::string("owner"));
  server_.enqueue(fake::text_answer("Hello owner"));
  ASSERT_TRUE(turn(s, "hi").detail);
  EXPECT_NE(request(1)["messages"][0]["content"].get<std::string>().find("\"executionPolicy\":\"yolo\""),
            std::string::npos)
      << "the signed-in owner runs under the session's own policy";
}

TEST_F(DesktopTurn, ARequestLeftOpenByARestartIsMarkedInterrupted) {
  {
    // The app stopped after storing a message and before any answer.
    auto before = make();
    // The row has to be stored before an entry can be appended to it. This session object is gone
    // at the end of the block, before the resume below.
    before.materialize_session();
    // The callback is handed the current leaf, which may be none, and uses it as the new entry's
    // parent.
    session::append_entry_at_leaf(before.setup.conn, "s1", [](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
      core::types::UserMessage user;
      user.content.push_back(core::types::ContentBlock::Text{"Are you there?"});
      m.message = user;
      return session::SessionEntry(std::move(m));
    });
  }

  auto resumed = run(DesktopRuntimeSession::resume(sb_.project(), "s1"));
  // The resumed session does not come from make, so the test points it at the fake server itself,
  // and does so before the turn sends anything.
  point_at_server(resumed.setup);
  server_.enqueue(fake::text_answer("Back again"));
  const auto out = turn(resumed, "Hello after the restart");
  ASSERT_TRUE(out.detail) << out.error;
  const auto stored = entries(resumed);
  std::vector<std::string> texts;
  for (const auto& entry : stored) {
    const auto* m = entry.as<session::SessionEntry::Message>();
    // Skips entries that are not messages, so that the positions checked below count messages
    // alone.
    if (!m) continue;
    if (const auto* a = std::get_if<core::types::AssistantMessage>(&m->message.value)) {
      // An assistant message is recorded with its error text. A normal answer has none and becomes
      // just "assistant:".
      texts.push_back("assistant:" + (a->error_message ? *a->error_message : std::string()));
    } else if (std::holds_alternative<core::types::UserMessage>(m->message.value)) {
      texts.push_back("user");
    }
  }
  ASSERT_GE(texts.size(), 4u);
  // Counted from the end, the expected order is the old question, the interruption, the new
  // question and its answer. The interruption is stored as an assistant message with an error, so
  // the open question is closed before the new one follows.
  EXPECT_EQ(texts[texts.size() - 3], std::string("assistant:") + std::string(kInterruptedRequestText));
  EXPECT_EQ(texts[texts.size() - 2], "user");
  EXPECT_EQ(texts.back(), "assistant:");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
