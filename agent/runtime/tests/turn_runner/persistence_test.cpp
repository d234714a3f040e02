/*
 * Appends user, assistant, custom and tool-result messages to a session database and reads the
 * rows back to check parents, ids, size caps and time stamps. The asynchronous appends run to
 * their end one by one on a sibling of the session's own connection. Each append goes under the
 * current leaf and moves it, so successive calls build a single chain. A tool result goes two
 * ways, as an event on a channel and as a stored row, and both carry the same capped content.
 */
#include "tamsu/runtime/turn_runner/persistence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_file.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using core::types::AgentMessage;
using namespace std::chrono_literals;

// The message's own stamp, where its kind has one.
std::optional<std::int64_t> message_stamp(const AgentMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::int64_t> {
        // The requires test is settled at compile time for each message kind, so a kind without a
        // timestamp member yields std::nullopt instead of breaking the build.
        if constexpr (requires { m.timestamp; }) return m.timestamp;
        return std::nullopt;
      },
      message.value);
}

struct PersistenceFixture : ::testing::Test {
  test::TestSession s;
  // Declared after s because it is opened from s.conn. Members are destroyed in reverse order, so
  // it also goes away before the session does.
  session::SessionConnection shared = open_sibling_conn(s.conn);
  provider::Model model = [] {
    provider::Model m;
    m.id = "test-model";
    m.provider = "openai";
    return m;
  }();

  session::SessionEntry last() { return session::parse_entry(s.entries().back()); }
  // The result refers into the entry passed in, so the caller must keep that entry in a variable;
  // the non-const parameter refuses a temporary. It works for message entries only, since as()
  // gives a null pointer for other kinds.
  const AgentMessage& last_message(session::SessionEntry& e) { return e.as<session::SessionEntry::Message>()->message; }
};

TEST_F(PersistenceFixture, SuccessiveAppendsChainUnderTheLeaf) {
  testing::run_sync(append_user_message_with_id(
      shared, s.id, "",
      {core::types::ContentBlock::Image{"AA", "image/png"}, core::types::ContentBlock::Image{"BB", "image/png"}},
      std::nullopt));
  testing::run_sync(append_assistant_error_message(shared, s.id, model, ""));
  testing::run_sync(append_assistant_cancelled_message(shared, s.id, model));
  core::types::CustomMessage custom;
  custom.custom_type = "note";
  custom.content.push_back(core::types::ContentBlock::Text{"from a plugin"});
  testing::run_sync(append_custom_message(shared, s.id, custom));

  auto rows = s.entries();
  ASSERT_EQ(rows.size(), 4u);
  // The first append finds no leaf and becomes the root.
  EXPECT_FALSE(rows[0].parent_id);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].parent_id, rows[i - 1].entry_id);
  EXPECT_EQ(s.leaf(), rows.back().entry_id);

  auto user = session::parse_entry(rows[0]);
  // An empty text and two images make three blocks: the text gets a block even when it is empty.
  EXPECT_EQ(std::get<core::types::UserMessage>(last_message(user).value).content.size(), 3u);

  auto error = session::parse_entry(rows[1]);
  const auto& failed = std::get<core::types::AssistantMessage>(last_message(error).value);
  // An empty failure text is still recorded, as one content block and as an error_message that is
  // set to "" and not left out.
  ASSERT_EQ(failed.content.size(), 1u);
  EXPECT_EQ(failed.error_message, "");
  EXPECT_EQ(failed.stop_reason, core::types::StopReason::Error);

  auto cancelled = session::parse_entry(rows[2]);
  const auto& aborted = std::get<core::types::AssistantMessage>(last_message(cancelled).value);
  // A cancelled turn stores neither content nor error text, unlike a failed one; its stop reason
  // is what marks it.
  EXPECT_TRUE(aborted.content.empty());
  EXPECT_EQ(aborted.stop_reason, core::types::StopReason::Aborted);
  EXPECT_FALSE(aborted.error_message);
  EXPECT_EQ(aborted.usage, core::types::Usage{});

  // A custom message is an entry kind of its own, not a message entry.
  EXPECT_EQ(session::parse_entry(rows[3]).tag(), "custom_message");
}

TEST_F(PersistenceFixture, CallerGivenEntryIds) {
  testing::run_sync(append_user_message_with_id(shared, s.id, "a", {}, std::string("   ")));
  EXPECT_EQ(s.entries().back().entry_id.size(), 8u);  // blank: generated
  // The id is kept as given, spaces included; only one that is blank throughout is replaced by a
  // generated id.
  testing::run_sync(append_user_message_with_id(shared, s.id, "b", {}, std::string(" mine ")));
  EXPECT_EQ(s.entries().back().entry_id, " mine ");
  // An id already in use is refused, and the count of two shows that the failed append left no
  // row.
  EXPECT_THROW(testing::run_sync(append_user_message_with_id(shared, s.id, "c", {}, std::string(" mine "))),
               core::TamsuError);
  EXPECT_EQ(s.entries().size(), 2u);
}

