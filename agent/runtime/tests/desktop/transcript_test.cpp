/*
 * Checks how stored entries turn into the messages of the desktop chat, and how the helpers for
 * tool details, block text, times and thinking levels format their values. The tests on the
 * fixture write entries through StoredSession, load them back from its database and compare either
 * single fields or the whole JSON text. Comparing the JSON also pins the order of the fields and
 * which of them are left out or written as null. The helper tests need no database and call the
 * functions directly.
 */
#include "tamsu/runtime/desktop/transcript.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stored_session.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/session/entry.hpp"

namespace tamsu::runtime::desktop {
namespace {

using namespace test;
using types::StopReason;

class DesktopTranscript : public ::testing::Test {
 protected:
  // Time labels follow the local zone, so the expected ones hold on a machine in any zone just
  // because it is pinned here.
  ScopedTimeZone utc{"UTC"};
  StoredSession s;

  // Reads the database again on each call, so entries added or altered since the last load show
  // up.
  std::vector<DesktopChatMessage> load() { return load_session_messages(s.conn, s.id); }
  std::string load_text() { return to_json_text(load()); }
};

// Five entries, e1 to e5, become two messages: the user's, and one that gathers both assistant
// answers and the two tool results between them.
TEST_F(DesktopTranscript, AToolTurnFoldsIntoOneAgentMessage) {
  s.add_message(user("hi"));
  // The blank text and the blank thinking are dropped. What is left joins the later answer with an
  // empty line between, as "Let me look\n\nDone".
  s.add_message(assistant({"Let me look", "  "}, StopReason::ToolUse,
                          {{"c1", "read", {{"path", "a"}, {"limit", 5}}}, {"c2", "bash", {{"command", "ls"}}}}, 2000,
                          {"plan", " "}));
  // Matched to its call by "c1". The two numbers in the details become the label "1200ms • exit
  // 0".
  s.add_message(tool_result("c1", "read", {"file"}, nlohmann::json{{"durationMs", 1200}, {"exitCode", 0}}));
  // The error flag turns the status to "error". Layer and artifact path get fields of their own
  // and add nothing to the label, so detail stays null.
  s.add_message(tool_result("c2", "bash", {"out"},
                            nlohmann::json{{"toolLayer", "execution"}, {"artifact_path", "/tmp/o"}}, true, 4000));
  s.add_message(assistant({"Done"}, StopReason::Stop, {}, 5000));
  // The folded message takes its time and entry id from the last answer: 5000 and e5. The
  // arguments list "limit" before "path" although the call was written the other way round,
  // because nlohmann's default object sorts its keys.
  EXPECT_EQ(load_text(),
            R"([{"role":"user","sender":"You","text":"hi","detail":null,"timeLabel":"00:00","timestampMs":1000,)"
            R"("entryId":"e1"},{"role":"assistant","sender":"Tamsu","text":"Let me look\n\nDone",)"
            R"("detail":"openai/gpt-test • completed","timeLabel":"00:00","timestampMs":5000,"thinkingText":"plan",)"
            R"("tools":[{"id":"c1","name":"read","status":"done","arguments":"{\"limit\":5,\"path\":\"a\"}",)"
            R"("liveOutput":"","resultText":"file","detail":"1200ms • exit 0","isError":false},)"
            R"({"id":"c2","name":"bash","status":"error","arguments":"{\"command\":\"ls\"}","liveOutput":"",)"
            R"("resultText":"out","detail":null,"artifactPath":"/tmp/o","toolLayer":"execution","isError":true}],)"
            R"("entryId":"e5"}])");
}

// One row of the table below: what to store, and what the last loaded message must look like.
struct TurnCase {
  const char* name;
  std::function<void(StoredSession&)> write;
  // The last message of the load; none: the load is empty.
  std::optional<std::function<void(const DesktopChatMessage&)>> check;
};

TEST_F(DesktopTranscript, TurnsCloseByTheirFlagsAndContents) {
  const std::vector<TurnCase> cases = {
      {"an answer with only blank text shows nothing", [](StoredSession& s) { s.add_message(assistant({"  \n"})); },
       std::nullopt},
      {"a turn stopped for tools is interrupted",
       [](StoredSession& s) {
         // No result follows the call, so the tool stays "running". The interruption text takes
         // the place of "partial", while detail still names the stop reason.
         s.add_message(assistant({"partial"}, StopReason::ToolUse, {{"c1", "read", {}}}));
       },
       [](const DesktopChatMessage& m) {
         EXPECT_EQ(m.text, "Background task interrupted before producing a final result.");
         EXPECT_TRUE(m.failed);
         EXPECT_EQ(m.tools.at(0).status, "running");
         EXPECT_EQ(m.tools.at(0).arguments, "null");
         EXPECT_EQ(m.detail, "openai/gpt-test • tool use");
       }},
      {"a failed turn without an answer shows its error",
       [](StoredSession& s) {
         // Without text of its own the message falls back to error_message; the next case has
         // text, and there the error is not shown as text.
         auto m = assistant({}, StopReason::Error);
         std::get<types::AssistantMessage>(m.value).error_message = "boom";
         s.add_message(m);
       },
       [](const DesktopChatMessage& m) {
         EXPECT_EQ(m.text, "boom");
         EXPECT_TRUE(m.failed);
         EXPECT_EQ(m.detail, "openai/gpt-test • error");
       }},
      {"a failed turn with an answer shows the answer",
       [](StoredSession& s) {
         // The text "half" wins over "boom", but the turn still counts as failed.
         auto m = assistant({"half"}, StopReason::Error);
         std::get<types::AssistantMessage>(m.value).error_message = "boom";
         s.add_message(m);
       },
       [](const DesktopChatMessage& m) {
         EXPECT_EQ(m.text, "half");
         EXPECT_TRUE(m.failed);
       }},
      {"a cancelled turn with nothing in it still shows",
       [](StoredSession& s) { s.add_message(assistant({}, StopReason::Aborted)); },
       [](const DesktopChatMessage& m) {
         // A normal answer with nothing to show is dropped, as in the first case; being cancelled
         // is enough to keep this one.
         EXPECT_EQ(m.text, "");
         EXPECT_TRUE(m.cancelled);
         EXPECT_FALSE(m.failed);
         // Flags that are false are left out of the JSON: "cancelled" is written, "failed" is not.
         // The empty tool list is left out as well.
         EXPECT_EQ(to_json_text(m), R"({"role":"assistant","sender":"Tamsu","text":"",)"
                                    R"("detail":"openai/gpt-test • aborted","timeLabel":"00:00","timestampMs":2000,)"
                                    R"("cancelled":true,"entryId":"e1"})");
       }},
      {"a cancelled tool result cancels the turn, which is then not interrupted",
       [](StoredSession& s) {
         // Stopping for tools would make this turn interrupted, as in the second case, but the
         // cancelled result below takes precedence and leaves failed unset.
         s.add_message(assistant({}, StopReason::ToolUse, {{"c1", "bash", {{"command", "sleep 9"}}}}));
         // A result without blocks shows the placeholder text. "truncated" is false and so adds
         // nothing to the label. The message's entry id moves on to the result's, e2.
         s.add_message(tool_result("c1", "bash", {}, nlohmann::json{{"cancelled", true}, {"truncated", false}}));
       },
       [](const DesktopChatMessage& m) {
         EXPECT_TRUE(m.cancelled);
         EXPECT_FALSE(m.failed);
         EXPECT_EQ(m.tools.at(0).result_text, "(non-text content)");
         EXPECT_EQ(m.tools.at(0).detail, "cancelled");
         EXPECT_EQ(m.entry_id, "e2");
       }},
      {"a result without its call makes a tool of its own",
       [](StoredSession& s) {
         // With no call to match, the name comes from the result and the arguments are an empty
         // string, not "null". There is no assistant message to name a model, so detail is unset.
         s.add_message(tool_result("x9", "grep", {"a", "b"}));
       },
       [](const DesktopChatMessage& m) {
         ASSERT_EQ(m.tools.size(), 1u);
         EXPECT_EQ(m.tools[0].name, "grep");
         EXPECT_EQ(m.tools[0].arguments, "");
         EXPECT_EQ(m.tools[0].result_text, "a\n\nb");
         EXPECT_EQ(m.detail, std::nullopt);
       }},
      {"a shell command with exit code 2 is one agent message",
       [](StoredSession& s) {
         // The entry holds command and result together and is shown as a tool named "bash". Its id
         // is built from the timestamp, 7000, and blank output becomes "(no output)".
         types::BashExecutionMessage bash;
         bash.command = "make";
         bash.output = "  ";
         bash.exit_code = 2;
         bash.full_output_path = "/tmp/full";
         bash.timestamp = 7000;
         s.add_message(bash);
       },
       [](const DesktopChatMessage& m) {
         // Status is "done" although isError is true: exit code 2 sets the flag and not the
         // status. One piece of the literal uses the delimiter j because "(no output)" is followed
         // by a quote, which would end a plain raw string there.
         EXPECT_EQ(to_json_text(m),
                   R"({"role":"assistant","sender":"Tamsu","text":"","detail":"bash","timeLabel":"00:00",)"
                   R"("timestampMs":7000,"tools":[{"id":"bash-exec-7000","name":"bash","status":"done",)"
                   R"j("arguments":"{\"command\":\"make\"}","liveOutput":"","resultText":"(no output)",)j"
                   R"("detail":"exit 2","artifactPath":"/tmp/full","toolLayer":"execution","isError":true}],)"
                   R"("entryId":"e1"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, used instead of the fixture's, so that entry ids start again at
    // e1 and no case sees the entries of another.
    StoredSession session;
    c.write(session);
    auto messages = load_session_messages(session.conn, session.id);
    if (!c.check) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    // Stops the test here if nothing was loaded, since back() on an empty vector is undefined.
    ASSERT_FALSE(messages.empty());
    (*c.check)(messages.back());
  }
}

// Twelve entries are stored and eight lines come out. The four that show nothing are the custom
// entry, the blank session name, the label without text and the custom message that is not
// displayed.
TEST_F(DesktopTranscript, NonMessageEntriesCloseTheTurnAndShowStatusLines) {
  s.add_message(assistant({"one"}));
  SessionEntry::Compaction compaction;
  compaction.summary = "earlier";
  compaction.tokens_before = 1234;
  s.add(compaction);
  SessionEntry::BranchSummary branch;
  branch.summary = "other branch";
  s.add(branch);
  SessionEntry::ModelChange model;
  model.provider = "anthropic";
  model.model_id = "claude";
  s.add(model);
  SessionEntry::ThinkingLevelChange thinking;
  thinking.thinking_level = core::ThinkingLevel::XHigh;
  s.add(thinking);
  SessionEntry::Custom custom;
  custom.custom_type = "desktop_execution_workspace";
  s.add(custom);
  SessionEntry::SessionInfo blank_name;
  blank_name.name = "   ";
  s.add(blank_name);
  SessionEntry::SessionInfo name;
  // Blankness is tested on the name, but the name itself is shown untrimmed, hence the two spaces
  // in "Renamed session to  Trip ".
  name.name = " Trip ";
  s.add(name);
  SessionEntry::Label no_label;
  s.add(no_label);
  SessionEntry::Label label;
  label.label = "keep";
  s.add(label);
  SessionEntry::CustomMessage hidden;
  hidden.custom_type = "note";
  hidden.content.push_back(types::ContentBlock::Text{"secret"});
  s.add(hidden);
  // add takes its argument by value, so hidden is still whole after being stored and can be
  // copied. Only the display flag differs between the two.
  SessionEntry::CustomMessage shown = hidden;
  shown.display = true;
  s.add(shown);

  std::vector<std::pair<std::string, std::string>> lines;
  // The marker keeps a missing detail apart from an empty one.
  for (const auto& m : load()) lines.emplace_back(m.text, m.detail.value_or("<null>"));
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"one", "openai/gpt-test • completed"},
                       {"earlier", "Conversation compressed • 1234 tokens before"},
                       {"other branch", "Branch summary"},
                       {"Switched model to anthropic/claude", "Model updated"},
                       {"Thinking set to Extra High", "Thinking updated"},
                       {"Renamed session to  Trip ", "Session updated"},
                       {"Added label: keep", "Label updated"},
                       {"secret", "note"},
                   }));
  // Index 1 is the compaction, entry e2. Its time comes from the entry: 1'700'000'000 + 2 seconds
  // and 250 milliseconds, which is 1700000002250. A status line has no sender and carries no entry
  // id.
  auto status = load()[1];
  EXPECT_EQ(to_json_text(status), R"({"role":"system","sender":null,"text":"earlier",)"
                                  R"("detail":"Conversation compressed • 1234 tokens before","timeLabel":"22:13",)"
                                  R"("timestampMs":1700000002250})");
}

TEST_F(DesktopTranscript, UserImagesBecomeAttachmentsAndStoredRecordsMergeIntoThem) {
  SessionEntry::CustomMessage context;
  context.custom_type = std::string(kAttachmentContextType);
  AttachmentContextDetails details;
  details.attachments.push_back(attachment_metadata_from_path("/pics/cat.png"));
  details.attachments.push_back(attachment_metadata_from_path("/docs/plan.pdf"));
  // The typed details are turned into the JSON value an entry holds by writing them as text and
  // parsing that.
  context.details = nlohmann::json::parse(to_json_text(details));
  s.add(context);  // before any user message: no effect

  // An image with no text, so the message's text stays empty.
  s.add_message(user("", 1000, {types::ContentBlock::Image{"QUJD", "image/png"}}));
  // The same record now follows a user message and merges into it instead of making a message.
  // "cat.png" gives the stored image its name and path, while "plan.pdf", which has no image
  // block, is added as a file.
  s.add(context);
  auto messages = load();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "");
  EXPECT_EQ(to_json_text(messages[0].attachments),
            R"([{"kind":"image","name":"cat.png","formatLabel":"PNG","previewUrl":"data:image/png;base64,QUJD",)"
            R"("mimeType":"image/png","localPath":"/pics/cat.png"},{"kind":"file","name":"plan.pdf",)"
            R"("formatLabel":"PDF","mimeType":"application/pdf","localPath":"/docs/plan.pdf"}])");

