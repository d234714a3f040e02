/*
 * Tests the client's controller through a ControllerHarness. The turn-event tests call
 * handle_turn_event directly and then drain the resulting commands into h.seen. The run-loop tests
 * preset controller fields or queue submissions, then call run, with done_when or a closed UI
 * usually deciding when it ends. Presets have to be in place before run, because the loop starts
 * from them, and h.finished is asserted before the results are read. Commands are checked by type,
 * text and order, while the fake server's request count shows whether a submission reached the
 * model.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
// The controller's run loop, turn-event table and submitted-text order, with
// the channel ends the UI would hold.

#include <gtest/gtest.h>

#include <fstream>

#include "controller_harness.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
namespace ev = runtime::turn_runner::events;

TEST(TurnEventText, RetrySecondsRoundHalfUpWithAMinimumOfOne) {
  // Pairs of milliseconds and the seconds shown. 1499 stays at 1 and 1500 becomes 2, while 0 and
  // 200 would round to 0 and are lifted to 1. 2500 has to give 3, which rules out rounding halves
  // to the even number.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},    {200, 1},  {1499, 1},
                                                           {1500, 2}, {2500, 3}, {60000, 60}};
  for (auto [ms, s] : cases) EXPECT_EQ(retry_delay_seconds(ms), s) << ms;
  // The fields are message, delay in milliseconds, attempt and attempt limit, so 2500 ms of
  // attempt 2 out of 5 reads "(2/5) in 3s", with the message last.
  EXPECT_EQ(retry_status_text(ev::Retrying{"overloaded", 2500, 2, 5}), "Retrying (2/5) in 3s... overloaded");
}

TEST(TurnEventTable, EventsBecomeTheirCommandsAndState) {
  ControllerHarness h;
  auto& c = *h.controller;
  // Finished carries the whole answer, yet it must produce no command.
  h.await(c.handle_turn_event(ev::Finished{"all of it"}));
  h.drain();
  EXPECT_TRUE(h.seen.empty());

  h.await(c.handle_turn_event(ev::Retrying{"busy", 10, 1, 3}));
  EXPECT_EQ(c.status_text, "Retrying (1/3) in 1s... busy");
  // The end of a round drops the retry text, both in the controller's status_text and on the UI
  // through an empty SetStatus.
  h.await(c.handle_turn_event(ev::RoundEnd{}));
  EXPECT_FALSE(c.status_text);
  h.drain();
  // One command comes from Retrying and two from RoundEnd: the completed turn first, then the
  // cleared status.
  ASSERT_EQ(h.seen.size(), 3u);
  EXPECT_EQ(std::get<cmd::SetStatus>(h.seen[0]).text, "Retrying (1/3) in 1s... busy");
  EXPECT_TRUE(std::holds_alternative<cmd::TurnCompleted>(h.seen[1]));
  EXPECT_EQ(std::get<cmd::SetStatus>(h.seen[2]).text, "");

  h.seen.clear();
  h.await(c.handle_turn_event(ev::CompactionStarted{}));
  EXPECT_TRUE(c.auto_compacting);
  // The error arrives while auto_compacting is still set, so it has to end the compaction state as
  // well as the turn.
  h.await(c.handle_turn_event(ev::Error{"provider said no"}));
  EXPECT_FALSE(c.auto_compacting);
  h.drain();
  // Index 3 is not inspected, but the count of six fixes that exactly one command sits between the
  // second footer and TurnFailed. The error note follows the failure.
  ASSERT_EQ(h.seen.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<cmd::SetFooter>(h.seen[0]));
  EXPECT_EQ(std::get<cmd::SetStatus>(h.seen[1]).text, "Auto-compacting session...");
  EXPECT_TRUE(std::holds_alternative<cmd::SetFooter>(h.seen[2]));
  EXPECT_TRUE(std::holds_alternative<cmd::TurnFailed>(h.seen[4]));
  EXPECT_EQ(std::get<cmd::Note>(h.seen[5]).text, "provider said no");
  EXPECT_EQ(std::get<cmd::Note>(h.seen[5]).kind, TuiNoteKind::Error);

  h.seen.clear();
  h.await(c.handle_turn_event(ev::Warning{"too long"}));
  // The output path and the error flag have to pass through to the UI command unchanged, next to
  // the call id that ties the result to its tool call.
  h.await(
      c.handle_turn_event(ev::ToolResult{"t1", "read", {core::types::ContentBlock::Text{"x"}}, "/tmp/out", {}, true}));
  h.drain();
  ASSERT_EQ(h.seen.size(), 2u);
  EXPECT_EQ(std::get<cmd::Note>(h.seen[0]).kind, TuiNoteKind::Warning);
  const auto& result = std::get<cmd::ToolResult>(h.seen[1]);
  EXPECT_EQ(result.tool_call_id, "t1");
  EXPECT_EQ(result.full_output_path, "/tmp/out");
  EXPECT_TRUE(result.is_error);
}

// The prefix match is case-sensitive and includes the words up to the colon, so neither
// "auto-compacted session:" nor a bare "Auto-compacted" counts. Such notices are shown as plain
// status notes.
TEST(TurnEventTable, NoticesByTheirExactPrefix) {
  struct Case {
    std::string text;
    bool replaces_transcript;
    bool status_note;
  };
  const Case cases[] = {
      {"Auto-compacted session: 12 messages", true, false},
      {"Auto-compaction failed: no model", false, true},
      {"auto-compacted session: lower case", false, true},
      {"Auto-compacted", false, true},
      {"Something else", false, true},
  };
  for (const auto& k : cases) {
    ControllerHarness h;
    // Set beforehand so that a notice that clears the flag can be told from one that leaves it
    // alone.
    h.controller->auto_compacting = true;
    h.await(h.controller->handle_turn_event(ev::Notice{k.text}));
    h.drain();
    // A successful compaction rebuilds the transcript instead of adding a note. In the other cases
    // the text itself becomes the one status note.
    EXPECT_EQ(!h.all<cmd::ReplaceTranscriptWithToolStates>().empty(), k.replaces_transcript) << k.text;
    auto notes = h.notes(TuiNoteKind::Status);
    EXPECT_EQ(notes.size(), k.status_note ? 1u : 0u) << k.text;
    if (k.status_note) {
      EXPECT_EQ(notes[0], k.text);
    }
    // Clearing the flag is not the same as replacing the transcript: "Auto-compaction failed: no
    // model" ends the compaction state but is still shown as a note.
    const bool clears = k.text.starts_with("Auto-compacted session:") || k.text.starts_with("Auto-compaction failed:");
    EXPECT_EQ(h.controller->auto_compacting, !clears) << k.text;
  }
}

TEST(ControllerRunLoop, ThemeFromGlobalSettingsAndStartupResourcesOfANewSession) {
  // An index of -1 marks a name for which no theme command may be sent; "ocean" has to arrive as
  // theme 2.
  for (auto [name, index] : {std::pair<std::string, int>{"ocean", 2}, {"teal", -1}}) {
    ControllerHarness h;
    auto settings = core::config::global_settings_path();
    std::filesystem::create_directories(settings.parent_path());
    // The file is written after the harness is built and before run, so the theme has to be read
    // no earlier than the loop's start.
    std::ofstream(settings) << nlohmann::json{{"color_theme", name}}.dump();
    core::agent_session_extensions::SkillDefinition skill;
    skill.info.name = "deploy";
    skill.info.file_path = (h.work / "deploy.md").string();
    h.controller->runtime_host.bootstrap.skills.push_back(skill);
    // With the UI closed before the loop starts, run is left with the startup work and must still
    // end without an error.
    h.close_ui();
    h.run();
    ASSERT_TRUE(h.finished);
    EXPECT_FALSE(h.run_error);
    auto themes = h.all<cmd::SetColorTheme>();
    if (index < 0) {
      EXPECT_TRUE(themes.empty()) << name;
    } else {
      ASSERT_EQ(themes.size(), 1u);
      EXPECT_EQ(static_cast<int>(themes[0].theme), index);
    }
    // No row yet: the loaded resources are listed once.
    auto notes = h.notes(TuiNoteKind::Status);
    ASSERT_EQ(notes.size(), 1u);
    // 24 is the length of the expected text: 8 for the heading, 1 for the line break, 2 spaces and
    // 13 for the command. Whatever follows in the note is not compared.
    EXPECT_EQ(notes[0].substr(0, 24), "[Skills]\n  /skill:deploy");
    // npos means that no such command was seen, so this asks for a transcript replacement even
    // though the session is new.
    EXPECT_EQ(h.first_index<cmd::ReplaceTranscriptWithToolStates>() != std::string::npos, true);
  }
}

TEST(ControllerRunLoop, StartMessagesRunBeforeAnySubmissionAndAStoredSessionListsNoResources) {
  ControllerHarness h;
  session::create_session_with_id(h.conn(), h.session_id, h.work.string());
  // The row was made directly in the database, so the controller's own flag is set by hand to
  // agree with it.
  h.controller->session_row_created = true;
  h.server.enqueue(text_answer("one"));
  h.server.enqueue(text_answer("two"));
  h.server.enqueue(text_answer("three"));
  h.controller->ui_options.initial_message = "first";
  h.controller->ui_options.queued_messages = {"second"};
  core::agent_session_extensions::SkillDefinition skill;
  skill.info.name = "deploy";
  h.controller->runtime_host.bootstrap.skills.push_back(skill);
  h.send(sub::Text{"typed"});
  // The count alone would stop too early, since the third request is counted while its turn may
  // still be running. Waiting for idle lets that turn finish.
  h.done_when = [&] { return h.server.request_count() >= 3 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  std::vector<std::string> prompts;
  // Only user messages are collected, so the list gives the order in which the prompts ran,
  // whatever the answers were.
  for (const auto& m : h.stored_messages()) {
    if (const auto* u = std::get_if<core::types::UserMessage>(&m.value))
      prompts.push_back(text_from_blocks(u->content, ""));
  }
  // A text typed while the first start message's turn runs is queued and
  // follows that turn; the second start message comes after it.
  EXPECT_EQ(prompts, (std::vector<std::string>{"first", "typed", "second"}));
  // The stored row (no entries yet at start) still lists the resources once.
  EXPECT_EQ(h.notes(TuiNoteKind::Status).size(), 1u);
}

TEST(ControllerRunLoop, EscCancelsOnePendingThingAtATime) {
  ControllerHarness h;
  h.controller->pending_api_key_provider = "openai";
  h.controller->pending_login_provider =
      menus::PendingLoginProvider{"anthropic", runtime::login::ProviderAuthMethod::OAuth};
  // The test keeps its own copy of the token. Cancelling the controller's copy shows here too,
  // because the copies share their state.
  core::CancellationToken operation;
  h.controller->operation_token = operation;
  // Three things are pending and four cancels are sent, so one is left over that finds nothing to
  // cancel and yields the Ctrl+C hint.
  for (int i = 0; i < 4; ++i) h.send(sub::Cancel{});
  h.done_when = [&] { return !h.statuses().empty() && h.statuses().back() == "press Ctrl+C to exit"; };
  h.run();
  ASSERT_TRUE(h.finished);
  auto statuses = h.statuses();
  // Only the last three statuses are compared, and they have to be adjacent, so cancelling the
  // operation adds no status of its own between them.
  std::vector<std::string> tail(statuses.end() - 3, statuses.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Authentication cancelled", "Authentication selection cancelled",
                                            "press Ctrl+C to exit"}));
  EXPECT_TRUE(operation.is_cancelled());
  // The API-key cancel sends its four commands in order.
  auto busy = h.first_index<cmd::SetBusy>();
  // Stops the test before busy is used as an index: npos plus one would wrap round to 0 and check
  // unrelated commands.
  ASSERT_NE(busy, std::string::npos);
  EXPECT_TRUE(std::holds_alternative<cmd::CloseAuthDialog>(h.seen[busy + 1]));
  EXPECT_TRUE(std::holds_alternative<cmd::SetInput>(h.seen[busy + 2]));
}

TEST(ControllerRunLoop, AMenuSelectionOfAnUnknownIdOnlySetsTheStatus) {
  ControllerHarness h;
  h.send(sub::MenuSelection{"no-such-menu", "x"});
  // The unknown id is repeated in the status, and the selected value plays no part in it.
  h.done_when = [&] { return !h.statuses().empty() && h.statuses().back() == "Unknown tui menu: no-such-menu"; };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.server.request_count(), 0u);
}

TEST(ControllerRunLoop, EditQueuedMovesTheQueueIntoTheInput) {
  ControllerHarness h;
  h.controller->queued_prompts = {{false, "first"}, {false, "second"}};
  h.send(sub::EditQueued{});
  // The first submission empties the queue, so this one finds nothing. Its status is also what
  // ends the run.
  h.send(sub::EditQueued{});
  h.done_when = [&] { return !h.statuses().empty() && h.statuses().back() == "No queued messages to edit"; };
  h.run();
  ASSERT_TRUE(h.finished);
  auto inputs = h.all<cmd::SetInput>();
  // A second SetInput would mean that the empty queue had overwritten the text just handed back
  // for editing.
  ASSERT_EQ(inputs.size(), 1u);
  // The prompts are joined in queue order with a blank line between them, which keeps them apart
  // in a single input.
  EXPECT_EQ(inputs[0].text, "first\n\nsecond");
  EXPECT_EQ(h.server.request_count(), 0u);
}

TEST(ControllerRunLoop, APendingApprovalTakesEverySubmission) {
  ControllerHarness h;
  // The sending end moves into the request and the receiving end stays here, so the test can read
  // the decision the controller makes.
  auto [reply_tx, reply_rx] = core::async::make_unbounded_channel<tools::ToolApprovalOutcome>();
  h.controller->present_approval_request(
      PendingApprovalRequest{{"bash", "Run it", "touch x", "writes"}, ApprovalReply(std::move(reply_tx))});
  // Neither this text nor the edit request may have its usual effect while the dialog is open: no
  // request reaches the server and the text is not queued for later. Only the cancel is an answer,
  // and it means Deny.
  h.send(sub::Text{"hello"});
  h.send(sub::EditQueued{});
  h.send(sub::Cancel{});
  h.done_when = [&] { return !h.all<cmd::CloseApprovalDialog>().empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(reply_rx.try_receive(), tools::ToolApprovalOutcome::Deny);
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_TRUE(h.all<cmd::SetInput>().size() == 1u);  // only the dialog's own clearing
  // Had the edit request or the cancel been handled in the ordinary way after the denial, another
  // status would be last here.
  EXPECT_EQ(h.statuses().back(), "Denied bash command");
}

TEST(ControllerRunLoop, ManualCompactionEventsOfTheCurrentGenerationOnly) {
  ControllerHarness h;
  session::create_session_with_id(h.conn(), h.session_id, h.work.string());
  append_user_entry_with_images(h.conn(), h.session_id, "abcdefgh", {});
  // Events carry the generation they were started under. With 3 as the current one, the event
  // tagged 2 below is stale and must leave no trace.
  h.controller->compaction_generation = 3;
  h.controller->compacting = true;
  auto& tx = h.controller->compaction_events_tx;
  tx.send({2, ManualCompactionEvent::Done{1, 1, 1}});
  // The numbers are tokens before, messages summarized and messages kept, so {1000, 3, 2} becomes
  // "3 messages summarized • 2 kept • 1000 tokens before".
  tx.send({3, ManualCompactionEvent::Done{1000, 3, 2}});
  // A string in place of Done reports why no compaction took place. This one is shown as it is,
  // the next is recognised as a cancellation despite its capitals, and the last gives a general
  // status plus an error note with the detail.
  tx.send({3, std::string("Nothing to compact")});
  tx.send({3, std::string("Request CANCELLED by user")});
  tx.send({3, std::string("provider exploded")});
  h.done_when = [&] { return !h.statuses().empty() && h.statuses().back() == "Compaction failed"; };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);
  auto statuses = h.statuses();
  std::vector<std::string> tail(statuses.end() - 4, statuses.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Compaction complete • 3 messages summarized • 2 kept • 1000 tokens before",
                                            "Nothing to compact", "Compaction cancelled", "Compaction failed"}));
  auto notes = h.notes(TuiNoteKind::Status);
  ASSERT_FALSE(notes.empty());
  // The single entry appended above is what the note counts; the wording keeps the plural even for
  // one.
  EXPECT_NE(notes.back().find("estimated tokens, 1 entries)"), std::string::npos);
  EXPECT_EQ(h.notes(TuiNoteKind::Error).back(), "Compaction failed: provider exploded");
  // One SetBusy for each of the four events of generation 3, and none for the stale one.
  EXPECT_EQ(h.all<cmd::SetBusy>().size(), 4u);
}

TEST(SubmittedText, LocalCommandsAndTheirOrder) {
  struct Case {
    std::string text;
    std::string expect_note_start;
  };
  // Each text pairs with the start of its expected note. The empty start for "/help" accepts any
  // note text. "/skill disable" without a name and "/skill list" with an extra word both fall back
  // to the general skill help, and "--help" wins even after another flag.
  const Case cases[] = {
      {"/install", "Usage"},
      {"/install -h", "Usage"},
      {"/install --help", "Usage"},
      {"/install -l --help", "Usage"},
      {"/skill", "/skill — manage"},
      {"/skill disable", "/skill — manage"},
      {"/skill list more", "/skill — manage"},
      {"/skill list", "Loaded skills:\n  (none)\n\nDisabled skills (source kept on disk):\n  (none)"},
      {"/help", ""},
      {"/session", "Session Info\n\n"},
  };
  for (const auto& k : cases) {
    ControllerHarness h;
    h.send(sub::Text{k.text});
    h.done_when = [&] { return !h.all<cmd::Note>().empty(); };
    h.run();
    ASSERT_TRUE(h.finished) << k.text;
    auto notes = h.notes(TuiNoteKind::Status);
    // Exactly one status note is allowed, so a startup listing or a second reply would fail the
    // case.
    ASSERT_EQ(notes.size(), 1u) << k.text;
    EXPECT_EQ(notes[0].substr(0, k.expect_note_start.size()), k.expect_note_start) << k.text << ": " << notes[0];
    EXPECT_EQ(h.server.request_count(), 0u) << k.text;
  }
}

TEST(SubmittedText, ExportImportAndHotkeys) {
  ControllerHarness h;
  const auto out = h.dir.path() / "out.jsonl";
  h.send(sub::Text{"/export " + out.string()});  // no row yet: nothing to export
  h.send(sub::Text{"/import"});
  h.send(sub::Text{"/import old.jsonl"});
  h.send(sub::Text{"/hotkeys"});
  // "/hotkeys" is sent last, so its note shows that the three submissions before it have been
  // handled.
  h.done_when = [&] { return h.notes(TuiNoteKind::Status).size() == 1; };
  h.run();
  ASSERT_TRUE(h.finished);
  auto errors = h.notes(TuiNoteKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Export failed: Session not found: " + h.session_id);
  EXPECT_FALSE(std::filesystem::exists(out));
  auto statuses = h.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Usage: /import <path.jsonl>"), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Import from old.jsonl not yet supported in tui mode."),
            statuses.end());
  auto hotkeys = h.notes(TuiNoteKind::Status)[0];
  // Fixes the number of line breaks, so adding or removing a line of the hotkey text means
  // changing this count too.
  EXPECT_EQ(std::count(hotkeys.begin(), hotkeys.end(), '\n'), 18);

  ControllerHarness stored;
  session::create_session_with_id(stored.controller->setup.conn, stored.session_id, stored.work.string());
  const auto file = stored.dir.path() / "sub" / ".." / "export.jsonl";
  // The folder has to exist for "sub/.." to resolve on disk. The reported path is the normalised
  // one, without that detour.
  std::filesystem::create_directories(stored.dir.path() / "sub");
  stored.send(sub::Text{"/export " + file.string()});
  stored.done_when = [&] {
    auto s = stored.statuses();
    return !s.empty() && s.back().starts_with("Exported to: ");
  };
  stored.run();
  ASSERT_TRUE(stored.finished);
  EXPECT_EQ(stored.statuses().back(), "Exported to: " + (stored.dir.path() / "export.jsonl").string());
  EXPECT_TRUE(testing::read_text(stored.dir.path() / "export.jsonl").starts_with("{\"cwd\":"));
}

// `/export` alone writes "session-export.jsonl" in the working folder, where a
// cloned project may have planted a link or a FIFO: it is refused with a
// sentence, and the client goes on.
TEST(SubmittedText, ExportToTheDefaultNameRefusesWhatIsNotARegularFile) {
  // Both cases plant something at the default export name: a link that points at a file outside
  // the working folder, or a FIFO, whose opening for writing can block until a reader appears.
  for (const char* planted : {"link", "fifo"}) {
    SCOPED_TRACE(planted);
    ControllerHarness h;
    session::create_session_with_id(h.controller->setup.conn, h.session_id, h.work.string());
    const auto victim = h.dir.path() / "profile";
    testing::write_text(victim, "the user's own\n");
    const auto target = h.work / "session-export.jsonl";
    if (std::string_view(planted) == "link") {
      std::filesystem::create_symlink(victim, target);
    } else {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    const auto cwd = std::filesystem::current_path();
    // The default name is relative, so the working directory decides where it lands. This changes
    // it for the whole process, so it is put back before the assertion that could leave the test
    // early.
    std::filesystem::current_path(h.work);
    h.send(sub::Text{"/export"});
    h.send(sub::Text{"/hotkeys"});
    h.done_when = [&] { return h.notes(TuiNoteKind::Status).size() == 1; };
    // Should the client block in open(2) on the FIFO, a reader lets it go on.
    std::promise<void> ran;
    int reader = -1;
    // Waits up to five seconds for the run to end. On a timeout it records a failure and opens the
    // FIFO for reading; O_NONBLOCK lets that open return at once, and its presence releases a
    // blocked writer so that the test can end.
    std::thread watchdog([&target, &reader, done = ran.get_future()] {
      if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
      ADD_FAILURE() << "the export blocked";
      reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
    });
    h.run();
    // Has to come before the join, or the watchdog would sit out its five seconds and report a
    // block that never happened.
    ran.set_value();
    watchdog.join();
    // The descriptor is read only after the join, so the watchdog can no longer be writing it.
    if (reader >= 0) ::close(reader);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(h.finished);
    EXPECT_EQ(h.notes(TuiNoteKind::Error),
              std::vector<std::string>{"Export failed: session-export.jsonl is not a regular file"});
    // Writing through the link would have changed this file, so its text has to be the same as
    // before.
    EXPECT_EQ(testing::read_text(victim), "the user's own\n");
  }
}

TEST(SubmittedText, EverythingWaitsWhileAManualCompactionRuns) {
  ControllerHarness h;
  h.controller->compacting = true;
  h.send(sub::Text{"/help"});
  h.send(sub::Text{"/compact now"});
  h.send(sub::Text{"  /quit  "});
  // The queue length is the stop condition, since none of these texts may act while compacting
  // stays true.
  h.done_when = [&] { return h.controller->queued_prompts.size() == 3; };
  h.run();
  ASSERT_TRUE(h.finished);
  // Local commands, /quit included, run only after the compaction.
  EXPECT_TRUE(h.notes(TuiNoteKind::Status).empty());
  EXPECT_EQ(h.statuses().back(), "Compacting session... • 3 queued");
}

TEST(SubmittedText, QuitEndsTheLoopWithoutTheUiClosing) {
  ControllerHarness h;
  // No done_when is set and the UI end is not closed, so the loop has to end through this command.
  h.send(sub::Text{"/quit"});
  h.send(sub::Text{"never read"});
  h.run(10s);
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);
  // The submission channel's end is still held after the run, which shows that closing it was not
  // what stopped the loop. The second text never became a request.
  EXPECT_TRUE(h.submissions.has_value());
  EXPECT_EQ(h.server.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::cli::client::test
