// "/compact" in the terminal client: the summariser request as the fake
// chat-completions server on 127.0.0.1 receives it, the compaction entry in
// the session's SQLite file, the start failures, Esc, a leaf moved meanwhile,
// the queue behind a turn and a late event of an abandoned run.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stored_session.hpp"
#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/session/compaction.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
using core::types::AssistantContent;

// thinking change - q1 - a1 (reads a.txt, edits b.txt) - q2 - a2 - q3 (the
// leaf), with a branch below a1 that the active path left behind.
struct LongSession : StoredTree {
  // Ids of the stored entries, kept so the tests can name them as parents, menu targets or the
  // expected leaf.
  std::string q1, a1, q2, a2, q3, abandoned;
  // Stores seven entries: the thinking change, five messages on the active path and one on the
  // side branch. Tests that expect nothing new to be stored therefore compare the entry count with
  // 7.
  explicit LongSession(ControllerHarness& harness) : StoredTree(harness) {
    append_thinking_level_change_entry(db, h.session_id, core::ThinkingLevel::Medium);
    const auto root = leaf();
    q1 = user(std::string(400, 'u') + " first question", root);
    a1 = assistant(std::string(400, 'a'), q1,
                   {AssistantContent::ToolCall{"call_1", "read", nlohmann::json{{"path", "src/a.txt"}}},
                    AssistantContent::ToolCall{"call_2", "edit", nlohmann::json{{"path", "src/b.txt"}}}});
    // Shares its parent a1 with q2, which makes the fork. It is written before q2 to q3, so the
    // last entry appended, q3, ends up as the leaf.
    abandoned = user("abandoned branch words", a1);
    q2 = user(std::string(400, 'v') + " second question", a1);
    a2 = assistant(std::string(400, 'b'), q2);
    q3 = user("latest", a2);
    // A small budget next to the 400-character messages, so that even this short session has older
    // messages left over to summarise.
    h.controller->setup.compaction.keep_recent_tokens = 20;
  }
};

// Counts the rows that hold a message. A row whose entry is null, or of another kind such as a
// thinking change, adds 0; the null test has to come first because the second half dereferences
// the pointer.
std::uint64_t messages_in(const std::vector<session::EntryRef>& rows) {
  std::uint64_t n = 0;
  for (const auto& row : rows) {
    const auto* entry = row->try_entry();
    n += entry != nullptr && entry->as<session::SessionEntry::Message>() != nullptr;
  }
  return n;
}