TEST_F(PersistenceFixture, ToolResultIsCappedAlikeInTheEventAndTheStore) {
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  TurnConfig config;
  config.conn = shared;
  config.session_id = s.id;
  // Well over the cap, with a path to the full output given beside the text.
  tools::ToolResult result = tools::text_result_with(std::string(200000, 'x'), std::nullopt, false,
                                                     std::filesystem::path("/tmp/full-output.txt"));

  testing::run_sync(persist_tool_result(config, tx, "call_1", "bash", result));

  auto event = rx.try_receive();
  ASSERT_TRUE(event);
  auto& shown = std::get<events::ToolResult>(*event);
  // The event's text field carries the path of the full output, while the capped text is in its
  // content.
  EXPECT_EQ(shown.text, "/tmp/full-output.txt");
  ASSERT_TRUE(shown.details);
  EXPECT_EQ((*shown.details)["outputTruncated"], true);

  auto entry = last();
  const auto& stored = std::get<core::types::ToolResultMessage>(last_message(entry).value);
  // Content and details are equal on both sides, so a session loaded later shows the same result
  // as the live event did.
  EXPECT_EQ(stored.content, shown.content);
  EXPECT_EQ(stored.details, shown.details);
  EXPECT_LT(std::get<core::types::ContentBlock::Text>(stored.content[0].value).text.size(), 60000u);
  // The path goes out with the event only and is not part of the stored payload.
  EXPECT_EQ(s.entries().back().payload.find("full-output"), std::string::npos);
}

TEST_F(PersistenceFixture, FailedStoreStillSentTheEventAndReportsTheError) {
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  TurnConfig config;
  config.conn = shared;
  config.session_id = s.id;
  // Without the table the store step must fail. The event found in the channel afterwards shows
  // that sending it does not depend on the write, while the caller still gets the error.
  s.conn.exec("DROP TABLE entries");
  EXPECT_THROW(testing::run_sync(persist_tool_result(config, tx, "c", "read", tools::text_result_with("ok"))),
               core::TamsuError);
  EXPECT_TRUE(rx.try_receive());
}

TEST_F(PersistenceFixture, EveryEntryAndMessageIsStampedWithTheConnectionsClockAtItsAppend) {
  // The quarter second makes a stamp cut to whole seconds fail: after the first step the expected
  // value is 1700000001250 ms.
  auto clock = std::make_shared<tamsu::testing::FakeClock>(core::time::Instant{1'700'000'000, 250'000'000});
  // Set before the sibling connection below is opened, so that the sibling works with this clock
  // too.
  s.conn.set_clock(clock);
  TurnConfig config;
  config.conn = open_sibling_conn(s.conn);
  config.session_id = s.id;
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  std::vector<core::time::Instant> expected;
  // The clock moves a full second before each append and stands still during it. Each entry thus
  // has its own expected stamp, and one taken at another append or from the real clock would not
  // match.
  auto next_second = [&] {
    clock->advance(1s);
    expected.push_back(clock->wall());
  };

  next_second();
  testing::run_sync(append_user_message_with_id(config.conn, s.id, "q", {}, std::nullopt));
  next_second();
  testing::run_sync(append_custom_message(config.conn, s.id, core::types::CustomMessage{}));
  next_second();
  provider::CollectedResponse response;
  response.text = "a";
  append_assistant_message(s.conn, s.id, model, response, {}, core::types::StopReason::Stop);
  next_second();
  testing::run_sync(persist_tool_result(config, tx, "c", "read", tools::text_result_with("ok")));
  next_second();
  testing::run_sync(append_assistant_error_message(config.conn, s.id, model, "boom"));
  next_second();
  testing::run_sync(append_assistant_cancelled_message(config.conn, s.id, model));

  auto rows = s.entries();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto entry = session::parse_entry(rows[i]);
    EXPECT_EQ(entry.base().timestamp, expected[i]) << i;
    // The custom message is not a message entry and skips this check; its entry stamp is still
    // compared above.
    if (const auto* m = entry.as<session::SessionEntry::Message>()) {
      EXPECT_EQ(message_stamp(m->message), expected[i].unix_millis()) << i;
    }
  }
  // No connection is involved here, so the clock is passed in directly.
  auto error_entry = assistant_error_entry(std::nullopt, model, "boom", *clock);
  EXPECT_EQ(error_entry.base().timestamp, clock->wall());
  EXPECT_EQ(message_stamp(last_message(error_entry)), clock->wall().unix_millis());
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
