/*
 * Pins the exact JSON text that the desktop view models are written as, and the rules by which
 * attachments, context messages and visible task records are read back. Written text is compared
 * as whole strings, so key names, key order and the choice between null and a left-out key all
 * belong to the contract. The readers take an object or a positional array, and both shapes are
 * exercised. Bad inputs are listed in tables beside the exact error message they must give, which
 * one shared helper extracts.
 */
#include "tamsu/runtime/desktop/models.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace json = core::json;

// Parses the text inside the try as well, so a syntax error reported as json::ReadError is turned
// into its message just like a reader's own error. A read that succeeds gives "<read>", which
// makes a missing failure show up as a string mismatch. Other exception types pass through and
// fail the test.
template <class F>
std::string read_error(std::string_view text, F read) {
  try {
    read(json::parse(text));
  } catch (const json::ReadError& e) {
    return e.message();
  }
  return "<read>";
}

// Two kinds of empty are told apart: sender and detail are written as null when unset, while
// failed, attachments, thinkingText, tools and entryId have no key until they hold something.
TEST(DesktopViewModels, EmptyValuesAreNullOrLeftOutByKey) {
  DesktopChatMessage message;
  message.role = "user";
  message.text = "hi";
  message.time_label = "09:05";
  message.timestamp_ms = 5;
  EXPECT_EQ(to_json_text(message),
            R"({"role":"user","sender":null,"text":"hi","detail":null,"timeLabel":"09:05","timestampMs":5})");

  // The optional keys join after timestampMs in a fixed order, whatever order they are set in
  // here. detail stays unset and must still be written as null in the fuller message.
  message.sender = "You";
  message.failed = true;
  DesktopChatAttachment image{"image", "a"};
  image.size_bytes = 3;
  message.attachments.push_back(image);
  message.thinking_text = "t";
  // The fourth value is the call's arguments, kept as text: {} comes out as the string "{}" and
  // not as a nested object.
  DesktopChatStoredTool call{"c1", "bash", "done", "{}"};
  message.tools.push_back(call);
  message.entry_id = "e1";
  EXPECT_EQ(to_json_text(message),
            R"({"role":"user","sender":"You","text":"hi","detail":null,"timeLabel":"09:05","timestampMs":5,)"
            R"("failed":true,"attachments":[{"kind":"image","name":"a","sizeBytes":3}],"thinkingText":"t",)"
            R"("tools":[{"id":"c1","name":"bash","status":"done","arguments":"{}","liveOutput":"",)"
            R"("resultText":null,"detail":null,"isError":false}],"entryId":"e1"})");

  // With only three values given, arguments and liveOutput are written as empty strings.
  // artifactPath and toolLayer, which had no key in the tool above, appear between detail and
  // isError once set.
  DesktopChatStoredTool tool{"c", "n", "error"};
  tool.result_text = "r";
  tool.artifact_path = "/a";
  tool.tool_layer = "execution";
  tool.is_error = true;
  EXPECT_EQ(to_json_text(tool), R"({"id":"c","name":"n","status":"error","arguments":"","liveOutput":"",)"
                                R"("resultText":"r","detail":null,"artifactPath":"/a","toolLayer":"execution",)"
                                R"("isError":true})");

  // The -1 is written as it stands, so the time is signed. messageCount and draft keep their keys
  // even at 0 and false.
  DesktopChatSessionSummary summary{"s", "T", "", "Dec 1", -1};
  EXPECT_EQ(to_json_text(summary), R"({"id":"s","title":"T","subtitle":"","updatedAtLabel":"Dec 1",)"
                                   R"("updatedAtMs":-1,"messageCount":0,"draft":false})");
  // The fork's origin is added after draft only when set. Comparing the end is enough, since the
  // rest of the text was checked just above.
  summary.forked_from_session_id = "p";
  EXPECT_TRUE(to_json_text(summary).ends_with(R"("draft":false,"forkedFromSessionId":"p"})"));
}

