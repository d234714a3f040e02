#pragma once
// A window on a desktop without a GPU (the GL display's server draws GL with
// Mesa's software renderer), measured alike for ours and for the bare window:
// its focused field left idle, the pointer moved into its long scroller, and
// keys pressed into the field, each as a mouse and a keyboard do them.
// Include it after every other header (it includes X11's).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_e2e/e2e_support.hpp"
#include "interface_e2e/x_input.hpp"
#include "process_tree.hpp"
#include "program/desktop_session.hpp"
#include "tamsu/testing/private_display.hpp"

namespace tamsu::desktop {

struct WithoutGpu {
  double idle_web = 0, idle_all = 0;  // percent of one core, the field focused: the web process, the whole tree
  double pointer = 0;                 // CPU-seconds of the whole tree, the pointer's move in and 5 s after
  std::vector<double> key_ms;         // each key's press to the next frame after its text reached the field
};

inline double tree_seconds(int root) {
  long ticks = 0;
  for (int pid : tree(root))
    if (auto s = read_stat(pid)) ticks += s->ticks;
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `field` and `scroller` are the page's elements by CSS; `root` the window's program.
inline WithoutGpu without_gpu(program::test::DesktopSession& session, int root, const std::string& display,
                              const std::string& field, const std::string& scroller, int idle_seconds) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  WithoutGpu out;
  const std::string f = "document.querySelector(" + json(field).dump() + ")",
                    s = "document.querySelector(" + json(scroller).dump() + ")";
  const json places =
      session.run("const f = " + f + ", s = " + s +
                  "; if (!f || !s) { done(null); } else { f.focus(); const a = f.getBoundingClientRect(), "
                  "b = s.getBoundingClientRect(); done([screenX + a.x + a.width / 2, screenY + a.y + "
                  "a.height / 2, screenX + b.x + b.width / 2, screenY + b.y + b.height / 2]); }");
  if (!places.is_array() || places.size() != 4) {
    std::printf("  the page has no %s or no %s: %s\n", field.c_str(), scroller.c_str(), places.dump().c_str());
    return out;
  }
  const std::pair<int, int> at_field{places[0].get<int>(), places[1].get<int>()},
      at_scroller{places[2].get<int>(), places[3].get<int>()};
  interface_e2e::move_pointer(display, {at_field});
  std::this_thread::sleep_for(4s);
  const int web = web_process(root);
  const double web0 = read_stat(web).value_or(Stat{}).ticks, all0 = tree_seconds(root);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  out.idle_web = (read_stat(web).value_or(Stat{}).ticks - web0) / hz * 100 / idle_seconds;
  out.idle_all = (tree_seconds(root) - all0) * 100 / idle_seconds;

  const double before = tree_seconds(root);
  interface_e2e::move_pointer(display, interface_e2e::pointer_path(at_field, at_scroller, 10));
  std::this_thread::sleep_for(5s);
  out.pointer = tree_seconds(root) - before;

  session.run(f +
              ".focus(); window.__keyTimes = []; let pressed = 0; addEventListener('keydown', () => { pressed = "
              "performance.now(); }, true); addEventListener('input', () => { const from = pressed; "
              "requestAnimationFrame(() => window.__keyTimes.push(performance.now() - from)); }, true); "
              "done(true);");
  interface_e2e::press_keys(display, "the quick brown fox jumps over the lazy dog", 150ms);
  std::this_thread::sleep_for(1s);
  const json keys = session.run("done(window.__keyTimes);");
  if (keys.is_array())
    for (const json& ms : keys) out.key_ms.push_back(ms.get<double>());
  return out;
}

inline void print_without_gpu(const char* what, const WithoutGpu& m) {
  std::vector<double> keys = m.key_ms;
  std::sort(keys.begin(), keys.end());
  double sum = 0;
  for (double k : keys) sum += k;
  std::printf(
      "  %-44s idle focused: web %5.2f %%, all %5.2f %%  pointer in: %5.2f CPU-s  key to text: mean %5.1f, median "
      "%5.1f, max %5.1f ms (%zu keys)\n",
      what, m.idle_web, m.idle_all, m.pointer, keys.empty() ? 0 : sum / keys.size(),
      keys.empty() ? 0 : keys[keys.size() / 2], keys.empty() ? 0 : keys.back(), keys.size());
}

// Our window as a desktop without a GPU starts it (no WebDriver variable of
// its own), on the display whose GL is Mesa's software renderer, signed in as
// `account` with a contact's chat of `messages` open (a photo in the first and
// each `picture_every`th), beside the bare window's focused field over 3,000
// rows in a scrolled box, in the drawing mode the program chooses there (no
// accelerated compositing, classic scrollbars) and in WebKit's own; with each
// one's summed memory at the end. Goals: the idle focused composer at most
// 1.5× the bare window in the same mode, the pointer's entry into the
// transcript at most 0.5 CPU-seconds.
inline void compare_without_gpu(const std::string& account, int messages, int picture_every, int seconds) {
  using namespace interface_e2e;
  testing::private_display();
  const std::string gl = testing::private_gl_display();
  const core::env::ScopedOverride on_gl("DISPLAY", gl);
  WithoutGpu ours;
  std::pair<double, double> our_memory;
  std::string size;
  {
    const LaunchedProgram program;
    SignedInWindow window({.account = account, .email = "ada@example.test", .env = {}, .binary = program.launcher()});
    ASSERT_EQ(window.failure(), "");
    ChatFlow& flow = window.flow;
    OtherDevice bob;
    const std::string conversation = contact_opens_a_chat(flow, bob, "bob@example.test", "Bob", account);
    ASSERT_FALSE(conversation.empty()) << flow.shown();
    ASSERT_TRUE(write_long_chat(bob, conversation, messages, picture_every));
    const std::string chats =
        "[...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith('Chats'))";
    ASSERT_EQ(flow.when(chats, chats + ".click(); done(true);"), json(true));
    ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
    ASSERT_EQ(flow.when("row('Bob')", "row('Bob').click(); done(true);"), json(true));
    ASSERT_EQ(flow.when("transcript().includes(" + json(long_chat_text(messages)).dump() + ")"), json(true));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the opening's own work ends
    size = window.session.run("done(innerWidth + 'x' + innerHeight);").get<std::string>();
    ours = without_gpu(window.session, window.session.program_pid(), gl,
                       ".app-workspace-host:not([hidden]) textarea[aria-label=Message]",
                       "[role=log][aria-label=\"Conversation messages\"]", seconds);
    our_memory = summed_memory(window.session.program_pid());
  }
  std::vector<std::pair<double, double>> bare_memory;
  const auto bare = [&](std::vector<std::string> pieces) {
    const LaunchedProgram program(TAMSU_BARE_WINDOW_BIN);
    std::vector<std::string> args = {"--size", size, "--focused"};
    for (auto& piece : pieces) args.insert(args.end(), {"--piece", piece});
    program::test::DesktopSession session(program.launcher(), {}, "bare-window", args);
    EXPECT_TRUE(session.ready());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // its first paint
    const WithoutGpu seen = without_gpu(session, session.program_pid(), gl, "textarea", "#rows", seconds);
    bare_memory.push_back(summed_memory(session.program_pid()));
    return seen;
  };
  const WithoutGpu same = bare({"dom", "scroller", "software", "classic-scrollbars"});
  const WithoutGpu webkit = bare({"dom", "scroller"});
  std::printf("on a desktop without a GPU, at %s, a chat of %d messages (spells of %d s):\n", size.c_str(), messages,
              seconds);
  print_without_gpu("our window", ours);
  print_without_gpu("bare window, the same mode", same);
  print_without_gpu("bare window, WebKit's own mode", webkit);
  std::printf(
      "  summed Rss / Pss at the end: ours %.1f / %.1f MiB, the bare window in the same mode %.1f / %.1f MiB, "
      "in WebKit's own %.1f / %.1f MiB\n",
      our_memory.first, our_memory.second, bare_memory[0].first, bare_memory[0].second, bare_memory[1].first,
      bare_memory[1].second);
  std::printf(
      "  idle focused composer / the bare window in the same mode: web %.2f×, all %.2f× (goal <= 1.5×); "
      "pointer in %.2f CPU-s (goal <= 0.5)\n",
      ours.idle_web / std::max(same.idle_web, 0.01), ours.idle_all / std::max(same.idle_all, 0.01), ours.pointer);
}

}  // namespace tamsu::desktop
