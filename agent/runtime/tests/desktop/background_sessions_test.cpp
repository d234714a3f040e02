/*
 * Follows a runtime profile from JSON text into bootstrap options and store entries and back, and
 * a background subsession from its starting scope to its active one. The store-backed tests share
 * a fixture with a sandbox and cleared credential variables, and the functions under test meet
 * through the session database, which tests also open directly to plant rows or check them. Order
 * matters: a subsession is created, then activated, and only then listed or shown in a snapshot.
 * Resuming one also needs a profile, either passed in or saved earlier.
 */
#include "tamsu/runtime/desktop/background_sessions.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "desktop_session_fixture.hpp"
#include "extensions/support.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/types/session_observation.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::ToolExecutionPolicy;

// A host runtime that is there; the profile only keeps or drops it.
template <class Callback>
Callback present(const Callback&) {
  // The argument serves only to deduce the pointer type: a caller passes the empty field itself
  // and gets back a non-null pointer to a new element, without having to name the element's type.
  return std::make_shared<typename Callback::element_type>();
}

using test::error_of;

TEST(DesktopRuntimeProfileJson, IsReadStrictlyAsAnObjectOrASevenValueArray) {
  DesktopRuntimeProfile full{"openai",
                             "gpt",
                             "high",
                             "Be brief",
                             std::vector<std::string>{"read"},
                             std::vector<std::string>{},
                             {"/skills"},
                             ToolExecutionPolicy::Yolo};
  const auto written = profile_to_json(full);
  // Comparing the dumped text instead of parsed values also pins the key order, and shows that an
  // empty skill_names list is written as [] and not as null.
  EXPECT_EQ(written.dump(),
            R"({"provider":"openai","model":"gpt","thinking":"high","system_prompt":"Be brief","tool_names":["read"],)"
            R"("skill_names":[],"skill_paths":["/skills"]})");
  auto read_back = profile_from_json(json::parse(written.dump()));
  EXPECT_FALSE(read_back.execution_policy) << "the policy is never part of the JSON form";
  // Parsing left the policy unset, so it is copied over by hand; without this line the comparison
  // below would set Yolo against no policy and fail.
  read_back.execution_policy = full.execution_policy;
  EXPECT_EQ(read_back, full);

  const DesktopRuntimeProfile bare{.skill_paths = {}};
  // An optional key may be missing or null with the same result, and the unknown key "other" is
  // ignored. Only skill_paths has to be there, as the first bad input below shows.
  EXPECT_EQ(profile_from_json(json::parse(R"({"skill_paths": [], "model": null, "other": 1})")), bare);
  EXPECT_EQ(profile_to_json(bare).dump(),
            R"({"provider":null,"model":null,"thinking":null,"system_prompt":null,"tool_names":null,)"
            R"("skill_names":null,"skill_paths":[]})");
  // The array form goes by position, not by key: "m" sits second of seven, the place that model
  // has in the written object.
  EXPECT_EQ(profile_from_json(json::parse(R"([null, "m", null, null, ["a"], null, ["/p"]])")).model, "m");

  // In turn: an object without skill_paths, an array of six values, a bare null, a bare string, a
  // null skill_paths, and a string where tool_names needs a list. Only the fact of an exception is
  // checked, not its text.
  for (const char* bad : {R"({"model": "m"})", R"([null, null, null, null, null, null])", "null", "\"text\"",
                          R"({"skill_paths": null})", R"({"skill_paths": [], "tool_names": "read"})"}) {
    EXPECT_NE(error_of([&] { profile_from_json(json::parse(bad)); }), "<none>") << bad;
  }
}

