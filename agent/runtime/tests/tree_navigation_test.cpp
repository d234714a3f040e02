/*
 * Moves a session's leaf to another entry through navigate_tree and checks what becomes of the
 * branch left behind. The fixture builds a chain of four entries in a real session file, and
 * request() aims at one of them with the current leaf as the starting point. Navigation finds the
 * entries past the common ancestor, asks the provider to summarise them and appends the summary
 * under the new leaf. The tests then read the file back through the harness's own connection, so
 * they see what was stored and not only what was returned.
 */
#include "tamsu/runtime/tree_navigation.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/session/branch_summary.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "turn_runner/fake_provider.hpp"
#include "turn_runner/session_file.hpp"

namespace tamsu::runtime {
namespace {

using turn_runner::test::TestSession;

// Answers every request with one text and keeps the options it was given.
class RecordingProvider : public provider::Provider {
 public:
  std::string_view name() const override { return "recording"; }
  provider::CompleteResult complete(provider::CompletionRequest, provider::RequestOptions options) const override {
    // The interface methods are const, so the mutex and the list they fill are mutable. The lock
    // guards the list against a reader on another thread.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(options));
    // A single text event is enough to make a non-empty summary.
    return std::vector<provider::StreamEvent>{provider::events::TextDelta{"summary text"}};
  }
  provider::StreamResult stream(provider::CompletionRequest, provider::RequestOptions,
                                provider::EventSender) const override {
    return std::nullopt;
  }
  std::vector<provider::RequestOptions> seen() const {
    // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<provider::RequestOptions> seen_;
};

struct NavigateFixture : ::testing::Test {
  testing::FakeHttpServer server;
  TestSession s;
  // A second connection to the file that `s` uses. It must be declared after `s`, because members
  // are initialised in order and this one reads s.db_path.
  session::SessionConnection shared = session::SharedConnection::make(session::open_db(s.db_path));
  std::string first, answer, branch_user, branch_answer;

  // first - answer - branch_user - branch_answer (the leaf)
  void SetUp() override {
    // The order of these calls builds the tree: each entry is hung under the one before it.
    first = s.user("first question");
    answer = s.assistant("first answer");
    // The path of this edit call is what later shows up as a modified file in the summary text and
    // its details.
    core::types::AssistantContent::ToolCall edit{"call_1", "edit", nlohmann::json{{"path", "src/b.txt"}}};
    branch_user = s.user("try another way");
    branch_answer = s.assistant("edited", {edit});
  }

  // Anything that moves the leaf must happen before this call, because the old leaf is read from
  // the session here.
  TreeNavigationRequest request(std::string target) {
    TreeNavigationRequest r;
    r.connection = shared;
    r.session_id = s.id;
    r.target_id = std::move(target);
    r.old_leaf_id = s.leaf();
    r.provider = std::make_shared<provider::openai::OpenAiProvider>();
    r.model_id = "test-model";
    r.api_key = "sk-test";
    r.base_url = server.base_url();
    return r;
  }

