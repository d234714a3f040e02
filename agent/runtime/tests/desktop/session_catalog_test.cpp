/*
 * Checks how rows of a session store become what the desktop lists: titles, summaries in activity
 * order, project groups, working folders and time labels. Some tests pass a StoredSession's
 * connection to the catalog, while others point TAMSU_STORAGE_ROOT at a temporary folder and use
 * the overloads that find the store themselves. Listing can also write, because a title repaired
 * from the history is saved on the way. Much of the setup therefore edits rows with plain SQL and
 * then compares both the returned values and the rows left behind.
 */
#include "tamsu/runtime/desktop/session_catalog.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "stored_session.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/session/titles.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/session/tree_navigation.hpp"

namespace tamsu::runtime::desktop {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Reads the row afresh on each call, so a test sees what a repair has just written. The session
// must exist, as the optional is dereferenced directly.
session::SessionRow row_of(StoredSession& s) { return *session::get_session(s.conn, s.id); }

// Writes name and source straight into the row, which lets a test set up states such as a blank
// manual name or a placeholder.
void set_title(StoredSession& s, std::string_view name, session::SessionTitleSource source) {
  std::string sql = "UPDATE sessions SET name = '" + std::string(name) + "', title_source = '" +
                    std::string(session::session_title_source_db_text(source)) + "' WHERE session_id = '" + s.id + "'";
  s.conn.exec(sql.c_str());
}

class DesktopCatalog : public ::testing::Test {
 protected:
  // Expected labels and times without an offset are in UTC. A test that needs another zone nests
  // its own ScopedTimeZone inside this one.
  ScopedTimeZone utc{"UTC"};
};

TEST_F(DesktopCatalog, StoredTitlesStandOrAreRepairedFromTheHistory) {
  using Source = session::SessionTitleSource;
  const std::string prompt = "Plan the train trip from Oslo to Bergen next week";
  const auto derived = session::derive_session_title(prompt);
  ASSERT_TRUE(derived);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    Source source;
    std::optional<std::string> expected;
    std::optional<std::string> kept;  // the name in the store afterwards
  };
  // Manual and automatic names stand, while a placeholder or missing name is replaced in the store
  // by the derived title. A manual name that is blank or equals the session id is only hidden: the
  // derived title is returned but the stored name stays, which is why expected and kept differ in
  // those two cases.
  const std::vector<Case> cases = {
      {"a placeholder name is not used", "New chat", Source::Placeholder, derived, derived},
      {"a manual name stands", "Trip notes", Source::Manual, "Trip notes", "Trip notes"},
      {"an automatic name stands", "Bergen plan", Source::Automatic, "Bergen plan", "Bergen plan"},
      {"a blank manual name is not shown", "   ", Source::Manual, derived, "   "},
      {"the raw id is not shown", "s1", Source::Manual, derived, "s1"},
      {"no name at all", std::nullopt, Source::Placeholder, derived, derived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a store of its own, so a title saved by one cannot reach the next.
    StoredSession s;
    s.add_message(user(prompt));
    if (c.stored) set_title(s, *c.stored, c.source);
    EXPECT_EQ(repair_session_title_from_history(s.conn, row_of(s)), c.expected);
    EXPECT_EQ(row_of(s).name, c.kept);
  }

  // The only message has no text to derive a title from, so the title is the one made for a single
  // attachment.
  StoredSession image_only;
  image_only.add_message(user("", 1000, {types::ContentBlock::Image{"QUJD", "image/png"}}));
  EXPECT_EQ(repair_session_title_from_history(image_only.conn, row_of(image_only)),
            session::attachment_session_title(1, true));

  // Without entries there is nothing to repair from. The nullopt tells the caller to use the
  // fallback title instead.
  StoredSession empty;
  EXPECT_EQ(repair_session_title_from_history(empty.conn, row_of(empty)), std::nullopt);
  EXPECT_EQ(fallback_session_display_title(row_of(empty)), "New chat");
}

TEST_F(DesktopCatalog, AForkTakesItsTitleFromAfterTheForkPoint) {
  StoredSession s;
  std::string first = s.add_message(user("Plan the train trip from Oslo to Bergen next week"));
  s.add_message(assistant({"Sure"}));
  // The fork is made at the first prompt, so that prompt belongs to the parent and must not name
  // the fork. Until the fork has a message of its own it shows "New fork", which is not stored and
  // so cannot block a real title later.
  auto fork = session::fork_session_from_entry(s.conn, s.id, first, "/work");
  auto row = *session::get_session(s.conn, fork.session_id);
  EXPECT_EQ(repair_session_title_from_history(s.conn, row), "New fork");
  EXPECT_EQ(session::get_session(s.conn, fork.session_id)->name, std::nullopt);

  // The entry is built by hand to give it the known id f1, which the last check expects as the
  // origin of the title. Its parent is the fork point, so it continues the fork's history.
  SessionEntry::Message later;
  later.base.id = session::EntryId("f1");
  later.base.parent_id = session::EntryId(first);
  later.base.timestamp = core::time::Instant::now();
  later.message = user("Book a hotel near the Bergen fish market");
  session::append_entry(s.conn, fork.session_id, SessionEntry(later));
  row = *session::get_session(s.conn, fork.session_id);
  auto title = repair_session_title_from_history(s.conn, row);
  EXPECT_EQ(title, session::derive_session_title("Book a hotel near the Bergen fish market"));
  auto stored = *session::get_session(s.conn, fork.session_id);
  EXPECT_EQ(stored.name, title);
  EXPECT_EQ(stored.title_generated_from_entry_id, "f1");
}

TEST_F(DesktopCatalog, ARepairTheStoreCannotKeepStillShowsItsTitle) {
  StoredSession s;
  s.add_message(user("Plan the train trip from Oslo to Bergen next week"));
  s.conn.exec("PRAGMA query_only = ON");
  auto row = row_of(s);
  EXPECT_EQ(repair_session_title_from_history(s.conn, row),
            session::derive_session_title("Plan the train trip from Oslo to Bergen next week"));
  auto summaries = list_session_summaries(s.conn, "/work");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].title,
            row.name.value_or(*session::derive_session_title("Plan the train trip from Oslo to Bergen next week")));
  s.conn.exec("PRAGMA query_only = OFF");
  // The name is still unset, so the titles above came from the history and not from a stored name.
  EXPECT_EQ(row_of(s).name, std::nullopt);
}

