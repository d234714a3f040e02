/*
 * Checks how an agent session builds its tool catalogue, how it passes events to listeners, and
 * how a runtime bootstrap becomes a session. The catalogue is put together at construction from
 * base, custom and registered tools, and the tests read the outcome from session.state. Events
 * reach listeners either through emit_ref or through the callable in state.agent_subscription, and
 * both routes share one locked listener list. The runtime cases compare the new session with its
 * bootstrap and show that the runtime keeps a model selection of its own.
 */
#include "tamsu/core/agent_session/session.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/core/agent_session_runtime/host.hpp"

namespace {

namespace ext = tamsu::core::agent_session_extensions;
using tamsu::core::ThinkingLevel;
using tamsu::core::agent_session::AgentNotification;
using tamsu::core::agent_session::AgentSession;
using tamsu::core::agent_session::AgentSessionConfig;
using tamsu::core::agent_session::AgentSessionEvent;
using tamsu::core::agent_session::AgentTool;
using tamsu::core::agent_session::ModelRef;
using tamsu::core::agent_session::ScopedModel;
using tamsu::core::agent_session::ToolDefinitionEntry;
using tamsu::core::agent_session::ToolPromptGuideline;
using tamsu::core::agent_session::ToolPromptSnippet;
using tamsu::core::agent_session_runtime::AgentSessionRuntimeBootstrap;
using tamsu::core::agent_session_runtime::AgentSessionRuntimeOptions;
using tamsu::core::agent_session_runtime::create_agent_session_runtime;

using Names = std::vector<std::string>;

// Builds a plugin tool whose snippet and guidelines may be left out. The name is copied, not
// moved, because the path below is made from it too.
ext::RegisteredTool registered(std::string name, std::optional<std::string> snippet = std::nullopt,
                               std::vector<std::string> guidelines = {}) {
  ext::RegisteredTool t;
  t.name = name;
  t.prompt_snippet = std::move(snippet);
  t.prompt_guidelines = std::move(guidelines);
  t.path = "<tool:" + name + ">";
  t.source = "extension:plugin-host";
  return t;
}

// The tools go in as registered ones, so they compete for names with the base tools and any custom
// tools a test adds.
AgentSessionConfig config_with(std::vector<ext::RegisteredTool> tools) {
  AgentSessionConfig config;
  config.cwd = "/tmp/project";
  config.resources.registered_tools = std::move(tools);
  return config;
}

TEST(AgentSessionCatalogue, DefaultBaseToolsOnly) {
  const AgentSession session(AgentSessionConfig{});
  // With no base names configured, these four are used in this order.
  EXPECT_EQ(session.state.active_tool_names, (Names{"read", "bash", "edit", "write"}));
  // A base tool's name serves for its first two fields, and it has no description.
  const std::vector<ToolDefinitionEntry> expected = {{"read", "read", std::nullopt},
                                                     {"bash", "bash", std::nullopt},
                                                     {"edit", "edit", std::nullopt},
                                                     {"write", "write", std::nullopt}};
  EXPECT_EQ(session.state.tool_definitions, expected);
  EXPECT_EQ(session.state.base_tools.size(), 4u);
  EXPECT_TRUE(session.state.tool_prompt_snippets.empty());
  EXPECT_TRUE(session.state.tool_prompt_guidelines.empty());
}

TEST(AgentSessionCatalogue, RegisteredToolsAddEntriesSnippetsAndGuidelinesFirstNameWins) {
  const AgentSession session(config_with({
      registered("bash", "shell snippet", {"never"}),  // taken by a base tool
      registered("deploy", "  Deploys the app.\n", {"  first ", "", " \t ", "second"}),
      registered("blank", " \n\t ", {" ", ""}),  // nothing survives trimming
      registered("deploy", "again", {"again"}),  // second occurrence
      registered("plain"),
  }));
  // Base tools come first, then registered ones in the order of registration. A tool whose snippet
  // and guidelines are blank is still active: those texts affect the prompt, not the tool.
  EXPECT_EQ(session.state.active_tool_names, (Names{"read", "bash", "edit", "write", "deploy", "blank", "plain"}));
  ASSERT_EQ(session.state.tool_definitions.size(), 7u);
  // Index 4 is the first place after the four base tools.
  EXPECT_EQ(session.state.tool_definitions[4], (ToolDefinitionEntry{"deploy", "deploy", std::nullopt}));
  // The snippet is trimmed at both ends. "blank" has no entry at all rather than an empty one, and
  // "bash" has none because its registered version lost its name to the base tool.
  EXPECT_EQ(session.state.tool_prompt_snippets, (std::vector<ToolPromptSnippet>{{"deploy", "Deploys the app."}}));
  // Each guideline is trimmed by itself and dropped if nothing is left, so four given lines become
  // two.
  EXPECT_EQ(session.state.tool_prompt_guidelines, (std::vector<ToolPromptGuideline>{{"deploy", {"first", "second"}}}));
  // Resources are carried whole, the duplicate registration included.
  EXPECT_EQ(session.state.resources.registered_tools.size(), 5u);
}

TEST(AgentSessionCatalogue, BaseAndCustomTools) {
  AgentSessionConfig config = config_with({registered("lint", "Lints.")});
  config.base_tool_names = Names{"read", "read", "grep"};  // repeats are not checked
  config.custom_tools = {AgentTool{"grep", "dup"}, AgentTool{"lint", "custom lint"}, AgentTool{"fmt", std::nullopt}};
  const AgentSession session(std::move(config));
  // Base names are taken as given, so "read" stands twice. The custom "grep" then loses to the
  // base one, while "lint" and "fmt" are new. Custom tools come before registered ones, which is
  // why the registered "lint" is the one that falls out.
  EXPECT_EQ(session.state.active_tool_names, (Names{"read", "read", "grep", "lint", "fmt"}));
  ASSERT_EQ(session.state.tool_definitions.size(), 5u);
  // Index 3 follows the three base entries, and the description is the custom tool's.
  EXPECT_EQ(session.state.tool_definitions[3], (ToolDefinitionEntry{"lint", "lint", "custom lint"}));
  // The registered "lint" lost to the custom tool, snippet included.
  EXPECT_TRUE(session.state.tool_prompt_snippets.empty());
}

TEST(AgentSessionCatalogue, EnabledToolNamesFilterOnlyTheActiveNames) {
  // An absent list means no filter, while an empty list switches off all tools. Names in the list
  // that match no tool, such as "grep" here, are ignored and not added.
  const struct {
    std::optional<Names> enabled;
    Names active;
  } cases[] = {
      {std::nullopt, {"read", "bash", "edit", "write", "deploy"}},
      {Names{"read", "grep"}, {"read"}},
      {Names{"deploy", "Read", "bash"}, {"bash", "deploy"}},  // case-sensitive, catalogue order
      {Names{}, {}},
  };
  for (const auto& c : cases) {
    AgentSessionConfig config = config_with({registered("deploy", "snip")});
    config.enabled_tool_names = c.enabled;
    const AgentSession session(std::move(config));
    EXPECT_EQ(session.state.active_tool_names, c.active);
    // Four base tools and one registered make five definitions in all cases. Code that needs the
    // usable tools must therefore read active_tool_names, not the definitions.
    EXPECT_EQ(session.state.tool_definitions.size(), 5u);
    EXPECT_EQ(session.state.tool_prompt_snippets.size(), 1u);
  }
}

TEST(AgentSessionListeners, EveryListenerHearsEachEventOnceInOrder) {
  AgentSession session(AgentSessionConfig{});
  std::vector<std::string> heard;
  session.subscribe([&](const AgentSessionEvent&) { heard.push_back("first"); });
  session.subscribe([&](const AgentSessionEvent& e) {
    EXPECT_TRUE(std::holds_alternative<AgentNotification>(e));
    heard.push_back("second");
  });
  // The first of two deliveries. The second goes through the stored callable, which sends an
  // AgentNotification to the same listeners.
  session.emit_ref(AgentNotification{});
  ASSERT_TRUE(session.state.agent_subscription.has_value());
  (*session.state.agent_subscription)();
  // Each delivery runs through all listeners in order of subscription before the next one begins.
  EXPECT_EQ(heard, (Names{"first", "second", "first", "second"}));
}

TEST(AgentSessionListeners, SubscriptionKeepsTheListenersAliveAfterTheSessionMoves) {
  // The optional allows the moved-from session to be destroyed before the relay is called.
  std::optional<AgentSession> session(std::in_place, AgentSessionConfig{});
  int calls = 0;
  session->subscribe([&](const AgentSessionEvent&) { ++calls; });
  // A copy of the callable, taken before the move. It must hold the listeners themselves and not
  // point at the session, or the call after reset would reach a dead object.
  auto relay = *session->state.agent_subscription;
  AgentSession moved = std::move(*session);
  session.reset();
  relay();
  moved.emit_ref(AgentNotification{});
  // One call came through the old relay and one through the moved session, so both still share the
  // same listeners.
  EXPECT_EQ(calls, 2);
}

TEST(AgentSessionListeners, AFailingListenerReleasesTheLock) {
  AgentSession session(AgentSessionConfig{});
  int later = 0;
  // Captured by reference, so the same listener can throw on the first event and pass on the
  // second.
  bool fail = true;
  session.subscribe([&](const AgentSessionEvent&) {
    if (fail) throw std::runtime_error("listener failed");
  });
  session.subscribe([&](const AgentSessionEvent&) { ++later; });
  // The exception reaches the code that emitted the event, and the listeners after the failing one
  // do not hear that event. This is why later ends at 1 after two emits.
  EXPECT_THROW(session.emit_ref(AgentNotification{}), std::runtime_error);
  // Succeeds if the throw left the mutex free. It is given back at once, as the next emit needs
  // it.
  ASSERT_TRUE(session.state.listeners->mutex.try_lock());
  session.state.listeners->mutex.unlock();
  fail = false;
  session.emit_ref(AgentNotification{});
  EXPECT_EQ(later, 1);
}

TEST(AgentSessionListeners, EventsFromSeveralThreadsReachEveryListener) {
  AgentSession session(AgentSessionConfig{});
  std::atomic<int> a{0};
  // A plain int on purpose: its count holds only if listener calls are kept apart by the lock,
  // whereas the atomic would count correctly either way.
  int b = 0;  // guarded by the listener lock
  session.subscribe([&](const AgentSessionEvent&) { ++a; });
  session.subscribe([&](const AgentSessionEvent&) { ++b; });
  // One callable shared by all four threads.
  auto relay = *session.state.agent_subscription;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) relay();
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 500 events each make 2000, so no event was lost or heard twice.
  EXPECT_EQ(a.load(), 2000);
  EXPECT_EQ(b, 2000);
}

