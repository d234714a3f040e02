// The window on a desktop without a GPU: its display's GL is Mesa's software
// renderer, where a window composited through GL redraws all of itself on the
// processor for each caret blink and each frame of a scrollbar's fade. A
// pointer moved into a long transcript and a focused composer left alone
// cost the window's processes little processor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/desktop/shell/page_bridge_names.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "x_input.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// The processor seconds (user and system) `root` and every process under it have used.
double tree_processor_seconds(int root) {
  std::map<int, std::pair<int, long>> processes;  // pid: parent, ticks
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    const std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() > 12) processes[std::stoi(name)] = {std::stoi(f[1]), std::stol(f[11]) + std::stol(f[12])};
  }
  std::vector<int> tree{root};
  long ticks = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (const auto found = processes.find(tree[i]); found != processes.end()) ticks += found->second.second;
    for (const auto& [pid, entry] : processes)
      if (entry.first == tree[i]) tree.push_back(pid);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(Rendering, APointerIntoALongTranscriptAndAnIdleComposerCostLittleProcessor) {
  const std::string display = testing::private_gl_display();
  const LaunchedProgram program;
  SignedInWindow window({.account = "acct_render00001",
                         .email = "ada@example.test",
                         .env = {{"DISPLAY", display}},
                         .binary = program.launcher()});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  const int root = window.session.program_pid();
  ASSERT_GT(root, 0);

  // Bob becomes Ada's contact and writes her a chat far longer than the window.
  OtherDevice bob;
  const std::string conversation = contact_opens_a_chat(flow, bob, "bob@example.test", "Bob", "acct_render00001");
  ASSERT_FALSE(conversation.empty()) << flow.shown();
  const auto nav = [](const std::string& name) {
    return "[...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith('" + name +
           "'))";
  };
  constexpr int kMessages = 60;
  ASSERT_TRUE(write_long_chat(bob, conversation, kMessages, 1000));
  ASSERT_EQ(flow.when(nav("Chats"), nav("Chats") + ".click(); done(true);"), json(true));
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Bob')", "row('Bob').click(); done(true);"), json(true));
  const std::string log = "q('[role=log][aria-label=\"Conversation messages\"]')";
  ASSERT_EQ(flow.when(log + " && transcript().includes(" + json(long_chat_text(kMessages)).dump() + ") && " + log +
                      ".scrollHeight > 2 * " + log + ".clientHeight"),
            json(true))
      << flow.shown();

  // The pointer rests on the composer, focused, then moves up into the transcript.
  const std::string composer = "q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')";
  const json places = flow.when(composer, "const c = " + composer + ".getBoundingClientRect(), t = " + log +
                                              ".getBoundingClientRect(); " + composer +
                                              ".focus(); done([screenX + c.x + c.width / 2, screenY + c.y + "
                                              "c.height / 2, screenX + t.x + t.width / 2, screenY + t.y + t.height / "
                                              "2]);");
  ASSERT_TRUE(places.is_array() && places.size() == 4) << places.dump();
  const int from_x = places[0].get<int>(), from_y = places[1].get<int>();
  const int to_x = places[2].get<int>(), to_y = places[3].get<int>();
  ASSERT_TRUE(move_pointer(display, {{from_x, from_y}}));
  std::this_thread::sleep_for(4s);  // what the opening started settles

  // The focused composer alone: its caret blinks.
  const double idle_before = tree_processor_seconds(root);
  std::this_thread::sleep_for(6s);
  const double idle = tree_processor_seconds(root) - idle_before;

  const auto path = pointer_path({from_x, from_y}, {to_x, to_y}, 10);
  const double before = tree_processor_seconds(root);
  ASSERT_TRUE(move_pointer(display, path));
  std::this_thread::sleep_for(5s);  // a scrollbar shown on entering fades out again
  const double pointer = tree_processor_seconds(root) - before;
  std::printf("  processor: focused composer %.2f s over 6 s, pointer into the transcript %.2f s over 5 s\n", idle,
              pointer);
  // A software-composited window used some 10 % of a core on the caret, and seconds on the pointer's entry.
  EXPECT_LT(idle, 0.4);
  EXPECT_LT(pointer, 1.0);
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
