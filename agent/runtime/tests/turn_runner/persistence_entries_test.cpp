// Turn persistence over a real session database file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session_file.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using core::types::AgentMessage;
using core::types::AssistantContent;
using core::types::AssistantMessage;
using core::types::StopReason;
using session::SessionEntry;

provider::Model priced_model() {
  provider::Model m;
  m.id = "m1";
  m.provider = "acme";
  // Prices per million tokens, in the order input, output, cache read, cache write. The cost test
  // below depends on these values.
  m.cost = {3.0, 15.0, 0.3, 3.75};
  return m;
}

struct Db : test::TestSession {
  // Reads the newest row back from the database, so the tests see what was stored and not what was
  // passed in. It needs at least one entry, and std::get throws if the last one is not an
  // assistant message.
  AssistantMessage last_assistant() {
    auto row = session::get_entries(conn, id).back();
    auto entry = session::parse_entry(row);
    return std::get<AssistantMessage>(std::get<SessionEntry::Message>(entry.value).message.value);
  }
};

TEST(AppendAssistantMessage, ContentOrderAndUnparsableArguments) {
  Db db;
  provider::CollectedResponse r;
  // Valid arguments, an empty string and broken JSON. The last two are stored as an empty object
  // instead of failing the append, so each call keeps its id and name in the history.
  r.tool_calls = {{"c1", "read", R"({"path":"a"})"}, {"c2", "bash", ""}, {"c3", "bash", "{not json"}};
  append_assistant_message(db.conn, db.id, priced_model(), r, {}, StopReason::ToolUse);
  auto m = db.last_assistant();
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(m.content[0], (AssistantContent{AssistantContent::ToolCall{"c1", "read", {{"path", "a"}}}}));
  EXPECT_EQ(m.content[1], (AssistantContent{AssistantContent::ToolCall{"c2", "bash", nlohmann::json::object()}}));
  EXPECT_EQ(m.content[2], (AssistantContent{AssistantContent::ToolCall{"c3", "bash", nlohmann::json::object()}}));
  EXPECT_EQ(m.stop_reason, StopReason::ToolUse);

  provider::CollectedResponse full;
  full.text = "answer";
  full.thinking = "pondering";
  append_assistant_message(db.conn, db.id, priced_model(), full, {}, StopReason::Stop);
  auto second = db.last_assistant();
  // Thinking is stored before the text, whatever order the fields were filled in.
  EXPECT_EQ(second.content,
            (std::vector<AssistantContent>{AssistantContent::Thinking{"pondering"}, AssistantContent::Text{"answer"}}));
  EXPECT_EQ(second.provider, "acme");
  EXPECT_EQ(second.model, "m1");
  EXPECT_EQ(second.error_message, std::nullopt);
  // Chained under the first.
  auto rows = session::get_entries(db.conn, db.id);
  EXPECT_EQ(rows[1].parent_id, rows[0].entry_id);
  // The append also moves the session's leaf, which is where the next one finds its parent.
  EXPECT_EQ(session::get_session(db.conn, db.id)->leaf_id, rows[1].entry_id);
}

TEST(AppendAssistantMessage, CostPerMillionTokens) {
  Db db;
  monitor::ResolvedCacheUsage usage;
  usage.input_tokens = 1000;
  usage.output_tokens = 200;
  usage.cache_read_tokens = 10000;
  usage.cache_metrics_source = core::types::CacheMetricsSource::Official;
  provider::CollectedResponse r;
  r.text = "x";
  append_assistant_message(db.conn, db.id, priced_model(), r, usage, StopReason::Stop);
  auto u = db.last_assistant().usage;
  // Cache reads count towards the total: 1000 + 200 + 10000 = 11200.
  EXPECT_EQ(u.total_tokens, 11200u);
  // The amounts are chosen so that each part costs the same: 1000 × 3, 200 × 15 and 10000 × 0.3
  // are all 3000, and divided by a million give 0.003. The total is their sum, 0.009.
  EXPECT_DOUBLE_EQ(u.cost.input, 0.003);
  EXPECT_DOUBLE_EQ(u.cost.output, 0.003);
  EXPECT_DOUBLE_EQ(u.cost.cache_read, 0.003);
  // No cache write tokens were set, so the price of 3.75 adds nothing.
  EXPECT_DOUBLE_EQ(u.cost.cache_write, 0.0);
  EXPECT_DOUBLE_EQ(u.cost.total, 0.009);
  EXPECT_EQ(u.cache_metrics_source, core::types::CacheMetricsSource::Official);
}