// Puts at least one entry into each resource list, so a field that is not carried over shows up as
// a difference. Model and thinking level are left for the test to set.
AgentSessionRuntimeBootstrap full_bootstrap() {
  AgentSessionRuntimeBootstrap b;
  b.scoped_models = {ScopedModel{ModelRef{"anthropic", "claude", 1}, ThinkingLevel::High}};
  b.extensions = {ext::LoadedExtension{"/ext/a.js"}};
  b.registered_commands = {ext::RegisteredCommand{"deploy", "Deploys", "<command:deploy>", "extension:plugin-host"}};
  b.registered_tools = {registered("search_docs", "Searches the docs.")};
  // One flag of each kind, a boolean and a string, so that both value types are carried.
  b.runtime_flags = {{"verbose", ext::RuntimeFlagValue{true}}, {"mode", ext::RuntimeFlagValue{std::string("fast")}}};
  b.skills = {ext::SkillDefinition{{"review", "Reviews", "/s/review.md", "settings:global"}, "body"}};
  b.prompt_templates = {ext::PromptTemplateDefinition{{"fix", "Fixes", "/p/fix.md", "package:tools"}, "tpl"}};
  b.enabled_tool_names = Names{"read", "search_docs"};
  return b;
}

TEST(AgentSessionRuntime, CreateCopiesTheBootstrapIntoTheSession) {
  AgentSessionRuntimeBootstrap bootstrap = full_bootstrap();
  bootstrap.model = ModelRef{"openai", "gpt-5", 7};
  bootstrap.thinking_level = ThinkingLevel::Medium;
  // The second option is absent here, and start_flag below is then false.
  const auto handle = create_agent_session_runtime(bootstrap, AgentSessionRuntimeOptions{"/work/p", std::nullopt});

  const auto& state = handle.session.state;
  EXPECT_EQ(handle.cwd, "/work/p");
  EXPECT_EQ(state.cwd, "/work/p");
  // The comparisons read the bootstrap after the call, so they also fail if its lists were moved
  // out instead of copied.
  EXPECT_EQ(state.scoped_models, bootstrap.scoped_models);
  EXPECT_EQ(state.resources.extensions, bootstrap.extensions);
  EXPECT_EQ(state.resources.registered_commands, bootstrap.registered_commands);
  EXPECT_EQ(state.resources.registered_tools, bootstrap.registered_tools);
  EXPECT_EQ(state.resources.runtime_flags, bootstrap.runtime_flags);
  EXPECT_EQ(state.resources.skills, bootstrap.skills);
  EXPECT_EQ(state.resources.prompt_templates, bootstrap.prompt_templates);
  EXPECT_EQ(state.model, (ModelRef{"openai", "gpt-5", 7}));
  EXPECT_EQ(state.thinking_level, ThinkingLevel::Medium);
  EXPECT_FALSE(state.start_flag);
  EXPECT_FALSE(state.base_tool_names.has_value());
  EXPECT_TRUE(state.custom_tools.empty());
  // The enabled names narrow five tools, four base and one registered, to two active ones. The
  // definitions still count five.
  EXPECT_EQ(state.active_tool_names, (Names{"read", "search_docs"}));
  EXPECT_EQ(state.tool_definitions.size(), 5u);
  EXPECT_EQ(state.tool_prompt_snippets, (std::vector<ToolPromptSnippet>{{"search_docs", "Searches the docs."}}));
  EXPECT_TRUE(state.steering_queue.empty());
  EXPECT_TRUE(state.follow_up_queue.empty());

  // The runtime's selection is the session's model with the flag zeroed.
  EXPECT_EQ(handle.runtime.model(), (ModelRef{"openai", "gpt-5", 0}));
  // The runtime starts without messages, events or a leaf, whatever the bootstrap holds.
  EXPECT_TRUE(handle.runtime.messages.empty());
  EXPECT_TRUE(handle.runtime.events.empty());
  EXPECT_FALSE(handle.runtime.session_tree.leaf_id.has_value());
}