TEST(DesktopRuntimeProfileOptions, AProfileBecomesIsolatedBootstrapOptions) {
  DesktopRuntimeProfile profile{"openai",
                                "gpt",
                                "low",
                                "Prompt",
                                std::vector<std::string>{"read", "bash"},
                                std::vector<std::string>{"notes"},
                                {"/extra"},
                                std::nullopt};
  const auto options = profile_bootstrap_options(profile, std::string("s9"));
  EXPECT_EQ(options.provider, "openai");
  EXPECT_EQ(options.model, "gpt");
  EXPECT_EQ(options.thinking, "low");
  EXPECT_EQ(options.system_prompt, "Prompt");
  EXPECT_EQ(options.system_prompt_label, "desktop-profile");
  EXPECT_EQ(options.session, "s9");
  EXPECT_TRUE(options.isolated);
  EXPECT_EQ(options.skill_allowlist, (std::vector<std::string>{"notes"}));
  EXPECT_EQ(options.skill_paths, (std::vector<fs::path>{"/extra"}));
  // get_if gives null when the preference holds another alternative, so the assertion has to stop
  // the test before names is read through the pointer.
  const auto* tools = std::get_if<ToolSelectionPreference::Explicit>(&options.tool_preference.value);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->names, (std::vector<std::string>{"read", "bash"}));
  // A profile has no field for messages or for an appended prompt, so both options must come out
  // empty.
  EXPECT_TRUE(options.messages.empty());
  EXPECT_FALSE(options.append_system_prompt);
  EXPECT_FALSE(profile_bootstrap_options(profile, std::nullopt).session);
}

// Gives each test its own sandbox, environment and io_context. Members are destroyed in reverse
// order of declaration, so io_ goes first and the environment overrides are released while the
// sandbox still exists.
class DesktopSubsessions : public ::testing::Test {
 protected:
  DesktopSubsessions() {
    // Overriding with nullopt leaves the variable unset, so credentials from the machine that runs
    // the tests cannot change which providers or models a session finds.
    for (const char* name : runtime::testing::kCredentialVariables) cleared_.emplace_back(name, std::nullopt);
    cleared_.emplace_back("TAMSU_AUTH_PATH", std::nullopt);
  }
  // Fills in only a store connection, the session ID and the project folder. It writes no row, so
  // a test that saves a profile through this setup creates the session first.
  session_bootstrap::SessionRuntimeSetup setup_for(const std::string& id) {
    session_bootstrap::SessionRuntimeSetup setup{.conn = open_sessions_db()};
    setup.session_id = id;
    setup.tool_context.cwd = sb_.project().string();
    return setup;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    // The lambda captures nothing and takes the awaitable as a parameter, because a coroutine
    // keeps its parameters in its own frame, while captures would die with the lambda object. The
    // optional added here is taken off again by the dereference below. An exception from op leaves
    // through run, which lets tests put the call inside error_of.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return std::move(*tamsu::testing::run_sync_on(io_, wrapped(std::move(op))));
  }

  ext_test::Sandbox sb_;
  // A list builds each override in place and never moves it, whereas a vector would have to
  // relocate its elements as it grows.
  std::list<core::env::ScopedOverride> cleared_;
  asio::io_context io_;
};

// Which of the files watched were opened since the last look, by anyone.
class OpenWatch {
 public:
  // IN_NONBLOCK makes a read on an empty queue return -1 at once. That ends the loop in opened();
  // a blocking descriptor would hang the test whenever nothing had been opened.
  explicit OpenWatch(const std::vector<fs::path>& files) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The files must exist by now, since inotify_add_watch fails on a missing path. Events carry
    // only the watch descriptor, so the map turns it back into a file name without its folder.
    for (const auto& file : files) names_[inotify_add_watch(fd_, file.c_str(), IN_OPEN)] = file.filename();
  }
  ~OpenWatch() { ::close(fd_); }
  // Reading takes the events off the queue, so each call also resets the watch: the next one
  // reports only later opens. Several opens of one file collapse into one name in the set.
  std::set<std::string> opened() {
    std::set<std::string> out;
    // The kernel packs records of varying length into this buffer, and the alignment allows them
    // to be read in place as inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        out.insert(names_[event->wd]);
        // len counts the name bytes that follow the fixed header, padding included, so header plus
        // len leads to the next record. A watch on a file, not a folder, reports no name and has
        // len 0.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> names_;
};

