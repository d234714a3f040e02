// Moving in the session tree from the terminal client: the tree and fork
// menus, plain navigation, forks, branch summaries written by the fake
// chat-completions server on 127.0.0.1, Esc while the summary stalls, and the
// moves refused while a turn runs. The session lives in a real SQLite file.

#include <gtest/gtest.h>

#include "stored_session.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Nothing is stored for the first harness, so both commands must answer with a status instead of
// opening a menu.
TEST(SessionTreeMenus, TreeAndForkMenusFromTheStoredSession) {
  ControllerHarness empty;
  empty.send(sub::Text{"/tree"});
  empty.send(sub::Text{"/fork"});
  empty.done_when = [&] { return empty.statuses().size() >= 2; };
  empty.run();
  ASSERT_TRUE(empty.finished);
  EXPECT_EQ(empty.statuses(), (std::vector<std::string>{"No entries in session", "No messages to fork from"}));

  ControllerHarness h;
  // The second harness gets a branching tree, and both menus are compared with what the store
  // itself returns.
  TwoPrompts t(h);
  // A second branch below the first answer, and a message of images only.
  const auto other = t.user("other way", t.a1);
  core::types::UserMessage image_only;
  image_only.content.push_back(core::types::ContentBlock::Image{"AAAA", "image/png"});
  t.add(core::types::AgentMessage(std::move(image_only)), other);
  // The appends moved the leaf to the image message, so it is put back to have a2 as the active
  // entry.
  session::set_leaf(t.db, h.session_id, t.a2);

  h.send(sub::Text{"/tree"});
  h.send(sub::Text{"/fork"});
  h.done_when = [&] { return !h.all<cmd::OpenTreeMenu>().empty() && !h.all<cmd::OpenSelectMenu>().empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  const auto tree = h.all<cmd::OpenTreeMenu>().at(0);
  EXPECT_EQ(tree.menu_id, "tree-entry");
  EXPECT_EQ(tree.active_id, t.a2);
  EXPECT_FALSE(tree.selected_id);
  // The four entries of TwoPrompts plus the two added above; entries off the active branch are
  // listed too.
  EXPECT_EQ(tree.rows.size(), 6u);
  EXPECT_EQ(tree.nodes, session::get_tree(t.db, h.session_id));
  ASSERT_EQ(tree.nodes.size(), 1u);
  ASSERT_EQ(tree.nodes[0].children.size(), 1u);
  EXPECT_EQ(tree.nodes[0].children[0].children.size(), 2u);  // q2 and "other way" below a1

  const auto fork = h.all<cmd::OpenSelectMenu>().at(0);
  EXPECT_EQ(fork.menu_id, "fork-entry");
  EXPECT_EQ(fork.title, "Select a user message to fork from");
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : fork.items) items.emplace_back(i.label, i.value);
  // Prompts from both branches are offered, but the message of images only has no text and is left
  // out. The line feed in the second question becomes a space in the label, while the value stays
  // the entry's id.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"first question", t.q1}, {"second question", t.q2}, {"other way", other}}));
}

// Picking a tree row only remembers the target and opens the summary menu; the choice made there
// performs the move and uses up the target. A fork needs no second step and moves at once.
TEST(SessionTreeMoves, NavigateAndForkMoveTheLeafAndTheNextPromptBranches) {
  ControllerHarness h;
  TwoPrompts t(h);
  h.server.enqueue(text_answer("a new branch"));
  h.send(sub::MenuSelection{"tree-entry", t.q2});
  h.send(sub::MenuSelection{"tree-summary", "none"});
  // An unknown id must end in an error note and leave the controller able to take the selections
  // after it.
  h.send(sub::MenuSelection{"fork-entry", "no-such-entry"});
  h.send(sub::MenuSelection{"tree-summary", "none"});  // the target was taken
  h.send(sub::MenuSelection{"fork-entry", t.q2});
  h.send(sub::Text{"second question, asked better"});
  // Moves without a summary never call the model, so the single request is the one for the new
  // prompt.
  h.done_when = [&] { return h.server.request_count() == 1 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);

  const auto menu = h.all<cmd::OpenSelectMenu>().at(0);
  EXPECT_EQ(menu.menu_id, "tree-summary");
  EXPECT_EQ(menu.title, "Branch summary");
  // No choice is marked beforehand.
  EXPECT_FALSE(menu.selected_value);
  EXPECT_EQ(menu.items, (std::vector<::tamsu::tui::events::SelectItem>{
                            {"No summary", "none", "Jump directly to the selected point"},
                            {"Summarize", "summarize", "Summarize abandoned branch context"},
                            {"Summarize with custom prompt", "custom", "Type custom branch-summary instructions"}}));
  auto statuses = h.statuses();
  for (auto text :
       {"Navigated to selected point", "No tree target selected", "Forked — edit and send to create a new branch"}) {
    EXPECT_TRUE(status_seen(h, text)) << text;
  }
  EXPECT_EQ(h.notes(TuiNoteKind::Error), (std::vector<std::string>{"Error: Entry not found"}));
  // The fork put the message back for editing (a line feed of its text kept).
  auto inputs = h.all<cmd::SetInput>();
  EXPECT_NE(std::find_if(inputs.begin(), inputs.end(), [](const auto& i) { return i.text == "second\nquestion"; }),
            inputs.end());
  // The new prompt hangs beside the forked one, under the first answer.
  auto entries = t.entries();
  // Four stored entries, then the new prompt and its answer: nothing was removed or rewritten by
  // the moves.
  ASSERT_EQ(entries.size(), 6u);
  const auto& prompt = entries[4];
  EXPECT_EQ(prompt.base().parent_id->str(), t.a1);
  EXPECT_EQ(t.parent_of(t.q2), t.a1);
  // The path is q1, a1, the new prompt and its answer; q2 and a2 stay in the file but off the
  // path.
  EXPECT_EQ(session::walk_to_root(t.db, h.session_id, *t.leaf()).size(), 4u);
}

