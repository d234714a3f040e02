/*
 * Builds a desktop session's detail, summary and agent profile from one setup and compares the
 * results with exact labels, counts and JSON. The fixture supplies session "s1", a working
 * directory two levels below a temporary folder, and a helper that appends messages as a
 * parent-linked chain. The first tests check single results; the later ones run tables of steps,
 * where a step changes the store, a file or an environment variable and the next read must already
 * show it. Steps build on the state left by the ones before them, so their order matters.
 */
#include "tamsu/runtime/desktop/session_detail.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/stored_session.hpp"
#include "support/session_setup_fixture.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"
#include "tamsu/runtime/reflection.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;
using namespace test;

class DesktopDetail : public runtime::testing::SessionSetupTest {
 protected:
  // No session row is written here, so a test that needs a stored session calls
  // create_session_with_id first; without that call the detail is a draft.
  DesktopDetail() {
    setup_.session_id = "s1";
    setup_.model.context_window = 1000;
    // The nested "repo/app" leaves room for a parent that can hold a ".git" folder and its own
    // AGENTS.md, which the profile tests rely on.
    setup_.tool_context.cwd = (work_.path() / "repo" / "app").string();
    setup_.tool_context.artifacts_dir = (work_.path() / "artifacts").string();
    // Creates the working directory but not the artifacts folder; the lesson tests write their
    // files below that one themselves.
    fs::create_directories(setup_.tool_context.cwd);
  }
  void add(const std::string& id, types::AgentMessage message) { add_through(setup_.conn, id, std::move(message)); }
  // Takes the connection as a parameter so that a test can write to the same session from a second
  // one. The target is whatever setup_.session_id holds at the time of the call, and last_ is
  // shared, so entries written through either connection form a single chain.
  void add_through(session::sqlite::Connection& conn, const std::string& id, types::AgentMessage message) {
    SessionEntry::Message m;
    m.base.id = session::EntryId(id);
    // The first entry has no parent; later ones name the entry appended just before.
    if (last_) m.base.parent_id = session::EntryId(*last_);
    // A fixed instant, 2023-11-14 22:13:20 UTC, which gives the expected 1'700'000'000'000 ms and
    // the label "Nov 14".
    m.base.timestamp = core::time::Instant{1'700'000'000, 0};
    m.message = std::move(message);
    last_ = id;
    session::append_entry(conn, setup_.session_id, SessionEntry(std::move(m)));
  }

  // The date label depends on the time zone: the fixed instant is already Nov 15 at UTC+2, so the
  // zone is pinned for the life of the fixture.
  ScopedTimeZone utc_{"UTC"};
  tamsu::testing::TempDir work_{"desktop-detail"};
  // Id of the latest appended entry, empty until the first one.
  std::optional<std::string> last_;
};

TEST_F(DesktopDetail, ASessionNeverWrittenIsADraft) {
  // Nothing has been stored for "s1", so title, label and time come from the draft defaults, while
  // the model and thinking labels still come from the setup.
  auto d = build_detail_from_setup(setup_);
  EXPECT_EQ(d.title, "New chat");
  EXPECT_EQ(d.subtitle, "");
  EXPECT_EQ(d.updated_at_label, "Draft");
  EXPECT_EQ(d.updated_at_ms, 0);
  EXPECT_TRUE(d.draft);
  EXPECT_TRUE(d.messages.empty());
  EXPECT_EQ(d.provider_label, login::provider_display_name("openai"));
  EXPECT_EQ(d.model_label, "gpt-5.4");
  EXPECT_EQ(d.thinking_label, "High");
  EXPECT_FALSE(d.thinking_levels.empty());
  EXPECT_EQ(d.context_window_status.compaction_threshold_percent, 90u);
  EXPECT_EQ(d.context_window_status.auto_compaction, setup_.compaction.enabled);
  // The threshold is reported as 90 even with automatic compaction off; the two values are
  // independent in the status.
  setup_.compaction.enabled = false;
  EXPECT_EQ(build_detail_from_setup(setup_).context_window_status.compaction_threshold_percent, 90u);
  EXPECT_EQ(d.context_window_status.context_window, 1000u);
  EXPECT_EQ(d.project, std::nullopt);
  auto s = build_summary_from_setup(setup_);
  // Comparing the whole text also pins the key order and the absence of further keys.
  EXPECT_EQ(to_json_text(s), R"({"id":"s1","title":"New chat","subtitle":"","updatedAtLabel":"Draft",)"
                             R"("updatedAtMs":0,"messageCount":0,"draft":true})");
}

TEST_F(DesktopDetail, TheSubtitleIsTheLastUserMessageOnOneLineCutTo96) {
  session::create_session_with_id(setup_.conn, "s1", setup_.tool_context.cwd);
  // 100 + 1 + 99 = 200 characters. The cut falls after 96, ahead of the newline at index 100, so
  // the subtitle is 96 times "a" plus one ellipsis character.
  std::string long_text = std::string(100, 'a') + "\n" + std::string(99, 'b');
  add("e1", user(long_text));
  // The reply is newer than the user's message, yet the subtitle must still come from the user.
  add("e2", assistant({"ok"}));
  auto d = build_detail_from_setup(setup_);
  EXPECT_FALSE(d.draft);
  EXPECT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.message_count, 2u);
  EXPECT_EQ(d.subtitle, std::string(96, 'a') + "\u2026");
  EXPECT_EQ(d.updated_at_ms, 1'700'000'000'000);
  EXPECT_EQ(d.updated_at_label, "Nov 14");
  ASSERT_TRUE(d.context_window_status.used_tokens);