  StoredSession plain;
  // With no record to merge, the name is a general one, there is no local path, and the format
  // label is the MIME subtype in capitals: "svg+xml" gives "SVG+XML".
  plain.add_message(user("look", 1000, {types::ContentBlock::Image{"QUJD", "image/svg+xml"}}));
  auto shown = load_session_messages(plain.conn, plain.id);
  EXPECT_EQ(to_json_text(shown[0].attachments),
            R"([{"kind":"image","name":"Image attachment","formatLabel":"SVG+XML",)"
            R"("previewUrl":"data:image/svg+xml;base64,QUJD","mimeType":"image/svg+xml"}])");
}

TEST_F(DesktopTranscript, APayloadThatDoesNotReadFailsTheWholeLoad) {
  // A session without entries loads as an empty list and is not an error.
  EXPECT_TRUE(load().empty());
  s.add_message(user("a"));
  s.add_message(assistant({"b"}));
  // Cuts the JSON of e1 short by going round the store. The entry e2 stays readable, yet the load
  // throws instead of returning a part.
  s.conn.exec("UPDATE entries SET payload = '{\"type\":\"message\"' WHERE entry_id = 'e1'");
  EXPECT_THROW(load(), core::json::ReadError);
}

TEST(DesktopTranscriptText, BlocksJoinWithABlankLineOrShowAPlaceholder) {
  using types::ContentBlock;
  EXPECT_EQ(text_from_blocks({}), "(non-text content)");
  // Blank text counts as no text, so the placeholder appears here too.
  EXPECT_EQ(text_from_blocks({ContentBlock::Image{"x", "image/png"}, ContentBlock::Text{" "}}), "(non-text content)");
  // The image is skipped without leaving an extra gap, and the kept texts are not trimmed.
  EXPECT_EQ(
      text_from_blocks({ContentBlock::Text{" a"}, ContentBlock::Image{"x", "image/png"}, ContentBlock::Text{"b "}}),
      " a\n\nb ");
}