TEST_F(DesktopCatalog, SummariesAreListedByActivityThenCreationTime) {
  StoredSession s("a");
  s.add_message(user("First chat about the garden shed"));
  session::create_session_with_id(s.conn, "b", "/work");
  session::create_session_with_id(s.conn, "c", "/work");
  session::create_session_with_id(s.conn, "other", "/elsewhere");
  s.conn.exec(
      "UPDATE sessions SET created_at = CASE session_id WHEN 'a' THEN '2023-11-14T22:00:00+00:00' "
      "WHEN 'b' THEN '2023-11-14T23:00:00+00:00' ELSE '2023-11-14T22:13:21.250Z' END");
  // "c" was created when "a" last spoke; "b" later, with no entries.
  auto list = list_session_summaries(s.conn, "/work");
  // The session in the other folder is left out. "b" has no entries, so its creation at 23:00
  // counts as its activity and puts it first. "a" and "c" tie at 22:13:21.250, and the later
  // creation time decides: 22:13:21.250 for "c" against 22:00 for "a".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[1].id, "c");
  EXPECT_EQ(list[2].id, "a");
  EXPECT_EQ(list[0].title, "New chat");
  EXPECT_EQ(list[0].subtitle, "0 entries");
  // Without an answer in the history the subtitle counts the entries; once there is one, it names
  // the provider and model, as checked further down.
  EXPECT_EQ(list[2].subtitle, "1 entries");
  EXPECT_EQ(list[2].updated_at_label, "Nov 14");
  // 22:13:20 UTC on that day is 1'700'000'000 seconds, so a message 1.25 seconds later gives
  // 1'700'000'001'250 milliseconds.
  EXPECT_EQ(list[2].updated_at_ms, 1'700'000'001'250);
  EXPECT_EQ(list[2].message_count, 1u);

  s.add_message(assistant({"Here is a plan"}));
  auto again = list_session_summaries(s.conn, "/work");
  EXPECT_EQ(again[1].id, "a");  // its answer came after "c" was created
  EXPECT_EQ(again[1].subtitle, "openai/gpt-test");
}

