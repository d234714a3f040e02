/*
 * Drives naming, moving, forking and deleting of desktop sessions and checks the results in the
 * sessions database. The tests change a session through its runtime object or through functions
 * that take a session id, then look its row up again, so they judge what was stored rather than
 * what the object remembers. Steps within a test build on each other: the row must exist before it
 * can be named, and the move decides the folder the fork inherits.
 */
#include "tamsu/runtime/desktop/store_upkeep.hpp"

#include "desktop_session_fixture.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;

using session::SessionTitleSource;
using test::error_of;

class DesktopStoreUpkeep : public test::DesktopSessionTest {
 protected:
  // Takes a connection of its own for the lookup. An unknown id gives an empty optional, which the
  // tests use to show that a session is absent.
  std::optional<session::SessionRow> row(std::string_view id) {
    auto conn = open_sessions_db();
    return session::get_session(conn, id);
  }
};

TEST_F(DesktopStoreUpkeep, NamesComeFromTheUserOrTheFirstPromptsAndAStrongerTitleStays) {
  auto s = make();
  s.set_auto_name("   ");
  EXPECT_FALSE(session_row_exists(s.setup)) << "a blank automatic name writes nothing";
  // A blank name from the user is refused with an error, while the blank automatic one above is
  // passed over silently.
  EXPECT_EQ(error_of([&] { s.set_name(" \t"); }), "Session name cannot be empty");

  auto& conn = s.setup.conn;
  // Naming from a prompt does not create a row, as the "unknown" case at the end shows, so the
  // session is stored first.
  s.materialize_session();
  maybe_name_session_from_prompt(conn, "s1", "Plan the garden layout for spring");
  const auto first = row("s1");
  ASSERT_TRUE(first && first->name);
  EXPECT_EQ(first->title_source, SessionTitleSource::Automatic);
  const auto derived = session::derive_session_title("Plan the garden layout for spring");
  EXPECT_EQ(first->name, derived);

  // The second prompt still replaces the title and brings the revision to 2; the third finds
  // revision 2 and changes nothing.
  maybe_name_session_from_prompt(conn, "s1", "Write a poem about the sea");
  EXPECT_EQ(row("s1")->title_revision, 2);
  maybe_name_session_from_prompt(conn, "s1", "Compare three bicycles for commuting");
  EXPECT_EQ(row("s1")->name, session::derive_session_title("Write a poem about the sea"))
      << "past its first revision an automatic title stays";

  // The name is trimmed to "Garden" and marked Manual, which later prompts cannot override.
  s.set_name("  Garden  ");
  maybe_name_session_from_prompt(conn, "s1", "Something else entirely now");
  EXPECT_EQ(row("s1")->name, "Garden");
  EXPECT_EQ(row("s1")->title_source, SessionTitleSource::Manual);
  maybe_name_session_from_prompt(conn, "unknown", "Any prompt at all here");
  EXPECT_FALSE(row("unknown"));
}

TEST_F(DesktopStoreUpkeep, SessionsMoveIntoProjectsForkAndAreDeleted) {
  auto s = make();
  s.materialize_session();
  session::SessionEntry::Message m;
  // As the first entry it has no parent. Its id is the point the fork below starts from.
  m.base = {session::EntryId("e1"), std::nullopt, core::time::Instant::now()};
  core::types::UserMessage user;
  user.content.push_back(core::types::ContentBlock::Text{"hi"});
  m.message = user;
  session::append_entry(s.setup.conn, "s1", session::SessionEntry(std::move(m)));

  EXPECT_EQ(error_of([&] { move_session_to_project("nope", sb_.root()); }), "Session not found: nope");
  const fs::path folder = sb_.root() / "proj";
  move_session_to_project("s1", folder);
  auto moved = row("s1");
  EXPECT_EQ(moved->session_scope, "project");
  EXPECT_EQ(moved->cwd, folder.string());
  EXPECT_EQ(moved->project_root, folder.string());
  auto conn = open_sessions_db();
  const auto projects = session::list_projects(conn);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].project_id, "project:" + folder.string());

  // Forking after the move shows that the fork takes the project folder as its cwd, not the folder
  // the session began in.
  const auto fork = fork_session_from_message("s1", "e1");
  EXPECT_EQ(fork.cwd, folder.string());
  EXPECT_EQ(fork.fork.cwd, folder.string());
  EXPECT_EQ(fork.fork.source_session_id, "s1");
  EXPECT_TRUE(row(fork.fork.session_id));
  EXPECT_EQ(error_of([&] { fork_session_from_message("nope", "e1"); }), "Session not found: nope");

  const std::string sub = create_background_session(sb_.project().string(), "s1", std::nullopt, "Task");
  activate_background_runtime_session(sub);
  EXPECT_EQ(error_of([&] { fork_session_from_message(sub, "e1"); }), "Only local chat sessions can be forked");

  // Deletion comes last because the steps above need "s1" and its entry. Both the row and the
  // entries must be gone.
  delete_session_forever("s1");
  EXPECT_FALSE(row("s1"));
  EXPECT_TRUE(session::get_entries(conn, "s1").empty());
}

}  // namespace
}  // namespace tamsu::runtime::desktop
