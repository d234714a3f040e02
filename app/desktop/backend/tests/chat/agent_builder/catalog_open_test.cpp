// Opening and discarding drafts with their builder sessions, and renaming the
// user's agent, through the dispatcher with the chat manager as its state.

#include "tamsu/desktop/chat/agent_builder/catalog_open.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/chat/agent_builder/commands.hpp"
#include "tamsu/desktop/chat/agent_identity.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using nlohmann::json;
using test::read_text;
using test::write_text;

// Adds a view of the chat manager's loaded sessions to the command fixture, so the tests can tell
// a session that is loaded in memory from one that merely has a stored row.
class Opening : public test::CommandTest {
 protected:
  std::size_t loaded() {
    asio::io_context io;
    // The lock taken on the session map is a temporary that lives until the end of this statement,
    // so the size is read while it is held.
    auto count = [&]() -> asio::awaitable<std::size_t> { co_return (co_await manager_->sessions->lock())->size(); };
    return tamsu::testing::run_sync_on(io, count());
  }
};

// Follows one draft from opening to discarding. The draft has a folder on disk, a stored session
// row and a loaded runtime, and the test checks each of them at both ends.
TEST_F(Opening, ADraftOpensOnceWithItsSessionAndIsDiscardedForGood) {
  const json seed = {{"name", "Planner"}, {"role", "Plans"}};
  // The spaces around the key are trimmed: the second opening asks for "agent:trip" without them
  // and must find the same draft.
  const json first = ok("desktop_agent_builder_open", {{"targetKey", " agent:trip "}, {"seed", seed}});
  const std::string draft_id = first["status"]["draftId"];
  const std::string session_id = first["status"]["sessionId"];
  EXPECT_EQ(session_id, "session:agent-builder:" + draft_id);
  EXPECT_EQ(first["status"]["draft"]["name"], "Planner");
  EXPECT_TRUE(fs::exists(root() / draft_id / "resources/skills/agent-creator/SKILL.md"));
  EXPECT_TRUE(runtime::desktop::session_exists(session_id)) << "the session row is written";
  EXPECT_EQ(loaded(), 1u);

  const json again = ok("desktop_agent_builder_open", {{"targetKey", "agent:trip"}});
  EXPECT_EQ(again["status"]["draftId"], draft_id);
  EXPECT_EQ(again["session"]["id"], first["session"]["id"]);
  EXPECT_EQ(loaded(), 1u) << "the loaded runtime is reused";
  EXPECT_EQ(ok("desktop_agent_builder_open_session",
               {{"targetKey", "agent:trip"}, {"sessionId", session_id}})["status"]["draftId"],
            draft_id);
  // The draft is right but the session id is not, which has its own sentence, apart from the one
  // for a key without an association.
  EXPECT_EQ(error("desktop_agent_builder_open_session", {{"targetKey", "agent:trip"}, {"sessionId", "other"}}),
            "This Factory build points to a different session. Recover the selected artifact to continue.");
  // A key of 241 characters is one over the limit. Here it counts as a key with no association,
  // while desktop_agent_builder_open below names the target itself as invalid.
  EXPECT_EQ(error("desktop_agent_builder_open_session", {{"targetKey", std::string(241, 'k')}, {"sessionId", "s"}}),
            "This Factory build is no longer associated with the selected artifact. Recover it to continue.");
  EXPECT_EQ(error("desktop_agent_builder_open", {{"targetKey", std::string(241, 'k')}}),
            "Tamsu Factory target is invalid");

  const std::string fp = again["status"]["validation"]["fingerprint"];
  const std::string before = read_text(root() / draft_id / "builder.json");
  // The fingerprint is compared before anything is written, so a refused discard must leave
  // builder.json byte for byte the same.
  EXPECT_EQ(
      error("desktop_agent_builder_discard", {{"draftId", draft_id}, {"expectedFingerprint", std::string(64, '0')}}),
      "This Factory draft changed in another session. Refresh it before editing again.");
  EXPECT_EQ(read_text(root() / draft_id / "builder.json"), before);
  EXPECT_EQ(ok("desktop_agent_builder_discard", {{"draftId", draft_id}, {"expectedFingerprint", fp}}), json());
  EXPECT_EQ(load_metadata(draft_id).metadata.status, "discarded");
  // Discarding also drops the association, so the key resolves to null instead of to a discarded
  // draft.
  EXPECT_EQ(ok("desktop_agent_builder_resolve", {{"targetKey", "agent:trip"}}), json());
  EXPECT_FALSE(runtime::desktop::session_exists(session_id));
  EXPECT_EQ(loaded(), 0u);
  EXPECT_TRUE(fs::exists(root() / draft_id / "workspace/agent.json")) << "the files stay";
}

