// The reload of every loaded session's skills, over real runtime sessions
// and the real session store.

#include "tamsu/desktop/chat/skill_reload.hpp"

#include <gtest/gtest.h>

#include "chat_session_fixture.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat {
namespace {

// Sets up the two states a reload can meet: a session resumed from its stored row, and one that
// runs under an id with no row of its own. Which of them applies decides whether the id can be
// found again.
class SkillReload : public test::ChatSessionTest {
 protected:
  std::string stored(const std::string& id, const std::string& name) {
    auto conn = runtime::desktop::open_sessions_db();
    session::create_session_with_id(conn, id, work().string());
    session::set_session_name(conn, id, name);
    return id;
  }
  // Loaded under `id` by `make` (a resume, or a new runtime without a row).
  void load(std::string id, bool resume) {
    // The coroutine lambda captures nothing and takes its inputs by value, so its frame owns them
    // across each await.
    auto make = [](std::filesystem::path cwd, std::string id, bool resume,
                   DesktopChatManager m) -> asio::awaitable<void> {
      std::optional<rd::DesktopRuntimeSession> runtime;
      if (resume) {
        runtime.emplace(co_await rd::DesktopRuntimeSession::resume(cwd, id));
      } else {
        runtime.emplace(co_await rd::DesktopRuntimeSession::create_with_id(cwd, id));
      }
      // Locked only once the runtime is ready, so the table is not held while a session loads. An
      // entry with the same id is replaced.
      auto table = co_await m.sessions->lock();
      table->insert_or_assign(id, share_runtime_session(std::move(*runtime)));
    };
    run(make(work(), std::move(id), resume, manager_));
  }
  void resume(std::string id) { load(std::move(id), true); }
  void load_unstored(std::string id) { load(std::move(id), false); }
};

TEST_F(SkillReload, SkillReloadSummarisesTheSessionsThatCouldNotReload) {
  EXPECT_EQ(run(reload_skill_resources(manager_)), std::nullopt) << "nothing loaded";
  auto conn = runtime::desktop::open_sessions_db();
  // Neither "ab" nor "cd" gets a row of its own, so a reload by that id finds two candidates, such
  // as ab-1 and ab-2, and cannot choose. "zz" finds none.
  for (const char* id : {"ab-1", "ab-2", "cd-1", "cd-2"}) session::create_session_with_id(conn, id, work().string());
  stored("fine", "Fine");
  load_unstored("zz");  // no row: counts as reloaded
  resume("fine");
  load_unstored("ab");  // two stored sessions match "ab"
  load_unstored("cd");
  // Four sessions are loaded but only the two ambiguous ones are counted; "fine" and "zz" add
  // nothing to the message.
  EXPECT_EQ(run(reload_skill_resources(manager_)),
            "Skills were updated, but 2 open sessions could not reload: 2 sessions match 'ab', be more specific; 2 "
            "sessions match 'cd', be more specific");
  // Removes "cd" from the loaded sessions only. Its two stored matches remain, which shows that
  // the reload goes through loaded sessions, and the count of 1 also switches the wording to the
  // singular.
  auto drop = [](DesktopChatManager m) -> asio::awaitable<void> {
    auto table = co_await m.sessions->lock();
    table->erase("cd");
  };
  run(drop(manager_));
  EXPECT_EQ(run(reload_skill_resources(manager_)),
            "Skills were updated, but 1 open session could not reload: 2 sessions match 'ab', be more specific");

  // A skill written meanwhile reaches a loaded session.
  testing::write_text(root() / "skills" / "tide" / "SKILL.md", "---\nname: tide\ndescription: d\n---\nbody\n");
  (void)run(reload_skill_resources(manager_));
  // "ab" still cannot reload at this point, so finding the new command in "fine" also shows that
  // one failure does not stop the others. The commands are returned by value, so they outlive the
  // session lock.
  auto slash = [](DesktopChatManager m) -> asio::awaitable<std::vector<rd::DesktopChatSlashCommand>> {
    auto runtime = co_await find_loaded_session(m, "fine");
    auto held = co_await runtime->lock();
    co_return held->slash_commands();
  };
  const auto items = run(slash(manager_));
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const auto& i) { return i.label == "/skill:tide"; }));
}

}  // namespace
}  // namespace tamsu::desktop::chat
