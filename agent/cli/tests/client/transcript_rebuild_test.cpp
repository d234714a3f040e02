/*
 * Checks how a session stored in SQLite is turned back into transcript blocks and tool states.
 * Each test appends entries through Path, which chains them into a single branch, and then build()
 * reads them over the same connection. The tests compare the shape of the roots, their texts and
 * the states; two of them also read the path again through active_path and compare addresses. The
 * order of appends matters, because where a result lands depends on what came before it.
 */
#include "tamsu/cli/client/transcript_rebuild.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/state.hpp"
#include "test_renderer.hpp"

namespace tamsu::cli::client {
namespace {

namespace types = core::types;
namespace tr = ::tamsu::tui::transcript;
using session::EntryBase;
using session::EntryId;
using session::SessionEntry;
using tr::BlockKind;

// A path built entry by entry, each under the one before.
class Path {
 public:
  // The connection is held by reference and must outlive the Path. The session id "s" is the one
  // that build() reads.
  explicit Path(session::sqlite::Connection& conn) : conn_(conn) { session::create_session_with_id(conn_, "s", "/w"); }

  std::string add(SessionEntry::Variant entry) {
    // Ids run e1, e2, e3 in the order of the calls, so a made-up id such as "elsewhere" never
    // matches one.
    std::string id = "e" + std::to_string(++n_);
    SessionEntry e(std::move(entry));
    // The whole base is overwritten here, which is why callers leave it as empty braces. The first
    // entry gets no parent and becomes the root; each timestamp is one millisecond after the last,
    // so time order and append order agree.
    e.base() = EntryBase{EntryId(id), parent_ ? std::optional<EntryId>(EntryId(*parent_)) : std::nullopt,
                         core::time::Instant::from_unix_millis(1'700'000'000'000 + n_)};
    // No set_leaf follows, so the tests rely on the append itself making this entry the end of the
    // active path.
    session::append_entry(conn_, "s", e);
    parent_ = id;
    return id;
  }
  std::string message(types::AgentMessage m) { return add(SessionEntry::Message{{}, std::move(m)}); }
  std::string user(std::string text) {
    return message(types::UserMessage{{types::ContentBlock::Text{std::move(text)}}, 0});
  }
  std::string assistant(std::vector<types::AssistantContent> content,
                        types::StopReason reason = types::StopReason::Stop) {
    types::AssistantMessage m;
    m.content = std::move(content);
    m.stop_reason = reason;
    return message(std::move(m));
  }
  // The call id ties the result to its call; the tool name becomes visible only when no such call
  // is found.
  std::string result(std::string call_id, std::string tool, std::string text, bool error = false) {
    types::ToolResultMessage m;
    m.tool_call_id = std::move(call_id);
    m.tool_name = std::move(tool);
    m.content = {types::ContentBlock::Text{std::move(text)}};
    m.is_error = error;
    return message(std::move(m));
  }
  // first_kept is the id of the oldest entry that stays visible, and 1234 is the token count that
  // the note's text repeats.
  std::string compaction(std::string first_kept, std::string summary) {
    return add(SessionEntry::Compaction{{}, std::move(summary), EntryId(std::move(first_kept)), 1234, {}, false});
  }

 private:
  session::sqlite::Connection& conn_;
  std::optional<std::string> parent_;
  int n_ = 0;
};

types::AssistantContent call(std::string id, std::string name, nlohmann::json args) {
  return types::AssistantContent::ToolCall{std::move(id), std::move(name), std::move(args)};
}
types::AssistantContent text(std::string t) { return types::AssistantContent::Text{std::move(t)}; }

// Each root as "kind:title" with its children in brackets.
std::string shape(const tr::Transcript& t, const std::vector<tr::BlockId>& ids) {
  // Indexed by the numeric value of BlockKind, so the names must stay in the order of that enum.
  static const char* kKinds[] = {"prompt", "assistant", "thinking", "call", "output", "note"};
  std::string out;
  for (auto id : ids) {
    const auto* b = t.block(id);
    if (!out.empty()) out += ' ';
    out += std::string(kKinds[static_cast<int>(b->kind)]) + ":" + b->title.str();
    if (b->has_children()) out += "[" + shape(t, t.children(id).to_vector()) + "]";
  }
  return out;
}

// The members are built in order and destroyed in reverse: the directory must exist before the
// database is opened in it, and the connection must be open before Path creates the session row.
class TranscriptRebuildTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  session::sqlite::Connection conn_ = session::open_db(dir_ / "sessions.db");
  Path path_{conn_};

