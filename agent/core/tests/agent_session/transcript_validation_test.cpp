/*
 * Checks how a stored transcript is turned into the JSON messages sent to a provider, and how gaps
 * in it are mended. An assistant message with tool calls opens a round, in which results are
 * matched to calls by id until another message closes it. Calls still open then get a synthetic
 * result, while results without an open call are dropped and counted. Failed answers are left out
 * or replaced by a note. Most cases go through repair, which runs the gathering and the
 * message-by-message form on the same input and requires both to agree.
 */
#include "tamsu/core/agent_session/transcript_validation.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/agent_session/provider.hpp"
#include "tamsu/core/types/messages.hpp"

namespace {

using nlohmann::json;
using tamsu::core::agent_session::base_tool_call_id;
using tamsu::core::agent_session::compact_error_detail;
using tamsu::core::agent_session::each_message_for_provider;
using tamsu::core::agent_session::messages_to_provider;
using tamsu::core::agent_session::MessageSink;
using tamsu::core::agent_session::SharedMessage;
using tamsu::core::agent_session::TranscriptRepair;
using tamsu::core::agent_session::validate_and_repair_messages_for_provider;
namespace types = tamsu::core::types;
using types::AgentMessage;
using types::AssistantContent;
using types::ContentBlock;
using types::StopReason;

// The exact wording sent in place of a missing result. The comparisons are on whole messages, so a
// changed wording has to be changed here too.
const std::string kInterrupted = "Error: tool execution interrupted before a result was recorded";
const std::string kDoNotRetry = "Do not retry or continue that failed request unless the user explicitly asks for it.";

ContentBlock text(std::string t) { return ContentBlock::Text{std::move(t)}; }
ContentBlock image(std::string data, std::string mime) { return ContentBlock::Image{std::move(data), std::move(mime)}; }

AgentMessage user(std::vector<ContentBlock> blocks) { return types::UserMessage{std::move(blocks), 1}; }
// With two overloads, an empty block list must be written as a typed vector: a bare {} could mean
// either of them.
AgentMessage user(std::string t) { return user(std::vector<ContentBlock>{text(std::move(t))}); }

// The default is an empty object and not null, which matches the "{}" that call_entry expects.
AssistantContent call(std::string id, std::string name, json args = json::object()) {
  return AssistantContent::ToolCall{std::move(id), std::move(name), std::move(args)};
}

// Stop is the default reason. Error and Aborted are the reasons used below for a failed answer.
AgentMessage assistant(std::vector<AssistantContent> content, StopReason stop = StopReason::Stop,
                       std::optional<std::string> error = std::nullopt) {
  types::AssistantMessage m;
  m.content = std::move(content);
  m.provider = "openai";
  m.model = "gpt";
  m.stop_reason = stop;
  m.error_message = std::move(error);
  m.timestamp = 2;
  return m;
}

AgentMessage result(std::string id, std::string name, std::vector<ContentBlock> content, bool is_error = false) {
  types::ToolResultMessage m;
  m.tool_call_id = std::move(id);
  m.tool_name = std::move(name);
  m.content = std::move(content);
  // Set on all results, so any comparison with an expected message also fails if details are sent.
  m.details = json{{"hidden", true}};
  m.is_error = is_error;
  m.timestamp = 3;
  return m;
}
AgentMessage result(std::string id, std::string out = "ok") {
  return result(std::move(id), "read", {text(std::move(out))});
}

AgentMessage custom(std::string type, std::vector<ContentBlock> content) {
  // The JSON value works like the details of a tool result: it must not turn up in what is sent.
  return types::CustomMessage{std::move(type), std::move(content), false, json{{"secret", 1}}, 4};
}

json user_msg(const std::string& content) { return {{"role", "user"}, {"content", content}}; }
// Carries a marker and the tool's name, which a real result lacks, so the two cannot be confused
// in a comparison.
json synthetic(const std::string& id, const std::string& name) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", kInterrupted}, {"synthetic", true}, {"tool_name", name}};
}
json tool_msg(const std::string& id, const std::string& content) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}
// The arguments are JSON text inside a string, not a nested object.
json call_entry(const std::string& id, const std::string& name, const std::string& args = "{}") {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

// Every case is also made message by message: the same messages in the same
// order, none kept in the result, and the same counts.
TranscriptRepair repair(const std::vector<AgentMessage>& messages) {
  // This form takes the messages by value type and gathers its output. The other takes shared
  // pointers and hands each message to a sink.
  TranscriptRepair gathered = validate_and_repair_messages_for_provider(messages);
  std::vector<SharedMessage> shared;
  for (const auto& m : messages) shared.push_back(std::make_shared<const AgentMessage>(m));
  std::vector<json> handed;
  // The sink becomes the owner of each message and keeps the order of the calls.
  const MessageSink sink = [&handed](json m) { handed.push_back(std::move(m)); };
  const TranscriptRepair one_by_one = each_message_for_provider(shared, sink);
  EXPECT_EQ(handed, gathered.messages);
  // The sink already has the messages, so the returned struct holds the counts alone.
  EXPECT_TRUE(one_by_one.messages.empty());
  EXPECT_EQ(one_by_one.synthetic_tool_results, gathered.synthetic_tool_results);
  EXPECT_EQ(one_by_one.orphan_tool_results_dropped, gathered.orphan_tool_results_dropped);
  EXPECT_EQ(one_by_one.duplicate_tool_results_dropped, gathered.duplicate_tool_results_dropped);
  EXPECT_EQ(one_by_one.failed_assistant_messages_dropped, gathered.failed_assistant_messages_dropped);
  return gathered;
}

TEST(TranscriptRepair, UnansweredCallGetsSyntheticResultAfterRealOnesBeforeNextUser) {
  const std::vector<AgentMessage> in = {
      user("go"),
      assistant({AssistantContent::Text{"Let me "}, AssistantContent::Thinking{"hmm"}, AssistantContent::Text{"look."},
                 call("A", "read", json{{"path", "x"}, {"b", 1}, {"a", 2}}), call("B", "bash")}),
      result("A", "file"),
      user("next"),
  };
  const auto out = repair(in);
  // Assistant text blocks are joined with nothing between them and the thinking is left out. Call
  // B has no result, so its synthetic one follows A's real one and comes before the next user
  // message. Object keys come out sorted, hence a, b, path.
  const std::vector<json> expected = {
      user_msg("go"),
      {{"role", "assistant"},
       {"content", "Let me look."},
       {"tool_calls", {call_entry("A", "read", R"({"a":2,"b":1,"path":"x"})"), call_entry("B", "bash")}}},
      tool_msg("A", "file"),
      synthetic("B", "bash"),
      user_msg("next"),
  };
  EXPECT_EQ(out.messages, expected);
  EXPECT_EQ(out.synthetic_tool_results, 1u);
  EXPECT_EQ(out.orphan_tool_results_dropped, 0u);
  EXPECT_EQ(out.duplicate_tool_results_dropped, 0u);
  EXPECT_EQ(out.failed_assistant_messages_dropped, 0u);
  // The plain conversion gives the same list without the counts.
  EXPECT_EQ(messages_to_provider(in), expected);
}

TEST(TranscriptRepair, TrailingCallsAreAnsweredAtTheEndInCallOrder) {
  // The ids run against the order of the calls, so sorting by id would be noticed.
  const auto out = repair({user("go"), assistant({call("c2", "write"), call("c1", "edit")})});
  ASSERT_EQ(out.messages.size(), 4u);
  EXPECT_EQ(out.messages[2], synthetic("c2", "write"));
  EXPECT_EQ(out.messages[3], synthetic("c1", "edit"));
  EXPECT_EQ(out.synthetic_tool_results, 2u);
}

TEST(TranscriptRepair, OrphanAndDuplicateResultsAreDropped) {
  const auto out = repair({
      result("early"),  // before any assistant message
      user("go"), assistant({call("A", "read")}), result("A", "first"), result("A", "second"),  // duplicate
      user("again"), result("A", "late"),  // the user closed the round
  });
  const std::vector<json> expected = {
      user_msg("go"),
      {{"role", "assistant"}, {"tool_calls", {call_entry("A", "read")}}},
      tool_msg("A", "first"),
      user_msg("again"),
  };
  // A result without an open round is an orphan, as "early" and "late" are. One for a call already
  // answered in the same round is a duplicate, as "second" is, and the first result stays.
  EXPECT_EQ(out.messages, expected);
  EXPECT_EQ(out.orphan_tool_results_dropped, 2u);
  EXPECT_EQ(out.duplicate_tool_results_dropped, 1u);
  EXPECT_EQ(out.synthetic_tool_results, 0u);
}

TEST(TranscriptRepair, ResultsMatchByBaseIdAndGoOutUnderTheCallsId) {
  // A result naming the call's id with another part after "|", and one
  // naming only the base, each answer the call under its exact id; results
  // keep their stored order.
  auto out =
      repair({assistant({call("x|item1", "read"), call("y", "grep")}), result("y", "Y"), result("x|other", "X")});
  std::vector<json> expected = {
      {{"role", "assistant"}, {"tool_calls", {call_entry("x|item1", "read"), call_entry("y", "grep")}}},
      tool_msg("y", "Y"),
      tool_msg("x|item1", "X"),
  };
  EXPECT_EQ(out.messages, expected);

  // A result that has the base alone also goes out under the call's full id.
  out = repair({assistant({call("x|item1", "read")}), result("x", "X")});
  EXPECT_EQ(out.messages.back(), tool_msg("x|item1", "X"));
  EXPECT_EQ(out.synthetic_tool_results, 0u);
}

TEST(TranscriptRepair, CallsSharingABaseIdEachGetTheirOwnResult) {
  // Two calls "k|1" and "k|2": a result goes to the call with its whole id,
  // else to the first unanswered call with its base id; a call left without
  // one gets a synthetic result.
  struct Case {
    // Ids of the stored results. Each id is also used as the result's text, so the sent message
    // shows which result went to which call.
    std::vector<std::string> results;
    std::vector<json> sent;  // after the assistant message
    std::size_t duplicates;
  };
  // For example, "k|x" fits no whole id and goes to k|1, the first open call, and "k|y" then finds
  // k|2. After "k|2" a bare "k" takes k|1, which is still open. "k|9" comes when both are
  // answered, so it is a duplicate and not an orphan: its base id is known.
  const std::vector<Case> cases = {
      {{"k|1", "k|2"}, {tool_msg("k|1", "k|1"), tool_msg("k|2", "k|2")}, 0},
      {{"k|2", "k|1"}, {tool_msg("k|2", "k|2"), tool_msg("k|1", "k|1")}, 0},
      {{"k|1"}, {tool_msg("k|1", "k|1"), synthetic("k|2", "read")}, 0},
      {{"k|2"}, {tool_msg("k|2", "k|2"), synthetic("k|1", "read")}, 0},
      {{"k|1", "k|1"}, {tool_msg("k|1", "k|1"), synthetic("k|2", "read")}, 1},
      {{"k"}, {tool_msg("k|1", "k"), synthetic("k|2", "read")}, 0},
      {{"k|x", "k|y"}, {tool_msg("k|1", "k|x"), tool_msg("k|2", "k|y")}, 0},
      {{"k|2", "k"}, {tool_msg("k|2", "k|2"), tool_msg("k|1", "k")}, 0},
      {{"k|1", "k|2", "k|9"}, {tool_msg("k|1", "k|1"), tool_msg("k|2", "k|2")}, 1},
  };
  for (const auto& c : cases) {
    std::vector<AgentMessage> in = {assistant({call("k|1", "read"), call("k|2", "read")})};
    for (const auto& id : c.results) in.push_back(result(id, id));
    const auto out = repair(in);
    // Leaves out the assistant message, which is the same in all cases.
    std::vector<json> sent(out.messages.begin() + 1, out.messages.end());
    const std::string label = ::testing::PrintToString(c.results);
    EXPECT_EQ(sent, c.sent) << label;
    EXPECT_EQ(out.duplicate_tool_results_dropped, c.duplicates) << label;
    EXPECT_EQ(out.orphan_tool_results_dropped, 0u) << label;
  }
}

TEST(TranscriptRepair, ErrorFlagIsSentOnlyWhenSetAndDetailsNeverAre) {
  const auto out = repair({assistant({call("a", "bash"), call("b", "bash")}), result("a", "bash", {text("boom")}, true),
                           result("b", "bash", {text("fine")}, false)});
  // The key is_error is absent for a good result rather than false, as the comparison after this
  // one shows.
  EXPECT_EQ(out.messages[1], (json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "boom"}, {"is_error", true}}));
  EXPECT_EQ(out.messages[2], tool_msg("b", "fine"));
}

