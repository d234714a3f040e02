// The plugin runtime against real node hosts on small plugins, and the
// session context read from a real session database.

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::extensions {
namespace {

namespace fs = std::filesystem;
using hooks::Event;
using nlohmann::json;
using session::EntryId;
using session::SessionEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a label change as a session entry. Passing no text produces the form that removes the
// target's label instead of setting one.
SessionEntry::Label label_entry(const std::string& id, const std::string& parent, const std::string& target,
                                std::optional<std::string> text) {
  SessionEntry::Label l;
  l.base.id = EntryId(id);
  l.base.parent_id = EntryId(parent);
  // The timestamp is fixed so that an entry rebuilt from the same arguments serialises to the same
  // text; the context test compares stored text with such a rebuilt entry.
  l.base.timestamp = core::time::Instant{1'740'820'000, 0};
  l.target_id = EntryId(target);
  l.label = std::move(text);
  return l;
}

// Builds an entry that carries no label, used as a plain node in the entry tree. Without a parent
// it becomes a root.
SessionEntry::SessionInfo info_entry(const std::string& id, std::optional<std::string> parent) {
  SessionEntry::SessionInfo i;
  i.base.id = EntryId(id);
  if (parent) i.base.parent_id = EntryId(*parent);
  i.base.timestamp = core::time::Instant{1'740'820'000, 0};
  i.name = "info " + id;
  return i;
}

std::vector<std::string> ids_of(const std::vector<plugin_host::EntryJson>& entries) {
  std::vector<std::string> out;
  // Entries are pointers to JSON text, so each is parsed again. A missing or non-string id throws
  // and fails the test instead of being left out.
  for (const auto& e : entries) out.push_back(json::parse(*e).at("id").get<std::string>());
  return out;
}

// Fixture holding one temporary folder, one io_context and a captured log. Members are destroyed
// in reverse order, after the locals of the test body, so runtimes and connections made in a test
// are gone before the io_context, and the folder goes after both.
class PluginRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the latest 64 messages; older ones fall out, so a test that logs more can no longer
    // find its early lines.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Level and message only, with no time or logger name, so that logged() can compare whole
    // lines.
    sink_->set_pattern("%l %v");
    // spdlog throws when a name is registered twice, so a logger left under this name has to go
    // before the new one is registered.
    spdlog::drop("tamsu_runtime::extensions");
    auto logger = std::make_shared<spdlog::logger>("tamsu_runtime::extensions", sink_);
    spdlog::register_logger(logger);
  }
  // spdlog's registry is global to the process; without this drop, later tests would go on writing
  // into this test's sink.
  void TearDown() override { spdlog::drop("tamsu_runtime::extensions"); }

  // Runs the coroutine to its end on the test's one io_context: a host's
  // pipes belong to the context it was started on.
  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the calling thread until the operation is done. An exception thrown inside the
    // coroutine comes out of this call, and the tests' try blocks rely on that.
    return tamsu::testing::run_sync_on(io_, std::move(op));
  }

  fs::path plugin(const std::string& name, const std::string& text) { return dir_.write(name, text); }

  // Builds with the default limits; a test that needs shorter ones calls build_plugin_runtime
  // itself.
  PluginRuntime build(std::vector<fs::path> files, bool has_ui = false) {
    auto op = build_plugin_runtime(dir_.path(), std::move(files), has_ui);
    return run(std::move(op));
  }

  // A session database with a session "s1" in the temporary folder.
  session::SessionConnection open_session() {
    // The plain connection is used only to create the session record. It is then moved into the
    // shared form, where access goes through lock().
    auto conn = session::open_db(dir_ / "sessions.db");
    session::create_session_with_id(conn, "s1", dir_.path().string());
    return session::SharedConnection::make(std::move(conn));
  }

  void append(const session::SessionConnection& shared, const SessionEntry& entry,
              const std::string& session_id = "s1") {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // everything it uses across the suspension at lock(). The guard lives until the coroutine
    // ends, which keeps the append under the lock.
    auto op = [](session::SessionConnection c, SessionEntry e, std::string id) -> asio::awaitable<void> {
      auto guard = co_await c->lock();
      session::append_entry(guard.conn(), id, e);
    };
    run(op(shared, entry, session_id));
  }

  bool logged(const std::string& line) const {
    // Each line is copied, because the trailing newline added by the formatter has to be trimmed
    // before the comparison.
    for (auto l : sink_->last_formatted()) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  tools::ToolContext ctx_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(PluginRuntimeTest, NoFilesStartNoHost) {
  // The registry exists even without a host and keeps the folder and UI flag it was given, so
  // callers can use it without a special case for "no plugins".
  auto runtime = build({}, true);
  EXPECT_TRUE(runtime.tools.empty());
  EXPECT_EQ(runtime.extensions, ExtensionsResult{});
  ASSERT_TRUE(runtime.registry);
  EXPECT_FALSE(runtime.registry->host());
  EXPECT_EQ(runtime.registry->base_context().cwd, dir_.path().string());
  EXPECT_TRUE(runtime.registry->base_context().has_ui);
  // Without a host an event simply has no answer; it is not an error.
  auto op = runtime.registry->send_event(Event::SessionStart{});
  EXPECT_FALSE(run(std::move(op)));
}

TEST_F(PluginRuntimeTest, RegistrationsBecomeToolsListingAndCommandNames) {
  auto first = plugin("first.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'shared', description: 'First', parameters: { type: 'object' },
                         execute: () => ({ text: 'first' }) });
      api.registerCommand('hello', { description: 'Says hello', handler: () => 'hi' });
    };)");
  auto second = plugin("second.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'shared', description: 'Second', parameters: {},
                         execute: () => ({ text: 'second' }) });
      api.registerTool({ name: 'other', description: 'Other', parameters: {}, execute: () => ({}) });
    };)");
  // Tools are listed in file order and, within a file, in registration order: one from first.js,
  // then two from second.js. A repeated name does not remove the earlier entry, so the count is
  // three.
  auto runtime = build({first, second});

  ASSERT_EQ(runtime.tools.size(), 3u);
  EXPECT_EQ(runtime.tools[0]->name(), "shared");
  EXPECT_EQ(runtime.tools[0]->description(), "First");
  EXPECT_EQ(runtime.tools[0]->parameters_schema(), (json{{"type", "object"}}));
  EXPECT_EQ(runtime.tools[1]->name(), "shared");
  EXPECT_EQ(runtime.tools[1]->description(), "Second");
  EXPECT_EQ(runtime.tools[2]->name(), "other");
  // Plugin tools keep the interface's defaults: read-only, observation.
  EXPECT_EQ(runtime.tools[0]->metadata(), tools::ToolMetadata{});
  EXPECT_EQ(runtime.tools[0]->scheduling(json::object(), {}), tools::ToolScheduling::read_only());

  // The script keeps only the later definition of a name, so both run it.
  for (int i : {0, 1}) {
    auto op = runtime.tools[i]->execute(json::object(), ctx_, {});
    auto result = run(std::move(op));
    ASSERT_EQ(result.content.size(), 1u);
    // Entry 0 still describes itself as "First" but answers "second". The stored description
    // belongs to the registration, while the code that runs is found by name inside the script.
    EXPECT_EQ(std::get<core::types::ContentBlock::Text>(result.content[0].value).text, "second");
  }

  const auto& listing = runtime.extensions;
  ASSERT_EQ(listing.extensions.size(), 2u);
  EXPECT_EQ(listing.extensions[0].path, first.string());
  EXPECT_EQ(listing.extensions[1].path, second.string());
  // The path of a registered tool is not a file: it is built from the name, as in "<tool:shared>".
  // The owning script appears only in the extensions list.
  core::agent_session_extensions::RegisteredTool shared_record;
  shared_record.name = "shared";
  shared_record.path = "<tool:shared>";
  shared_record.source = "extension:plugin-host";
  ASSERT_EQ(listing.tools.size(), 3u);
  EXPECT_EQ(listing.tools[0], shared_record);
  EXPECT_EQ(listing.tools[2].path, "<tool:other>");
  EXPECT_THAT(listing.commands, ElementsAre(core::agent_session_extensions::RegisteredCommand{
                                    "hello", "Says hello", "<command:hello>", "extension:plugin-host"}));
  EXPECT_THAT(runtime.registry->command_names(), ElementsAre("hello"));
  EXPECT_TRUE(runtime.registry->host());
  // A UI handler is present even though this runtime was built with has_ui false.
  EXPECT_TRUE(runtime.registry->ui_handler());
}