// Looks through every status recorded so far, not just the newest. A prefix is enough for texts
// such as "Compaction complete", which go on with counts.
bool status_starts(const ControllerHarness& h, std::string_view prefix) {
  for (const auto& s : h.statuses()) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// The busy switches in the order they were sent. Comparing with {true, false} also catches a
// second "off" or a missing one, which a look at the last value would miss.
std::vector<bool> busy_values(const ControllerHarness& h) {
  std::vector<bool> out;
  for (const auto& b : h.all<cmd::SetBusy>()) out.push_back(b.busy);
  return out;
}

TEST(ManualCompaction, SummarisesTheActivePathAndStoresTheEntryWithItsFileLists) {
  ControllerHarness h;
  LongSession s(h);
  h.controller->setup.extra_headers = {{"x-session-extra", "yes"}};
  // Computed before the run, while q3 is still the leaf, from the same settings the controller
  // holds. Afterwards the path would contain the compaction entry and give a different plan.
  const auto plan =
      session::prepare_compaction(session::active_path(s.db, h.session_id), h.controller->setup.compaction);
  ASSERT_TRUE(plan);
  h.server.enqueue(text_answer("## Goal\nship it"));
  // The extra blanks are deliberate: the request below must carry the argument trimmed, as "keep
  // the API notes".
  h.send(sub::Text{"/compact   keep the API notes  "});
  // Closing the UI ends the submissions but not the collecting, so commands the controller sends
  // after this status are still recorded for the checks below.
  h.done_when = [&] { return status_starts(h, "Compaction complete"); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);
  EXPECT_TRUE(status_seen(h, "Compacting session... (Esc to cancel)"));
  EXPECT_EQ(busy_values(h), (std::vector<bool>{true, false}));

  ASSERT_EQ(h.server.request_count(), 1u);
  const auto recorded = h.server.requests().at(0);
  EXPECT_EQ(recorded.header("authorization"), "Bearer test-key");
  EXPECT_EQ(recorded.header("x-session-extra"), "yes");
  auto body = nlohmann::json::parse(recorded.body);
  // The summary has a limit of its own: the harness gives the model max_tokens of 1000, and that
  // value must not appear here.
  EXPECT_EQ(body["max_tokens"].get<int>(), 4096);
  // The harness registers read and bash, yet the summariser must not be offered them.
  EXPECT_FALSE(body.contains("tools"));
  const auto system = body["messages"][0]["content"].get<std::string>();
  // The exact length together with the opening words pins the system prompt; an edit to its text
  // that changes its length has to update this number.
  EXPECT_EQ(system.size(), 327u);
  EXPECT_TRUE(system.starts_with("You are a conversation summarizer for a coding agent session."));
  const std::string instructions(runtime::turn_runner::kCompactionInstruction);
  EXPECT_EQ(instructions.size(), 402u);
  EXPECT_TRUE(instructions.starts_with("The messages above are a conversation to summarize.\n"));
  EXPECT_TRUE(instructions.ends_with("\n\n## Critical Context\n- [Data needed to continue]\n"));
  const auto text = body["messages"][1]["content"].get<std::string>();
  // The user's words sit between the conversation and the fixed instructions, with a blank line on
  // both sides.
  EXPECT_TRUE(text.ends_with("\n\nAdditional context: keep the API notes\n\n" + instructions)) << text;
  EXPECT_NE(text.find("first question"), std::string::npos);
  // Only the active path is summarised.
  EXPECT_EQ(text.find("abandoned branch words"), std::string::npos);

  auto entries = s.entries();
  const auto* compaction = entries.back().as<session::SessionEntry::Compaction>();
  ASSERT_NE(compaction, nullptr);
  // The entry is appended below the old leaf q3 and becomes the leaf itself; the summarised
  // messages stay in the tree above it.
  EXPECT_EQ(compaction->base.parent_id->str(), s.q3);
  EXPECT_EQ(s.leaf(), compaction->base.id.str());
  // The model's answer was just "## Goal\nship it". The two lists are added from the tool calls
  // stored in a1: the read of src/a.txt and the edit of src/b.txt.
  EXPECT_EQ(compaction->summary,
            "## Goal\nship it\n\n<read-files>\n- src/a.txt\n</read-files>\n\n<modified-files>\n- src/b.txt\n"
            "</modified-files>");
  EXPECT_EQ(compaction->first_kept_entry_id.str(), plan->first_kept_entry_id);
  EXPECT_EQ(compaction->tokens_before, plan->tokens_before);
  EXPECT_FALSE(compaction->from_plugin);
  // The counts are of messages: the thinking change on the path is not one.
  const auto summarized = messages_in(plan->rows_to_summarize);
  const auto kept = messages_in(plan->kept_rows);
  // q1, a1, q2, a2 and q3: the two parts of the plan cover the active path without loss or
  // overlap, and the abandoned message is in neither.
  EXPECT_EQ(summarized + kept, 5u);
  EXPECT_EQ(*compaction->details, (nlohmann::json{{"keptCount", kept},
                                                  {"modifiedFiles", {"src/b.txt"}},
                                                  {"readFiles", {"src/a.txt"}},
                                                  {"summarizedCount", summarized}}));
  EXPECT_EQ(h.statuses().back(),
            fmt::format("Compaction complete • {} messages summarized • {} kept • {} tokens before", summarized, kept,
                        plan->tokens_before));
  // The transcript now shows the compaction block.
  const auto replaced = h.all<cmd::ReplaceTranscriptWithToolStates>();
  ASSERT_FALSE(replaced.empty());
  const auto& shown = replaced.back().transcript;
  bool block = false;
  for (auto id : shown.roots()) block = block || shown.block(id)->content.view().starts_with("[compaction: ");
  EXPECT_TRUE(block);
}

// Both cases end before a request is made, yet still switch busy on and off again. They differ in
// how the user is told: an error note for the database in memory, a status note for the short
// session.
TEST(ManualCompaction, StartsThatCannotRunLeaveTheControllerIdle) {
  struct Case {
    std::string name;
    bool in_memory;
    std::string error_note;   // empty: none
    std::string status_note;  // its beginning; empty: none
  };
  const Case cases[] = {
      {"in memory", true, "Error: Compaction requires a file-backed session database", ""},
      {"too short", false, "", "Nothing to compact ("},
  };
  for (const auto& k : cases) {
    ControllerHarness h;
    if (k.in_memory) {
      // Replaces the connection the harness opened on its file, so the session has to be created
      // again in the new database before an entry can be added.
      h.controller->setup.conn = session::open_memory();
      session::create_session_with_id(h.conn(), h.session_id, h.work.string());
      append_user_entry_with_images(h.conn(), h.session_id, "hello", {});
    } else {
      StoredTree s(h);
      s.user("hello", std::nullopt);
    }
    // Both start as true, so the checks after the run fail if the condition below was never met
    // and nothing was read from the controller.
    struct Left {
      bool compacting = true;
      bool token = true;
    } left;
    h.send(sub::Text{"/compact"});
    // The controller is destroyed when its run returns, so its state has to be copied here, while
    // it is still alive.
    h.done_when = [&] {
      // Waits for the second busy switch and for a note, so the reading does not depend on which
      // of the two is sent first.
      if (busy_values(h).size() < 2 || h.all<cmd::Note>().empty()) return false;
      left = {h.controller->compacting, h.controller->operation_token.has_value()};
      return true;
    };
    h.run();
    ASSERT_TRUE(h.finished) << k.name;
    EXPECT_EQ(busy_values(h), (std::vector<bool>{true, false})) << k.name;
    EXPECT_FALSE(left.compacting) << k.name;
    EXPECT_FALSE(left.token) << k.name;
    EXPECT_EQ(h.server.request_count(), 0u) << k.name;
    auto errors = h.notes(TuiNoteKind::Error);
    EXPECT_EQ(errors, k.error_note.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.error_note});
    auto notes = h.notes(TuiNoteKind::Status);
    if (k.status_note.empty()) {
      EXPECT_TRUE(notes.empty()) << k.name;
    } else {
      ASSERT_EQ(notes.size(), 1u) << k.name;
      EXPECT_TRUE(notes[0].starts_with(k.status_note)) << notes[0];
      EXPECT_EQ(h.statuses().back(), "Nothing to compact");
    }
  }
}