  std::pair<tr::Transcript, ToolStates> build() { return build_tui_transcript(conn_, "s", renderer_); }
  TestRenderer renderer_;
};

// The session row exists here, since Path creates it, but it has no entries.
TEST_F(TranscriptRebuildTest, EmptySessionGivesNothing) {
  auto [t, states] = build();
  EXPECT_TRUE(t.roots().empty());
  EXPECT_TRUE(states.empty());
}

// The result for c1 nests under its call. The one for c9 has no call, so a call block with the
// bare tool name is made to hold it, and it gets no tool state: only one state is expected for two
// results.
TEST_F(TranscriptRebuildTest, CallsResultsAndTheirToolStates) {
  path_.user("list it");
  path_.assistant({types::AssistantContent::Thinking{"hmm"}, text("Looking."), call("c1", "read", {{"path", "a.txt"}}),
                   text("More.")});
  path_.result("c1", "read", "alpha");
  // A result whose call is unknown goes under the last answer, even past a
  // model change.
  path_.add(SessionEntry::ModelChange{{}, "openai", "gpt"});
  path_.result("c9", "grep", "beta", true);
  path_.assistant({text("oops")}, types::StopReason::Error);

  auto [t, states] = build();
  // The answer's texts do not appear as children; they form the content of the assistant block,
  // while the thinking and the calls hang below it. The call's title is the form TestRenderer
  // gives it.
  EXPECT_EQ(shape(t, t.roots()), "prompt:prompt assistant:assistant[thinking:thinking call:" + std::string("read(") +
                                     R"({"path":"a.txt"})" + ")" +
                                     "[output:output] call:grep[output:error]] assistant:error");
  const auto& answer = *t.block(t.roots()[1]);
  // The two texts stood on either side of the call and are joined by a line feed.
  EXPECT_EQ(answer.content, "Looking.\nMore.");
  const auto answer_children = t.children(t.roots()[1]).to_vector();
  const auto& call_block = *t.block(answer_children[1]);
  EXPECT_TRUE(call_block.expandable);
  EXPECT_FALSE(t.block(answer_children[0])->expandable);

  ASSERT_EQ(states.size(), 1u);
  // States are looked up by number from 0, not by the call id.
  const auto& s = states.at(0);
  EXPECT_EQ(s.tool_name, "read");
  EXPECT_EQ(s.arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(s.call_block, answer_children[1]);
  EXPECT_EQ(s.result_block, *t.children(answer_children[1]).begin());
  ASSERT_TRUE(s.content);
  EXPECT_EQ(s.content->size(), 1u);
  EXPECT_FALSE(s.is_error);

  // The state holds the stored result's own content, not a copy of it.
  const auto stored = session::active_path(conn_, "s");
  // The path is prompt, answer, result, so index 2 is the result for c1.
  const auto& result =
      std::get<types::ToolResultMessage>(stored[2]->entry().as<SessionEntry::Message>()->message.value);
  // Comparing addresses works because both reads of the path must hand out the same parsed entry;
  // a copy with equal text would fail.
  EXPECT_EQ(s.content.get(), &result.content);
}

// A prompt, an answer of one text and a thinking show the stored entries'
// own texts rather than copies; an answer joined from two texts, or with its
// failure after it, is a text of its own.
TEST_F(TranscriptRebuildTest, PromptsAnswersAndThinkingShowTheStoredTextsThemselves) {
  path_.user("list it");
  path_.assistant({types::AssistantContent::Thinking{"let me think about it"}, text("The answer, long enough.")});
  // No single stored string holds "Looking.\nMore.", so this answer cannot point into an entry.
  path_.assistant({text("Looking."), text("More.")});
  types::AssistantMessage failed;
  failed.content = {text("Half an ans")};
  failed.stop_reason = types::StopReason::Error;
  failed.error_message = "cut off";
  path_.message(failed);

  auto [t, states] = build();
  const auto stored = session::active_path(conn_, "s");
  const auto message = [&](std::size_t i) -> const types::AgentMessage& {
    return stored[i]->entry().as<SessionEntry::Message>()->message;
  };
  const auto& prompt = t.block(t.roots()[0])->content;
  EXPECT_TRUE(prompt.is_shared());
  // Equal text alone would also pass for a copy, so the addresses of the characters are compared.
  EXPECT_EQ(
      prompt.view().data(),
      std::get<types::ContentBlock::Text>(std::get<types::UserMessage>(message(0).value).content[0].value).text.data());
  const auto& answer = std::get<types::AssistantMessage>(message(1).value);
  const auto& answer_block = *t.block(t.roots()[1]);
  EXPECT_EQ(answer_block.content, "The answer, long enough.");
  // The thinking is item 0 of the stored answer and the text is item 1, although the transcript
  // shows the text in the parent block and the thinking in its child.
  EXPECT_EQ(answer_block.content.view().data(),
            std::get<types::AssistantContent::Text>(answer.content[1].value).text.data());
  const auto& thinking = t.block(*t.children(t.roots()[1]).begin())->content;
  EXPECT_EQ(thinking, "let me think about it");
  EXPECT_EQ(thinking.view().data(),
            std::get<types::AssistantContent::Thinking>(answer.content[0].value).thinking.data());
  EXPECT_FALSE(t.block(t.roots()[2])->content.is_shared());
  EXPECT_EQ(t.block(t.roots()[2])->content, "Looking.\nMore.");
  EXPECT_FALSE(t.block(t.roots()[3])->content.is_shared());
  // The error message is put after the streamed text on a line of its own, which again needs a new
  // string.
  EXPECT_EQ(t.block(t.roots()[3])->content, "Half an ans\ncut off");
}

TEST_F(TranscriptRebuildTest, APartialAnswerShowsWhatStreamedThenItsFailure) {
  types::AssistantMessage partial;
  partial.content = {text("Half an ans")};
  partial.stop_reason = types::StopReason::Error;
  partial.error_message = "The model's answer was cut off before it ended.";
  path_.message(partial);
  types::AssistantMessage failed = partial;
  // Here the text and the error message are the same, and the block must show "boom" once rather
  // than "boom\nboom".
  failed.content = {text("boom")};
  failed.error_message = "boom";
  path_.message(failed);
  auto [t, states] = build();
  EXPECT_EQ(shape(t, t.roots()), "assistant:error assistant:error");
  EXPECT_EQ(t.block(t.roots()[0])->content, "Half an ans\nThe model's answer was cut off before it ended.");
  EXPECT_EQ(t.block(t.roots()[1])->content, "boom");
}

TEST_F(TranscriptRebuildTest, ResultsWithoutCallOrAnswerAndHiddenPrompts) {
  path_.result("x", "grep", "first");  // nothing before it: a root note
  path_.assistant({text("a")});
  // The marker at the start keeps this prompt out of the transcript, yet it still ends the reach
  // of the answer before it.
  path_.user(std::string(kHiddenDispatchMarker) + "do it quietly");
  path_.result("y", "grep", "after hidden", true);  // the hidden prompt detached it
  types::UserMessage image{{types::ContentBlock::Image{"QUJD", "image/png"}}, 0};
  path_.message(image);
  auto [t, states] = build();
  // Both results become root notes, titled "tool" when they succeeded and "error" when they
  // failed. The hidden prompt leaves no block, so the image prompt is root 3.
  EXPECT_EQ(shape(t, t.roots()), "note:tool assistant:assistant note:error prompt:prompt");
  EXPECT_EQ(t.block(t.roots()[3])->content, "[image/png attachment]");
}

// The entries are e1 "one", e2 "two", e3 a compaction keeping e1, e4 "three", e5 a compaction
// keeping e4, and e6 "four". Only e5 counts, so the view starts at e4, and e1 to e3 vanish
// together with the first summary.
TEST_F(TranscriptRebuildTest, OnlyTheLastCompactionsWindowIsShown) {
  auto a = path_.user("one");
  auto b = path_.user("two");
  path_.compaction(a, "first summary");
  auto d = path_.user("three");
  path_.compaction(d, "second summary");
  path_.user("four");
  auto [t, states] = build();
  // The note stands where the compaction was stored, after the entry it kept and before the later
  // prompt.
  EXPECT_EQ(shape(t, t.roots()), "prompt:prompt note:compaction prompt:prompt");
  EXPECT_EQ(t.block(t.roots()[0])->content, "three");
  EXPECT_EQ(t.block(t.roots()[1])->content, "[compaction: 1234 tokens summarized]\n\nsecond summary");
  (void)b;
}

// With no kept entry to start from, what came before the compaction is dropped and the view begins
// with the note itself.
TEST_F(TranscriptRebuildTest, ACompactionWhoseKeptEntryIsNotOnThePathComesFirst) {
  path_.user("gone");
  path_.compaction("elsewhere", "sum");
  path_.user("after");
  auto [t, states] = build();
  EXPECT_EQ(shape(t, t.roots()), "note:compaction prompt:prompt");
}

TEST_F(TranscriptRebuildTest, ShellExecutionsKeepTheirOwnStates) {
  types::BashExecutionMessage ok{"ls", "a\nb", 0, false, false, std::nullopt, 1000};
  // The exit code is 0 here too, so the cancelled flag alone must make this run count as an error.
  types::BashExecutionMessage cancelled{"sleep 9", "", 0, true, false, "/tmp/full.log", 2000};
  path_.message(ok);
  path_.message(cancelled);
  auto [t, states] = build();
  // Only the start is compared: it is enough to show that a shell run appears as a call at the
  // root.
  EXPECT_EQ(shape(t, t.roots()).substr(0, 5), "call:");
  ASSERT_EQ(states.size(), 2u);
  const auto& first = states.at(0);
  EXPECT_EQ(first.arguments, R"({"command":"ls"})");
  EXPECT_FALSE(first.is_error);
  // The details hold just these three keys; the path of the full output is a field of the state
  // itself.
  EXPECT_EQ(*first.details, (nlohmann::json{{"exitCode", 0}, {"cancelled", false}, {"truncated", false}}));
  const auto& second = states.at(1);
  EXPECT_TRUE(second.is_error);
  EXPECT_EQ(second.full_output_path, "/tmp/full.log");
  EXPECT_EQ(t.block(*second.result_block)->title, "cancelled");
}

// A model that numbers its calls afresh in every answer reuses ids, and two
// shell runs can share a millisecond: each past call still expands to its
// own arguments once the history is shown.
TEST_F(TranscriptRebuildTest, CallsSharingAnIdOrATimeEachExpandToTheirOwnArguments) {
  path_.user("look");
  path_.assistant({call("c1", "read", {{"path", "a"}})});
  path_.result("c1", "read", "alpha");
  path_.assistant({call("c1", "read", {{"path", "b"}})});
  // This result must go to the second c1, the latest call with that id, and not to the first.
  path_.result("c1", "read", "beta");
  path_.message(types::BashExecutionMessage{"ls", "x", 0, false, false, std::nullopt, 1000});
  path_.message(types::BashExecutionMessage{"pwd", "y", 0, false, false, std::nullopt, 1000});
  auto [t, states] = build();
  ::tamsu::tui::TuiState ui{{}, 100, 30, std::make_shared<TestRenderer>()};
  // The transcript and its states are moved together, as the states refer to blocks by id. From
  // here on the blocks must be read from ui.transcript.
  ui.apply_command(::tamsu::tui::events::cmd::ReplaceTranscriptWithToolStates{std::move(t), std::move(states)});
  // The ids are gathered first, so that no block is toggled while the list of blocks is being
  // walked.
  std::vector<tr::BlockId> calls;
  for (const auto& b : ui.transcript.blocks()) {
    if (b.kind == BlockKind::ToolCall) calls.push_back(b.id);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{R"({"path":"a"})", "alpha"},
                                                                     {R"({"path":"b"})", "beta"},
                                                                     {R"({"command":"ls"})", "x"},
                                                                     {R"({"command":"pwd"})", "y"}};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ui.toggle_block(calls[i]);
    // The word "full" shows that the call was expanded; the rest shows whose arguments were used.
    // A lookup by id or time would give two calls the same text.
    EXPECT_EQ(ui.transcript.block(calls[i])->content, "full " + expected[i].first);
    EXPECT_EQ(ui.transcript.block(*ui.transcript.children(calls[i]).begin())->content, expected[i].second);
  }
}

}  // namespace
}  // namespace tamsu::cli::client
