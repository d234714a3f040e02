/*
 * Tests reading a session for observation in its index, participants and messages modes, plus the
 * text helpers behind them. The fixture fills session s1 with messages whose sequence number, time
 * and text all derive from one counter, so an expected window can be written as a first and last
 * number. Requests go through read() when they should succeed and through refusal() when the error
 * sentence is what matters. Long texts are followed page by page through next_offset.
 */
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::canonical_sessions::session_observation {
namespace {

using testing_support::AgentStoreTest;
using tools::ReadSessionRequest;
using tools::ReadSessionResponse;

class ObservationTest : public AgentStoreTest {
 protected:
  ObservationTest() {
    add_identity({.id = "human:me", .kind = "human", .display_name = "Me"});
    add_session({.id = "s1", .kind = "group"});
  }
  void add_messages(int n) {
    for (int i = 1; i <= n; ++i) {
      add_message({.id = "m" + std::to_string(i),
                   .sequence_num = i,
                   .created_at_ms = 1000 + i,
                   .content_text = "text " + std::to_string(i)});
    }
  }
  // Fills in s1 only when the id is completely empty; a blank id such as "  " is passed on
  // unchanged. After a failed read it returns a default response, so the caller's later checks
  // still run.
  ReadSessionResponse read(ReadSessionRequest r) {
    if (r.session_id.empty()) r.session_id = "s1";
    auto out = read_session_for_observation_in_db(conn_, r);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : ReadSessionResponse{};
  }
  // Unlike read(), passes the session id through as given, so that blank and unknown ids reach the
  // code under test.
  std::string refusal(ReadSessionRequest r) {
    auto out = read_session_for_observation_in_db(conn_, r);
    EXPECT_FALSE(out.ok());
    return out.ok() ? std::string() : out.error();
  }
  static std::vector<std::int64_t> sequences(const ReadSessionResponse& r) {
    std::vector<std::int64_t> out;
    for (const auto& m : r.messages) out.push_back(m.sequence_num);
    return out;
  }
  // Both ends are included: range(71, 100) has 30 numbers.
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
};

// With no limit the window holds 30 messages, and limits are clamped to 1 through 80.
// before_sequence is exclusive, so 71 yields 41 to 70. Around a message, a limit of 10 takes five
// before it and four after: m50 gives 45 to 54. Near the start the window still fills up, so m2
// gives 1 to 10, but at the end it is not moved back, so m100 gives just 95 to 100.
TEST_F(ObservationTest, IndexWindowsOverAHundredMessages) {
  add_messages(100);
  struct Case {
    const char* name;
    ReadSessionRequest request;
    std::int64_t first, last;
    bool before, after;
    std::optional<std::int64_t> next_before;
  };
  const auto req = [](std::optional<std::uint64_t> limit, std::optional<std::int64_t> before,
                      std::optional<std::string> around) {
    ReadSessionRequest r;
    // The blanks check that the session id is trimmed; the response must report plain s1.
    r.session_id = " s1 ";
    r.limit = limit;
    r.before_sequence = before;
    r.around_message_id = std::move(around);
    return r;
  };
  const Case cases[] = {
      {"latest", req(std::nullopt, std::nullopt, std::nullopt), 71, 100, true, false, 71},
      {"before 71", req(std::nullopt, 71, std::nullopt), 41, 70, true, true, 41},
      {"limit 0 reads one", req(0, std::nullopt, std::nullopt), 100, 100, true, false, 100},
      {"limit 500 reads 80", req(500, std::nullopt, std::nullopt), 21, 100, true, false, 21},
      {"everything", req(80, 81, std::nullopt), 1, 80, false, true, std::nullopt},
      {"around 50", req(10, std::nullopt, " m50 "), 45, 54, true, true, 45},
      {"around 2", req(10, std::nullopt, "m2"), 1, 10, false, true, std::nullopt},
      {"around 100", req(10, std::nullopt, "m100"), 95, 100, true, false, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read(c.request);
    EXPECT_EQ(sequences(r), range(c.first, c.last));
    EXPECT_EQ(r.window.has_more_before, c.before);
    EXPECT_EQ(r.window.has_more_after, c.after);
    // The cursor for the next older page is the first sequence in the window, and it is absent
    // once nothing older remains.
    EXPECT_EQ(r.next_before_sequence, c.next_before);
    EXPECT_EQ(r.session.session_id, "s1");
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0].text, std::nullopt) << "the index carries no text";
    EXPECT_EQ(r.messages[0].sender, "Me");
    // add_messages sets the time to 1000 plus the sequence, so the window starting at 71 must be
    // labelled 1071.
    EXPECT_EQ(r.messages[0].time_label, std::to_string(1000 + c.first));
  }
  EXPECT_EQ(read(req(10, std::nullopt, "m50")).window.around_message_id, "m50");
  EXPECT_EQ(refusal(req(10, std::nullopt, "elsewhere")), "message not found in session: elsewhere");
}

// With no rows there is no first sequence to continue from, so the cursor stays absent and both
// flags are false.
TEST_F(ObservationTest, AnEmptySessionHasAnEmptyWindow) {
  const auto r = read({});
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(r.window.has_more_before);
  EXPECT_FALSE(r.window.has_more_after);
  EXPECT_EQ(r.next_before_sequence, std::nullopt);
}

TEST_F(ObservationTest, ModesAndRefusals) {
  add_messages(3);
  add_identity({.id = "agent:a", .display_name = "Bot"});
  add_identity({.id = "human:gone", .kind = "human", .display_name = "Gone"});
  add_participant("s1", "agent:a", "delegate", 5);
  add_participant("s1", "human:me", "self", 1);
  // A participant marked as left must not appear in the list, which is why two of the three are
  // expected.
  add_participant("s1", "human:gone", "person", 3, "left");

  ReadSessionRequest r;
  r.mode = "participants";
  auto people = read(r);
  ASSERT_EQ(people.session.participants.size(), 2u);
  // Me comes before Bot although it was added later, so the order is not that of insertion.
  EXPECT_EQ(people.session.participants[0], (tools::SessionObservationParticipant{"Me", "human", "self"}));
  EXPECT_EQ(people.session.participants[1], (tools::SessionObservationParticipant{"Bot", "agent", "delegate"}));
  EXPECT_TRUE(people.messages.empty());

  r.mode = " messages ";
  // Blank and unknown ids are skipped, the repeated m3 is returned once, and the result follows
  // the sequence order instead of the order of the request.
  r.message_ids = {"m3", " ", "nope", "m1", "m3"};
  auto picked = read(r);
  EXPECT_EQ(sequences(picked), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(picked.messages[0].text, "text 1");
  EXPECT_TRUE(picked.session.participants.empty()) << "only the exact mode lists the directory";

  // message_ids is still set here, yet all three messages come back: the index ignores the ids.
  r.mode = "  ";
  EXPECT_EQ(sequences(read(r)), (std::vector<std::int64_t>{1, 2, 3})) << "a blank mode reads the index";

  struct Refusal {
    ReadSessionRequest request;
    std::string sentence;
  };
  ReadSessionRequest blank_id;
  blank_id.session_id = "  ";
  ReadSessionRequest missing;
  missing.session_id = "nowhere";
  ReadSessionRequest wrong_case;
  wrong_case.session_id = "s1";
  wrong_case.mode = "Messages";
  // Copied for its valid session id, so that the blank message ids are what gets refused.
  ReadSessionRequest no_ids = wrong_case;
  no_ids.mode = "messages";
  no_ids.message_ids = {" ", ""};
  const Refusal refusals[] = {
      {blank_id, "sessionId cannot be empty"},
      {missing, "session not found: nowhere"},
      {wrong_case, "unsupported read_session mode: Messages"},
      {no_ids, "messageIds cannot be empty when mode is messages"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal(c.request), c.sentence);
}

TEST_F(ObservationTest, LongTextsArePagedBy1200Characters) {
  std::string text;
  // Alternates one-byte and two-byte characters, so counting bytes instead of characters would
  // give wrong page boundaries.
  for (int i = 0; i < 3000; ++i) text += i % 2 ? "é" : "a";
  add_message({.id = "long", .content_text = text});
  ReadSessionRequest r;
  r.mode = "messages";
  r.message_ids = {"long"};
  struct Page {
    std::uint64_t offset;
    std::size_t chars;
    bool cut;
    std::optional<std::uint64_t> next;
  };
  // A cut page holds 1199 characters plus the ellipsis, 1200 in all, and the next offset skips
  // just the real characters: 0, 1199, 2398. The last page has the remaining 3000 - 2398 = 602. An
  // offset past the end gives an empty text and no error.
  for (const Page p : {Page{0, 1199, true, 1199}, Page{1199, 1199, true, 2398}, Page{2398, 602, false, std::nullopt},
                       Page{5000, 0, false, std::nullopt}}) {
    SCOPED_TRACE(p.offset);
    r.offset = p.offset;
    const auto m = read(r).messages.at(0);
    // Turns the character offset into a byte offset by measuring the prefix: 1199 characters are
    // 600 of one byte and 599 of two, so the page starts at byte 1798. substr throws for a start
    // beyond the end, hence the cap at text.size().
    const std::string expected =
        std::string(core::text::take_chars(std::string_view(text).substr(std::min<std::size_t>(
                                               text.size(), core::text::take_chars(text, p.offset).size())),
                                           p.chars)) +
        (p.cut ? "…" : "");
    EXPECT_EQ(m.text, expected);
    EXPECT_EQ(m.next_offset, p.next);
  }
}

// Percent, underscore and backslash are escaped with a backslash so that LIKE matches them
// literally. The truncation limit includes the ellipsis, so "ééé" cut to 2 keeps one letter. Text
// that fits keeps its outer blanks, and a limit of 0 still yields the ellipsis unless the text is
// empty.
TEST(ObservationText, TruncationAndLikePatterns) {
  EXPECT_EQ(escaped_like_contains("50%_off"), "%50\\%\\_off%");
  EXPECT_EQ(escaped_like_contains("a\\b"), "%a\\\\b%");
  EXPECT_EQ(truncate_text("  abc  ", 7), "  abc  ");
  EXPECT_EQ(truncate_text("ééé", 2), "é…");
  EXPECT_EQ(truncate_text("abc", 0), "…");
  EXPECT_EQ(truncate_text("", 0), "");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::session_observation
