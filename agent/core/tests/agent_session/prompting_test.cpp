/*
 * Checks what a prompt text turns into on an agent session: events, queue entries or a refusal.
 * The cases drive a session through free functions such as prompt, set_model and clear_queue, then
 * read the outcome from recorded events or straight from session.state. Expansion runs the skill
 * step first and feeds its result to the template step, while is_streaming decides whether a
 * prompt goes out at once or needs a delivery choice. The last cases walk the parent links of a
 * session tree and reload the resources of a runtime host.
 */
#include "tamsu/core/agent_session/prompting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamsu::core::agent_session {
namespace {

namespace ev = session_events;
using agent_session_runtime::SessionTreeEntry;
using agent_session_runtime::SessionTreeState;

// The listener captures this, so a Fixture has to stay where it was built: a copy or a moved one
// would still record into the first object's events.
struct Fixture {
  AgentSession session{[] {
    AgentSessionConfig config;
    config.model = ModelRef{"openai", "gpt", 0};
    agent_session_extensions::SkillDefinition review;
    review.info.name = "review";
    review.content = "Review carefully.\n";
    agent_session_extensions::SkillDefinition chained;
    chained.info.name = "chain";
    // The skill's content is itself a slash command, so its expansion gives the template step
    // something to expand.
    chained.content = "/deploy";
    agent_session_extensions::PromptTemplateDefinition deploy;
    deploy.info.name = "deploy";
    deploy.content = "Deploy it.";
    config.resources.skills = {review, chained};
    config.resources.prompt_templates = {deploy};
    // Shares its name with the template above, which lets the tests tell a command that ran from a
    // template that was expanded.
    config.resources.registered_commands = {{"deploy", "d", "<command:deploy>", "extension:plugin-host"}};
    return config;
  }()};
  std::vector<AgentSessionEvent> events;
  Fixture() {
    session.subscribe([this](const AgentSessionEvent& e) { events.push_back(e); });
  }
};

TEST(AgentSessionPrompting, SkillAndTemplateExpansions) {
  Fixture f;
  // Arguments are trimmed and set off by one blank line, whether the content ends in a newline
  // (review) or not (deploy). Without arguments the content keeps its own trailing newline. An
  // empty, unknown or differently cased name leaves the text as it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/skill:review  fix the layout  ", "Review carefully.\n\nUser: fix the layout"},
      {"/skill:review", "Review carefully.\n"},
      {"/skill:", "/skill:"},
      {"/skill:nosuch x", "/skill:nosuch x"},
      {"/skill:Review", "/skill:Review"},
      {"  /deploy now", "Deploy it.\n\nUser: now"},
      {"/other", "/other"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expand_prompt_template(f.session, expand_skill_command(f.session, text)), expected) << text;
  }
  // A skill's result goes on through the template expansion.
  EXPECT_EQ(expand_prompt_template(f.session, expand_skill_command(f.session, "/skill:chain")), "Deploy it.");
}

TEST(AgentSessionPrompting, ExtensionCommandsRunEvenWhileBusyAndOthersAreRefusedOrQueued) {
  Fixture f;
  // Set by hand to stand for a turn in progress.
  f.session.state.is_streaming = true;
  prompt(f.session, "/deploy now", {.expand_prompt_templates = true});
  // The command's event is the sole one: nothing was queued and no exception was thrown, although
  // the session is busy.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(std::get<ev::ExtensionCommand>(f.events[0]), (ev::ExtensionCommand{"deploy", "now"}));

  // Leading blanks: not a command, expanded as the template instead.
  try {
    // FAIL returns from the test, so the catch block is reached solely through a throw. No
    // delivery is given here, and a busy session refuses such a prompt.
    prompt(f.session, "  /deploy now", {.expand_prompt_templates = true});
    FAIL();
  } catch (const AgentSessionError& e) {
    EXPECT_EQ(e.kind(), AgentSessionError::Kind::AlreadyProcessing);
    EXPECT_STREQ(e.what(), "agent is already processing; choose steer or follow-up delivery");
  }
  f.events.clear();
  prompt(f.session, "later", {.delivery = QueueDelivery::FollowUp});
  ASSERT_EQ(f.events.size(), 2u);
  // The event carries both queues whole, steering first and follow-up second, not just the entry
  // that was added.
  EXPECT_EQ(std::get<ev::QueueUpdated>(f.events[0]), (ev::QueueUpdated{{}, {"later"}}));
  EXPECT_EQ(std::get<ev::MessageQueued>(f.events[1]).follow_up, true);
  prompt(f.session, "steer", {.delivery = QueueDelivery::Steer});
  // The call hands back what it removed, so a caller can restore the texts. The second call below
  // finds nothing and returns an empty state.
  EXPECT_EQ(clear_queue(f.session), (QueueState{{"steer"}, {"later"}}));
  EXPECT_EQ(std::get<ev::QueueUpdated>(f.events.back()), (ev::QueueUpdated{}));
  EXPECT_EQ(clear_queue(f.session), QueueState{});
}

