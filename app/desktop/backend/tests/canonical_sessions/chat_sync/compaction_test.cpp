/*
 * Checks how a list of message snapshots is thinned so that each agent reply is left with one
 * snapshot, while ordinary messages pass through in their input order. Replies are built as
 * encoded envelopes inside a message's text, run through compact_agent_response_snapshots and
 * compared by id. Snapshots belong to the same reply when conversation, sender and trimmed request
 * id agree, and a final one beats one still processing. An envelope that cannot be read makes its
 * message an ordinary one.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/compaction.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;

// One snapshot of an agent reply: its id, sequence, request, text length and state.
struct Reply {
  std::string id;
  std::int64_t sequence;
  // The cases fill these fields by position, so changing their order changes what the cases mean.
  std::string request_id = "r1";
  std::size_t text_bytes = 5;
  const char* state = nullptr;  // nullptr: final without a delivery state
  std::string conversation_id = "c1";
  std::string sender = "acct_me";
};

// The text is a run of "x" of the wanted length, because length is what decides between processing
// snapshots. Without a state the deliveryState key is left out entirely, not written as null.
json snapshot(const Reply& r) {
  json projection = {{"kind", "agent-response"}, {"requestId", r.request_id}, {"text", std::string(r.text_bytes, 'x')}};
  if (r.state) projection["deliveryState"] = r.state;
  return with_text(message(r.id, r.conversation_id, r.sequence, 1, {{"sender_account_id", r.sender}}),
                   envelope_text(kAgentResponsePrefix, projection));
}

// Reduces the result to ids in returned order, so a comparison checks both which snapshots survive
// and where they stand.
std::vector<std::string> kept(const std::vector<json>& in) {
  std::vector<std::string> ids;
  for (const json& s : compact_agent_response_snapshots(in)) ids.push_back(s["id"]);
  return ids;
}

TEST(AgentResponseCompaction, KeepsTheBestSnapshotOfEachReply) {
  struct Case {
    const char* name;
    std::vector<json> snapshots;
    std::vector<std::string> kept;
  };
  // A processing snapshot replaces another only if its text is longer and its sequence is not
  // lower: 25 bytes at 6 beats 10 at 5, then 18 at 7 loses for being shorter, and 30 at 5 loses to
  // 10 at 6 for being older. A final snapshot wins over processing whatever the length or
  // sequence, even 1 byte at 2 against 99 at 3. Between finals the higher sequence wins, and the
  // later entry on a tie. The survivor keeps its own place, so "final" follows "plain".
  const Case cases[] = {
      {"no envelopes", {message("a", "c1", 1), message("b", "c1", 2)}, {"a", "b"}},
      {"processing: longest text, not at a lower sequence",
       {snapshot({"p10", 5, "r1", 10, "processing"}), snapshot({"p25", 6, "r1", 25, "processing"}),
        snapshot({"p18", 7, "r1", 18, "processing"})},
       {"p25"}},
      {"a longer text at a lower sequence does not win",
       {snapshot({"late", 6, "r1", 10, "processing"}), snapshot({"early", 5, "r1", 30, "processing"})},
       {"late"}},
      {"final after processing", {snapshot({"final", 8}), snapshot({"proc", 9, "r1", 99, "processing"})}, {"final"}},
      {"processing after final loses, final after processing wins",
       {snapshot({"proc", 3, "r1", 99, "processing"}), message("plain", "c1", 4),
        snapshot({"final", 2, "r1", 1, "done"})},
       {"plain", "final"}},
      {"equal final sequences: the later wins", {snapshot({"first", 4}), snapshot({"second", 4})}, {"second"}},
      {"lower final sequence loses", {snapshot({"high", 5}), snapshot({"low", 4})}, {"high"}},
      {"replies apart by conversation, sender and request",
       {snapshot({"a", 1}), snapshot({"b", 2, "r1", 5, nullptr, "c2"}),
        snapshot({"c", 3, "r1", 5, nullptr, "c1", "acct_b"}), snapshot({"d", 4, " r1 "}), snapshot({"e", 5, "r2"})},
       {"b", "c", "d", "e"}},
      {"blank request ids are ordinary messages", {snapshot({"a", 1, "  "}), snapshot({"b", 2, "  "})}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kept(c.snapshots), c.kept);
  }
}

TEST(AgentResponseCompaction, EnvelopesThatDoNotReadAreOrdinaryMessages) {
  // The one readable reply. It goes in last and must come out beside the others.
  const json base = snapshot({"winner", 9});
  auto text_of = [](const json& projection) { return envelope_text(kAgentResponsePrefix, projection); };
  const json ok_projection = {{"kind", "agent-response"}, {"requestId", "r1"}, {"text", "t"}};
  json other_kind = ok_projection;
  other_kind["kind"] = "agent-status";
  json no_text = ok_projection;
  no_text.erase("text");
  // The envelope without the added padding would read; the two trailing characters alone make it
  // an ordinary message.
  const std::string padded = text_of(ok_projection) + "==";
  // Written as raw text because a json object cannot hold the key "text" twice.
  const std::string repeated_key =
      std::string(kAgentResponsePrefix) +
      core::text::encode_base64url(R"({"kind":"agent-response","requestId":"r1","text":"a","text":"b"})");

  std::vector<json> in;
  for (const std::string& text :
       {text_of(other_kind), text_of(no_text), padded, repeated_key, std::string(kAgentResponsePrefix) + "%%"}) {
    // The id is taken from the size before the insertion, which numbers the five messages m0 to
    // m4.
    in.push_back(with_text(message("m" + std::to_string(in.size()), "c1", 1), text));
  }
  // Only the first text block is looked at.
  json later_block = message("later", "c1", 1);
  // The image block is passed over and "hello" is the first text, so the readable envelope in the
  // third block has no effect.
  later_block["content"] = {{"blocks", json::array({{{"type", "image"}},
                                                    {{"type", "text"}, {"text", "hello"}},
                                                    {{"type", "text"}, {"text", text_of(ok_projection)}}})}};
  in.push_back(later_block);
  in.push_back(base);
  EXPECT_EQ(kept(in), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "later", "winner"}));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync
