// Session observation: the wire records and their JSON forms, and the
// search_sessions and read_session tools over fake host callbacks.

#include <gtest/gtest.h>

#include "host_callbacks.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/tools/session_observation/tools.hpp"
#include "tamsu/tools/types/session_observation.hpp"
#include "tool_test_support.hpp"

namespace json = tamsu::core::json;
using namespace tamsu::tools;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::host_callback;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::text_of;

namespace {

// nlohmann objects iterate in sorted key order, so the names come back alphabetically whatever
// order the writer added them in. Expected lists must be written in that order too.
std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The text goes through json::parse because a nlohmann object holds one value per key and could
// not show the repeated sessionId that one of the reader cases depends on.
json::Value parsed(const char* text) { return json::parse(text); }

// Gives the message of the ReadError, or an empty string when the text is accepted, so an input
// that wrongly passes shows up as a mismatch with the expected sentence. Other exception types are
// not caught and fail the test.
std::string read_error(const char* text) {
  try {
    read_read_session_response(parsed(text));
  } catch (const json::ReadError& e) {
    return e.message();
  }
  return "";
}

// A host that records the requests it gets and answers with fixed records.
struct FakeHost {
  // One entry is added per call, so back() is the request of the latest run. A test must run the
  // tool before it looks there.
  std::vector<SearchSessionsRequest> searches;
  std::vector<ReadSessionRequest> reads;
  // The callbacks read these two answers at the moment of the call, so a test may change them
  // after context() was built and the next run sees the change.
  SearchSessionsResponse search_answer;
  ReadSessionResponse read_answer;

  // Both callbacks capture this, so the FakeHost has to outlive the returned context and stay at
  // the same address.
  ToolContext context() {
    auto runtime = std::make_shared<SessionObservationRuntime>();
    runtime->search = host_callback<SearchSessionsRequest, SearchSessionsResponse>([this](SearchSessionsRequest r) {
      searches.push_back(r);
      return search_answer;
    });
    runtime->read = host_callback<ReadSessionRequest, ReadSessionResponse>([this](ReadSessionRequest r) {
      reads.push_back(r);
      return read_answer;
    });
    ToolContext ctx;
    ctx.session_observation_runtime = runtime;
    return ctx;
  }
};

}  // namespace

TEST(ObservationRecords, RequestsWriteEveryKey) {
  ReadSessionRequest read;
  read.session_id = "s1";
  read.limit = 30;
  auto v = to_json_value(read);
  // Two fields are set and seven are not, and all nine keys are still written. An unset optional
  // must appear as null here instead of being dropped.
  EXPECT_EQ(keys(v).size(), 9u);
  EXPECT_EQ(v["sessionId"], "s1");
  EXPECT_EQ(v["limit"], 30);
  for (const char* k :
       {"beforeSequence", "attachmentId", "expectedVersion", "offset", "aroundMessageId", "mode", "messageIds"}) {
    EXPECT_TRUE(v[k].is_null()) << k;
  }
  SearchSessionsRequest search{std::nullopt, "q", 8, std::nullopt};
  // The dump has sorted keys and no spaces, which makes it possible to compare the whole text.
  // Both unset optionals show as null, as in the read request.
  EXPECT_EQ(to_json_value(search).dump(), R"({"beforeSequence":null,"includeMessages":null,"limit":8,"query":"q"})");
}