TEST(AgentSessionRuntime, DefaultsWithoutModelOrThinkingLevelAndReloadFlag) {
  // An empty bootstrap with the second option set to true, which shows up as start_flag.
  auto handle = create_agent_session_runtime(AgentSessionRuntimeBootstrap{}, AgentSessionRuntimeOptions{"/w", true});
  EXPECT_EQ(handle.session.state.thinking_level, ThinkingLevel::Off);
  EXPECT_FALSE(handle.session.state.model.has_value());
  EXPECT_FALSE(handle.runtime.model().has_value());
  EXPECT_TRUE(handle.session.state.start_flag);
  EXPECT_EQ(handle.session.state.active_tool_names, (Names{"read", "bash", "edit", "write"}));

  // A model set later keeps its last field, 3 here. The zeroing applies to the selection made at
  // creation.
  handle.runtime.set_model(ModelRef{"google", "gemini", 3});
  EXPECT_EQ(handle.runtime.model(), (ModelRef{"google", "gemini", 3}));
  handle.runtime.set_model(ModelRef{"openai", "gpt", 0});
  EXPECT_EQ(handle.runtime.model(), (ModelRef{"openai", "gpt", 0}));
  // The session's own model is not the runtime's selection.
  EXPECT_FALSE(handle.session.state.model.has_value());
}

}  // namespace