// A fork moves the leaf to the parent of the chosen prompt. q1 has no parent, so the leaf becomes
// empty and the next prompt is stored without a parent.
TEST(SessionTreeMoves, ForkingFromARootPromptLeavesNoLeafAndTheNextPromptIsASecondRoot) {
  ControllerHarness h;
  TwoPrompts t(h);
  h.server.enqueue(text_answer("fresh start"));
  h.send(sub::MenuSelection{"fork-entry", t.q1});
  h.send(sub::Text{"a different first question"});
  h.done_when = [&] { return h.server.request_count() == 1 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  auto roots = session::get_tree(t.db, h.session_id);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].entry_id, t.q1);
  const auto path = session::active_path(t.db, h.session_id);
  // The active path holds only the new prompt and its answer, starting at the second root.
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0]->row().entry_id, roots[1].entry_id);
}

TEST(SessionTreeMoves, RefusedWhileATurnRunsThoughTheMenusOpen) {
  ControllerHarness h;
  TwoPrompts t(h);
  // The answer's end waits until every selection below was answered.
  auto answered = std::make_shared<testing::Gate>();
  // The first part produces a text delta while the turn is still open, which is the signal for
  // sending the selections; the gate holds back the rest.
  h.server.enqueue(testing::FakeResponse::event_stream(
      {testing::BodyPart{sse_text("thinking ")},
       testing::BodyPart{sse_text("done") + sse_chunk(nlohmann::json::object(), "stop") + sse_done(), 0ms, answered}}));
  h.react = [&, sent = false](const TuiCommand& c) mutable {
    const auto statuses = h.statuses();
    // Four refusals are due, three from the summary choices and one from the fork. The three tree
    // rows still open their menus. This check stands before the early return below because
    // refusals arrive as statuses, not as text deltas.
    if (std::count(statuses.begin(), statuses.end(), std::string(kTreeMoveDuringTurn)) == 4 &&
        h.all<cmd::OpenSelectMenu>().size() == 3) {
      answered->open();
    }
    // The second part brings another text delta, so the flag keeps the selections from being sent
    // twice.
    if (sent || !std::holds_alternative<cmd::TextDelta>(c)) return;
    sent = true;
    h.send(sub::MenuSelection{"tree-entry", t.q1});
    h.send(sub::MenuSelection{"tree-summary", "none"});
    h.send(sub::MenuSelection{"tree-entry", t.q1});
    h.send(sub::MenuSelection{"tree-summary", "summarize"});
    h.send(sub::MenuSelection{"tree-entry", t.q1});
    h.send(sub::MenuSelection{"tree-summary", "custom"});
    h.send(sub::MenuSelection{"fork-entry", t.q2});
  };
  h.send(sub::Text{"keep going"});
  // Starts as true so that the check below fails unless the value was really read from the
  // controller.
  bool instructions_asked = true;
  h.done_when = [&] {
    if (!(h.server.request_count() == 1 && h.idle() && !h.all<cmd::TurnCompleted>().empty())) return false;
    // A refused "custom" must not leave the controller waiting for instructions, or the next text
    // typed would be taken for them instead of a prompt.
    instructions_asked = h.controller->tree_summary_instructions_target.has_value();
    return true;
  };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.all<cmd::OpenSelectMenu>().size(), 3u);
  auto statuses = h.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(kTreeMoveDuringTurn)), 4);
  EXPECT_FALSE(instructions_asked);
  // The turn's answer hangs under its prompt, which hangs under the old leaf.
  const auto leaf = *t.leaf();
  // The leaf is the answer, so one step up is the prompt and two steps up is a2, the leaf from
  // before the turn.
  const auto prompt = *t.parent_of(leaf);
  EXPECT_EQ(t.parent_of(prompt), t.a2);
  EXPECT_EQ(h.server.request_count(), 1u);
}