  // With empty text the subtitle is made from the attachments: two are counted, while a single
  // one, added next as "e4", is named by its kind.
  add("e3", user("", 1000,
                 {types::ContentBlock::Image{"QQ==", "image/png"}, types::ContentBlock::Image{"QQ==", "image/png"}}));
  EXPECT_EQ(build_detail_from_setup(setup_).subtitle, "2 attachments");
  add("e4", user("", 1000, {types::ContentBlock::Image{"QQ==", "image/png"}}));
  EXPECT_EQ(build_detail_from_setup(setup_).subtitle, "Attached Image attachment");
}

TEST_F(DesktopDetail, PinnedLessonsAndTheProjectComeWithTheSession) {
  session::create_session_with_id(setup_.conn, "s1", setup_.tool_context.cwd);
  const fs::path project = work_.path() / "repo";
  // Ties the session to its project root, here the parent of the working directory; the detail's
  // project and its project lessons depend on this scope.
  session::update_session_scope(setup_.conn, "s1", "project", setup_.tool_context.cwd, project.string());
  add("e1", user("hello there, plan the roof repair"));
  const fs::path artifacts(setup_.tool_context.artifacts_dir);
  // Conversation lessons are keyed by session id and project lessons by the root's path, so the
  // two files have separate paths.
  auto conversation = reflection::reflection_lesson_artifact_path(artifacts, "conversation", "s1");
  auto project_file = reflection::reflection_lesson_artifact_path(artifacts, "project", project.string());
  // Just the conversation file exists at first, so the project path known from the scope must not
  // produce an entry yet.
  tamsu::testing::write_text(conversation, "# lessons");
  auto d = build_detail_from_setup(setup_);
  ASSERT_EQ(d.reflection_lesson_artifacts.size(), 1u);
  // The file's path serves as both id and path. It is spliced into the expected JSON unescaped,
  // which presumes a temporary path without characters that JSON escapes.
  EXPECT_EQ(
      to_json_text(d.reflection_lesson_artifacts[0]),
      R"({"id":")" + conversation.string() + R"(","path":")" + conversation.string() +
          R"(","name":"Session lessons","kind":"document","summary":"Pinned conversation-scoped reflection lessons",)"
          R"("timeLabel":"Pinned","pinned":true})");
  tamsu::testing::write_text(project_file, "# lessons");
  d = build_detail_from_setup(setup_);
  // The conversation entry keeps the first place and the project entry follows it.
  ASSERT_EQ(d.reflection_lesson_artifacts.size(), 2u);
  EXPECT_EQ(d.reflection_lesson_artifacts[1].name, "Project lessons");
  ASSERT_TRUE(d.project);
  EXPECT_EQ(d.project->name, "repo");
}