// The window lists the subsessions every second: a listing reads the
// settings again only after they changed, keeps its store connection, and
// still sees every change to the store.
TEST_F(DesktopSubsessions, TheListingReopensNothingWhileNothingChanged) {
  const fs::path settings = core::config::global_settings_path();
  tamsu::testing::write_text(settings, R"({"agentName":"Vera"})");
  const std::string first = create_background_session(sb_.project().string(), "p1", std::nullopt, "One");
  activate_background_runtime_session(first);
  // This listing comes before the watch starts, so the first reading of the settings and the first
  // opening of the store are already done and are not counted against the repeats.
  EXPECT_EQ(background_runtime_session_ids(), std::vector<std::string>{first});
  const fs::path db = core::config::session_db_path(core::settings::Settings::load_global().storage);
  OpenWatch watch({settings, db});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(background_runtime_session_ids(), std::vector<std::string>{first});
  EXPECT_EQ(watch.opened(), std::set<std::string>{}) << "repeated listings";

  // Creating and activating may open the database themselves, so the events gathered up to that
  // point are thrown away before the listing is measured.
  const std::string second = create_background_session(sb_.project().string(), "p1", std::nullopt, "Two");
  activate_background_runtime_session(second);
  (void)watch.opened();
  auto listed = background_runtime_session_ids();
  // The test relies on no particular order of the listed IDs, so the result is sorted and compared
  // with the smaller ID followed by the larger.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{std::min(first, second), std::max(first, second)}))
      << "a subsession added through another connection";
  EXPECT_EQ(watch.opened(), std::set<std::string>{}) << "after the store changed";

  // Writing the file opens it as well, so the watch is emptied once more; what it reports
  // afterwards comes from the listing alone.
  tamsu::testing::write_text(settings, R"({"agentName":"Ada"})");
  (void)watch.opened();
  EXPECT_EQ(background_runtime_session_ids().size(), 2u);
  // Only the agent name changed and the storage settings did not, so the settings file is read
  // again while the database stays open on the connection already held.
  EXPECT_EQ(watch.opened(), std::set<std::string>{"settings.json"}) << "the settings edited";
}

TEST_F(DesktopSubsessions, ASubsessionIsCreatedStartingAndActivatedOnce) {
  const std::string cwd = sb_.project().string();
  // Parent and title are both blank here and the error names the parent, so the parent is checked
  // first. Whitespace alone counts as empty for both.
  EXPECT_EQ(error_of([&] { create_background_session(cwd, "  ", std::nullopt, "  "); }),
            "Background session parent cannot be empty");
  EXPECT_EQ(error_of([&] { create_background_session(cwd, "p1", std::nullopt, " \t "); }),
            "Background session title cannot be empty");

  // The parent is trimmed from " p1 " to "p1". The title of 100 characters is cut to its first 80
  // and gains an ellipsis, which makes 81 characters.
  const std::string id = create_background_session(cwd, " p1 ", std::string("m1"), std::string(100, 'x'));
  auto conn = open_sessions_db();
  auto row = session::get_session(conn, id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->session_scope, "runtime-starting");
  EXPECT_EQ(row->name, std::string(80, 'x') + "\u2026");
  EXPECT_EQ(row->parent_session_id, "p1");
  // The kind check already accepts a subsession that is still starting, while the listing waits
  // until it is activated.
  EXPECT_TRUE(is_background_runtime_session(id));
  EXPECT_TRUE(background_runtime_session_ids().empty()) << "a starting subsession is not listed";

  activate_background_runtime_session(id);
  // The row is fetched anew, because the copy read earlier still holds the starting scope. conn
  // was opened before the activation and must see the change all the same.
  EXPECT_EQ(session::get_session(conn, id)->session_scope, "runtime");
  EXPECT_EQ(background_runtime_session_ids(), std::vector<std::string>{id});
  EXPECT_EQ(error_of([&] { activate_background_runtime_session(id); }), "Subsession is already initialized");
  // An unknown ID is an error for activation, but a plain false for the two queries that follow.
  EXPECT_EQ(error_of([&] { activate_background_runtime_session("nope"); }), "Subsession not found");
  EXPECT_FALSE(is_background_runtime_session("nope"));
  EXPECT_TRUE(session_exists(id));
  EXPECT_FALSE(session_exists("nope"));
}