// The same instant written two ways goes by the text, newest first, as the
// store orders it; sessions alike in all of that keep the store's order.
TEST_F(DesktopCatalog, SessionsAtTheSameTimeKeepTheStoresOrder) {
  StoredSession s("u");
  s.add_message(user("Written with milliseconds"));
  for (const char* id : {"t", "v", "w", "x"}) session::create_session_with_id(s.conn, id, "/work");
  // "t" and "u" get the same creation time, so only the text of their entry timestamps can part
  // them. The other three are created a day later but have no entries, and January still sorts
  // below an entry from November.
  s.conn.exec(
      "UPDATE sessions SET created_at = CASE WHEN session_id IN ('t', 'u') THEN '2023-01-01T00:00:00Z' "
      "ELSE '2023-01-02T00:00:00Z' END");
  // As text, 22:13:20Z sorts above 22:13:20.000Z because "Z" comes after "." in ASCII. "t", given
  // the short form below, is therefore listed before "u".
  s.conn.exec("UPDATE entries SET timestamp = '2023-11-14T22:13:20.000Z' WHERE session_id = 'u'");
  s.conn.exec(
      "INSERT INTO entries (session_id, seq, entry_id, parent_id, type, timestamp, payload) "
      "SELECT 't', seq, 'e-t', NULL, type, '2023-11-14T22:13:20Z', payload FROM entries WHERE session_id = 'u'");

  // "v", "w" and "x" tie in everything, so the expected order is taken from the store and not
  // written out here.
  std::vector<std::string> expected;
  for (const auto& row : session::list_sessions(s.conn, "/work")) expected.push_back(row.session_id);
  std::vector<std::string> listed;
  for (const auto& summary : list_session_summaries(s.conn, "/work")) listed.push_back(summary.id);
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], "t");
  EXPECT_EQ(listed[1], "u");
}

// What a summary keeps of a session's entries between listings follows every
// change to them: entries another connection appends, a moved leaf, a session
// deleted and made again under its id, the same id in another store.
TEST_F(DesktopCatalog, ASummaryFollowsEveryChangeToItsSessionsEntries) {
  StoredSession s("a");
  s.add_message(user("Plan the garden"));
  const std::string answer = s.add_message(assistant({"Dig first"}));
  // Returns the subtitle if exactly one session is listed, and otherwise a text with the count, so
  // an unexpected listing fails with a readable mismatch.
  auto subtitle = [](session::sqlite::Connection& conn) {
    auto list = list_session_summaries(conn, "/work");
    return list.size() == 1 ? list[0].subtitle : "(" + std::to_string(list.size()) + " sessions)";
  };
  EXPECT_EQ(subtitle(s.conn), "openai/gpt-test");
  // The repeated call gives the catalog a chance to answer from what it kept, so the changes below
  // are tested against a summary already in use.
  EXPECT_EQ(subtitle(s.conn), "openai/gpt-test");

  auto other = session::open_db(s.dir.path() / "sessions.db");
  SessionEntry::ModelChange change;
  change.base.id = session::EntryId("m1");
  change.base.parent_id = session::EntryId(answer);
  change.base.timestamp = core::time::Instant{StoredSession::kStartSeconds + 10, 0};
  change.provider = "anthropic";
  change.model_id = "claude-test";
  session::append_entry(other, "a", SessionEntry(change));
  EXPECT_EQ(subtitle(s.conn), "anthropic/claude-test") << "another connection's entry";
  // Two messages and the model change make three entries.
  EXPECT_EQ(list_session_summaries(s.conn, "/work")[0].message_count, 3u);

  // The subtitle follows the branch that ends at the leaf. With the leaf back on the answer, the
  // model change is no longer on that path although it was appended later.
  session::set_leaf(other, "a", answer);
  EXPECT_EQ(subtitle(s.conn), "openai/gpt-test") << "the leaf moved back";

  // The creation time is saved before the delete and put back afterwards, so the new session
  // matches the old one in both id and created_at. A check of those two alone would keep showing
  // the old summary.
  const std::string created = row_of(s).created_at;
  session::delete_session(other, "a");
  session::create_session_with_id(other, "a", "/work");
  other.exec(("UPDATE sessions SET created_at = '" + created + "' WHERE session_id = 'a'").c_str());
  EXPECT_EQ(subtitle(s.conn), "0 entries") << "made again with no entries";

  // This store also has a session "a", but with entries. Listing it and then the first store again
  // shows that what is kept for one store does not answer for another.
  StoredSession elsewhere("a");
  elsewhere.add_message(user("Another store"));
  elsewhere.add_message(assistant({"Yes"}));
  EXPECT_EQ(subtitle(elsewhere.conn), "openai/gpt-test");
  EXPECT_EQ(subtitle(s.conn), "0 entries");
}