// JSON cannot express NaN or infinity, so a percent that is not finite must give the same null as
// an unknown one; written as a number it would make the whole text unreadable.
TEST(DesktopViewModels, ContextWindowPercentIsNullWhenUnknownOrNotFinite) {
  DesktopChatContextWindowStatus status{1000, std::nullopt, std::nullopt, true, 90};
  const std::string unknown = R"({"contextWindow":1000,"usedTokens":null,"usedPercent":null,"autoCompaction":true,)"
                              R"("compactionThresholdPercent":90})";
  EXPECT_EQ(to_json_text(status), unknown);
  status.used_percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json_text(status), unknown);
  status.used_percent = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(status), unknown);
  // The percent is written as stored and not worked out from the tokens: 250 of 1000 would be 25,
  // but 25.5 is expected.
  status.used_tokens = 250;
  status.used_percent = 25.5;
  EXPECT_EQ(to_json_text(status), R"({"contextWindow":1000,"usedTokens":250,"usedPercent":25.5,)"
                                  R"("autoCompaction":true,"compactionThresholdPercent":90})");
}

TEST(DesktopViewModels, DetailProjectGroupAndProfileKeepTheirKeyOrder) {
  DesktopChatSessionDetail detail;
  detail.id = "s";
  detail.thinking_levels = {"off", "high"};
  detail.reflection_lesson_artifacts.push_back({"p", "p", "Session lessons", "document", "x", std::nullopt, true});
  // A nearly empty detail still writes these keys: strings as "", counts as 0, the context window
  // status as a full nested object, project as null and messages as []. The artifact's unset time
  // label is null as well.
  EXPECT_EQ(to_json_text(detail),
            R"({"id":"s","cwd":"","title":"","subtitle":"","provider":"","providerLabel":"","model":"",)"
            R"("modelLabel":"","thinking":"","thinkingLabel":"","thinkingLevels":["off","high"],)"
            R"("updatedAtLabel":"","updatedAtMs":0,"messageCount":0,"draft":false,"cacheMonitorText":null,)"
            R"("contextWindowText":"","contextWindowStatus":{"contextWindow":0,"usedTokens":null,)"
            R"("usedPercent":null,"autoCompaction":false,"compactionThresholdPercent":0},"project":null,)"
            R"("reflectionLessonArtifacts":[{"id":"p","path":"p","name":"Session lessons","kind":"document",)"
            R"("summary":"x","timeLabel":null,"pinned":true}],"messages":[]})");

  DesktopChatProjectGroup group{"project:/r", "R", "/r", "/r", std::nullopt, {}, {}};
  group.shared_sources.push_back({"Docs", "/d", std::nullopt});
  EXPECT_EQ(to_json_text(group), R"({"id":"project:/r","name":"R","root":"/r","summary":"/r",)"
                                 R"("backgroundSystem":null,"sharedSources":[{"label":"Docs","path":"/d",)"
                                 R"("detail":null}],"sessions":[]})");
  // An empty source list is written as [] here, unlike a chat message's attachments, whose key
  // disappears when there are none.
  DesktopChatProjectInfo info{"R", "/r", "c", std::nullopt, {}};
  EXPECT_EQ(to_json_text(info),
            R"({"name":"R","root":"/r","sharedContext":"c","backgroundSystem":null,"sharedSources":[]})");

  DesktopChatAgentProfile profile;
  profile.label = "Tamsu";
  profile.loaded_tools = {"read"};
  profile.last_activities = {"a", "b", "c"};
  EXPECT_EQ(to_json_text(profile),
            R"({"label":"Tamsu","systemPrompt":"","loadedSkills":[],"loadedTools":["read"],"loadedPlugins":[],)"
            R"("identityFiles":[],"defaultProvider":"","defaultModel":"","workspaceRoot":"",)"
            R"("lastActivities":["a","b","c"]})");
  EXPECT_EQ(to_json_text(DesktopChatModelOption{"openai", "", "openai/m", "", "", {"off"}}),
            R"({"provider":"openai","providerLabel":"","value":"openai/m","label":"","detail":"",)"
            R"("thinkingLevels":["off"]})");
  // The trailing space in the value has to survive, so writing must not trim strings.
  EXPECT_EQ(to_json_text(DesktopChatSlashCommand{"/x", std::nullopt, "/x "}),
            R"({"label":"/x","detail":null,"value":"/x "})");
  EXPECT_EQ(to_json_text(BackgroundSessionMessage{"1", "assistant", "t", 9}),
            R"({"id":"1","role":"assistant","text":"t","timestampMs":9})");
}

