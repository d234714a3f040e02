/*
 * These tests cover the decisions taken when a session starts: which session id to use, what to
 * load from a resumed one, which thinking level applies and which tools are selected. The id comes
 * from a full or partial id given by the user, from the newest session of the folder, or is
 * freshly made. The choice carries a `resumed` flag, and the loading functions take such a flag
 * too and return nothing when it is false. The id tests run against a real database in a temporary
 * directory.
 */
#include "tamsu/runtime/session_bootstrap.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "tamsu/core/error.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace sb = tamsu::runtime::session_bootstrap;
using tamsu::core::ThinkingLevel;
using tamsu::session::SessionEntry;

// Gives each test its own database file, with helpers to add sessions and to capture the error
// text of a failed lookup.
class StartupSessionTest : public ::testing::Test {
 protected:
  StartupSessionTest() : conn_(tamsu::session::open_db(dir_.path() / "sessions.db")) {}
  void create(const std::string& id, const std::string& cwd) { tamsu::session::create_session_with_id(conn_, id, cwd); }
  // Returns the text of the error, or "no error" when the lookup succeeds, so a test can compare
  // one string for either outcome. The kind is checked here once for all callers.
  std::string message(const std::string& text) const {
    try {
      sb::resolve_startup_session_id(conn_, "/w", {text, false, false});
    } catch (const tamsu::core::TamsuError& e) {
      EXPECT_EQ(e.kind(), tamsu::core::TamsuError::Kind::Session);
      return *e.text();
    }
    return "no error";
  }
  // Declared before the connection on purpose: members are built in this order and destroyed in
  // reverse, so the folder exists when the database is opened and outlives the connection.
  tamsu::testing::TempDir dir_;
  // Mutable so that the const helper `message` can pass it on as a non-const connection.
  mutable tamsu::session::sqlite::Connection conn_;
};

TEST_F(StartupSessionTest, RequestedIdsExactPrefixAndErrors) {
  // This session belongs to another folder, yet the prefix "abc" finds it from "/w": by default a
  // requested id is looked up across all folders.
  create("abc11111-0000-4000-8000-000000000000", "/elsewhere");
  create("abd22222-0000-4000-8000-000000000000", "/w");
  create("abd22223-0000-4000-8000-000000000000", "/w");
  // This id is also the start of the two above it, which makes "abd2" both an exact match and an
  // ambiguous prefix.
  create("abd2", "/w");
  const sb::StartupSessionChoice prefixed{"abc11111-0000-4000-8000-000000000000", true};
  EXPECT_EQ(sb::resolve_startup_session_id(conn_, "/w", {"abc", false, false}), prefixed);
  // Exact match wins over the prefix of others; with continue as well the id decides.
  const sb::StartupSessionChoice exact{"abd2", true};
  EXPECT_EQ(sb::resolve_startup_session_id(conn_, "/w", {"abd2", true, true}), exact);
  EXPECT_EQ(message("zzz"), "No session matching 'zzz'");
  // All four ids begin with "ab". An ambiguous prefix is an error that gives the count, never a
  // guess.
  EXPECT_EQ(message("ab"), "4 sessions match 'ab', be more specific");
  // Matching is case-sensitive, so "ABC" does not find the id starting with "abc".
  EXPECT_EQ(message("ABC"), "No session matching 'ABC'");
}

TEST_F(StartupSessionTest, WithinTheFolderOnlyAnotherFoldersSessionIsNotOffered) {
  create("abc-1", "/work/project");
  create("abc-12", "/work/project");
  create("xyz-9", "/elsewhere");
  auto in_folder = [this](const std::string& wanted) {
    // The fourth field limits the lookup to sessions of the given folder.
    return sb::resolve_startup_session_id(conn_, "/work/project", {wanted, false, false, true});
  };
  const sb::StartupSessionChoice exact{"abc-1", true};
  // "abc-1" is a prefix of "abc-12" as well; the exact match still wins inside the folder.
  EXPECT_EQ(in_folder("abc-1"), exact);
  const sb::StartupSessionChoice longer{"abc-12", true};
  EXPECT_EQ(in_folder("abc-12"), longer);
  const auto text_of = [&](const std::string& wanted) -> std::string {
    try {
      in_folder(wanted);
    } catch (const tamsu::core::TamsuError& e) {
      return *e.text();
    }
    return "no error";
  };
  EXPECT_EQ(text_of("abc"), "2 sessions match 'abc', be more specific");
  EXPECT_EQ(text_of("xyz"), "No session matching 'xyz'");
  const sb::StartupSessionChoice elsewhere{"xyz-9", true};
  // The same prefix succeeds once the limit is left off, so the error above came from the folder
  // and not from the id.
  EXPECT_EQ(sb::resolve_startup_session_id(conn_, "/work/project", {"xyz", false, false}), elsewhere);
}