// Whether the answer is unusable or the session changed in the meantime, the outcome is the same:
// one error note, busy off again and no compaction entry.
TEST(ManualCompaction, FailuresStoreNothing) {
  enum class Meanwhile { Nothing, Navigate, AppendElsewhere };
  struct Case {
    std::string name;
    testing::FakeResponse answer;
    Meanwhile meanwhile;  // while the summary is written
    std::string note;
  };
  auto delayed = text_answer("## Goal\nlate");
  // Holds back the start of the answer, which leaves time for the leaf to move or the path to grow
  // before the summary arrives.
  delayed.head_delay = 300ms;
  const Case cases[] = {
      {"blank summary", text_answer(" \n\t "), Meanwhile::Nothing,
       "Compaction failed: Compaction LLM returned empty summary"},
      {"leaf moved", delayed, Meanwhile::Navigate,
       "Compaction failed: Session changed during compaction; nothing was stored"},
      // Another writer of the same session grew its path.
      {"path grew", delayed, Meanwhile::AppendElsewhere,
       "Compaction failed: Session changed during compaction; nothing was stored"},
      {"provider error", testing::FakeResponse::json(400, R"({"error":{"message":"bad things"}})"), Meanwhile::Nothing,
       "Compaction failed: "},
  };
  for (const auto& k : cases) {
    ControllerHarness h;
    LongSession s(h);
    h.server.enqueue(k.answer);
    // Stays empty except in the case where another writer adds an entry; the expected entry count
    // and leaf are derived from it.
    std::optional<std::string> appended;
    h.react = [&](const TuiCommand& c) {
      const auto* st = std::get_if<cmd::SetStatus>(&c);
      if (st && st->text == "Compacting session... (Esc to cancel)" && k.meanwhile == Meanwhile::AppendElsewhere) {
        // Once the summary is asked for, the compaction has read its start.
        poll_on_loop(h, [&] {
          // Returning false asks to be polled again; true ends the polling.
          if (h.server.request_count() == 0) return false;
          appended = s.user("written by another client", s.q3);
          return true;
        });
      }
    };
    h.send(sub::Text{"/compact"});
    // Sent right behind "/compact", so they are handled while the summary is pending: the first
    // picks a1 in the tree, the second declines a branch summary. This moves the leaf without
    // adding an entry.
    if (k.meanwhile == Meanwhile::Navigate) {
      h.send(sub::MenuSelection{"tree-entry", s.a1});
      h.send(sub::MenuSelection{"tree-summary", "none"});
    }
    h.done_when = [&] { return status_seen(h, "Compaction failed"); };
    h.run();
    ASSERT_TRUE(h.finished) << k.name;
    auto errors = h.notes(TuiNoteKind::Error);
    ASSERT_EQ(errors.size(), 1u) << k.name;
    EXPECT_TRUE(errors[0].starts_with(k.note)) << errors[0];
    // The other client's message makes 7 + 1 = 8; a stored compaction would raise either number by
    // one.
    EXPECT_EQ(s.entries().size(), appended ? 8u : 7u) << k.name;
    EXPECT_EQ(s.leaf(), k.meanwhile == Meanwhile::Navigate ? s.a1 : appended.value_or(s.q3)) << k.name;
    EXPECT_EQ(busy_values(h), (std::vector<bool>{true, false})) << k.name;
  }
}