TEST(DesktopTranscriptText, ToolDetailsAreReadByKeyAndType) {
  auto label = [](const char* text) {
    auto details = nlohmann::json::parse(text);
    return tool_detail_label(&details);
  };
  EXPECT_EQ(label(R"({"durationMs":1200,"exitCode":0})"), "1200ms • exit 0");
  // A negative duration and a fractional exit code are both ignored, which leaves no label at all.
  EXPECT_EQ(label(R"({"durationMs":-5,"exitCode":1.5})"), std::nullopt);
  EXPECT_EQ(label(R"({"exitCode":-1})"), "exit -1");
  // The number is 2^63, one more than a signed 64-bit integer can hold, so it is ignored rather
  // than wrapped.
  EXPECT_EQ(label(R"({"exitCode":9223372036854775808})"), std::nullopt);
  EXPECT_EQ(label(R"({"truncated":false,"cancelled":true})"), "cancelled");
  // A flag has to be the boolean true; the string "yes" does not count.
  EXPECT_EQ(label(R"({"truncated":true,"cancelled":"yes"})"), "truncated");
  EXPECT_EQ(label("[1]"), std::nullopt);
  EXPECT_EQ(tool_detail_label(nullptr), std::nullopt);
  // Built in C++, 7 is stored as a signed integer, while the parser stores such numbers as
  // unsigned. Both forms have to be read.
  const nlohmann::json built{{"durationMs", 7}};
  EXPECT_EQ(tool_detail_label(&built), "7ms");

  auto layer = [](const char* text) {
    auto details = nlohmann::json::parse(text);
    return tool_layer(&details);
  };
  EXPECT_EQ(layer(R"({"toolLayer":" execution "})"), "execution");
  // "toolLayer" decides as soon as it is present: blank here, or of the wrong type below, it still
  // keeps "tool_layer" from being used.
  EXPECT_EQ(layer(R"({"toolLayer":"  ","tool_layer":"execution"})"), std::nullopt);
  EXPECT_EQ(layer(R"({"toolLayer":3,"tool_layer":"execution"})"), std::nullopt);
  EXPECT_EQ(layer(R"({"tool_layer":"planning"})"), "planning");
  const nlohmann::json paths = nlohmann::json::parse(R"({"artifactPath":"/a","artifact_path":"/b"})");
  EXPECT_EQ(tool_artifact_path(&paths), "/a");
}