TEST_F(DesktopDetail, TheProfileListsIdentityFilesFromTheRepositoryRootDown) {
  const fs::path repo = work_.path() / "repo";
  // The marker makes "repo" the root, so the display paths start there and AGENTS.md above the
  // working directory is included.
  fs::create_directories(repo / ".git");
  tamsu::testing::write_text(repo / "AGENTS.md", "root");
  tamsu::testing::write_text(repo / "app" / "CLAUDE.md", "here");
  tamsu::testing::write_text(repo / "app" / ".tamsu" / "settings.json", "{}");
  // The padding around the name must be trimmed before it becomes the label.
  tamsu::testing::write_text(root_.path() / "settings.json", R"({"agentName":"  Juno "})");
  setup_.system_prompt = "be kind";
  // Loaded skills are derived from the slash items: "/skill:pdf" yields "pdf", and "/model" is
  // left out.
  setup_.slash_items = {{"/skill:pdf", "/skill:pdf ", std::nullopt}, {"/model", "/model", std::nullopt}};
  setup_.extension_bootstrap.package_sources = {"npm:x"};
  auto p = build_agent_profile_from_setup(setup_);
  EXPECT_EQ(p.label, "Juno");
  // The project settings come first, then the instruction files from the root down to the working
  // directory.
  EXPECT_EQ(p.identity_files, (std::vector<std::string>{"app/.tamsu/settings.json", "AGENTS.md", "app/CLAUDE.md"}));
  EXPECT_EQ(p.loaded_skills, std::vector<std::string>{"pdf"});
  EXPECT_EQ(p.loaded_plugins, std::vector<std::string>{"npm:x"});
  EXPECT_EQ(p.system_prompt, "be kind");
  EXPECT_EQ(p.workspace_root, setup_.tool_context.cwd);
  EXPECT_EQ(p.last_activities, (std::vector<std::string>{"Workspace: " + setup_.tool_context.cwd,
                                                         "Model: openai/gpt-5.4", "Thinking: high"}));

  // A working directory below "agent-drafts" takes precedence over the configured name: the global
  // settings still say Juno, but the label changes.
  setup_.tool_context.cwd = (work_.path() / "agent-drafts" / "x").string();
  fs::create_directories(setup_.tool_context.cwd);
  EXPECT_EQ(build_agent_profile_from_setup(setup_).label, "Tamsu Factory");
  // "/a/b" is a prefix of the text "/a/bc/d" but not a parent folder, so matching has to respect
  // whole path components.
  EXPECT_EQ(repo_relative_display_path("/a/b", "/a/bc/d"), std::nullopt);
  EXPECT_EQ(repo_relative_display_path("/a/b", "/a/b/c/d"), "c/d");
}