  // Rows come oldest first, so the last one is the entry a navigation has just appended.
  session::SessionEntry last_entry() { return session::parse_entry(s.entries().back()); }
};

TEST_F(NavigateFixture, SummarisesTheBranchLeftAndHangsTheEntryUnderTheNewLeaf) {
  server.enqueue(turn_runner::test::text_answer("## Goal\nexplore"));
  auto req = request(branch_user);  // a user message: lands on its parent
  req.extra_headers = {{"x-session-extra", "yes"}};
  // Read before navigating, since afterwards s.leaf() is the summary entry.
  const auto old_leaf = s.leaf();

  auto outcome = testing::run_sync(navigate_tree(std::move(req)));

  // Landing on a user message puts its text back into the editor and makes its parent, `answer`,
  // the place to continue from.
  EXPECT_EQ(outcome.editor_text, "try another way");
  ASSERT_TRUE(outcome.summary_entry_id);
  EXPECT_EQ(outcome.leaf_id, outcome.summary_entry_id);
  EXPECT_EQ(s.leaf(), outcome.summary_entry_id);

  ASSERT_EQ(server.request_count(), 1u);
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header("x-session-extra"), "yes");
  // The body is parsed to check the token limit, the shared compaction system prompt and the
  // wrapped conversation as separate messages.
  auto body = nlohmann::json::parse(recorded.body);
  EXPECT_EQ(body["max_tokens"].get<int>(), 2048);
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), turn_runner::kCompactionSystemPrompt);
  const std::string user = body["messages"][1]["content"].get<std::string>();
  EXPECT_TRUE(user.starts_with("<conversation>\n")) << user;
  // Only what lies past the common ancestor (the target itself) is left behind.
  EXPECT_NE(user.find("edited"), std::string::npos);
  EXPECT_EQ(user.find("try another way"), std::string::npos);
  EXPECT_EQ(user.find("first question"), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n</conversation>\n\n" + std::string(session::kBranchSummaryInstructions)));

  auto entry = last_entry();
  const auto* summary = entry.as<session::SessionEntry::BranchSummary>();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->base.id.str(), *outcome.summary_entry_id);
  // The summary hangs under the target's parent while from_id keeps the old leaf, so the branch
  // left behind can still be found.
  EXPECT_EQ(summary->base.parent_id->str(), answer);
  EXPECT_EQ(summary->from_id.str(), *old_leaf);
  // The stored text is the fixed preamble, the model's answer and the files touched. No section
  // appears for read files because there were none, yet the details below keep their empty list.
  EXPECT_EQ(summary->summary, std::string(session::kBranchSummaryPreamble) +
                                  "## Goal\nexplore\n\n<modified-files>\n- src/b.txt\n</modified-files>");
  EXPECT_EQ(summary->details->dump(), R"({"modified_files":["src/b.txt"],"read_files":[]})");
  EXPECT_FALSE(summary->from_plugin);
}