TEST(DesktopTranscriptText, TimeLabelsAreLocalAndFloorTheirSeconds) {
  {
    ScopedTimeZone zone{"UTC"};
    EXPECT_EQ(format_utc_timestamp(0), "00:00");
    // One millisecond before the epoch falls in second -1, which is 23:59:59. Rounding toward zero
    // would give 00:00.
    EXPECT_EQ(format_utc_timestamp(-1), "23:59");
    EXPECT_EQ(format_utc_timestamp(1'700'000'000'000), "22:13");
    EXPECT_EQ(format_utc_timestamp(std::numeric_limits<std::int64_t>::min()), "--:--");
    EXPECT_EQ(format_utc_timestamp(std::numeric_limits<std::int64_t>::max()), "--:--");
    // Out of the supported range, though it fits the integer. The next value is in range:
    // 8'000'000'000'000 seconds leave 51'200 past midnight, 14:13:20.
    EXPECT_EQ(format_utc_timestamp(9'000'000'000'000'000), "--:--");
    EXPECT_EQ(format_utc_timestamp(8'000'000'000'000'000), "14:13");
  }
  ScopedTimeZone zone{"Asia/Kolkata"};
  EXPECT_EQ(format_utc_timestamp(0), "05:30");
}

TEST(DesktopTranscriptText, ThinkingLevelsHaveDisplayLabels) {
  // Case is ignored, both spellings of the extra high level are accepted, and an unknown level is
  // shown as it was given.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"off", "Off"},   {"default", "Default"},  {"minimal", "Minimal"},   {"low", "Low"}, {"medium", "Medium"},
      {"high", "High"}, {"xhigh", "Extra High"}, {"x-high", "Extra High"}, {"MAX", "Max"}, {"turbo", "turbo"},
  };
  for (const auto& [level, label] : cases) EXPECT_EQ(thinking_label(level), label) << level;
}

}  // namespace
}  // namespace tamsu::runtime::desktop
