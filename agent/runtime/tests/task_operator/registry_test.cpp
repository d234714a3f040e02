// The task-agent registry: paths, the live limit, write-scope overlaps,
// names, closing and listing.

#include <gtest/gtest.h>

#include "tamsu/runtime/task_operator/registry.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::runtime::task_operator {
namespace {

// Cases that expect success compare this result with an empty string, so a call that throws
// nothing has to yield one.
template <class F>
std::string error_of(F&& f) {
  return ::tamsu::testing::error_of<TaskOperatorError>(std::forward<F>(f));
}

// Keeps the order of the entries, so the comparisons below check the sorting of a listing as well
// as its content.
std::vector<std::string> paths(const std::vector<TaskAgentMetadata>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(TaskPath, Parse) {
  struct Case {
    const char* input;
    const char* parsed;  // nullptr: refused
  };
  // Outer blanks and trailing slashes go, while a double slash inside the path stays. The prefix
  // is case-sensitive and has to end at a path boundary, which is why "/rootworker" is refused
  // although it begins with "/root".
  const Case cases[] = {
      {"/root", "/root"},
      {" /root/worker/ ", "/root/worker"},
      {"/root/", "/root"},
      {"/root//a", "/root//a"},
      {"/root/a///", "/root/a"},
      {"root/worker", nullptr},
      {"/rootworker", nullptr},
      {"/Root/a", nullptr},
      {"", nullptr},
      {"/roo", nullptr},
  };
  for (const auto& c : cases) {
    if (c.parsed) {
      EXPECT_EQ(TaskPath::parse(c.input), c.parsed) << c.input;
    } else {
      EXPECT_EQ(error_of([&] { TaskPath::parse(c.input); }), "task path must start with /root") << c.input;
    }
  }
  EXPECT_EQ(normalize_scope(" src/ "), "src");
  // A scope with nothing left after trimming becomes no scope at all, so it can't overlap another
  // one. The "root_scope" case below depends on this.
  EXPECT_EQ(normalize_scope("/"), std::nullopt);
  EXPECT_EQ(normalize_scope("  "), std::nullopt);
}

// Each case starts from a registry of limit 4 holding "/root/held" with the
// scope "src" in the given status, then reserves one more.
TEST(TaskAgentRegistry, ReserveCases) {
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    TaskAgentStatus held_status;
    std::string error;
  };
  // Overlap goes by whole path segments: "src/lib" lies inside "src", "srcs" does not. Reserved
  // and running tasks hold their scope; completed and closed ones release it. The path is never
  // released here: "held" is refused even though its holder is closed. Error texts show the
  // normalized scopes, so "src/lib/" appears as `src/lib`.
  const Case cases[] = {
      {"lib",
       {"src/lib/"},
       TaskAgentStatus::Running,
       "write scope overlaps running task `/root/held`: `src/lib` overlaps `src`"},
      {"same",
       {"docs", " src "},
       TaskAgentStatus::Reserved,
       "write scope overlaps running task `/root/held`: `src` overlaps `src`"},
      {"srcs", {"srcs", "lib"}, TaskAgentStatus::Running, ""},
      {"root_scope", {"/", "  "}, TaskAgentStatus::Running, ""},
      {"empty", {}, TaskAgentStatus::Running, ""},
      {"after_done", {"src"}, TaskAgentStatus::Completed, ""},
      {"after_close", {"src"}, TaskAgentStatus::Closed, ""},
      {"Worker", {}, TaskAgentStatus::Running, "task name must use lowercase letters, digits, and underscores"},
      {"my-task", {}, TaskAgentStatus::Running, "task name must use lowercase letters, digits, and underscores"},
      {"task one", {}, TaskAgentStatus::Running, "task name must use lowercase letters, digits, and underscores"},
      {"held", {}, TaskAgentStatus::Closed, "task path `/root/held` already exists"},
  };
  for (const auto& c : cases) {
    TaskAgentRegistry registry(4);
    registry.reserve("held", "Held", {"src"});
    // Written straight into the entry, so each case gets its status without going through the
    // registry's own transitions.
    registry.get_mut("/root/held").status = c.held_status;
    std::string error = error_of([&] { registry.reserve(c.name, "t", c.scope); });
    EXPECT_EQ(error, c.error) << c.name;
    // A refused reservation must leave nothing behind: only "/root/held" is listed then, against
    // two entries after a success.
    EXPECT_EQ(registry.list().size(), c.error.empty() ? 2u : 1u) << c.name;
  }
}

TEST(TaskAgentRegistry, LiveLimitComesFirst) {
  TaskAgentRegistry registry(4);
  // Four reservations fill the limit, since a task counts as live from the moment it is reserved,
  // before it runs.
  for (const char* name : {"a", "b", "c", "d"}) registry.reserve(name, "t", {});
  registry.get_mut("/root/a").status = TaskAgentStatus::Running;
  // This name breaks the naming rule too. Getting the limit error shows that the limit is checked
  // before the name.
  EXPECT_EQ(error_of([&] { registry.reserve("BAD NAME", "t", {}); }), "maximum live task agents reached");
  registry.mark_completed("/root/a", "done");
  // Completing "a" freed one slot. The title is trimmed, but the scope is stored as it was given:
  // "/" stays in the entry even though it normalizes to nothing.
  EXPECT_EQ(registry.reserve("worker_2", "  Scan logs ", {"/"}),
            (TaskAgentMetadata{"/root/worker_2", "Scan logs", {"/"}, std::nullopt, TaskAgentStatus::Reserved}));
  // "b", "c", "d" and "worker_2" are live now, so the registry is full again.
  EXPECT_EQ(error_of([&] { registry.reserve("e", "t", {}); }), "maximum live task agents reached");
  registry.mark_failed("/root/b", "boom");
  registry.close("/root/c");
  // Failing "b" and closing "c" each end a live task, which leaves room for "e".
  registry.reserve("e", "t", {});
  EXPECT_EQ(registry.get("/root/b").summary, "boom");
  EXPECT_EQ(registry.get(" /root/a/ ").summary, "done");
}

TEST(TaskAgentRegistry, CloseAndListFollowThePathTree) {
  TaskAgentRegistry registry(10);
  for (const char* name : {"a", "ab", "x"}) registry.reserve(name, "t", {});
  registry.get_mut("/root/a").summary = "kept";
  // "/root" is a valid path but has no entry of its own, so closing it is an error and touches
  // none of the tasks below it.
  EXPECT_EQ(error_of([&] { registry.close("/root"); }), "task path `/root` not found");
  EXPECT_EQ(error_of([&] { registry.get("/root/zz"); }), "task path `/root/zz` not found");
  EXPECT_EQ(error_of([&] { registry.mark_failed("/root/zz", "e"); }), "task path `/root/zz` not found");
  registry.close("/root/a/");
  EXPECT_EQ(registry.get("/root/a").status, TaskAgentStatus::Closed);
  EXPECT_EQ(registry.get("/root/a").summary, "kept");
  // "/root/ab" begins with the text "/root/a" but is a sibling, not a child, so closing "a" leaves
  // it reserved.
  EXPECT_EQ(registry.get("/root/ab").status, TaskAgentStatus::Reserved);

  // Closed entries stay in the listing, and the order is that of the paths.
  EXPECT_EQ(paths(registry.list()), (std::vector<std::string>{"/root/a", "/root/ab", "/root/x"}));
  EXPECT_EQ(paths(registry.list("/root/a")), (std::vector<std::string>{"/root/a"}));
  EXPECT_EQ(paths(registry.list(" /root/ ")), (std::vector<std::string>{"/root/a", "/root/ab", "/root/x"}));
  // The filter is parsed like any other task path, so a bad one throws instead of giving an empty
  // list.
  EXPECT_EQ(error_of([&] { registry.list("x"); }), "task path must start with /root");
  EXPECT_EQ(status_text(TaskAgentStatus::Reserved), "reserved");
  EXPECT_EQ(status_text(TaskAgentStatus::Closed), "closed");
}

}  // namespace
}  // namespace tamsu::runtime::task_operator