TEST(TranscriptRepair, ContentIsJoinedTextOrPartsWhenAnImageIsPresent) {
  const auto out = repair({
      user({text("one"), text("two")}),
      user(std::vector<ContentBlock>{}),
      user({text("see"), image("QUJD", "image/png")}),
      assistant({call("i", "read")}),
      result("i", "read", {image("REVG", "image/jpeg")}),
  });
  // User text blocks are joined by a newline, unlike those of an assistant, which are joined
  // directly.
  EXPECT_EQ(out.messages[0], user_msg("one\ntwo"));
  // A user message without blocks is still sent, with empty content.
  EXPECT_EQ(out.messages[1], user_msg(""));
  // One image is enough to switch the content from a string to a list of parts in stored order.
  const json parts = json::array(
      {{{"type", "text"}, {"text", "see"}},
       {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}}});
  EXPECT_EQ(out.messages[2], (json{{"role", "user"}, {"content", parts}}));
  // Index 4 comes after three user messages and the call. A tool result follows the same rule for
  // images as a user message.
  EXPECT_EQ(out.messages[4]["content"],
            json::array({{{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "REVG"}}}}}));
}

TEST(TranscriptRepair, CustomMessagesAndSummariesBecomeText) {
  const auto out = repair({
      custom("runtime_identity", {text("who"), image("QQ==", "image/png"), text("am I")}),
      custom("runtime_identity_extra", {text("plain")}),
      custom("note", {image("QQ==", "image/png")}),  // no text: not sent
      custom("note", {}),
      types::BranchSummaryMessage{"left branch", "e1", 5},
      types::CompactionSummaryMessage{"older talk", 1000, 6},
  });
  // The developer role needs the exact type "runtime_identity"; a longer type with that start goes
  // out as user text. Images in custom messages are dropped, and a message with no text left is
  // not sent. Summaries get a heading so that they can be told from the user's own words.
  const std::vector<json> expected = {
      {{"role", "developer"}, {"content", "who\nam I"}},
      user_msg("plain"),
      user_msg("[Branch summary]\n\nleft branch"),
      user_msg("[Previous conversation summary]\n\nolder talk"),
  };
  EXPECT_EQ(out.messages, expected);
}