TEST(BranchSummaries, SummarizeAndCustomInstructionsStoreTheSummaryEntry) {
  struct Case {
    std::string name;
    // Sent after the tree row was picked; the custom case needs a second step that types the
    // instructions.
    std::vector<TuiSubmission> steps;
    std::string instructions_end;  // how the request's user text ends
  };
  const Case cases[] = {
      {"summarize",
       {sub::MenuSelection{"tree-summary", "summarize"}},
       "Preserve exact file paths, function names, and error messages."},
      {"custom",
       {sub::MenuSelection{"tree-summary", "custom"}, sub::Text{"  only the failed attempts  "}},
       "\n</conversation>\n\nonly the failed attempts"},
  };
  for (const auto& k : cases) {
    ControllerHarness h;
    TwoPrompts t(h);
    // A header set for the session must also reach the summary request, not only ordinary turns.
    h.controller->setup.extra_headers = {{"x-session-extra", "yes"}};
    h.server.enqueue(text_answer("## Goal\nexplored"));
    h.send(sub::MenuSelection{"tree-entry", t.q2});
    for (const auto& s : k.steps) h.send(s);
    bool token_left = true;
    h.done_when = [&] {
      if (!status_seen(h, "Summarized branch and navigated")) return false;
      // Read at the moment the final status is seen, while the controller is still there; the
      // token must be gone by then.
      token_left = h.controller->operation_token.has_value();
      return true;
    };
    h.run();
    ASSERT_TRUE(h.finished) << k.name;
    EXPECT_FALSE(h.run_error);
    EXPECT_TRUE(status_seen(h, "Summarizing branch... (Esc to cancel)")) << k.name;
    if (k.name == "custom") {
      EXPECT_TRUE(status_seen(h, "Branch summary instructions (Enter submit, Esc/empty cancels)"));
    }

    ASSERT_EQ(h.server.request_count(), 1u) << k.name;
    const auto recorded = h.server.requests().at(0);
    EXPECT_EQ(recorded.header("authorization"), "Bearer test-key");
    EXPECT_EQ(recorded.header("x-session-extra"), "yes");
    auto body = nlohmann::json::parse(recorded.body);
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["max_tokens"].get<int>(), 2048);
    EXPECT_FALSE(body.contains("tools"));
    const auto system = body["messages"][0]["content"].get<std::string>();
    // The exact length guards the whole system text against accidental edits, while the next check
    // covers only its opening.
    EXPECT_EQ(system.size(), 327u);
    EXPECT_TRUE(system.starts_with("You are a conversation summarizer for a coding agent session."));
    const auto user = body["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(user.starts_with("<conversation>\n")) << user;
    // In the custom case the typed text had two spaces at each end, and the request must carry it
    // trimmed and in place of the default instructions.
    EXPECT_TRUE(user.ends_with(k.instructions_end)) << user;
    // Only what the move leaves behind is summarized: a2 is abandoned, whereas a1 lies on both the
    // old path and the new one and must not be sent.
    EXPECT_NE(user.find("second answer"), std::string::npos);
    EXPECT_EQ(user.find("first answer"), std::string::npos);

    // The target was a prompt: the leaf is its parent, its text is back in the input.
    auto entries = t.entries();
    ASSERT_EQ(entries.size(), 5u);
    const auto* summary = entries.back().as<session::SessionEntry::BranchSummary>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->base.parent_id->str(), t.a1);
    // from_id records the leaf that was left, not the entry that was picked.
    EXPECT_EQ(summary->from_id.str(), t.a2);
    EXPECT_EQ(summary->summary,
              "The user explored a different conversation branch before returning here.\n"
              "Summary of that exploration:\n\n## Goal\nexplored");
    // The summary entry, hung under a1, becomes the leaf itself, so the next prompt continues
    // below it.
    EXPECT_EQ(t.leaf(), summary->base.id.str());
    EXPECT_EQ(h.all<cmd::SetInput>().back().text, "second\nquestion");
    EXPECT_FALSE(token_left);
  }
}