TEST_F(DesktopCatalog, ProjectGroupsComeFromProjectsAndTheirSessions) {
  tamsu::testing::TempDir dir{"projects"};
  StoredSession s;
  const fs::path alpha = dir / "alpha", beta = dir / "beta", gamma = dir / "gamma";
  // beta has only an .ovra-agent settings file, so its project name comes from there, trimmed.
  // gamma has one in .tamsu as well, and that one wins: the group is called "gamma" after its
  // folder, not "Old".
  tamsu::testing::write_text(beta / ".ovra-agent" / "settings.json", R"({"projectName":" Beta Legacy "})");
  tamsu::testing::write_text(gamma / ".ovra-agent" / "settings.json", R"({"projectName":"Old"})");
  tamsu::testing::write_text(gamma / ".tamsu" / "settings.json",
                             R"({"projectContext":"ctx","projectSharedSources":[{"label":"Docs","path":"/d"}]})");
  register_project(s.conn, alpha, "  Alpha  ");
  register_project(s.conn, beta, std::nullopt);
  // Dating both registered projects back to 2020 lets the recent activity of gamma's session put
  // its group first.
  s.conn.exec("UPDATE projects SET updated_at = '2020-01-01 00:00:00'");
  // A session whose project row is missing, and one of alpha's.
  session::update_session_scope(s.conn, s.id, "project", "/work", gamma.string());
  s.add_message(user("Project chat about the roof"));
  session::create_session_with_id(s.conn, "hidden-one", "/work");
  // The hidden session points at alpha, yet alpha's group must come out with no sessions.
  session::update_session_scope(s.conn, "hidden-one", "hidden", "/work", alpha.string());

  auto groups = list_project_groups(s.conn);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "gamma");
  EXPECT_EQ(groups[0].id, "project:" + gamma.string());
  EXPECT_EQ(groups[0].summary, "ctx");
  ASSERT_EQ(groups[0].sessions.size(), 1u);
  EXPECT_EQ(groups[0].sessions[0].id, s.id);
  EXPECT_EQ(to_json_text(groups[0].shared_sources), R"([{"label":"Docs","path":"/d","detail":null}])");
  EXPECT_EQ(groups[1].name, "Alpha");
  // alpha has no project context, so the root path serves as the summary.
  EXPECT_EQ(groups[1].summary, alpha.string());
  EXPECT_TRUE(groups[1].sessions.empty());
  EXPECT_EQ(groups[2].name, "Beta Legacy");

  auto info = load_project_info(gamma);
  EXPECT_EQ(to_json_text(info), R"({"name":"gamma","root":")" + gamma.string() +
                                    R"(","sharedContext":"ctx","backgroundSystem":null,)"
                                    R"("sharedSources":[{"label":"Docs","path":"/d","detail":null}]})");
  EXPECT_EQ(exact_project_settings_path(beta), beta / ".ovra-agent" / "settings.json");
  EXPECT_EQ(exact_project_settings_path(gamma), gamma / ".tamsu" / "settings.json");
  // The root folder has no last path component to use as a name, so a general one is expected.
  EXPECT_EQ(project_group_from_root("/", std::nullopt).name, "Project");
}

// The rows a listing hands over are the store's rows after it: a title the
// listing repaired comes with the keys it wrote, not those it read.
TEST_F(DesktopCatalog, ListingsHandOverTheRowsAsTheyLeaveThem) {
  tamsu::testing::TempDir dir{"projects"};
  StoredSession s("repaired");
  s.add_message(user("Plan the train trip from Oslo to Bergen next week"));
  session::create_session_with_id(s.conn, "named", "/work");
  set_title(s, "New chat", session::SessionTitleSource::Placeholder);
  session::set_session_name(s.conn, "named", "Trip notes");
  session::create_session_with_id(s.conn, "in-project", "/work");
  session::update_session_scope(s.conn, "in-project", "project", "/work", (dir / "alpha").string());

  // Both listings add to the same vector, so the second must not clear what the first left there:
  // two plain sessions and one from a project make three rows.
  std::vector<session::SessionRow> rows;
  const auto summaries = list_session_summaries(s.conn, "/work", &rows);
  const auto groups = list_project_groups(s.conn, &rows);
  ASSERT_EQ(summaries.size(), 2u);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    ids.push_back(row.session_id);
    // Compares the whole row with the store as it is after the listings. A row read before the
    // repair and handed over unchanged would still have the placeholder name and source.
    EXPECT_EQ(row, *session::get_session(s.conn, row.session_id)) << row.session_id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"in-project", "named", "repaired"}));
  const auto repaired =
      std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.session_id == "repaired"; });
  EXPECT_EQ(repaired->title_source, session::SessionTitleSource::Automatic);
  // The order of the two summaries is not fixed by this setup, so the repaired one is picked by
  // its id.
  EXPECT_EQ(repaired->name, summaries[0].id == "repaired" ? summaries[0].title : summaries[1].title);
}