TEST_F(NavigateFixture, TheSummaryEntryIsStampedWithTheStoresClock) {
  auto clock = std::make_shared<tamsu::testing::FakeClock>(core::time::Instant{1'650'000'000, 500'000'000});
  auto conn = session::open_db(s.db_path);
  // The clock is set before the connection is moved into the shared one, and `shared` is replaced
  // before request() hands it on.
  conn.set_clock(clock);
  shared = session::SharedConnection::make(std::move(conn));
  server.enqueue(turn_runner::test::text_answer("## Goal\nexplore"));
  auto outcome = testing::run_sync(navigate_tree(request(branch_user)));
  ASSERT_TRUE(outcome.summary_entry_id);
  auto entry = last_entry();
  ASSERT_NE(entry.as<session::SessionEntry::BranchSummary>(), nullptr);
  EXPECT_EQ(entry.base().timestamp, clock->wall());
}

TEST_F(NavigateFixture, NothingLeftBehindMovesTheLeafWithoutAModel) {
  // Puts the leaf back on `answer` directly in the file, so that branch_answer lies below it. The
  // old leaf is then itself the common ancestor and no entry is left behind.
  s.conn.exec(("UPDATE sessions SET leaf_id = '" + answer + "'").c_str());
  auto req = request(branch_answer);  // below the old leaf
  const auto count = s.entries().size();
  auto outcome = testing::run_sync(navigate_tree(std::move(req)));
  // The target is an assistant message, so it becomes the leaf itself and there is no editor text;
  // with nothing to summarise there is no summary id either.
  EXPECT_EQ(outcome, (TreeNavigationOutcome{std::nullopt, branch_answer, std::nullopt}));
  EXPECT_EQ(s.leaf(), branch_answer);
  EXPECT_EQ(s.entries().size(), count);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(NavigateFixture, ABranchWithoutConversationIsSummarisedWithoutAModel) {
  // Under `answer`: a thinking change and a tool result, then back to `answer`.
  session::SessionEntry::ThinkingLevelChange change;
  change.base = {session::EntryId("th"), session::EntryId(answer), core::time::Instant::now()};
  change.thinking_level = core::ThinkingLevel::High;
  // Appending also moves the leaf to "th", which request() then takes as the old leaf. Going back
  // to `answer` leaves just this setting change behind.
  session::append_entry(s.conn, s.id, change);
  auto req = request(answer);
  auto outcome = testing::run_sync(navigate_tree(std::move(req)));
  EXPECT_EQ(server.request_count(), 0u);
  auto entry = last_entry();
  const auto* summary = entry.as<session::SessionEntry::BranchSummary>();
  ASSERT_NE(summary, nullptr);
  // With no messages to send, a fixed text takes the place of the model's answer, but a summary
  // entry is still written and becomes the leaf.
  EXPECT_EQ(summary->summary, std::string(session::kBranchSummaryPreamble) + "No content to summarize");
  EXPECT_EQ(summary->base.parent_id->str(), answer);
  EXPECT_EQ(summary->from_id.str(), "th");
  EXPECT_EQ(outcome.leaf_id, outcome.summary_entry_id);
}

TEST_F(NavigateFixture, FailuresLeaveTheSessionUntouched) {
  const auto leaf = s.leaf();
  const auto count = s.entries().size();
  struct Case {
    testing::FakeResponse response;
    std::string error_part;
  };
  std::vector<Case> cases;
  // An answer of nothing but line breaks counts as empty and is an error, not a blank summary.
  cases.push_back({turn_runner::test::text_answer("\n\n\n"), std::string(kEmptyBranchSummary)});
  cases.push_back({testing::FakeResponse::json(401, R"({"error":{"message":"bad key"}})"), "bad key"});
  for (auto& c : cases) {
    server.enqueue(std::move(c.response));
    // A plain try is used because the message has to be inspected: it must carry the provider's
    // own words or the empty-summary text.
    try {
      testing::run_sync(navigate_tree(request(answer)));
      ADD_FAILURE() << "no error for " << c.error_part;
    } catch (const TreeNavigationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.leaf(), leaf);
    EXPECT_EQ(s.entries().size(), count);
  }
}

TEST_F(NavigateFixture, AFailedAppendLeavesTheLeafWhereItWas) {
  // The trigger is stored in the database file, so it also applies to the shared connection. It
  // refuses summary entries alone, which lets the model request succeed and the write fail.
  s.conn.exec(
      "CREATE TRIGGER refuse_summaries BEFORE INSERT ON entries WHEN NEW.type = 'branch_summary' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  server.enqueue(turn_runner::test::text_answer("a summary"));
  const auto leaf = s.leaf();
  EXPECT_THROW(testing::run_sync(navigate_tree(request(branch_user))), std::exception);
  EXPECT_EQ(s.leaf(), leaf);
}

TEST_F(NavigateFixture, TheRequestCarriesTheSessionsSignIn) {
  // The pointer is kept so the recorded options can be read after the request has been moved away.
  auto fake = std::make_shared<RecordingProvider>();
  auto req = request(answer);
  req.provider = fake;
  req.oauth = true;
  req.account_id = "acct-1";
  testing::run_sync(navigate_tree(std::move(req)));
  auto seen = fake->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].provider, "recording");
  EXPECT_TRUE(seen[0].oauth);
  EXPECT_EQ(seen[0].account_id, "acct-1");
  // Navigation asks for a single attempt; the delays are passed along all the same.
  EXPECT_EQ(seen[0].max_attempts, 1u);
  EXPECT_EQ(seen[0].base_delay_ms, 1000u);
  EXPECT_EQ(seen[0].max_delay_ms, 60000u);
}

// The flag chooses between replacing the built-in text and adding to it. When adding, blank text
// counts as none; when replacing, it is used exactly as given, and only a missing text falls back
// to the built-in one.
TEST(BranchSummaryInstructions, CustomTextReplacesOrAddsFocus) {
  const std::string builtin(session::kBranchSummaryInstructions);
  EXPECT_EQ(branch_summary_instructions(std::nullopt, false), builtin);
  EXPECT_EQ(branch_summary_instructions(std::string("   "), false), builtin);
  EXPECT_EQ(branch_summary_instructions(std::string("tests"), false), builtin + "\n\nAdditional focus: tests");
  EXPECT_EQ(branch_summary_instructions(std::string("only this"), true), "only this");
  EXPECT_EQ(branch_summary_instructions(std::string("  "), true), "  ");
  EXPECT_EQ(branch_summary_instructions(std::nullopt, true), builtin);
}

}  // namespace
}  // namespace tamsu::runtime