TEST(ManualCompaction, EscWhileTheSummaryIsWrittenCancelsAndStoresNothing) {
  ControllerHarness h;
  LongSession s(h);
  testing::FakeResponse stalled;
  // The server accepts the request but sends nothing back, so the run can't end by a normal answer
  // before the cancel.
  stalled.stall_before_head = true;
  h.server.enqueue(stalled);
  h.react = [&, started = false](const TuiCommand& c) mutable {
    const auto* st = std::get_if<cmd::SetStatus>(&c);
    if (started || !st || st->text != "Compacting session... (Esc to cancel)") return;
    started = true;
    poll_on_loop(h, [&] {
      // Cancelling is put off until the request has reached the server, so the test covers a
      // request in flight and not one that was yet to be sent.
      if (h.server.request_count() == 0) return false;
      h.send(sub::Cancel{});
      return true;
    });
  };
  h.send(sub::Text{"/compact"});
  h.done_when = [&] { return status_seen(h, "Compaction cancelled"); };
  h.run(30s);
  ASSERT_TRUE(h.finished);
  // Cancelling must also drop the HTTP connection, not just change what the UI shows.
  EXPECT_TRUE(h.server.wait_for_closed_connections(1, 5s));
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
  EXPECT_EQ(s.entries().size(), 7u);
  EXPECT_EQ(s.leaf(), s.q3);
  EXPECT_EQ(busy_values(h), (std::vector<bool>{true, false}));
}