TEST(ObservationRecords, AnswersLeaveOutEmptyParts) {
  ReadSessionResponse bare;
  // Attachments, media, directory and the paging cursor disappear when they hold nothing, unlike
  // in the requests, where unset fields are written as null.
  EXPECT_EQ(keys(to_json_value(bare)), (std::vector<std::string>{"messages", "session", "window"}));
  SessionObservationMessage message;
  message.message_id = "m";
  EXPECT_EQ(keys(to_json_value(message)),
            (std::vector<std::string>{"messageId", "role", "sender", "sequenceNum", "timeLabel"}));
  // Time labels are the exception in the answers: without a value they stay as an explicit null.
  // The same holds for the result's updatedAtLabel and the snippet's timeLabel.
  EXPECT_TRUE(to_json_value(message)["timeLabel"].is_null());
  SessionObservationSearchResult result;
  EXPECT_TRUE(to_json_value(result)["updatedAtLabel"].is_null());
  EXPECT_TRUE(to_json_value(SessionObservationSnippet{})["timeLabel"].is_null());
  SearchSessionsResponse search;
  EXPECT_EQ(to_json_value(search).dump(), R"({"sessions":[]})");
  // The cursor key exists only once it has a value, and it sorts before sessions.
  search.next_before_sequence = 7;
  EXPECT_EQ(to_json_value(search).dump(), R"({"nextBeforeSequence":7,"sessions":[]})");
}

TEST(ObservationRecords, ReadersAreStrictWhereItMatters) {
  // The attachment is given as a positional array in the order message id, attachment id, version,
  // type, size, so its fifth element, 10, becomes size_bytes. Unknown keys are skipped both at the
  // top level and inside a participant, and the absent media list reads as empty.
  auto response = read_read_session_response(parsed(
      R"({"session":{"sessionId":"s","title":"T","kind":"group","participants":[{"name":"Ann","kind":"human","role":"owner","extra":1}]},
          "window":{"hasMoreBefore":true,"hasMoreAfter":false},"messages":[
          {"messageId":"m1","sender":"Ann","role":"user","sequenceNum":5,"attachments":[["m1","a1",2,"image/png",10]]}],
          "unknown":"ignored"})"));
  EXPECT_TRUE(response.media.empty());
  EXPECT_EQ(response.session.participants.at(0).role, "owner");
  EXPECT_EQ(response.messages.at(0).attachments.at(0).size_bytes, 10);
  // A missing window is an error, while the missing media above was not: required parts must be
  // present even though extra ones are tolerated.
  EXPECT_EQ(read_error(R"({"session":{"sessionId":"s","title":"T","kind":"k","participants":[]},"messages":[]})"),
            "missing field `window`");
  EXPECT_EQ(read_error(R"({"session":{"sessionId":"s","title":"T","kind":"k","participants":[{"name":"a","kind":"b"}]},
                          "window":{"hasMoreBefore":false,"hasMoreAfter":false},"messages":[]})"),
            "missing field `role`");
  // A repeated key is refused instead of letting the first or last value win.
  EXPECT_EQ(read_error(R"({"session":{"sessionId":"s","sessionId":"t","title":"T","kind":"k","participants":[]},
                          "window":{"hasMoreBefore":false,"hasMoreAfter":false},"messages":[]})"),
            "duplicate field `sessionId`");
  // Round trip through the value form.
  response.media.push_back(tamsu::core::types::ContentBlock::Image{"AAAA", "image/png"});
  response.next_before_sequence = 3;
  response.directory = "dir";
  // Writer and reader must agree on key names and on which parts may be absent, since a difference
  // in either breaks this equality.
  EXPECT_EQ(read_read_session_response(json::Value::from_tree(to_json_value(response))), response);
  SearchSessionsResponse search;
  // The snippet has no time label. It is written as null and must come back as no value for the
  // comparison to hold.
  search.sessions.push_back({"s", "T", "direct", {"Ann"}, "today", "", {{"m", "Ann", "hi", std::nullopt}}});
  EXPECT_EQ(read_search_sessions_response(json::Value::from_tree(to_json_value(search))), search);
}

TEST(ObservationRecords, AttachmentReferencesAsText) {
  std::vector<SessionAttachmentReference> refs = {{"m1", "a1", 3, "image/jpeg", 2048}};
  // This text keeps the order messageId, attachmentId, messageVersion, mimeType, sizeBytes instead
  // of sorting the keys, so it cannot be replaced by a plain nlohmann dump.
  EXPECT_EQ(attachment_references_to_json_text(refs),
            R"([{"messageId":"m1","attachmentId":"a1","messageVersion":3,"mimeType":"image/jpeg","sizeBytes":2048}])");
}