TEST_F(DesktopCatalog, HiddenSessionsAndWorkingFoldersGoThroughTheGlobalStore) {
  tamsu::testing::TempDir root{"catalog-root"};
  // The catalog calls below that take no connection find their store through this variable, so the
  // override has to outlive them.
  core::env::ScopedOverride storage{"TAMSU_STORAGE_ROOT", root.path().string()};
  {
    auto conn = open_sessions_db();
    session::create_session_with_id(conn, "chat", " /work/a ");
    session::create_session_with_id(conn, "proj", "/work/b");
    // The project root differs from the session's own folder, which shows below that a project
    // session runs in the root. Both padded paths come back trimmed, and a blank folder gives the
    // fallback just as an unknown id does.
    session::update_session_scope(conn, "proj", "project", "/work/b", " /work/proj ");
    session::create_session_with_id(conn, "blank", "  ");
  }
  EXPECT_TRUE(fs::exists(root / "sessions.db"));
  EXPECT_EQ(runtime_cwd_for_session("/fallback", "chat"), "/work/a");
  EXPECT_EQ(runtime_cwd_for_session("/fallback", "proj"), "/work/proj");
  EXPECT_EQ(runtime_cwd_for_session("/fallback", "blank"), "/fallback");
  EXPECT_EQ(runtime_cwd_for_session("/fallback", "unknown"), "/fallback");

  EXPECT_EQ(list_session_summaries(" /work/a ").size(), 1u);
  // Hiding keeps the row and only changes its scope, so the session leaves the listing but can
  // still be fetched by id.
  hide_session("chat");
  EXPECT_TRUE(list_session_summaries(" /work/a ").empty());
  auto conn = open_sessions_db();
  EXPECT_EQ(session::get_session(conn, "chat")->session_scope, "hidden");
  try {
    hide_session("nope");
    FAIL();
  } catch (const DesktopRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Session not found: nope");
  }
  // Registered without a connection, the project must be visible through the one opened above.
  EXPECT_EQ(register_project("/work/proj", "P").id, "project:/work/proj");
  EXPECT_EQ(session::list_projects(conn).at(0).name, "P");
}

// The listings keep their store connection between calls, and still read the
// file that is at the store's path now: one moved away, removed or replaced.
TEST_F(DesktopCatalog, AListingReadsTheStoreNowAtItsPath) {
  tamsu::testing::TempDir root{"catalog-root"};
  core::env::ScopedOverride storage{"TAMSU_STORAGE_ROOT", root.path().string()};
  const fs::path db = root / "sessions.db";
  const auto make_store = [&](const char* id) {
    auto conn = open_sessions_db();
    session::create_session_with_id(conn, id, "/work");
    session::set_session_name(conn, id, id);
  };
  // Collects the ids from both listings, so one comparison shows whether either of them still
  // reads an old store.
  const auto listed = [] {
    std::vector<std::string> ids;
    for (const auto& s : list_session_summaries("/work")) ids.push_back(s.id);
    for (const auto& g : list_project_groups()) {
      for (const auto& s : g.sessions) ids.push_back("project " + s.id);
    }
    return ids;
  };
  // With write-ahead logging, recent commits may still be in the -wal file, so the side files move
  // together with the database. The error code absorbs a side file that does not exist.
  const auto move_store = [](const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::rename(from.string() + suffix, to.string() + suffix, ec);
    }
  };
  const auto set_aside = [&](const fs::path& to) { move_store(db, to); };
  make_store("first");
  EXPECT_EQ(listed(), std::vector<std::string>{"first"});
  // The second call can use the connection kept from the first and must give the same answer.
  EXPECT_EQ(listed(), std::vector<std::string>{"first"});

  set_aside(root / "moved.db");
  make_store("second");
  EXPECT_EQ(listed(), std::vector<std::string>{"second"}) << "a store moved away and another made in its place";

  set_aside(root / "again.db");
  move_store(root / "moved.db", db);
  EXPECT_EQ(listed(), std::vector<std::string>{"first"}) << "another store renamed over the path";

  // Closing the connection to a store set aside leaves the files of the store
  // now at its old path alone, even those of one a writer holds open.
  set_aside(root / "first.db");
  {
    auto writer = open_sessions_db();
    session::create_session_with_id(writer, "third", "/work");
    EXPECT_EQ(listed(), std::vector<std::string>{"third"});
    // By this second call the listing has moved on from the store set aside, while the writer is
    // still open. Had the switch removed the new store's side files, "third" could be missing
    // here.
    EXPECT_EQ(listed(), std::vector<std::string>{"third"});
  }

  // Removing a file that does not exist is no error for fs::remove, so it does not matter which
  // side files are left.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  EXPECT_TRUE(listed().empty()) << "the store removed";
}