// The files a profile shows are not looked for again while none of them
// changed; each change below is seen by the very next profile.
// The store's reads kept between details hold only while the database is as
// they found it: each change, by the session's own connection or another, and
// another session id are seen by the next detail, which matches one built anew.
TEST_F(DesktopDetail, KeptStoreReadsSeeEachChangeAtOnce) {
  session::create_session_with_id(setup_.conn, "s1", setup_.tool_context.cwd);
  session::set_session_name(setup_.conn, "s1", "Roof");
  add("e1", user("plan the roof repair"));
  // A second connection to the same database file, so that some changes bypass the connection the
  // details are read through.
  auto other = session::open_db(db_dir_.path() / "sessions.db");
  session::create_session_with_id(other, "s2", setup_.tool_context.cwd);
  session::set_session_name(other, "s2", "Garden");
  // One change with the title and message count expected after it; the text names the step when a
  // check fails.
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::string title;
    std::size_t messages;
  };
  // The first two steps change nothing, so the second can be answered from what the first one
  // read. "s2" was created beforehand with a name and no messages, hence "Garden" and 0; once
  // deleted it reads like a session never written.
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, "Roof", 1},
      {"nothing again", [] {}, "Roof", 1},
      {"a reply through the session's connection", [&] { add("e2", assistant({"on it"})); }, "Roof", 2},
      {"a message through another connection", [&] { add_through(other, "e3", user("and the gutter")); }, "Roof", 3},
      {"renamed through another connection", [&] { session::set_session_name(other, "s1", "Roof and gutter"); },
       "Roof and gutter", 3},
      {"renamed through the session's connection", [&] { session::set_session_name(setup_.conn, "s1", "Gutter"); },
       "Gutter", 3},
      {"another session", [&] { setup_.session_id = "s2"; }, "Garden", 0},
      {"removed through another connection", [&] { session::delete_session(other, "s2"); }, "New chat", 0},
  };
  // Created once outside the loop, since reads made anew for every step would have nothing old to
  // hold on to.
  auto reads = make_detail_reads();
  for (const auto& step : steps) {
    step.apply();
    const auto kept = build_detail_from_setup(setup_, nullptr, reads.get());
    EXPECT_EQ(kept.title, step.title) << step.change;
    EXPECT_EQ(kept.messages.size(), step.messages) << step.change;
    // A detail built without kept reads is the reference, which also covers the fields the table
    // doesn't list.
    EXPECT_EQ(to_json_text(kept), to_json_text(build_detail_from_setup(setup_))) << step.change;
  }
}

TEST_F(DesktopDetail, APinnedLessonFollowsItsFileAndItsScopeAtOnce) {
  const fs::path artifacts(setup_.tool_context.artifacts_dir);
  // Bound to the original folder, so its paths stay the same when the setup's artifacts folder is
  // changed at the end.
  const auto lesson = [&](std::string_view id) {
    return reflection::reflection_lesson_artifact_path(artifacts, "conversation", id);
  };
  // Reads the folder and session id from the setup on each call, so a later assignment takes
  // effect at once; "-" stands for no lesson.
  const auto pinned = [&] {
    auto found = scoped_lesson_artifact(setup_.tool_context.artifacts_dir, "conversation", setup_.session_id);
    return found ? found->path : std::string("-");
  };
  tamsu::testing::write_text(lesson("s1"), "# one");
  EXPECT_EQ(pinned(), lesson("s1").string());
  fs::remove(lesson("s1"));
  EXPECT_EQ(pinned(), "-") << "the file removed";
  setup_.session_id = "s2";
  EXPECT_EQ(pinned(), "-") << "another session without one";
  tamsu::testing::write_text(lesson("s2"), "# two");
  EXPECT_EQ(pinned(), lesson("s2").string());
  // The lesson of "s2" still exists in the old folder; a missing result shows that the folder is
  // part of the lookup.
  setup_.tool_context.artifacts_dir = (work_.path() / "elsewhere").string();
  EXPECT_EQ(pinned(), "-") << "another folder";
}