TEST(AgentSessionPrompting, APromptCarriesImagesAndPendingMessagesAndNeedsAModel) {
  Fixture f;
  // The two pending messages differ in their flag, so the comparisons below also show that it
  // travels unchanged.
  SessionMessage pending_a{{{std::string("a")}}, true};
  SessionMessage pending_b{{{std::string("b")}}, false};
  f.session.state.pending_next_turn_messages = {pending_a, pending_b};
  f.session.state.pending_bash_messages.resize(1);
  ImageContent one{"AAA", "image/png"};
  ImageContent two{"BBB", std::nullopt};
  prompt(f.session, "look", {.images = {one, two}, .user_message_flag = true});
  // The shell records are cleared before the messages go out, and the order of the two events is
  // fixed.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::PendingBashMessagesCleared>(f.events[0]));
  const auto& messages = std::get<ev::PromptMessages>(f.events[1]).messages;
  ASSERT_EQ(messages.size(), 3u);
  // The text comes first, then the images in the given order, all in one message. The pending
  // messages follow it as separate entries and are then gone from the state.
  EXPECT_EQ(messages[0], (SessionMessage{{{std::string("look")}, {one}, {two}}, true}));
  EXPECT_EQ(messages[1], pending_a);
  EXPECT_EQ(messages[2], pending_b);
  EXPECT_TRUE(f.session.state.pending_next_turn_messages.empty());
  EXPECT_FALSE(f.session.state.is_streaming);

  // Without a model the prompt is refused before the user's shell records go.
  f.session.state.model.reset();
  // Two records, so the unchanged size below proves that the refusal came before any clearing.
  f.session.state.pending_bash_messages.resize(2);
  f.events.clear();
  try {
    prompt(f.session, "x", {});
    FAIL();
  } catch (const AgentSessionError& e) {
    EXPECT_STREQ(e.what(), "no model selected");
    EXPECT_EQ(e.debug_name(), "NoModelSelected");
  }
  EXPECT_EQ(f.session.state.pending_bash_messages.size(), 2u);
  EXPECT_TRUE(f.events.empty());
}

TEST(AgentSessionPrompting, SettersAnnounceTheirChange) {
  Fixture f;
  // Both values differ from the fixture's, so the events cannot be mistaken for the starting
  // state.
  set_model(f.session, ModelRef{"anthropic", "claude", 1});
  set_thinking_level(f.session, ThinkingLevel::High);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(std::get<ev::ModelChanged>(f.events[0]), (ev::ModelChanged{"anthropic", "claude", 1}));
  EXPECT_EQ(std::get<ev::ThinkingLevelChanged>(f.events[1]).level, ThinkingLevel::High);
  EXPECT_EQ(f.session.state.thinking_level, ThinkingLevel::High);
}

TEST(AgentSessionPrompting, BranchFromRootToLeaf) {
  // Copies the ids out of the entry pointers, so that branches can be compared by value.
  auto ids = [](const SessionTreeState& state) {
    std::vector<std::string> out;
    for (const auto* entry : get_branch(state)) out.push_back(entry->id);
    return out;
  };
  // The walk goes up from the leaf, C to B to A, and the result is turned round to start at the
  // root. Moving the leaf to B leaves C out, and an unknown or absent leaf gives an empty branch.
  SessionTreeState state{{{"A", std::nullopt, "m"}, {"B", "A", "m"}, {"C", "B", "m"}}, "C"};
  EXPECT_EQ(ids(state), (std::vector<std::string>{"A", "B", "C"}));
  state.leaf_id = "B";
  EXPECT_EQ(ids(state), (std::vector<std::string>{"A", "B"}));
  state.leaf_id = "nope";
  EXPECT_TRUE(ids(state).empty());
  state.leaf_id.reset();
  EXPECT_TRUE(ids(state).empty());
  // A parent chain that loops ends the walk.
  SessionTreeState loop{{{"A", "B", "m"}, {"B", "A", "m"}}, "A"};
  // A leads to B and B back to A, so the walk stops after two entries instead of running on.
  EXPECT_EQ(ids(loop).size(), 2u);
}

TEST(AgentSessionPrompting, ReloadKeepsModelAndThinkingAndReplacesTheSession) {
  agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
  agent_session_runtime::AgentSessionRuntimeOptions options;
  options.cwd = "/work";
  agent_session_runtime::AgentSessionRuntimeHost host{
      bootstrap, agent_session_runtime::create_agent_session_runtime(bootstrap, options)};
  set_model(host.handle.session, ModelRef{"openai", "gpt", 0});
  set_thinking_level(host.handle.session, ThinkingLevel::Low);
  // This entry lives in the old session alone. Its absence after the reload shows that a new
  // session took the place of the old one.
  host.handle.session.state.follow_up_queue = {"left behind"};
  agent_session_extensions::SessionResourceBootstrap resources;
  agent_session_extensions::PromptTemplateDefinition t;
  t.info.name = "t";
  t.content = "T";
  resources.prompt_templates = {t};
  reload_resources(host, resources);
  EXPECT_EQ(host.handle.session.state.model, (ModelRef{"openai", "gpt", 0}));
  EXPECT_EQ(host.handle.session.state.thinking_level, ThinkingLevel::Low);
  EXPECT_TRUE(host.handle.session.state.follow_up_queue.empty());
  // A reload starts the new session with the flag set, though the options given at creation did
  // not ask for it.
  EXPECT_TRUE(host.handle.session.state.start_flag);
  EXPECT_EQ(host.handle.cwd, "/work");
  EXPECT_EQ(expand_prompt_template(host.handle.session, "/t"), "T");
}

}  // namespace
}  // namespace tamsu::core::agent_session