TEST_F(PluginRuntimeTest, FailedStartIsTheHostError) {
  // The exit happens while the module is being loaded, before it can register anything.
  auto exits = plugin("exits.js", "process.exit(3);");
  try {
    // A failed start surfaces as PluginHostError, whereas a failing tool call surfaces as
    // TamsuError. Callers have to handle the two separately. The exit code 3 does not appear in
    // the message.
    auto op = build_plugin_runtime(dir_.path(), {exits}, false);
    run(std::move(op));
    FAIL() << "started";
  } catch (const plugin_host::PluginHostError& e) {
    EXPECT_EQ(e.kind(), plugin_host::PluginHostError::Kind::ProcessExited);
    EXPECT_STREQ(e.what(), "plugin host process exited unexpectedly");
  }
}

TEST_F(PluginRuntimeTest, ToolResultsMapToBlocksDetailsAndErrorFlag) {
  using Text = core::types::ContentBlock::Text;
  using Image = core::types::ContentBlock::Image;
  struct Case {
    const char* name;
    json result;
    std::vector<core::types::ContentBlock> content;
    std::optional<json> details;
    bool is_error;
  };
  // Named because the expected text is derived from it: when neither content nor text yields a
  // block, the whole value is dumped, with "extra" included.
  json empty_content = {{"content", json::array()}, {"extra", 1}};
  // In the first case four elements give two blocks, since a text of 5 is not a string and "video"
  // is not a known type. In the third, mime_type is present but is a number, so mimeType is not
  // consulted, the image is dropped, and the then empty content falls back to "text". The flag
  // cases follow the same pattern: the presence of isError decides, even when its value is false
  // or "yes".
  std::vector<Case> cases = {
      {"text and image blocks in order",
       {{"content",
         {{{"type", "text"}, {"text", "a"}},
          {{"type", "image"}, {"data", "QUJD"}, {"mime_type", "image/png"}},
          {{"type", "text"}, {"text", 5}},
          {{"type", "video"}, {"data", "x"}}}}},
       {Text{"a"}, Image{"QUJD", "image/png"}},
       std::nullopt,
       false},
      {"mimeType when mime_type is missing",
       {{"content", {{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/gif"}}}}},
       {Image{"QUJD", "image/gif"}},
       std::nullopt,
       false},
      {"a non-text mime_type skips the element",
       {{"content", {{{"type", "image"}, {"data", "QUJD"}, {"mime_type", 7}, {"mimeType", "image/gif"}}}},
        {"text", "fallback"}},
       {Text{"fallback"}},
       std::nullopt,
       false},
      {"empty content and no text: the value as indented JSON",
       empty_content,
       {Text{empty_content.dump(2)}},
       std::nullopt,
       false},
      {"a bare value", json("plain"), {Text{"\"plain\""}}, std::nullopt, false},
      {"null details are kept", {{"text", "t"}, {"details", nullptr}}, {Text{"t"}}, json(nullptr), false},
      {"isError true", {{"text", "t"}, {"isError", true}, {"is_error", false}}, {Text{"t"}}, std::nullopt, true},
      {"isError must be the boolean true", {{"text", "t"}, {"isError", "yes"}}, {Text{"t"}}, std::nullopt, false},
      {"is_error when isError is absent", {{"text", "t"}, {"is_error", true}}, {Text{"t"}}, std::nullopt, true},
      {"isError present but false wins over is_error",
       {{"text", "t"}, {"isError", false}, {"is_error", true}},
       {Text{"t"}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = map_plugin_tool_result(c.result);
    EXPECT_EQ(result.content, c.content);
    // An explicit null and a missing key are different outcomes: the first is a JSON null, the
    // second no value.
    EXPECT_EQ(result.details, tamsu::core::json::OptionalTree(c.details));
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_FALSE(result.artifact_path);
  }
}

TEST_F(PluginRuntimeTest, ToolCallsRunThroughTheHostAndFailAsPluginErrors) {
  auto file = plugin("tools.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'echo', description: '', parameters: {},
                         execute: (id, params) => ({ content: [{ type: 'text', text: id + ':' + params.n }],
                                                     details: { seen: params.n } }) });
      api.registerTool({ name: 'throws', description: '', parameters: {},
                         execute: async () => { throw new Error('disk on fire'); } });
    };)");
  auto runtime = build({file});
  // The script's first argument is the tool's name and the second holds the parameters, so an
  // input of n = 4 comes back as "echo:4".
  auto echo = runtime.tools[0]->execute(json{{"n", 4}}, ctx_, {});
  auto result = run(std::move(echo));
  EXPECT_EQ(result.content, (std::vector<core::types::ContentBlock>{core::types::ContentBlock::Text{"echo:4"}}));
  EXPECT_EQ(result.details, (json{{"seen", 4}}));

  // The rejected promise becomes a Plugin error. Its text is the script's own message, and
  // display() puts the "Plugin error: " prefix before it.
  auto throws = runtime.tools[1]->execute(json::object(), ctx_, {});
  try {
    run(std::move(throws));
    FAIL() << "no error";
  } catch (const core::TamsuError& e) {
    EXPECT_EQ(e.kind(), core::TamsuError::Kind::Plugin);
    EXPECT_EQ(e.display(), "Plugin error: disk on fire");
  }
}

// A call's outcome kind (none when it answered) and how long it took.
asio::awaitable<std::pair<std::optional<core::TamsuError::Kind>, std::chrono::milliseconds>> timed_call(
    std::shared_ptr<tools::Tool> tool, tools::ToolContext ctx, core::CancellationToken cancel) {
  // An asio awaitable starts lazily, so the clock starts when the coroutine is first awaited or
  // spawned, not when timed_call is called. The tool pointer, context and token are held by value,
  // which lets a detached call outlive the code that spawned it.
  auto start = std::chrono::steady_clock::now();
  std::optional<core::TamsuError::Kind> kind;
  try {
    co_await tool->execute(json::object(), ctx, std::move(cancel));
  } catch (const core::TamsuError& e) {
    // Only TamsuError counts as an outcome; any other exception passes on to the caller.
    kind = e.kind();
  }
  co_return std::make_pair(
      kind, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
}

TEST_F(PluginRuntimeTest, ACancelledToolCallEndsPromptlyAndLeavesTheHostUsable) {
  auto file = plugin("tools.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'never', description: '', parameters: {}, execute: () => new Promise(() => {}) });
      api.registerTool({ name: 'echo', description: '', parameters: {}, execute: () => ({ text: 'still here' }) });
    };)");
  plugin_host::PluginHostLimits limits;
  // A call that ignored its token would end here instead.
  limits.tool_response = std::chrono::seconds(4);
  auto start = build_plugin_runtime(dir_.path(), {file}, false, limits);
  auto runtime = run(std::move(start));
  auto never = runtime.tools[0];
  auto host = runtime.registry->host();
  // The cases cover three states of a call at cancellation: running in node, queued for the host,
  // and not yet begun.
  struct Case {
    const char* name;
    bool behind_another_call;
    bool cancelled_before;
  };
  const Case cases[] = {
      {"cancelled while node works on it", false, false},
      {"cancelled while it waits for the host behind another call", true, false},
      {"cancelled before it starts", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two calls have separate tokens, so cancelling the measured one leaves the call that
    // holds the host running.
    core::CancellationToken ahead_token;
    core::CancellationToken token;
    if (c.cancelled_before) token.cancel();
    auto body = [&]() -> asio::awaitable<std::pair<std::optional<core::TamsuError::Kind>, std::chrono::milliseconds>> {
      auto executor = co_await asio::this_coro::executor;
      if (c.behind_another_call) {
        auto ahead = timed_call(never, ctx_, ahead_token);
        asio::co_spawn(executor, std::move(ahead), asio::detached);
        // Spawning does not mean the host is taken yet. Polling until it is busy ensures that the
        // measured call really has to queue.
        while (!host->busy()) {
          asio::steady_timer t(executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      // Cancels from another thread after 200 ms, while this coroutine is suspended in the call.
      // The copied token shares its state with the original. In the last case the token is already
      // cancelled and this merely cancels it again.
      std::thread([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
      }).detach();
      auto call = timed_call(never, ctx_, token);
      auto outcome = co_await std::move(call);
      // The call ahead never finishes by itself, so it is released once the measured one is done.
      // Doing so earlier would free the host and spoil the queueing case.
      ahead_token.cancel();
      co_return outcome;
    };
    auto [kind, took] = run(body());
    EXPECT_EQ(kind, core::TamsuError::Kind::Aborted);
    // Cancellation comes at about 200 ms and the response limit at 4 s. A bound of 1500 ms leaves
    // room for a slow machine, yet a call that ended through the limit would still fail.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_FALSE(host->busy());
  }
  // Runs on the same host after three cancelled rounds, with promises in the script that never
  // settled.
  auto echo = runtime.tools[1]->execute(json::object(), ctx_, {});
  auto result = run(std::move(echo));
  EXPECT_EQ(result.content, (std::vector<core::types::ContentBlock>{core::types::ContentBlock::Text{"still here"}}));
}

TEST_F(PluginRuntimeTest, LabelsMapFollowsStoredOrder) {
  // Later entries override earlier ones: a1 goes from "first" to "second", and b2 gets "bee"
  // before l4, which has no text, removes it. The malformed label, the info entry and the bare
  // string are passed over without an error, so only a1 remains.
  std::vector<json> entries = {
      session::to_json_value(label_entry("l1", "r", "a1", "first")),
      json{{"type", "label"}, {"garbage", true}},
      session::to_json_value(label_entry("l2", "l1", "b2", "bee")),
      session::to_json_value(info_entry("i1", "l2")),
      session::to_json_value(label_entry("l3", "i1", "a1", "second")),
      session::to_json_value(label_entry("l4", "l3", "b2", std::nullopt)),
      json("not an entry"),
  };
  EXPECT_EQ(build_labels_map(entries), (std::map<std::string, std::string>{{"a1", "second"}}));
}

TEST_F(PluginRuntimeTest, ContextCarriesEntriesBranchLabelsAndSessionFacts) {
  auto shared = open_session();
  // The tree forks at u1: a1 and b1 are both its children, and the labels l1, l2 and l3 form a
  // chain below b1. That leaves a1 as a side branch.
  append(shared, info_entry("u1", std::nullopt));
  append(shared, info_entry("a1", "u1"));
  append(shared, info_entry("b1", "u1"));
  append(shared, label_entry("l1", "b1", "a1", "first"));
  append(shared, label_entry("l2", "l1", "u1", "root"));
  append(shared, label_entry("l3", "l2", "a1", std::nullopt));
  {
    auto guard_op = [](session::SessionConnection c) -> asio::awaitable<void> {
      auto guard = co_await c->lock();
      // The name is set on the session itself and adds no entry, which is why six ids are expected
      // below.
      session::set_session_name(guard.conn(), "s1", "My session");
    };
    run(guard_op(shared));
  }

  plugin_host::PluginContext base;
  base.cwd = "/work";
  // No host is given: building a context needs only the base values and, once bound, the database.
  ExtensionCommandRegistry registry(base, nullptr, {}, nullptr);
  auto unbound = run(registry.build_context());
  EXPECT_TRUE(unbound.session_entries.empty());
  EXPECT_FALSE(unbound.session_id);

  registry.bind_session_context(shared, "s1", std::string("/tmp/s1.jsonl"));
  auto context = run(registry.build_context());
  EXPECT_EQ(context.cwd, "/work");
  EXPECT_THAT(ids_of(context.session_entries), ElementsAre("u1", "a1", "b1", "l1", "l2", "l3"));
  // The branch runs from the leaf l3 back through its parents to u1 and is listed root first. a1
  // is not on that path, although it is among the entries.
  EXPECT_THAT(ids_of(context.session_branch), ElementsAre("u1", "b1", "l1", "l2", "l3"));
  // l1 labels a1 and l3 takes that label away again, so only the label on u1 is left.
  EXPECT_EQ(context.labels, (std::map<std::string, std::string>{{"u1", "root"}}));
  EXPECT_EQ(context.leaf_id, "l3");
  EXPECT_EQ(context.session_name, "My session");
  EXPECT_EQ(context.session_id, "s1");
  EXPECT_EQ(context.session_file, "/tmp/s1.jsonl");
  // Neither the base context nor the binding supplies a prompt, so it stays unset.
  EXPECT_FALSE(context.system_prompt);
  // The stored JSON form, object keys in byte order.
  EXPECT_EQ(*context.session_entries[3], session::to_json_value(label_entry("l1", "b1", "a1", "first")).dump());

  // Each entry's text is made once: the next context shares it.
  append(shared, info_entry("c1", "l3"));
  auto again = run(registry.build_context());
  ASSERT_EQ(again.session_entries.size(), 7u);
  // get() compares addresses, not text. Equal strings in separate allocations would fail here.
  EXPECT_EQ(again.session_entries[0].get(), context.session_entries[0].get());
  // The branch points at the same text objects as the entry list and does not hold copies of its
  // own.
  EXPECT_EQ(again.session_branch[0].get(), context.session_entries[0].get());
  EXPECT_EQ(ids_of(again.session_entries).back(), "c1");
  EXPECT_EQ(again.leaf_id, "c1");

  // A new binding replaces the old one and its entries.
  registry.bind_session_context(shared, "missing", std::nullopt);
  // Binding to an id with no stored rows is accepted: the id is reported as given and the lists
  // are empty. The empty labels show that nothing derived from the earlier session is carried
  // over.
  auto other = run(registry.build_context());
  EXPECT_TRUE(other.session_entries.empty());
  EXPECT_TRUE(other.labels.empty());
  EXPECT_EQ(other.session_id, "missing");
  EXPECT_FALSE(other.session_file);
}

TEST_F(PluginRuntimeTest, SessionWithoutARecordHasEntriesButNoLeafOrName) {
  auto shared = open_session();
  // No session record is created for "orphan"; its entries are stored all the same.
  append(shared, info_entry("x1", std::nullopt), "orphan");
  append(shared, label_entry("x2", "x1", "x1", "mark"), "orphan");
  ExtensionCommandRegistry registry({}, nullptr, {}, nullptr);
  registry.bind_session_context(shared, "orphan", std::nullopt);
  auto context = run(registry.build_context());
  EXPECT_THAT(ids_of(context.session_entries), ElementsAre("x1", "x2"));
  EXPECT_EQ(context.labels, (std::map<std::string, std::string>{{"x1", "mark"}}));
  // Entries and labels come from the stored entries, but leaf and name need the session record.
  // Without a leaf there is no starting point for the walk to the root, so the branch is empty as
  // well.
  EXPECT_FALSE(context.leaf_id);
  EXPECT_FALSE(context.session_name);
  EXPECT_TRUE(context.session_branch.empty());
}

TEST_F(PluginRuntimeTest, EventsReachPluginsWithTheSessionContext) {
  auto file = plugin("events.js", R"(
    module.exports = (api) => {
      api.on('input', (event, ctx) => ({ text: event.text + '|' + ctx.sessionManager.getEntries().length + '|' +
          ctx.sessionManager.getBranch().length + '|' + ctx.sessionManager.getLeafId() + '|' +
          ctx.sessionManager.getLabel('u1') + '|' + ctx.sessionManager.getSessionId() }));
    };)");
  auto runtime = build({file});
  auto shared = open_session();
  append(shared, info_entry("u1", std::nullopt));
  append(shared, label_entry("l1", "u1", "u1", "top"));
  // The binding comes after the plugins have loaded. That is enough, because the handler sees the
  // session data when the event is sent.
  runtime.registry->bind_session_context(shared, "s1", std::nullopt);
  auto op = runtime.registry->send_event(Event::Input{"hi", "interactive"});
  auto result = run(std::move(op));
  ASSERT_TRUE(result);
  // Reads as event text, number of entries, length of the branch, leaf id, label of u1 and session
  // id.
  EXPECT_EQ(result->text, "hi|2|2|l1|top|s1");
}

TEST(ExtensionCommandRegistryLimit, IsFiveSeconds) {
  // Pins the default, because the timeout test below replaces it with a shorter limit.
  EXPECT_EQ(ExtensionCommandRegistry::kEventTimeLimit, std::chrono::seconds(5));
}

TEST_F(PluginRuntimeTest, EventWaitingBehindAToolCallTimesOutAtTheEventLimit) {
  // The tool call holds the host well past the event's limit.
  auto file = plugin("slow.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'slow', description: '', parameters: {},
                         execute: () => new Promise((resolve) => setTimeout(() => resolve({ text: 'done' }), 1300)) });
      api.on('turn_start', () => ({ reason: 'answered' }));
    };)");
  auto runtime = build({file});
  // The limit of 400 ms lies well below the tool's 1300 ms, so it runs out while the event is
  // still waiting for the host.
  runtime.registry->set_event_time_limit(std::chrono::milliseconds(400));
  auto host = runtime.registry->host();
  auto event_op = [](std::shared_ptr<ExtensionCommandRegistry> registry, std::shared_ptr<SharedPluginHost> h)
      -> asio::awaitable<std::pair<std::optional<hooks::HookResult>, std::chrono::milliseconds>> {
    // Sent once the tool call holds the host.
    while (!h->busy()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The time spent waiting for the tool call to begin is left out of the measurement.
    auto start = std::chrono::steady_clock::now();
    auto result = co_await registry->send_event(Event::TurnStart{1});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    co_return std::make_pair(std::move(result), took);
  };
  auto both = [this](std::shared_ptr<tools::Tool> tool,
                     asio::awaitable<std::pair<std::optional<hooks::HookResult>, std::chrono::milliseconds>> event)
      -> asio::awaitable<
          std::tuple<tools::ToolResult, std::pair<std::optional<hooks::HookResult>, std::chrono::milliseconds>>> {
    using namespace asio::experimental::awaitable_operators;
    auto call = tool->execute(json::object(), ctx_, {});
    // The && operator runs both operations at once on the same context and completes when both
    // have finished. Awaiting them one after the other would free the host before the event was
    // sent, and nothing would time out.
    auto together = std::move(call) && std::move(event);
    co_return co_await std::move(together);
  };
  auto [done, sent] = run(both(runtime.tools[0], event_op(runtime.registry, host)));
  auto [answer, took] = sent;
  EXPECT_FALSE(answer);
  // The lower bound sits slightly under the 400 ms limit to allow for rounding to whole
  // milliseconds. The upper bound is below the tool's 1300 ms, so the event must have given up
  // before the host was free.
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::milliseconds(1200));
  // A timeout is logged as a warning and gives an empty answer; it does not throw. The limit is
  // printed in seconds, so 400 ms appears as 0.4s.
  EXPECT_TRUE(logged("warning extension event timed out after 0.4s: " + hooks::describe_event(Event::TurnStart{1})));
  // The tool call that held the host is not disturbed by the event giving up behind it.
  EXPECT_EQ(done.content, (std::vector<core::types::ContentBlock>{core::types::ContentBlock::Text{"done"}}));

  // The host is free again and answers the next event.
  auto next = runtime.registry->send_event(Event::TurnStart{2});
  // The short limit still applies here, so the reply also has to arrive within 400 ms.
  auto later = run(std::move(next));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->reason, "answered");
}

}  // namespace
}  // namespace tamsu::runtime::extensions