TEST(SearchSessions, ArgumentsAreReadLeniently) {
  FakeHost host;
  auto ctx = host.context();
  SearchSessionsTool tool;
  struct Case {
    nlohmann::json limit;
    std::uint64_t expected;
  };
  // Whole numbers from zero up are clamped to 1 through 20, so 0 gives 1, 500 gives 20 and 12
  // stays 12. Negative, floating point and string limits fall back to the default 8. That includes
  // 5.0, because the stored number type decides and not the value.
  for (const Case& c : std::vector<Case>{{0, 1}, {500, 20}, {-3, 8}, {2.5, 8}, {5.0, 8}, {"10", 8}, {12, 12}}) {
    run_tool(tool, {{"query", " q "}, {"limit", c.limit}}, ctx);
    EXPECT_EQ(host.searches.back().limit, c.expected) << c.limit.dump();
  }
  EXPECT_EQ(host.searches.back().query, "q");
  // The string "true" is not taken as a boolean and counts as not given. The cursor is signed, so
  // -4 goes through unchanged.
  run_tool(tool, {{"query", "q"}, {"includeMessages", "true"}, {"beforeSequence", -4}}, ctx);
  EXPECT_EQ(host.searches.back().include_messages, std::nullopt);
  EXPECT_EQ(host.searches.back().before_sequence, -4);
  // The literal 1e2 is stored as floating point, so the cursor is treated as absent although its
  // value is a whole 100.
  run_tool(tool, {{"query", "q"}, {"includeMessages", true}, {"beforeSequence", 1e2}}, ctx);
  EXPECT_EQ(host.searches.back().include_messages, true);
  EXPECT_EQ(host.searches.back().before_sequence, std::nullopt);
}

TEST(SearchSessions, FailuresComeBeforeTheHost) {
  SearchSessionsTool tool;
  ToolContext none;
  // This context has no runtime, yet the complaint is about the query. That pins the order:
  // arguments are checked first and the runtime second.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "   "}}, none);
            }),
            "Tool error: query cannot be empty for search_sessions");
  // A query of the wrong type is treated like a blank one, so there is no separate type error.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", 4}}, none);
            }),
            "Tool error: query cannot be empty for search_sessions");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"query", "q"}}, none);
            }),
            "Tool error: session observation is unavailable in this runtime");

  // An error thrown by the host must reach the caller with its own "Database error" prefix and not
  // be wrapped as a tool error.
  auto runtime = std::make_shared<SessionObservationRuntime>();
  runtime->search = host_callback<SearchSessionsRequest, SearchSessionsResponse>(
      [](SearchSessionsRequest) -> SearchSessionsResponse { throw tamsu::core::TamsuError::database("locked"); });
  ToolContext ctx;
  ctx.session_observation_runtime = runtime;
  EXPECT_EQ(error_of([&] { run_tool(tool, {{"query", "q"}}, ctx); }), "Database error: locked");
}