TEST(BranchSummaries, EmptyInstructionsReopenTheMenuAndEmptyAnswersMoveNothing) {
  ControllerHarness h;
  TwoPrompts t(h);
  // An answer of whitespace only counts as empty and must fail instead of storing a blank summary.
  h.server.enqueue(text_answer(" \n\t "));
  h.send(sub::MenuSelection{"tree-entry", t.q1});
  h.send(sub::MenuSelection{"tree-summary", "custom"});
  // A lone slash counts as empty instructions: it cancels and reopens the menu. The target stays
  // remembered, so the choice on the next line works without picking the row again.
  h.send(sub::Text{"/"});
  h.send(sub::MenuSelection{"tree-summary", "summarize"});
  h.done_when = [&] { return !h.notes(TuiNoteKind::Error).empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(status_seen(h, "Tree navigation cancelled"));
  // Opened by the tree row, then again by the cancelled instructions.
  EXPECT_EQ(h.all<cmd::OpenSelectMenu>().size(), 2u);
  EXPECT_EQ(h.notes(TuiNoteKind::Error),
            (std::vector<std::string>{"Error: Branch summarization LLM returned empty summary"}));
  EXPECT_EQ(t.leaf(), t.a2);
  // The failed summary left neither a new entry nor a moved leaf.
  EXPECT_EQ(t.entries().size(), 4u);
}

TEST(BranchSummaries, EscDuringAStalledAnswerEndsTheRequestAndStoresNothing) {
  ControllerHarness h;
  TwoPrompts t(h);
  testing::FakeResponse stalled;
  // The server takes the request but sends not even the response head, so the client is left
  // waiting.
  stalled.stall_before_head = true;
  h.server.enqueue(stalled);
  std::optional<Clock::time_point> esc_at;
  std::optional<Clock::time_point> closed_at;
  h.react = [&, started = false](const TuiCommand& c) mutable {
    const auto* s = std::get_if<cmd::SetStatus>(&c);
    // This status marks the start of the summary; later commands must not start a second poll.
    if (started || !s || s->text != "Summarizing branch... (Esc to cancel)") return;
    started = true;
    poll_on_loop(h, [&] {
      // The cancel waits until the server has the request, so that it ends one in flight and not
      // one that was never sent.
      if (h.server.request_count() == 0) return false;
      // Sent before the cancel, so the text arrives while the summary is still running.
      h.send(sub::Text{"typed while waiting"});
      h.send(sub::Cancel{});
      esc_at = Clock::now();
      return true;
    });
  };
  h.send(sub::MenuSelection{"tree-entry", t.q1});
  h.send(sub::MenuSelection{"tree-summary", "summarize"});
  // The starting values are ones the checks at the end reject, so they pass only if the
  // controller's state was really copied.
  struct Left {
    std::size_t queued = 1;
    bool token = true;
    std::optional<std::string> target;
  } left;
  h.done_when = [&] {
    // The second menu is the one the cancel reopens, so the state is copied only after the cancel
    // was fully handled.
    if (!(status_seen(h, "Tree navigation cancelled") && h.all<cmd::OpenSelectMenu>().size() == 2)) return false;
    left = {h.controller->queued_prompts.size(), h.controller->operation_token.has_value(),
            h.controller->tree_summary_target};
    return true;
  };
  h.run(30s);
  ASSERT_TRUE(h.finished);
  ASSERT_TRUE(esc_at);
  // The server's side must see the connection close; a cancel that only changed the client's
  // status would not be enough.
  EXPECT_TRUE(h.server.wait_for_closed_connections(1, 5s));
  closed_at = Clock::now();
  // The stall never ends by itself: only the cancel closed the request.
  EXPECT_LT(*closed_at - *esc_at, 5s);
  EXPECT_EQ(h.all<cmd::SetInput>().back().text, "");
  EXPECT_EQ(t.leaf(), t.a2);
  EXPECT_EQ(t.entries().size(), 4u);
  // The text typed meanwhile was dropped, not sent as a prompt.
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_EQ(left.queued, 0u);
  EXPECT_FALSE(left.token);
  // The target survives the cancel, so the reopened menu can still act on it.
  EXPECT_EQ(left.target, t.q1);
}

}  // namespace
}  // namespace tamsu::cli::client::test
