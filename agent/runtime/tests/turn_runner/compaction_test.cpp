/*
 * Runs session compaction against a scripted local HTTP server and a session database, then checks
 * both the request that went out and the entry that was written. A typical test fills a session,
 * snapshots its path and leaf into an input, queues a response and runs the compaction to its end.
 * Order matters: the snapshot comes before a test moves the session on, because the outcome
 * depends on how the leaf found at the end relates to it. A run ends in counts, in a reason for
 * not compacting, or in a thrown CompactionError. The text builders are tested on plain strings,
 * without server or session.
 */
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/runtime/turn_config.hpp"

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "session_file.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using test::TestSession;

struct CompactionFixture : ::testing::Test {
  testing::FakeHttpServer server;
  TestSession s;
  std::shared_ptr<const provider::Provider> provider = std::make_shared<provider::openai::OpenAiProvider>();

  // The long texts are over 400 characters each, far more than the 20 tokens that input() allows
  // to be kept, so an old part is summarized and a recent part stays. The read call on src/a.txt
  // is the source of the file list in the summary entry.
  void fill() {
    s.user(std::string(400, 'u') + " first question");
    core::types::AssistantContent::ToolCall read{"call_1", "read", nlohmann::json{{"path", "src/a.txt"}}};
    s.assistant(std::string(400, 'a'), {read});
    s.user(std::string(400, 'v') + " second question");
    s.assistant(std::string(400, 'b'));
    s.user("latest");
  }

  // Path and parent are read at the moment of the call, so entries added later are unknown to the
  // input. Tests that grow or branch the session rely on calling this first.
  SessionCompactionInput input() {
    SessionCompactionInput in;
    in.path = s.path();
    in.session_id = s.id;
    in.db_path = s.db_path;
    in.parent_id = s.leaf();
    in.model_id = "test-model";
    in.provider = provider;
    in.base_url = server.base_url();
    in.config.keep_recent_tokens = 20;
    return in;
  }

  // at() throws when fewer than i + 1 requests arrived, so a missing request fails the test
  // instead of reading past the end.
  nlohmann::json request_body(std::size_t i = 0) { return nlohmann::json::parse(server.requests().at(i).body); }
};

TEST_F(CompactionFixture, WritesTheSummaryUnderTheLeafWithItsDetails) {
  fill();
  server.enqueue(test::text_answer("## Goal\nship it"));
  // Leaf and count are taken before the run, because the run appends an entry and moves the leaf.
  const auto leaf = s.leaf();
  const auto before = s.entries().size();

  auto outcome = testing::run_sync(execute_session_compaction(input()));

  auto* counts = std::get_if<CompactionCounts>(&outcome);
  ASSERT_NE(counts, nullptr);
  EXPECT_GT(counts->summarized, 0u);
  // The five messages of fill() are split between the two counts; the new compaction entry is in
  // neither.
  EXPECT_EQ(counts->summarized + counts->kept, before);

  auto body = request_body();
  EXPECT_EQ(body["messages"].size(), 2u);  // the system prompt travels as the first chat message
  EXPECT_EQ(body["max_tokens"].get<int>(), 4096);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system, kCompactionSystemPrompt);
  const std::string user = body["messages"][1]["content"].get<std::string>();
  // A first compaction has no earlier summary to quote.
  EXPECT_EQ(user.find("Previous summary"), std::string::npos);
  EXPECT_TRUE(user.ends_with(std::string("\n\n") + std::string(kCompactionInstruction)));

  auto rows = s.entries();
  ASSERT_EQ(rows.size(), before + 1);
  auto entry = session::parse_entry(rows.back());
  auto* c = entry.as<session::SessionEntry::Compaction>();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->base.parent_id);
  EXPECT_EQ(c->base.parent_id->str(), *leaf);
  // The stored summary is the model's text with the file list added. No call changed a file, so
  // there is no modified-files block.
  EXPECT_EQ(c->summary, "## Goal\nship it\n\n<read-files>\n- src/a.txt\n</read-files>");
  EXPECT_FALSE(c->from_plugin);
  // The dumps can be compared as text because nlohmann::json sorts object keys, whatever order
  // they were written in.
  EXPECT_EQ(c->details->dump(), nlohmann::json({{"keptCount", counts->kept},
                                                {"modifiedFiles", nlohmann::json::array()},
                                                {"readFiles", {"src/a.txt"}},
                                                {"summarizedCount", counts->summarized}})
                                    .dump());
  // The leaf moves to the new entry, so the next append goes under the summary.
  EXPECT_EQ(s.leaf(), rows.back().entry_id);
}

TEST_F(CompactionFixture, SecondCompactionQuotesThePreviousSummaryOnce) {
  fill();
  server.enqueue(test::text_answer("first summary"));
  testing::run_sync(execute_session_compaction(input()));
  // More long messages are needed here, or the second run would find too little beyond the kept
  // part to summarize.
  s.user(std::string(400, 'w') + " third question");
  s.assistant(std::string(400, 'c'));
  s.user("newest");
  server.enqueue(test::text_answer("second summary"));

  auto outcome = testing::run_sync(execute_session_compaction(input()));

  ASSERT_TRUE(std::holds_alternative<CompactionCounts>(outcome));
  // Index 1 is the second compaction's request; index 0 belongs to the first.
  const std::string user = request_body(1)["messages"][1]["content"].get<std::string>();
  EXPECT_TRUE(user.starts_with("Previous summary of earlier conversation:\nfirst summary"));
  EXPECT_NE(user.find("\n\n---\n\nNew conversation to summarize:\n"), std::string::npos);
}