TEST_F(DesktopSubsessions, TheFirstSavedProfileStaysWithAllThreePolicies) {
  auto conn = open_sessions_db();
  session::create_session_with_id(conn, "chat", sb_.project().string());
  auto chat = setup_for("chat");
  save_runtime_profile(chat, DesktopRuntimeProfile{.model = "m"});
  EXPECT_FALSE(saved_runtime_profile("chat")) << "an ordinary chat saves no profile";

  for (auto policy : {ToolExecutionPolicy::Safety, ToolExecutionPolicy::Yolo, ToolExecutionPolicy::Shared}) {
    const std::string id = create_background_session(sb_.project().string(), "chat", std::nullopt, "Task");
    auto setup = setup_for(id);
    save_runtime_profile(setup, DesktopRuntimeProfile{.model = "first", .execution_policy = policy});
    // The second save must leave the first profile in force. Since stored entries are read newest
    // first, appending "second" would make it win, so the save itself has to notice that a profile
    // is already there.
    save_runtime_profile(setup, DesktopRuntimeProfile{.model = "second", .execution_policy = policy});
    const auto saved = saved_runtime_profile(id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->model, "first");
    EXPECT_EQ(saved->execution_policy, policy) << "a shared subsession is never widened on resume";
  }

  const std::string plain = create_background_session(sb_.project().string(), "chat", std::nullopt, "Task");
  auto setup = setup_for(plain);
  setup.tool_context.execution_policy = ToolExecutionPolicy::Yolo;
  save_runtime_profile(setup, DesktopRuntimeProfile{});
  EXPECT_EQ(saved_runtime_profile(plain)->execution_policy, ToolExecutionPolicy::Yolo)
      << "a profile without a policy stores the setup's";
}

TEST_F(DesktopSubsessions, StoredProfileEntriesAreReadNewestFirstAndChecked) {
  auto conn = open_sessions_db();
  session::create_session_with_id(conn, "s", sb_.project().string());
  int n = 0;
  // Appends raw JSON without going through save_runtime_profile, so that entries can be stored
  // here that the save would refuse or never write. The counter gives each entry its own ID: c1,
  // c2 and so on.
  auto store = [&](json data) {
    session::SessionEntry::Custom entry;
    entry.base = {session::EntryId("c" + std::to_string(++n)), std::nullopt, core::time::Instant::now()};
    // This has to be the type the reader looks for; an entry of another type would not count as a
    // profile and the checks below would test nothing.
    entry.custom_type = "subsession_runtime_profile";
    entry.data = std::move(data);
    session::append_entry(conn, "s", session::SessionEntry(std::move(entry)));
  };
  store({{"profile", {{"skill_paths", json::array()}, {"model", "old"}}}, {"executionPolicy", "yolo"}});
  store({{"profile", {{"skill_paths", json::array()}, {"model", "new"}}}});
  auto saved = saved_runtime_profile_from_store(conn, "s");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->model, "new");
  EXPECT_FALSE(saved->execution_policy) << "no executionPolicy reads as none";

  // A policy that is not a string, here the number 3, reads as no policy, while a string that
  // names no known policy is an error.
  store({{"profile", {{"skill_paths", json::array()}}}, {"executionPolicy", 3}});
  EXPECT_FALSE(saved_runtime_profile_from_store(conn, "s")->execution_policy);
  // The newest entry decides even when it is bad: the valid entries stored before it are not used
  // as a fallback.
  store({{"profile", {{"skill_paths", json::array()}}}, {"executionPolicy", "open"}});
  EXPECT_EQ(error_of([&] { saved_runtime_profile_from_store(conn, "s"); }), "Invalid saved execution policy");
  store({{"executionPolicy", "yolo"}});
  EXPECT_NE(error_of([&] { saved_runtime_profile_from_store(conn, "s"); }), "<none>") << "a missing profile fails";
}