TEST(TranscriptRepair, CustomAndSummaryMessagesCloseTheRound) {
  // An assistant message closes the round as well, even without calls of its own.
  for (const AgentMessage& closer :
       {custom("note", {text("n")}), AgentMessage(types::BranchSummaryMessage{"s", "e", 0}),
        AgentMessage(types::CompactionSummaryMessage{"s", 0, 0}), assistant({AssistantContent::Text{"t"}})}) {
    const auto out = repair({assistant({call("A", "read")}), closer, result("A")});
    // The call, its synthetic result and the closing message. The real result comes too late and
    // is counted as an orphan.
    ASSERT_EQ(out.messages.size(), 3u);
    EXPECT_EQ(out.messages[1], synthetic("A", "read"));
    EXPECT_EQ(out.orphan_tool_results_dropped, 1u);
  }
}

TEST(TranscriptRepair, BashExecutionIsSkippedAndLeavesTheRoundOpen) {
  const auto out = repair({assistant({call("A", "read")}),
                           types::BashExecutionMessage{"ls", "out", 0, false, false, std::nullopt, 7}, result("A")});
  // The shell record is not sent and does not close the round, so the result after it still
  // answers the call.
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[1], tool_msg("A", "ok"));
  EXPECT_EQ(out.synthetic_tool_results, 0u);
}