TEST_F(DesktopCatalog, ActivityTimesReadRfc3339OrAnUnambiguousLocalTime) {
  const core::time::Instant today{1'700'000'000, 0};  // 2023-11-14 22:13:20 UTC
  // With an offset of +01:00 this is 21:13:20.5 UTC, which is 3600 seconds before 1'700'000'000
  // plus the half second.
  EXPECT_EQ(activity_time_ms("2023-11-14T22:13:20.5+01:00"), 1'699'996'400'500);
  // Without an offset the time is read as local, here UTC: 21:00:00 is 4400 seconds before
  // 22:13:20. Text that is no time at all gives 0.
  EXPECT_EQ(activity_time_ms("2023-11-14 21:00:00"), 1'699'995'600'000);
  EXPECT_EQ(activity_time_ms("yesterday"), 0);
  // A time on the same day as today is shown as a clock time, another day as month and day, and
  // text that cannot be read is returned as it is.
  EXPECT_EQ(activity_label("2023-11-14T08:05:00Z", today), "08:05");
  EXPECT_EQ(activity_label("2023-03-04T08:05:00Z", today), "Mar 4");
  EXPECT_EQ(activity_label("yesterday", today), "yesterday");
  {
    ScopedTimeZone zone{"America/New_York"};
    // Clocks go back later that night, so 00:30 is still at UTC-4 and means 04:30 UTC.
    EXPECT_EQ(activity_time_ms("2024-11-03 00:30:00"), 1'730'608'200'000);
    EXPECT_EQ(activity_time_ms("2024-11-03 01:30:00"), 0);  // happens twice
    EXPECT_EQ(activity_time_ms("2024-03-10 02:30:00"), 0);  // never happens
    EXPECT_EQ(activity_label("2024-11-03 01:30:00", today), "2024-11-03 01:30:00");
    // Both times are taken in the local zone before the days are compared. 02:00 UTC is 21:00 on
    // the 13th in New York, while today is still the 14th there, so a date is shown.
    EXPECT_EQ(activity_label("2023-11-14T02:00:00Z", today), "Nov 13");
  }
  session::SessionRow row;
  row.entry_count = 3;
  row.created_at = "2023-11-14T22:00:00Z";
  EXPECT_EQ(fallback_session_display_title(row), "Chat with Tamsu \u00b7 Nov 14");
  // Without an offset the fallback title says "recently", even though activity_time_ms reads the
  // same form as local time.
  row.created_at = "2023-11-14 22:00:00";
  EXPECT_EQ(fallback_session_display_title(row), "Chat with Tamsu \u00b7 recently");
}

TEST_F(DesktopCatalog, MonthNamesAreEnglishWhateverTheLocale) {
  // Must be set before setlocale, which takes the locale from the environment when given an empty
  // name. German would give "Mai" and "Okt". If that locale is not installed, setlocale changes
  // nothing and the checks still hold.
  core::env::ScopedOverride lang{"LC_ALL", "de_DE.UTF-8"};
  std::setlocale(LC_ALL, "");
  EXPECT_EQ(activity_label("2023-05-04T08:05:00Z", {1'700'000'000, 0}), "May 4");
  EXPECT_EQ(activity_label("2023-10-09T08:05:00Z", {1'700'000'000, 0}), "Oct 9");
  // The locale belongs to the whole process, so it is set back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(DesktopCatalogText, TruncationCountsScalarValues) {
  // The ellipsis comes on top of the limit and is added only when something was cut: six letters
  // at limit 3 give three letters and the mark, while exactly three stay unchanged.
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc\u2026");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // Each of these letters takes two bytes in UTF-8. Counting bytes, a limit of 2 would keep only
  // the first letter, not two.
  EXPECT_EQ(truncate_chars("\u00e4\u00f6\u00fc\u00df", 2), "\u00e4\u00f6\u2026");
  EXPECT_EQ(truncate_chars("", 0), "");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