TEST_F(DesktopSubsessions, AProfileKeepsOnlyTheHostRuntimesOfItsTools) {
  // Fills all five host runtimes, applies a profile with the given tools and reports which
  // pointers survive, in the order web search, reach out, session observation, task operator,
  // scheduled tasks. Each call needs a new setup, because applying a profile clears pointers in
  // place.
  auto trimmed = [&](std::optional<std::vector<std::string>> tools) {
    auto setup = setup_for("x");
    auto& c = setup.tool_context;
    c.web_search_runtime = std::make_shared<tools::WebSearchRuntime>();
    c.reach_out_runtime = present(c.reach_out_runtime);
    c.session_observation_runtime = std::make_shared<tools::SessionObservationRuntime>();
    c.task_operator_runtime = present(c.task_operator_runtime);
    c.scheduled_tasks_runtime = present(c.scheduled_tasks_runtime);
    apply_runtime_profile(
        setup, DesktopRuntimeProfile{.tool_names = std::move(tools), .execution_policy = ToolExecutionPolicy::Shared});
    EXPECT_EQ(c.execution_policy, ToolExecutionPolicy::Shared);
    return std::vector<bool>{bool(c.web_search_runtime), bool(c.reach_out_runtime), bool(c.session_observation_runtime),
                             bool(c.task_operator_runtime), bool(c.scheduled_tasks_runtime)};
  };
  using V = std::vector<bool>;
  // No tool list means no restriction, so everything stays. An empty list is a real choice of no
  // tools and drops everything, just as a list does whose tools need none of these runtimes.
  EXPECT_EQ(trimmed(std::nullopt), (V{true, true, true, true, true}));
  EXPECT_EQ(trimmed(std::vector<std::string>{"read", "bash"}), (V{false, false, false, false, false}));
  EXPECT_EQ(trimmed(std::vector<std::string>{}), (V{false, false, false, false, false}));
  // One tool is enough to keep the runtime behind it: read_session keeps session observation,
  // web_fetch keeps web search and schedule_task keeps scheduled tasks.
  EXPECT_EQ(trimmed(std::vector<std::string>{"read_session", "web_fetch", "schedule_task"}),
            (V{true, false, true, false, true}));
  EXPECT_EQ(trimmed(std::vector<std::string>{"reach_out", "task_operator"}), (V{false, true, false, true, false}));
}

TEST_F(DesktopSubsessions, ConstructorsSetThePersonaByKindAndASubsessionNeedsItsProfile) {
  auto chat = run(DesktopRuntimeSession::create_new(sb_.project()));
  EXPECT_TRUE(chat.saved_agent_persona);
  EXPECT_TRUE(chat.setup.system_prompt.starts_with("<desktop_owner_agent_persona>\nYou are Tamsu,"));
  // A new chat has a session ID and a setup but no row in the store yet.
  EXPECT_FALSE(session_row_exists(chat.setup));

  auto profiled =
      run(DesktopRuntimeSession::create_profiled_with_id(sb_.project(), DesktopRuntimeProfile{}, "given-id"));
  EXPECT_FALSE(profiled.saved_agent_persona);
  EXPECT_EQ(profiled.setup.session_id, "given-id");
  EXPECT_EQ(profiled.setup.system_prompt.find("desktop_owner_agent_persona"), std::string::npos);
  EXPECT_TRUE(profiled.setup.isolated);

  auto conn = open_sessions_db();
  // The stored folder differs from the project folder passed to resume, so the check on cwd can
  // tell which of the two was taken.
  const fs::path stored_folder = sb_.root() / "stored";
  fs::create_directories(stored_folder);
  session::create_session_with_id(conn, "stored", stored_folder.string());
  auto resumed = run(DesktopRuntimeSession::resume(sb_.project(), "stored"));
  EXPECT_TRUE(resumed.saved_agent_persona);
  EXPECT_TRUE(session_row_exists(resumed.setup));
  EXPECT_EQ(resumed.setup.tool_context.cwd, stored_folder.string()) << "the stored folder wins over the fallback";

  const std::string sub = create_background_session(sb_.project().string(), "stored", std::nullopt, "Task");
  activate_background_runtime_session(sub);
  // Activation alone does not store a profile, so a plain resume has nothing to run this
  // subsession under and refuses instead of treating it as an ordinary chat.
  EXPECT_EQ(error_of([&] { run(DesktopRuntimeSession::resume(sb_.project(), sub)); }),
            "The subsession runtime profile is unavailable on this computer");
  // Passing the profile in gets around the missing entry and also saves it, which is why the same
  // plain resume succeeds a few lines further on.
  auto first = run(DesktopRuntimeSession::resume_profiled(sb_.project(),
                                                          DesktopRuntimeProfile{.model = std::string("gpt-5.4")}, sub));
  EXPECT_FALSE(first.saved_agent_persona);
  ASSERT_TRUE(saved_runtime_profile(sub));
  auto again = run(DesktopRuntimeSession::resume(sb_.project(), sub));
  EXPECT_FALSE(again.saved_agent_persona) << "a subsession resumes under its saved profile";
}