TEST(ManualCompaction, QueuedBehindATurnRunsAfterItAndHoldsBackThePromptsAfterIt) {
  ControllerHarness h;
  LongSession s(h);
  // The turn's end waits until "/compact" and the prompt after it are both queued.
  auto queued = std::make_shared<testing::Gate>();
  h.server.enqueue(testing::FakeResponse::event_stream(
      {testing::BodyPart{sse_text("working ")},
       testing::BodyPart{sse_text("done") + sse_chunk(nlohmann::json::object(), "stop") + sse_done(), 0ms, queued}}));
  h.server.enqueue(text_answer("## Goal\nqueued summary"));
  h.server.enqueue(text_answer("after the compaction"));
  h.react = [&, sent = false](const TuiCommand& c) mutable {
    // Comes before the early return below because the queue fills after the two sends, when `sent`
    // is already true. The null test is needed since commands are still collected once the
    // controller is gone.
    if (h.controller && h.controller->queued_prompts.size() == 2) queued->open();
    // The first text delta shows that the turn is running, so what is sent now has to be queued.
    if (sent || !std::holds_alternative<cmd::TextDelta>(c)) return;
    sent = true;
    h.send(sub::Text{"/compact"});
    h.send(sub::Text{"and then this"});
  };
  h.send(sub::Text{"first a turn"});
  // Three requests alone are not enough, as the last answer may still be streaming. idle() also
  // checks that the controller exists, so it must stand before the access to compacting.
  h.done_when = [&] { return h.server.request_count() == 3 && h.idle() && !h.controller->compacting; };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);
  EXPECT_TRUE(status_seen(h, "Queued /compact to run after the current turn"));
  EXPECT_TRUE(status_starts(h, "Compaction complete"));
  auto requests = h.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto system_of = [&](std::size_t i) {
    return nlohmann::json::parse(requests[i].body)["messages"][0]["content"].get<std::string>();
  };
  // Request 0 is the turn, 1 the compaction and 2 the queued prompt; the system prompt tells them
  // apart.
  EXPECT_TRUE(system_of(1).starts_with("You are a conversation summarizer"));
  EXPECT_FALSE(system_of(2).starts_with("You are a conversation summarizer"));
  // The prompt queued after /compact was stored after the compaction entry.
  auto entries = s.entries();
  // Zero stands for "not found", which works because entry 0 is the thinking change. With
  // compaction_at above 0, a prompt that was not found also fails the last comparison.
  std::size_t compaction_at = 0, prompt_at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].as<session::SessionEntry::Compaction>()) compaction_at = i;
    if (const auto* m = entries[i].as<session::SessionEntry::Message>()) {
      const auto* u = std::get_if<core::types::UserMessage>(&m->message.value);
      if (u && text_from_blocks(u->content, "") == "and then this") prompt_at = i;
    }
  }
  ASSERT_GT(compaction_at, 0u);
  EXPECT_GT(prompt_at, compaction_at);
}

TEST(ManualCompaction, ALateEventOfARunAbandonedByANewSessionIsIgnored) {
  ControllerHarness h;
  LongSession s(h);
  testing::FakeResponse stalled;
  stalled.stall_before_head = true;
  h.server.enqueue(stalled);
  std::size_t busy_at_switch = 0, statuses_at_switch = 0;
  std::string new_session;
  h.react = [&, switched = false](const TuiCommand& c) mutable {
    const auto* st = std::get_if<cmd::SetStatus>(&c);
    if (switched || !st || st->text != "Compacting session... (Esc to cancel)") return;
    switched = true;
    poll_on_loop(h, [&] {
      if (h.server.request_count() == 0) return false;
      // Called directly from the loop, so the switch is complete when the next lines read the new
      // id and the counts.
      h.controller->slash_new_session();
      new_session = h.controller->setup.session_id;
      // The switch itself turns the busy state off once.
      busy_at_switch = h.all<cmd::SetBusy>().size() + 1;
      statuses_at_switch = h.statuses().size();
      // A question sent the moment the old run's request ended meets its
      // event in the loop: both are taken, the event ignored, the question
      // answered.
      poll_on_loop(h, [&] {
        // A wait of 0 ms just asks whether the connection has closed; a longer one would block the
        // loop that has to close it.
        if (!h.server.wait_for_closed_connections(1, 0ms)) return false;
        h.send(sub::EditQueued{});
        return true;
      });
      return true;
    });
  };
  h.send(sub::Text{"/compact"});
  h.done_when = [&] { return status_seen(h, "No queued messages to edit"); };
  h.run(30s);
  ASSERT_TRUE(h.finished);
  ASSERT_GT(statuses_at_switch, 0u);
  // A late event that was acted on would typically show up here as one more busy switch, or below
  // as another status.
  EXPECT_EQ(h.all<cmd::SetBusy>().size(), busy_at_switch);
  auto statuses = h.statuses();
  for (std::size_t i = statuses_at_switch; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], "No queued messages to edit");
  }
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
  ASSERT_FALSE(new_session.empty());
  EXPECT_NE(new_session, h.session_id);
  // The new session has an id, but no row in the database at this point.
  EXPECT_FALSE(session::get_session(s.db, new_session));
  EXPECT_EQ(h.notes(TuiNoteKind::Status), (std::vector<std::string>{"New session started"}));
  EXPECT_EQ(s.entries().size(), 7u);
}

}  // namespace
}  // namespace tamsu::cli::client::test