// A summary cut by a stream error, or one of blanks only, must never replace the history.
TEST_F(CompactionFixture, ErrorEventsAndBlankSummariesFailAndWriteNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first stream reports the provider's own message although text came before it. The other
  // two, blanks only and reasoning without answer text, both end in the fixed empty-summary text.
  const std::vector<Case> cases = {
      {test::sse_text("half a summ") + test::sse_error("upstream exploded"), "upstream exploded"},
      {test::sse_text(" \n\t ") + test::sse_done(), std::string(kEmptySummary)},
      {test::sse_chunk({{"reasoning_content", "thinking only"}}) + test::sse_done(), std::string(kEmptySummary)},
  };
  // One session serves all cases: a failed run leaves it unchanged, so the count taken here holds
  // for each pass.
  fill();
  const auto before = s.entries().size();
  for (const auto& c : cases) {
    server.enqueue(test::sse(c.body));
    try {
      testing::run_sync(execute_session_compaction(input()));
      // Reached only when nothing was thrown. ADD_FAILURE does not return, so the remaining cases
      // still run.
      ADD_FAILURE() << "no failure for " << c.body;
    } catch (const CompactionError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(s.entries().size(), before);
  }
}

TEST_F(CompactionFixture, ProviderFailureCarriesItsText) {
  fill();
  // An HTTP error status ends in the same exception type as an error event inside a stream.
  server.enqueue(testing::FakeResponse::json(401, R"({"error":{"message":"bad key"}})"));
  EXPECT_THROW(testing::run_sync(execute_session_compaction(input())), CompactionError);
}

TEST_F(CompactionFixture, NothingToCompactSendsNoRequest) {
  // The session is empty and no response is queued, so the decision has to fall before a request
  // is made.
  auto outcome = testing::run_sync(execute_session_compaction(input()));
  EXPECT_EQ(std::get<NotCompacted>(outcome), NotCompacted::NothingToCompact);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CompactionFixture, LeafOnAnotherBranchWritesNothing) {
  fill();
  auto in = input();
  // While the summary is written, the user goes back and branches off.
  auto root = s.path().front()->row().entry_id;
  core::types::UserMessage m;
  m.content.push_back(core::types::ContentBlock::Text{"another way"});
  // The new message hangs under the root, beside the old second entry. The path to the new leaf
  // therefore no longer passes through the leaf held in the input, and a summary of the old path
  // would not fit it.
  s.append(core::types::AgentMessage(std::move(m)), root);
  // Counted after the branching message, so an equal count later means the compaction itself added
  // nothing.
  const auto before = s.entries().size();
  server.enqueue(test::text_answer("summary"));

  auto outcome = testing::run_sync(execute_session_compaction(std::move(in)));

  EXPECT_EQ(std::get<NotCompacted>(outcome), NotCompacted::LeafMoved);
  EXPECT_EQ(s.entries().size(), before);
}

TEST_F(CompactionFixture, PathThatGrewTakesTheEntryUnderItsNewLeaf) {
  fill();
  auto in = input();
  // This goes under the leaf the input knows, so the old leaf is still an ancestor of the new one.
  // That is growth and not a branch, and the summary can still be written.
  const auto grown = s.assistant("arrived meanwhile");
  server.enqueue(test::text_answer("summary"));

  auto outcome = testing::run_sync(execute_session_compaction(std::move(in)));

  ASSERT_TRUE(std::holds_alternative<CompactionCounts>(outcome));
  auto entry = session::parse_entry(s.entries().back());
  // The parent is the entry that arrived meanwhile and not the input's parent_id; otherwise that
  // reply would drop off the active path.
  EXPECT_EQ(entry.base().parent_id->str(), grown);
}

TEST_F(CompactionFixture, CancelledRequestWritesNothing) {
  fill();
  auto in = input();
  // Cancelled before the run starts, so the result does not depend on timing. The queued answer
  // would let a run that ignored the cancel succeed, and the test would then fail.
  in.cancel.cancel();
  server.enqueue(test::text_answer("summary"));
  const auto before = s.entries().size();
  auto outcome = testing::run_sync(execute_session_compaction(std::move(in)));
  EXPECT_EQ(std::get<NotCompacted>(outcome), NotCompacted::Cancelled);
  EXPECT_EQ(s.entries().size(), before);
}

TEST(CompactionText, FileListsAppearOnlyWhenNotEmpty) {
  EXPECT_EQ(append_file_lists("s", {}), "s");
  // The read files come first and the modified files second. An empty list leaves out its whole
  // block, with its tags and the blank line before it.
  EXPECT_EQ(append_file_lists("s", {{}, {"b.txt", "c.txt"}}),
            "s\n\n<modified-files>\n- b.txt\n- c.txt\n</modified-files>");
  EXPECT_EQ(append_file_lists("s", {{"a"}, {"b"}}),
            "s\n\n<read-files>\n- a\n</read-files>\n\n<modified-files>\n- b\n</modified-files>");
}

TEST(CompactionText, UserTextWithAndWithoutExtras) {
  const std::string tail = "\n\n" + std::string(kCompactionInstruction);
  EXPECT_EQ(compaction_user_text("conv", std::nullopt, std::nullopt), "conv" + tail);
  // An extra that is present but empty still adds its label, while std::nullopt adds nothing.
  EXPECT_EQ(compaction_user_text("", std::nullopt, std::string()), "\n\nAdditional context: " + tail);
  EXPECT_EQ(compaction_user_text("c", std::string("p"), std::nullopt),
            "Previous summary of earlier conversation:\np\n\n---\n\nNew conversation to summarize:\nc" + tail);
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