TEST(SearchSessions, Rendering) {
  SearchSessionsResponse empty;
  EXPECT_EQ(session_observation::render_search_sessions(empty), "No matching sessions found.");
  // An empty page with a cursor is not the end of the history. The text must then name the next
  // beforeSequence so that the model goes on searching instead of concluding that nothing exists.
  empty.next_before_sequence = 42;
  EXPECT_EQ(session_observation::render_search_sessions(empty),
            "No matching messages in this page.\nOlder messages remain. Continue with beforeSequence=42 before "
            "concluding that no matching history exists.");

  FakeHost host;
  // The sixth value is blank for s1 and is left out of its line, while " recent " for s2 is
  // printed with its spaces kept. The time labels appear in neither line, and m2 shows that a
  // snippet without one prints the same way.
  host.search_answer.sessions = {
      {"s1",
       "Trip",
       "group",
       {"Ann"},
       "today",
       "  ",
       {{"m1", "Ann", "flights?", "09:00"}, {"m2", "Bob", "booked", std::nullopt}}},
      {"s2", "Notes", "direct", {}, std::nullopt, " recent ", {}},
  };
  auto ctx = host.context();
  SearchSessionsTool tool;
  auto result = run_tool(tool, {{"query", "trip"}}, ctx);
  EXPECT_EQ(text_of(result),
            "- `s1` \xE2\x80\x94 Trip (group)\n  - `m1` Ann: flights?\n  - `m2` Bob: booked\n"
            "- `s2` \xE2\x80\x94 Notes (direct);  recent ");
  // The details carry the structured answer, so a caller need not parse the rendered text.
  EXPECT_EQ((*result.details)["sessions"][0]["sessionId"], "s1");
  EXPECT_FALSE(result.is_error);
}

TEST(ReadSession, ArgumentsAreReadLeniently) {
  FakeHost host;
  auto ctx = host.context();
  ReadSessionTool tool;
  run_tool(tool,
           {{"sessionId", " s1 "},
            {"messageIds", {" a ", "", 5, "b"}},
            {"attachmentId", " x "},
            {"aroundMessageId", "  "},
            {"mode", " Messages "},
            {"offset", 0},
            {"expectedVersion", 2}},
           ctx);
  auto r = host.reads.back();
  EXPECT_EQ(r.session_id, "s1");
  // Ids are trimmed, and blank or non-string entries are dropped without an error, so four entries
  // leave "a" and "b".
  EXPECT_EQ(r.message_ids, (std::vector<std::string>{"a", "b"}));
  // The text fields are treated differently: attachmentId keeps its spaces, a blank
  // aroundMessageId becomes no value, and mode is trimmed but keeps its capital letter.
  EXPECT_EQ(r.attachment_id, " x ");
  EXPECT_EQ(r.around_message_id, std::nullopt);
  EXPECT_EQ(r.mode, "Messages");
  // Offset 0 is a real value and must stay distinct from no offset.
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.expected_version, 2);
  EXPECT_EQ(r.limit, 30u);

  // A list with no usable id still arrives as an empty list, not as absent. Limit 500 is cut to
  // 80, and a negative offset is dropped instead of clamped to 0.
  run_tool(tool, {{"sessionId", "s"}, {"messageIds", {7}}, {"attachmentId", ""}, {"limit", 500}, {"offset", -1}}, ctx);
  EXPECT_EQ(host.reads.back().message_ids, std::vector<std::string>{});
  EXPECT_EQ(host.reads.back().attachment_id, "");
  EXPECT_EQ(host.reads.back().limit, 80u);
  EXPECT_EQ(host.reads.back().offset, std::nullopt);
  run_tool(tool, {{"sessionId", "s"}, {"messageIds", nlohmann::json::array()}, {"limit", 0}}, ctx);
  EXPECT_EQ(host.reads.back().message_ids, std::vector<std::string>{});
  EXPECT_EQ(host.reads.back().limit, 1u);

  ToolContext none;
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"sessionId", " "}}, none);
            }),
            "Tool error: sessionId cannot be empty for read_session");
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"sessionId", "s"}}, none);
            }),
            "Tool error: session observation is unavailable in this runtime");
}