TEST(AppendAssistantMessage, UnreadableSessionRowFailsInsteadOfStartingARoot) {
  Db db;
  provider::CollectedResponse r;
  r.text = "x";
  append_assistant_message(db.conn, db.id, priced_model(), r, {}, StopReason::Stop);
  // Renaming the column makes the leaf unreadable while the entries stay intact. If the failed
  // read were taken for a session without a leaf, the new message would become a second root, cut
  // off from the history.
  db.conn.exec("ALTER TABLE sessions RENAME COLUMN leaf_id TO leaf_gone;");
  EXPECT_ANY_THROW(append_assistant_message(db.conn, db.id, priced_model(), r, {}, StopReason::Stop));
  // Only the first append is there; the failed one left no row.
  EXPECT_EQ(session::get_entries(db.conn, db.id).size(), 1u);
}

TEST(AssistantErrorEntry, RecordsTheFailure) {
  // The entry is built without a database, so the caller has to supply the parent.
  auto entry = assistant_error_entry(session::EntryId("abcd1234"), priced_model(), "boom");
  EXPECT_EQ(entry.base().parent_id, session::EntryId("abcd1234"));
  EXPECT_EQ(entry.base().id.str().size(), 8u);
  const auto& m = std::get<AssistantMessage>(std::get<SessionEntry::Message>(entry.value).message.value);
  // The failure text is stored twice, as visible content and as error_message.
  EXPECT_EQ(m.content, std::vector<AssistantContent>{AssistantContent::Text{"boom"}});
  EXPECT_EQ(m.error_message, "boom");
  EXPECT_EQ(m.stop_reason, StopReason::Error);
  EXPECT_EQ(m.usage, core::types::Usage{});
  // The message may be stamped at the same moment as its entry or later, so the check allows both.
  EXPECT_GE(m.timestamp, entry.base().timestamp.unix_millis());
}

TEST(UnansweredUserRequest, Table) {
  auto user = [] { return AgentMessage{core::types::UserMessage{{core::types::ContentBlock::Text{"q"}}, 0}}; };
  auto assistant = [](StopReason reason) {
    AssistantMessage a;
    a.stop_reason = reason;
    return AgentMessage{a};
  };
  auto tool_result = [] {
    return AgentMessage{core::types::ToolResultMessage{"c", "read", {}, std::nullopt, false, 0}};
  };
  struct Case {
    std::vector<AgentMessage> path;
    bool unanswered;
  };
  // In these rows the last message decides. A user message or a tool result at the end still waits
  // for an answer. An assistant message at the end settles the request, even if it stopped on an
  // error or was aborted. An empty path holds no request at all.
  const Case cases[] = {
      {{}, false},
      {{user(), assistant(StopReason::ToolUse), tool_result()}, true},
      {{user(), assistant(StopReason::Error)}, false},
      {{user(), assistant(StopReason::Stop), user()}, true},
      {{user(), assistant(StopReason::Aborted)}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets its own database, so no path continues the one before it.
    Db db;
    for (const auto& message : cases[i].path) {
      // The callback receives the current leaf as the parent, so the messages form one chain in
      // table order and the first has no parent.
      session::append_entry_at_leaf(db.conn, db.id, [&](std::optional<session::EntryId> parent) {
        SessionEntry::Message m{{session::EntryId::generate(), parent, core::time::Instant::now()}, message};
        return SessionEntry{m};
      });
    }
    EXPECT_EQ(active_path_has_unanswered_user_request(db.conn, db.id), cases[i].unanswered) << i;
  }
}

TEST(UnansweredUserRequest, UnparsableRowIsAnError) {
  Db db;
  provider::CollectedResponse r;
  r.text = "x";
  append_assistant_message(db.conn, db.id, priced_model(), r, {}, StopReason::Stop);
  // The row can still be fetched, but its payload no longer parses. An answer of false here would
  // pass a damaged session off as one with nothing left to do.
  db.conn.exec("UPDATE entries SET payload = '{broken';");
  EXPECT_ANY_THROW(active_path_has_unanswered_user_request(db.conn, db.id));
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