TEST(TranscriptRepair, AssistantWithNeitherTextNorCallsIsRoleAlone) {
  const auto out = repair({assistant({AssistantContent::Thinking{"only thinking"}}), assistant({})});
  // The content key is left out altogether, whereas an empty user message has an empty string.
  EXPECT_EQ(out.messages, (std::vector<json>{{{"role", "assistant"}}, {{"role", "assistant"}}}));
}

TEST(TranscriptRepair, ArgumentsAreCompactJsonText) {
  const auto out = repair({assistant({call("a", "t", json{{"z", json::array({1, 2.5})}, {"q", "s p"}}),
                                      call("b", "t", json("{\"x\": 1}")), call("c", "t", json(nullptr))})});
  const auto& calls = out.messages[0]["tool_calls"];
  // Keys are sorted and no blanks are added, so the text does not depend on the order in which the
  // arguments were given.
  EXPECT_EQ(calls[0]["function"]["arguments"], R"({"q":"s p","z":[1,2.5]})");
  // Arguments that are already a string are encoded once more, with quotes and escapes, and not
  // parsed as JSON.
  EXPECT_EQ(calls[1]["function"]["arguments"], R"("{\"x\": 1}")");
  EXPECT_EQ(calls[2]["function"]["arguments"], "null");
}

TEST(TranscriptRepair, FailedAnswerToAUserGetsANote) {
  struct Case {
    const char* name;
    StopReason stop;
    std::optional<std::string> error;
    std::vector<AssistantContent> content;
    std::string head;
  };
  // The head depends on the stop reason. A detail, if there is one, is added after a colon.
  const std::string failed = "Previous request failed before an answer was produced";
  const std::string stopped = "Previous request was stopped before an answer was produced";
  // Runs of blanks and line breaks become one space, so the first error reads "rate limited". A
  // blank error falls back to the text blocks: "partial " and " answer" join with two spaces,
  // which shrink to one, and the thinking is ignored. If nothing is left, the head stands without
  // a colon.
  const std::vector<Case> cases = {
      {"aborted, nothing", StopReason::Aborted, std::nullopt, {}, stopped},
      {"error text words", StopReason::Error, "  rate\n\n  limited \t", {}, failed + ": rate limited"},
      {"blank error uses text blocks",
       StopReason::Error,
       " \n ",
       {AssistantContent::Text{"partial "}, AssistantContent::Thinking{"x"}, AssistantContent::Text{" answer"}},
       failed + ": partial answer"},
      {"empty error, blank text", StopReason::Error, "", {AssistantContent::Text{"  "}}, failed},
  };
  for (const auto& c : cases) {
    const auto out = repair({user("hi"), assistant(c.content, c.stop, c.error)});
    ASSERT_EQ(out.messages.size(), 2u) << c.name;
    EXPECT_EQ(out.messages[1], (json{{"role", "assistant"}, {"content", c.head + "\n\n" + kDoNotRetry}})) << c.name;
    // Counted as dropped although a note takes its place.
    EXPECT_EQ(out.failed_assistant_messages_dropped, 1u) << c.name;
  }
}

TEST(TranscriptRepair, FailedAnswerElsewhereIsOnlyCounted) {
  // The note is written only when the failed answer comes right after a user message. Here it
  // follows a tool result, then an assistant message, and last nothing at all.
  auto out = repair({assistant({call("A", "read")}), result("A"), assistant({}, StopReason::Error, "boom")});
  EXPECT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.failed_assistant_messages_dropped, 1u);

  out = repair({assistant({AssistantContent::Text{"hello"}}), assistant({}, StopReason::Aborted)});
  EXPECT_EQ(out.messages.size(), 1u);

  out = repair({assistant({}, StopReason::Error, "first")});
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(out.failed_assistant_messages_dropped, 1u);
}