TEST(ReadSession, RenderingAndMedia) {
  FakeHost host;
  // A reference, so the later edits to `a` change what the host answers on the next run.
  auto& a = host.read_answer;
  a.session = {"s1", "Trip", "group", {{"Ann", "human", "owner"}, {"Helper", "agent", "member"}}};
  a.directory = "Directory: 2 messages";
  a.window = {std::nullopt, true, false};
  SessionObservationMessage first;
  first.message_id = "m1";
  first.sender = "Ann";
  first.role = "user";
  first.sequence_num = 57;
  first.time_label = "Mon 09:00";
  first.attachments = {{"m1", "att1", 2, "image/png", 1234}};
  first.next_offset = 400;
  first.text = " look ";
  // This message has no text, so its line ends after the sender, without the colon that the first
  // one gets.
  SessionObservationMessage second;
  second.message_id = "m2";
  second.sender = "Helper";
  second.role = "assistant";
  second.sequence_num = 58;
  a.messages = {first, second};
  a.media = {tamsu::core::types::ContentBlock::Image{"AAA", "image/png"},
             tamsu::core::types::ContentBlock::Image{"BBB", "image/jpeg"}};
  auto ctx = host.context();
  ReadSessionTool tool;
  auto result = run_tool(tool, {{"sessionId", "s1"}}, ctx);
  // No cursor is set in the answer, so the closing notice takes 57, the sequence number of the
  // first message. Notes about timestamps, attachments and continuation come before the message
  // lines.
  EXPECT_EQ(text_of(result),
            "Session `s1` \xE2\x80\x94 Trip (group)\n- Ann (human, owner)\n- Helper (agent, member)\n"
            "Directory: 2 messages\nMessage m1 timestamp: Mon 09:00.\n"
            "Attachment: messageId=m1, attachmentId=att1, messageVersion=2, type=image/png, bytes=1234. Use "
            "read_session mode=attachment to inspect it.\nMessage m1 continues at offset=400.\n- `m1` #57 Ann:  look \n"
            "- `m2` #58 Helper\nEarlier messages remain. Continue read_session with beforeSequence=57 before "
            "concluding that the requested history is unavailable.");
  // One block comes ahead of the two images, which keep their order, so index 2 is the second
  // image. The assertion stops the test before that index is used on a shorter list.
  ASSERT_EQ(result.content.size(), 3u);
  EXPECT_EQ(std::get<tamsu::core::types::ContentBlock::Image>(result.content[2].value).data, "BBB");
  // The image data is carried in the content blocks and must not be repeated in the details.
  EXPECT_FALSE(result.details->contains("media"));
  EXPECT_EQ((*result.details)["directory"], "Directory: 2 messages");

  // A cursor from the host wins over the 57 taken from the first message. The space after 12 in
  // the searched text keeps a number such as 120 from matching.
  a.next_before_sequence = 12;
  EXPECT_NE(text_of(run_tool(tool, {{"sessionId", "s1"}}, ctx)).find("beforeSequence=12 "), std::string::npos);
  // The flag decides whether the notice appears. The cursor 12 is still set here, and the notice
  // must be gone all the same.
  a.window.has_more_before = false;
  EXPECT_EQ(text_of(run_tool(tool, {{"sessionId", "s1"}}, ctx)).find("Earlier messages"), std::string::npos);
  a.window.has_more_before = true;
  a.next_before_sequence.reset();
  // With neither a cursor nor a message there is no number to continue from, so the notice is
  // dropped even though the flag says more exists.
  a.messages.clear();
  EXPECT_EQ(text_of(run_tool(tool, {{"sessionId", "s1"}}, ctx)).find("Earlier messages"), std::string::npos);
}

TEST(SessionTools, RegistryTraits) {
  SearchSessionsTool search;
  ReadSessionTool read;
  EXPECT_TRUE(search.allows_shared_requests());
  EXPECT_TRUE(read.allows_shared_requests());
  EXPECT_EQ(read.definition().metadata, ToolMetadata{});
  auto schema = read.parameters_schema();
  EXPECT_EQ(schema["required"], nlohmann::json::array({"sessionId"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["mode"]["enum"].size(), 4u);
  // The default of 8 is applied when the arguments are read and is not advertised in the schema.
  EXPECT_FALSE(search.parameters_schema()["properties"]["limit"].contains("default"));
}