TEST(DesktopViewModels, AttachmentsReadBackAsWritten) {
  // Keys are accepted in any order and the unknown key extra is skipped. Writing puts kind before
  // name again, so a round trip normalises the text and does not echo it.
  auto only_two = read_desktop_chat_attachment(json::parse(R"({"name":"n","extra":1,"kind":"file"})"));
  EXPECT_EQ(to_json_text(only_two), R"({"kind":"file","name":"n"})");
  // A null previewUrl reads as unset, which is why its key is missing from the text written back.
  auto full = read_desktop_chat_attachment(
      json::parse(R"({"kind":"image","name":"a.png","formatLabel":"PNG","previewUrl":null,"mimeType":"image/png",)"
                  R"("localPath":"/a.png","sizeBytes":12})"));
  EXPECT_EQ(to_json_text(full), R"({"kind":"image","name":"a.png","formatLabel":"PNG","mimeType":"image/png",)"
                                R"("localPath":"/a.png","sizeBytes":12})");
  // An array is read by position, kind and then name, and the optional values after them may be
  // left off.
  EXPECT_EQ(read_desktop_chat_attachment(json::parse(R"(["file","n"])")), (DesktopChatAttachment{"file", "n"}));

  struct Case {
    const char* text;
    const char* error;
  };
  // A size of -1 is refused and never wrapped to a huge unsigned number, and a repeated key is an
  // error, so neither of the two names silently wins.
  for (const Case& c : {
           Case{R"({"kind":"file"})", "missing field `name`"},
           Case{R"({"kind":"file","name":"n","sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
           Case{R"({"kind":"file","name":"n","name":"m"})", "duplicate field `name`"},
           Case{R"("file")", "invalid type: string \"file\", expected struct DesktopChatAttachment"},
       }) {
    EXPECT_EQ(read_error(c.text, read_desktop_chat_attachment), c.error) << c.text;
  }

  // Object and array elements may be mixed in one list; both are written back as objects.
  AttachmentContextDetails details =
      read_attachment_context_details(json::parse(R"({"attachments":[{"kind":"file","name":"a"},["image","b"]]})"));
  ASSERT_EQ(details.attachments.size(), 2u);
  EXPECT_EQ(details.attachments[1].kind, "image");
  EXPECT_EQ(to_json_text(details), R"({"attachments":[{"kind":"file","name":"a"},{"kind":"image","name":"b"}]})");
  // A missing list is taken as empty, in either outer shape, but an explicit null is refused.
  EXPECT_TRUE(read_attachment_context_details(json::parse("{}")).attachments.empty());
  EXPECT_TRUE(read_attachment_context_details(json::parse("[]")).attachments.empty());
  EXPECT_EQ(read_error(R"({"attachments":null})", read_attachment_context_details),
            "invalid type: unit value, expected a sequence");
  // The outer array stands for the fields of the details, so its first element must itself be the
  // list. An attachment object in that place is refused as a map.
  EXPECT_EQ(read_error(R"([{"kind":"file","name":"a"}])", read_attachment_context_details),
            "invalid type: map, expected a sequence");
}

TEST(DesktopViewModels, ContextMessagesReadByTheStrictRules) {
  auto message = read_desktop_chat_context_message(json::parse(
      R"({"text":"hello","id":"m1","authorName":"Ann","authorKind":"human","contextRole":null,"other":[1]})"));
  EXPECT_EQ(message,
            (DesktopChatContextMessage{std::nullopt, "m1", "Ann", "human", std::nullopt, "hello", std::nullopt}));
  // Unknown keys are skipped inside the nested lease too, and the creation time is signed, so -5
  // is accepted.
  auto leased = read_desktop_chat_context_message(
      json::parse(R"({"executionLease":{"sessionId":"s","runId":"r","claimId":"c","ownerAccountId":"o","x":1},)"
                  R"("id":"m","authorName":"A","authorKind":"agent","text":"t","createdAtMs":-5})"));
  ASSERT_TRUE(leased.execution_lease);
  EXPECT_EQ(leased.execution_lease->claim_id, "c");
  EXPECT_EQ(leased.created_at_ms, -5);
  // The positions are lease, id, author name, author kind, context role, text and creation time.
  // Six values therefore leave off only the last, and a null lease reads as unset.
  auto positional = read_desktop_chat_context_message(json::parse(R"([null,"m","A","human","peer","t"])"));
  EXPECT_EQ(positional.context_role, "peer");
  EXPECT_EQ(positional.text, "t");

  struct Case {
    const char* text;
    const char* error;
  };
  // Three values stop before the required author kind and are reported as length 3 against 7
  // fields, while eight are reported as too many. 1.5 is not rounded to an integer, and a fault
  // inside the lease surfaces under the lease's own field name.
  for (const Case& c : {
           Case{R"({"id":"m","authorName":"A","text":"t"})", "missing field `authorKind`"},
           Case{R"({"id":"m","authorName":"A","authorKind":"h"})", "missing field `text`"},
           Case{R"([null,"m","A"])", "invalid length 3, expected struct DesktopChatContextMessage with 7 elements"},
           Case{R"([null,"m","A","h",null,"t",1,2])", "invalid length 8, expected fewer elements in array"},
           Case{R"({"id":"m","authorName":"A","authorKind":"h","text":"t","createdAtMs":1.5})",
                "invalid type: floating point `1.5`, expected i64"},
           Case{R"({"executionLease":{"sessionId":"s","runId":"r","ownerAccountId":"o"},)"
                R"("id":"m","authorName":"A","authorKind":"h","text":"t"})",
                "missing field `claimId`"},
           Case{"3", "invalid type: integer `3`, expected struct DesktopChatContextMessage"},
       }) {
    EXPECT_EQ(read_error(c.text, read_desktop_chat_context_message), c.error) << c.text;
  }
}

TEST(DesktopViewModels, VisibleTaskRecordsTakeAnAbsentParticipantListAsEmpty) {
  // The null summary and the absent parent both read as unset, and the absent participant list as
  // empty. The list has a default only for a missing key, so a null there is an error, as checked
  // below.
  auto task =
      read_desktop_visible_task_record(json::parse(R"({"taskId":"t","title":"Do","status":"open","summary":null})"));
  EXPECT_EQ(task, (DesktopVisibleTaskRecord{"t", std::nullopt, "Do", std::nullopt, "open", {}}));
  // By position: task id, parent id, title, summary, status, participants.
  auto with = read_desktop_visible_task_record(json::parse(R"(["t","p","Do","s","open",["Ann","Bo"]])"));
  EXPECT_EQ(with.parent_task_id, "p");
  EXPECT_EQ(with.involved_participants, (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ(read_error(R"({"taskId":"t","title":"Do","status":"open","involvedParticipants":null})",
                       read_desktop_visible_task_record),
            "invalid type: unit value, expected a sequence");
  EXPECT_EQ(read_error("true", read_desktop_visible_task_record),
            "invalid type: boolean `true`, expected struct DesktopVisibleTaskRecord");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