TEST(TranscriptRepair, FailedAnswerNeverLeavesASentCallUnanswered) {
  // The call of the sent assistant message gets its synthetic result even
  // though a failed answer follows it.
  auto out = repair({user("go"), assistant({call("A", "read"), call("B", "grep")}),
                     assistant({}, StopReason::Error, "overloaded"), user("retry")});
  // The synthetic results stand directly after the calls, before the retry. The failed answer gets
  // no note, because it does not follow a user message.
  std::vector<json> expected = {
      user_msg("go"),
      {{"role", "assistant"}, {"tool_calls", {call_entry("A", "read"), call_entry("B", "grep")}}},
      synthetic("A", "read"),
      synthetic("B", "grep"),
      user_msg("retry"),
  };
  EXPECT_EQ(out.messages, expected);
  EXPECT_EQ(out.synthetic_tool_results, 2u);
  EXPECT_EQ(out.failed_assistant_messages_dropped, 1u);

  // At the end of the conversation too, and a result stored after the failed
  // answer still answers its call.
  out = repair({assistant({call("A", "read"), call("B", "grep")}), result("A", "a"), assistant({}, StopReason::Aborted),
                result("B", "b")});
  // The failed answer leaves the round open, so B's later result is used and no synthetic one is
  // made.
  expected = {
      {{"role", "assistant"}, {"tool_calls", {call_entry("A", "read"), call_entry("B", "grep")}}},
      tool_msg("A", "a"),
      tool_msg("B", "b"),
  };
  EXPECT_EQ(out.messages, expected);
  EXPECT_EQ(out.synthetic_tool_results, 0u);

  // The failed answer's own calls are never sent, so their results are orphans.
  out = repair({assistant({call("A", "read")}), assistant({call("F", "bash")}, StopReason::Error), result("F")});
  // The last message is A's synthetic result. The answer that called F never went out, so F's
  // result has no call to belong to.
  EXPECT_EQ(out.messages.back(), synthetic("A", "read"));
  EXPECT_EQ(out.orphan_tool_results_dropped, 1u);
}