TEST_F(DesktopSubsessions, ResumingASessionStoredWithoutAFolderUsesTheCallersFolder) {
  auto conn = open_sessions_db();
  // An empty folder counts as none: the caller's folder takes its place, in contrast to the stored
  // folder that wins when there is one.
  session::create_session_with_id(conn, "blank", "");
  auto resumed = run(DesktopRuntimeSession::resume(sb_.project(), "blank"));
  EXPECT_EQ(resumed.setup.session_id, "blank");
  EXPECT_EQ(resumed.setup.tool_context.cwd, sb_.project().string());
}

TEST_F(DesktopSubsessions, ASnapshotShowsWhatAnActivatedSubsessionSaid) {
  const std::string sub = create_background_session(sb_.project().string(), "parent", std::nullopt, "Find the logs");
  // The subsession exists but is still starting, so it gets a different error from the unknown ID
  // below.
  EXPECT_EQ(error_of([&] { background_runtime_snapshot(sub); }), "Session is not a model-created subsession");
  EXPECT_EQ(error_of([&] { background_runtime_snapshot("nope"); }), "Subsession not found");
  activate_background_runtime_session(sub);

  auto conn = open_sessions_db();
  auto say = [&](core::types::AgentMessage message) {
    // The callback receives the ID of the current leaf and makes it the parent, so the messages
    // form one chain in the order they are said.
    session::append_entry_at_leaf(conn, sub, [&](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
      m.message = message;
      return session::SessionEntry(std::move(m));
    });
  };
  auto assistant = [](std::string text) {
    core::types::AssistantMessage m;
    m.content.push_back(core::types::AssistantContent::Text{std::move(text)});
    m.provider = "openai";
    m.model = "gpt";
    m.stop_reason = core::types::StopReason::Stop;
    return core::types::AgentMessage(std::move(m));
  };
  core::types::UserMessage ask;
  ask.content.push_back(core::types::ContentBlock::Text{"Find the logs please"});
  say(core::types::AgentMessage(std::move(ask)));
  say(assistant("   "));
  say(assistant("Found three"));

  // Three messages were stored and two come out, because the answer made of three spaces is
  // skipped. Index 1 is therefore the third stored message.
  auto snapshot = background_runtime_snapshot(sub);
  EXPECT_EQ(snapshot.session_id, sub);
  EXPECT_EQ(snapshot.parent_session_id, "parent");
  EXPECT_EQ(snapshot.parent_request_id, std::nullopt) << "a parent turn that answered no request";
  EXPECT_EQ(snapshot.title, "Find the logs");
  ASSERT_EQ(snapshot.messages.size(), 2u) << "a blank answer is left out";
  EXPECT_EQ(snapshot.messages[0].role, "user");
  EXPECT_EQ(snapshot.messages[1].text, "Found three");
  EXPECT_FALSE(snapshot.messages[1].id.empty());
  EXPECT_EQ(snapshot.inspection.status, "completed");
  EXPECT_EQ(*snapshot.details, json::object());
  EXPECT_FALSE(snapshot.has_runtime_profile);

  auto setup = setup_for(sub);
  save_runtime_profile(setup, DesktopRuntimeProfile{});
  // No profile existed at the first snapshot, so a new one is taken after the save to see the flag
  // turn true.
  EXPECT_TRUE(background_runtime_snapshot(sub).has_runtime_profile);

  // Started by a parent turn that answered a request: the snapshot names that request.
  const std::string asked =
      create_background_session(sb_.project().string(), "parent", "msg_request_7", "Sort the files");
  // This subsession has no messages, and its snapshot still works once it is activated.
  activate_background_runtime_session(asked);
  EXPECT_EQ(background_runtime_snapshot(asked).parent_request_id, "msg_request_7");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