TEST_F(DesktopDetail, TheProfileSeesEachChangeToItsFilesAtOnce) {
  const fs::path repo = work_.path() / "repo";
  const fs::path app = repo / "app";
  fs::create_directories(repo / ".git");
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::string model;  // the profile's default model, which the project's settings may choose
    std::vector<std::string> files;
  };
  // Defines the provider globally so that the project settings written later can choose it by
  // name.
  tamsu::testing::write_text(root_.path() / "settings.json",
                             R"({"providers":[{"name":"ollama","base_url":"http://127.0.0.1:9/v1"}]})");
  const auto local = [](std::string_view model) {
    return R"({"default_provider":"ollama","default_model":")" + std::string(model) + R"("})";
  };
  // The settings for "m1" and "m2" have the same length, so a comparison of file sizes alone would
  // miss the rewrite. Once ".git" is gone there is no repository root, and the paths become
  // relative to the working directory: "app/CLAUDE.md" turns into "CLAUDE.md".
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, "gpt-5.4", {}},
      {"AGENTS.md at the root",
       [&] { tamsu::testing::write_text(repo / "AGENTS.md", "root"); },
       "gpt-5.4",
       {"AGENTS.md"}},
      {"CLAUDE.md here",
       [&] { tamsu::testing::write_text(app / "CLAUDE.md", "here"); },
       "gpt-5.4",
       {"AGENTS.md", "app/CLAUDE.md"}},
      {"project settings",
       [&] { tamsu::testing::write_text(app / ".tamsu" / "settings.json", local("m1")); },
       "ollama/m1",
       {"app/.tamsu/settings.json", "AGENTS.md", "app/CLAUDE.md"}},
      {"the settings rewritten",
       [&] { tamsu::testing::write_text(app / ".tamsu" / "settings.json", local("m2")); },
       "ollama/m2",
       {"app/.tamsu/settings.json", "AGENTS.md", "app/CLAUDE.md"}},
      {"AGENTS.md removed",
       [&] { fs::remove(repo / "AGENTS.md"); },
       "ollama/m2",
       {"app/.tamsu/settings.json", "app/CLAUDE.md"}},
      {"the repository marker removed",
       [&] { fs::remove_all(repo / ".git"); },
       "ollama/m2",
       {".tamsu/settings.json", "CLAUDE.md"}},
  };
  for (const auto& step : steps) {
    step.apply();
    const auto p = build_agent_profile_from_setup(setup_);
    EXPECT_EQ(p.default_model, step.model) << step.change;
    EXPECT_EQ(p.identity_files, step.files) << step.change;
  }
}

// The global settings and the credential record are shared between reads
// while their files stay as they were; each change below is seen at once.
TEST_F(DesktopDetail, TheGlobalReadsSeeEachChangeToTheirFilesAtOnce) {
  const fs::path settings = root_.path() / "settings.json";
  const fs::path moved = root_.path() / "elsewhere" / "auth.json";
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::optional<std::string> agent_name;
    std::vector<std::string> profiled;  // the providers the credential record holds
  };
  // Builds a credential record with one API key profile under the given provider.
  const auto key = [](const char* provider) {
    return std::string(R"({"profiles": {")") + provider +
           R"(": [{"id": "k", "method": "api_key", "type": "api_key", "key": "sk-a"}]}})";
  };
  // "Juno" and "Vera" are equally long, so this rewrite too leaves the file size unchanged.
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, std::nullopt, {}},
      {"global settings", [&] { tamsu::testing::write_text(settings, R"({"agentName":"Juno"})"); }, "Juno", {}},
      {"credentials", [&] { write_auth(key("anthropic")); }, "Juno", {"anthropic"}},
      {"the settings rewritten",
       [&] { tamsu::testing::write_text(settings, R"({"agentName":"Vera"})"); },
       "Vera",
       {"anthropic"}},
      {"the credentials rewritten", [&] { write_auth(key("openai")); }, "Vera", {"openai"}},
      {"the credentials elsewhere",
       [&] {
         // The new file is written before the variable points to it, so the next read finds it
         // complete.
         tamsu::testing::write_text(moved, key("groq"));
         set_env("TAMSU_AUTH_PATH", moved.string());
       },
       "Vera",
       {"groq"}},
      {"the credentials removed", [&] { fs::remove(moved); }, "Vera", {}},
  };
  for (const auto& step : steps) {
    step.apply();
    const auto reads = read_global_settings_and_auth();
    EXPECT_EQ(reads.global.agent_name, step.agent_name) << step.change;
    // The record must be present even when its file is missing, as in the first and last steps,
    // where it holds no profiles; the loop below dereferences it.
    ASSERT_TRUE(reads.auth) << step.change;
    std::vector<std::string> profiled;
    for (const auto& [provider, profiles] : reads.auth->profiles) profiled.push_back(provider);
    EXPECT_EQ(profiled, step.profiled) << step.change;
  }
}

}  // namespace
}  // namespace tamsu::runtime::desktop