TEST(TranscriptRepair, LongErrorDetailIsCutAt500Characters) {
  // Index 1 is the note that follows the user message.
  const auto note = [](const std::string& error) {
    return repair({user("u"), assistant({}, StopReason::Error, error)}).messages[1]["content"].get<std::string>();
  };
  const std::string prefix = "Previous request failed before an answer was produced: ";
  // 600 characters are cut to 499 and an ellipsis, 500 in all. The limit applies to the detail
  // alone, not to the text around it. Exactly 500 characters stay whole, as the next check shows.
  EXPECT_EQ(note(std::string(600, 'e')), prefix + std::string(499, 'e') + "\u2026\n\n" + kDoNotRetry);
  EXPECT_EQ(note(std::string(500, 'e')), prefix + std::string(500, 'e') + "\n\n" + kDoNotRetry);
}

TEST(TranscriptHelpers, BaseToolCallId) {
  // The cut is at the first "|", so later ones do not matter. A leading "|" gives an empty base
  // id.
  EXPECT_EQ(base_tool_call_id("call_1|fc_2"), "call_1");
  EXPECT_EQ(base_tool_call_id("a|b|c"), "a");
  EXPECT_EQ(base_tool_call_id("plain"), "plain");
  EXPECT_EQ(base_tool_call_id("|rest"), "");
  EXPECT_EQ(base_tool_call_id(""), "");
}

TEST(TranscriptHelpers, CompactErrorDetail) {
  std::string greek;
  // 501 characters, one above the limit, but 1002 bytes. A cut by bytes would end far earlier and
  // might split a character.
  for (int i = 0; i < 501; ++i) greek += "\u03b1";  // two bytes each
  std::string greek_cut;
  for (int i = 0; i < 499; ++i) greek_cut += "\u03b1";
  // Blanks are reduced before the length is measured. 250 + 1 + 249 makes 500 and stays, while one
  // more "b" makes 501 and leaves 248 of them before the ellipsis. In the last row the 499
  // characters kept end in the space, which is not trimmed again.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \n\n b\tc  ", "a b c"},
      {"x\u00a0y\u3000z", "x y z"},       // Unicode spaces separate words
      {"caf\u00e9  ok", "caf\u00e9 ok"},  // other non-ASCII stays
      {greek, greek_cut + "\u2026"},      // counted in characters, not bytes
      {std::string(250, 'a') + " " + std::string(249, 'b'), std::string(250, 'a') + " " + std::string(249, 'b')},
      {std::string(250, 'a') + " " + std::string(250, 'b'),
       std::string(250, 'a') + " " + std::string(248, 'b') + "\u2026"},
      {std::string(498, 'a') + " b c", std::string(498, 'a') + " \u2026"},
  };
  // The label is shortened because some inputs are hundreds of characters long.
  for (const auto& c : cases) EXPECT_EQ(compact_error_detail(c.in), c.out) << c.in.substr(0, 40);
}

}  // namespace
