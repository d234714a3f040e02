#include "tamsu/cli/client/session_db.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/types/messages.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::cli::client {
namespace {

namespace types = core::types;
using session::SessionEntry;

class SessionDbTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  session::sqlite::Connection conn_ = session::open_db(dir_ / "sessions.db");

  std::vector<const SessionEntry*> path() {
    rows_ = session::active_path(conn_, "s");
    std::vector<const SessionEntry*> out;
    for (const auto& r : rows_) out.push_back(&r->entry());
    return out;
  }
  const types::UserMessage& user_at(std::size_t i) {
    return std::get<types::UserMessage>(path()[i]->as<SessionEntry::Message>()->message.value);
  }

  std::vector<session::EntryRef> rows_;
};

TEST_F(SessionDbTest, FirstPromptCreatesTheRowThenTheThinkingLevelThenTheMessage) {
  bool created = false;
  ensure_session_row_created(conn_, "s", "/work/p", "high", created);
  EXPECT_TRUE(created);
  append_user_entry_with_images(conn_, "s", "look", {{"QUJD", "image/png"}, {"REVG", "image/jpeg"}});
  // Set: nothing happens a second time.
  ensure_session_row_created(conn_, "s", "/elsewhere", "low", created);

  auto entries = path();
  ASSERT_EQ(entries.size(), 2u);
  const auto* level = entries[0]->as<SessionEntry::ThinkingLevelChange>();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->thinking_level, core::ThinkingLevel::High);
  EXPECT_FALSE(level->base.parent_id);
  EXPECT_EQ(entries[1]->base().parent_id, level->base.id);
  const auto& user = user_at(1);
  ASSERT_EQ(user.content.size(), 3u);
  EXPECT_EQ(std::get<types::ContentBlock::Text>(user.content[0].value).text, "look");
  EXPECT_EQ(std::get<types::ContentBlock::Image>(user.content[2].value).mime_type, "image/jpeg");
  EXPECT_EQ(session::get_session(conn_, "s")->cwd, "/work/p");
}

TEST_F(SessionDbTest, AFailedCreationLeavesTheFlagClearAndUnreadableLevelsAreMedium) {
  session::create_session_with_id(conn_, "s", "/w");
  bool created = false;
  EXPECT_ANY_THROW(ensure_session_row_created(conn_, "s", "/w", "high", created));
  EXPECT_FALSE(created);

  ensure_session_row_created(conn_, "t", "/w", "turbo", created);
  auto rows = session::active_path(conn_, "t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->entry().as<SessionEntry::ThinkingLevelChange>()->thinking_level, core::ThinkingLevel::Medium);
}

TEST_F(SessionDbTest, HiddenAndEmptyPromptsAreStoredAsWritten) {
  session::create_session_with_id(conn_, "s", "/w");
  append_hidden_user_entry(conn_, "s", "quietly");
  append_user_entry_with_images(conn_, "s", "", {});
  EXPECT_EQ(std::get<types::ContentBlock::Text>(user_at(0).content[0].value).text,
            std::string(kHiddenDispatchMarker) + "quietly");
  ASSERT_EQ(user_at(1).content.size(), 1u);
  EXPECT_EQ(std::get<types::ContentBlock::Text>(user_at(1).content[0].value).text, "");
}

TEST_F(SessionDbTest, AutomaticNamesReplaceOnlyWeakTitles) {
  session::create_session_with_id(conn_, "s", "/w");
  auto name = [&] { return session::get_session(conn_, "s")->name.value_or("<none>"); };
  auto_name_session(conn_, "s", "Fix the login page redirect");
  auto first = name();
  EXPECT_NE(first, "<none>");
  auto_name_session(conn_, "s", "Write release notes for version two");
  auto second = name();
  EXPECT_NE(second, first);  // revision 1 may still be replaced
  auto_name_session(conn_, "s", "Something else entirely now");
  EXPECT_EQ(name(), second);  // revision 2 stays

  session::create_session_with_id(conn_, "m", "/w");
  session::set_session_name(conn_, "m", "Mine");
  auto_name_session(conn_, "m", "Fix the login page redirect");
  EXPECT_EQ(session::get_session(conn_, "m")->name, "Mine");
  auto_name_session(conn_, "missing", "no row at all");  // never throws
}

TEST_F(SessionDbTest, ActivityLabels) {
  session::SessionRow row;
  row.session_id = "none";
  const auto now = *core::time::parse_rfc3339("2025-06-10T12:00:00Z");
  struct Case {
    const char* created;
    const char* label;
  };
  const Case cases[] = {
      {"2025-06-10T11:59:01Z", "just now"},
      {"2025-06-10T12:05:00Z", "just now"},
      {"2025-06-10T11:59:00Z", "1m ago"},
      {"2025-06-10T11:00:01Z", "59m ago"},
      {"2025-06-10T11:00:00Z", "1h ago"},
      {"2025-06-09T12:00:01Z", "23h ago"},
      {"2025-06-09T12:00:00Z", "1d ago"},
      {"2025-06-03T12:00:01Z", "6d ago"},
      {"2025-06-03T12:00:00Z", "2025-06-03"},
      {"2025-06-02T23:00:00-05:00", "2025-06-02"},
      {"last tuesday, around noon", "last tuesday, ar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    row.created_at = c.created;
    EXPECT_EQ(session_activity_label(conn_, row, now), c.label);
  }
}

TEST_F(SessionDbTest, ActivityPrefersTheLastMessageThenTheLastEntry) {
  bool created = false;
  ensure_session_row_created(conn_, "s", "/w", "low", created);
  auto row = *session::get_session(conn_, "s");
  row.created_at = "2000-01-01T00:00:00Z";
  auto soon = core::time::Instant::now();
  soon.seconds += 30;
  // Only the thinking-level entry: its time, not the creation's.
  EXPECT_EQ(session_activity_label(conn_, row, soon), "just now");
  soon.seconds += 7200;
  append_user_entry_with_images(conn_, "s", "hi", {});
  EXPECT_EQ(session_activity_label(conn_, row, soon), "2h ago");
}

TEST_F(SessionDbTest, EntriesAndTheActivityLabelReadTheConnectionsClock) {
  auto clock = std::make_shared<testing::FakeClock>(*core::time::parse_rfc3339("2025-06-10T12:00:00Z"));
  conn_.set_clock(clock);
  bool created = false;
  ensure_session_row_created(conn_, "s", "/w", "low", created);
  append_user_entry_with_images(conn_, "s", "hi", {});
  const auto entries = path();
  ASSERT_EQ(entries.size(), 2u);
  for (const SessionEntry* e : entries) EXPECT_EQ(e->base().timestamp, clock->wall());
  EXPECT_EQ(user_at(1).timestamp, clock->wall().unix_millis());
  auto row = *session::get_session(conn_, "s");
  clock->advance(std::chrono::hours(3));
  EXPECT_EQ(session_activity_label(conn_, row), "3h ago");
}

}  // namespace
}  // namespace tamsu::cli::client