TEST_F(StartupSessionTest, ContinueTakesTheNewestChatOfTheFolderElseANewId) {
  // The shape of a random UUID: the third group starts with the version digit 4 and the fourth
  // with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto fresh = sb::resolve_startup_session_id(conn_, "/w", {std::nullopt, true, false});
  EXPECT_FALSE(fresh.resumed);
  EXPECT_TRUE(std::regex_match(fresh.session_id, uuid)) << fresh.session_id;
  EXPECT_TRUE(tamsu::session::list_all_sessions(conn_).empty());  // nothing written

  create("old", "/w");
  // Created after "old" but in another folder, so it must not be picked when continuing in "/w".
  create("other-folder", "/x");
  tamsu::session::append_entry(
      conn_, "old",
      SessionEntry::ThinkingLevelChange{
          {tamsu::session::EntryId("aaaaaaaa"), std::nullopt, tamsu::core::time::Instant::now()}, ThinkingLevel::High});
  // Either flag by itself leads to the same session.
  for (bool resume : {false, true}) {
    const sb::StartupSessionChoice old{"old", true};
    EXPECT_EQ(sb::resolve_startup_session_id(conn_, "/w", {std::nullopt, !resume, resume}), old);
  }
  // With neither an id nor a flag a new session is started, even though the folder has one to
  // continue.
  EXPECT_FALSE(sb::resolve_startup_session_id(conn_, "/w", {}).resumed);

  EXPECT_EQ(sb::load_resumed_thinking_level(conn_, "old", true), ThinkingLevel::High);
  // The level is stored, but a session that is not being resumed must not inherit it.
  EXPECT_EQ(sb::load_resumed_thinking_level(conn_, "old", false), std::nullopt);
  EXPECT_TRUE(sb::load_resumed_session_context(conn_, "old", true).has_value());
  create("plain", "/w");
  // A session that never recorded a level change gives no level instead of a default, leaving the
  // choice to the caller.
  EXPECT_EQ(sb::load_resumed_thinking_level(conn_, "plain", true), std::nullopt);
}

TEST(ResumedSession, NotResumedNeverTouchesTheDatabaseAndFailuresCarryNothing) {
  tamsu::testing::TempDir dir;
  auto conn = tamsu::session::open_db(dir.path() / "s.db");
  conn.exec("DROP TABLE entries; DROP TABLE sessions;");  // any read would now fail
  EXPECT_EQ(sb::load_resumed_session_context(conn, "x", false), std::nullopt);
  // This call does try to read, and the failure comes back as an empty result instead of an
  // exception, so a broken store does not stop the start.
  EXPECT_EQ(sb::load_resumed_session_context(conn, "x", true), std::nullopt);
  EXPECT_EQ(sb::load_resumed_thinking_level(conn, "x", true), std::nullopt);
}

// The arguments are tried from left to right and text that names no level is skipped: "bogus",
// nothing, "low" gives Low. When none of them can be read the result is Medium.
TEST(ThinkingLevelChoice, FirstReadableWins) {
  EXPECT_EQ(sb::resolve_thinking_level("bogus", std::nullopt, "low"), ThinkingLevel::Low);
  EXPECT_EQ(sb::resolve_thinking_level(std::nullopt, std::nullopt, std::nullopt), ThinkingLevel::Medium);
  EXPECT_EQ(sb::resolve_thinking_level("high", ThinkingLevel::Low, "max"), ThinkingLevel::High);
  EXPECT_EQ(sb::resolve_thinking_level("bogus", ThinkingLevel::Minimal, "max"), ThinkingLevel::Minimal);
  EXPECT_EQ(sb::resolve_thinking_level(std::nullopt, std::nullopt, "nonsense"), ThinkingLevel::Medium);
}

// The list of names matters only for the default preference, where it becomes the exact selection;
// without a list all tools are selected. An explicit None wins over the list.
TEST(ToolSelectionForRuntime, IsThePreferenceResolution) {
  using tamsu::runtime::ToolSelection;
  using tamsu::runtime::ToolSelectionPreference;
  const std::vector<std::string> listed{"read", "bash"};
  EXPECT_EQ(sb::resolve_tool_selection_for_runtime({ToolSelectionPreference::Default{}}, listed),
            (ToolSelection{ToolSelection::Only{listed}}));
  EXPECT_EQ(sb::resolve_tool_selection_for_runtime({ToolSelectionPreference::Default{}}, std::nullopt),
            (ToolSelection{ToolSelection::All{}}));
  EXPECT_EQ(sb::resolve_tool_selection_for_runtime({ToolSelectionPreference::None{}}, listed),
            (ToolSelection{ToolSelection::None{}}));
}

}  // namespace