// Recovering gives the key a fresh draft even though the first one is intact. The second half
// covers a workspace whose fingerprint cannot be worked out, which must not keep the draft from
// being discarded.
TEST_F(Opening, RecoverStartsANewDraftAndAnUncomputableWorkspaceCanBeDiscarded) {
  const json first = ok("desktop_agent_builder_open", {{"targetKey", "create-agent"}});
  const json recovered = ok("desktop_agent_builder_recover", {{"targetKey", "create-agent"}, {"seed", json::object()}});
  EXPECT_NE(recovered["status"]["draftId"], first["status"]["draftId"]);
  EXPECT_EQ(ok("desktop_agent_builder_list", json::object()), json::array()) << "an untouched creation is hidden";

  const std::string id = recovered["status"]["draftId"];
  // The symbolic link is what stops the fingerprint from being computed. There is then nothing to
  // compare with, and the discard goes through with "stale" as the expected value.
  fs::create_symlink("agent.json", root() / id / "workspace/link");
  EXPECT_EQ(ok("desktop_agent_builder_discard", {{"draftId", id}, {"expectedFingerprint", "stale"}}), json());
  EXPECT_EQ(load_metadata(id).metadata.status, "discarded");
}

// A discard during a running turn must change nothing: the metadata, the association, the loaded
// runtime and the session row are each checked. After the turn is cancelled, the same request
// succeeds.
TEST_F(Opening, ADraftIsNotDiscardedWhileItsSessionRunsATurn) {
  const json opened = ok("desktop_agent_builder_open", {{"targetKey", "agent:trip"}});
  const std::string id = opened["status"]["draftId"];
  const std::string session_id = opened["status"]["sessionId"];
  const std::string fp = opened["status"]["validation"]["fingerprint"];
  // The model starts answering and then goes quiet: the turn stays running.
  auto stalled = tamsu::testing::FakeResponse::event_stream({{test::sse_chunk({{"content", "Working"}})}});
  stalled.ending = tamsu::testing::Ending::Stall;
  server_.enqueue(std::move(stalled));
  const json turn = ok("desktop_chat_start_message", {{"sessionId", session_id}, {"text", "Build it"}});
  const json turn_id = {{"turnId", turn["id"]}};
  // Polls for at most 400 times 5 ms, about two seconds. The loop gives up silently, so the
  // assertion after it is what fails when the text never arrives.
  for (int i = 0; i < 400 && ok("desktop_chat_turn_state", turn_id)["assistantText"] != "Working"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ok("desktop_chat_turn_state", turn_id)["assistantText"], "Working");

  const std::string before = read_text(root() / id / "builder.json");
  EXPECT_EQ(error("desktop_agent_builder_discard", {{"draftId", id}, {"expectedFingerprint", fp}}),
            "Stop the running task before discarding this draft.");
  EXPECT_EQ(read_text(root() / id / "builder.json"), before);
  EXPECT_EQ(ok("desktop_agent_builder_resolve", {{"targetKey", "agent:trip"}})["draftId"], id);
  EXPECT_EQ(loaded(), 1u);
  EXPECT_TRUE(runtime::desktop::session_exists(session_id));

  ok("desktop_chat_cancel_turn", turn_id);
  // Cancelling is not instant, and a discard sent before the turn has completed could still meet
  // the running task. The wait has the same two-second bound.
  for (int i = 0; i < 400 && !ok("desktop_chat_turn_state", turn_id)["completed"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The fingerprint was taken before the turn and still matches, because the cancelled turn
  // changed no workspace file.
  EXPECT_EQ(ok("desktop_agent_builder_discard", {{"draftId", id}, {"expectedFingerprint", fp}}), json());
  EXPECT_EQ(load_metadata(id).metadata.status, "discarded");
}

TEST_F(Opening, OpeningAPublishedDraftMakesItADraftAgain) {
  const json opened = ok("desktop_agent_builder_open", {{"targetKey", "agent:x"}});
  const std::string id = opened["status"]["draftId"];
  auto [ws, m] = load_metadata(id);
  m.status = "published";
  // Publishes the draft by writing its metadata directly, without the test report that the publish
  // command asks for. The old updated_at_ms is kept, so the later difference comes from the
  // reopening alone.
  write_metadata(ws, m);
  // The fake clock moves by one second, so the reopening must stamp exactly 1000 ms more than the
  // stored time.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ok("desktop_agent_builder_open", {{"targetKey", "agent:x"}})["status"]["lifecycle"], "draft");
  EXPECT_EQ(load_metadata(id).metadata.updated_at_ms, m.updated_at_ms + 1000);
}

TEST_F(Opening, RenamingTheAgentSavesTheNameAndKeepsConcurrentSettingsChanges) {
  EXPECT_EQ(ok("desktop_chat_rename_agent", {{"name", "  Ada\n"}}), "Ada");
  EXPECT_EQ(core::settings::Settings::load_global().agent_name, "Ada");
  // The order of the checks shows here. 119 letters, a tab and "x" make 121 characters and get the
  // length sentence, although the tab is a control character too. The bytes C2 85 are U+0085, a
  // control character outside ASCII. The literal is split before "B" because B would otherwise be
  // read as part of the hex escape.
  const std::pair<std::string, std::string> refused[] = {
      {" \t ", "Agent name is required."},
      {std::string(121, 'n'), "Agent name must be 120 characters or fewer."},
      {std::string(119, 'n') + "\tx", "Agent name must be 120 characters or fewer."},
      {"A\tB", "Agent name cannot contain control characters."},
      {"A\xc2\x85"
       "B",
       "Agent name cannot contain control characters."},
  };
  for (const auto& [name, message] : refused) EXPECT_EQ(error("desktop_chat_rename_agent", {{"name", name}}), message);
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so this name has 240 bytes but 120 characters. It passes
  // because the limit counts characters.
  for (int i = 0; i < 120; ++i) wide += "é";
  EXPECT_EQ(agent_identity::normalized_agent_name(wide), wide);
  // U+00A0, the no-break space, lies just past the control range that ends at U+009F, so it is
  // kept as it is.
  EXPECT_EQ(agent_identity::normalized_agent_name("A\xc2\xa0"
                                                  "B"),
            "A\xc2\xa0"
            "B");
  EXPECT_EQ(core::settings::Settings::load_global().agent_name, "Ada") << "refused names change nothing";

  // A rename and skill switches at the same moment keep both changes.
  std::thread renames([] {
    // One thread saves the names in order, so "Name 19" must be the last one whatever the
    // interleaving with the skill switches.
    for (int i = 0; i < 20; ++i) agent_identity::save_agent_name("Name " + std::to_string(i));
  });
  // Both sides change the same global settings. If one saved a copy loaded before the other's
  // change, that change would be lost, and fewer than 20 skills or an older name would remain.
  for (int i = 0; i < 20; ++i) runtime::skills::set_skill_enabled("skill-" + std::to_string(i), false);
  renames.join();
  const auto settings = core::settings::Settings::load_global();
  EXPECT_EQ(settings.agent_name, "Name 19");
  EXPECT_EQ(settings.disabled_skills.size(), 20u);
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
