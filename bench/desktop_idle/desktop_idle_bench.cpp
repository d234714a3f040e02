// An idle window's processor and memory: tamsu-desktop-e2e signed in against
// the fake cloud on the private display, its processes' CPU time read from
// /proc over a quiet spell in each state (composer focused, focus elsewhere,
// the settings dialog open) with the times the page's thread was woken,
// beside a bare WebKitGTK window of the same size (empty page, and one
// focused text field), and beside the bare window running the same polls as
// the page did in that state (the same messages per second, with replies of
// the same sizes, each parsed), with the caret's own share of the focused
// state beside the bare field's (also as the page thread's milliseconds per
// caret draw, from the scheduler's own count), and the web process's memory
// mappings by kind beside the same polls' bare window's; what each caret draw
// costs with the page's looks taken off step by step; what each piece of the
// window costs a bare window with the same polls; and what one bridge round
// trip costs. The page thread's page faults are counted beside its time:
// pixels drawn into memory the allocator had given back. Run by hand from the
// tree's root, pinned: `taskset -c 14 <this>`; TAMSU_IDLE_SECONDS sets the
// spell (20 s), TAMSU_IDLE_FLOORS=0 leaves out the main case's bare windows.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_e2e/e2e_support.hpp"
#include "process_tree.hpp"
#include "tamsu/testing/private_display.hpp"
#include "without_gpu.hpp"

namespace tamsu::desktop {
namespace {

using namespace interface_e2e;

// Each thread's ticks under `pids`, by "process/thread" name.
std::map<std::string, long> thread_ticks(const std::vector<int>& pids) {
  std::map<std::string, long> out;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const int tid = std::stoi(task.path().filename().string());
      std::ifstream in(task.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
      out[comm(pid) + "/" + comm(tid) + "/" + std::to_string(tid)] += std::stol(f[11]) + std::stol(f[12]);
    }
  }
  return out;
}

// The times a thread went to sleep and was woken again: its voluntary context switches.
long wakes(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      long n = 0;
      in >> n;
      return n;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// The pages a thread touched for the first time (its minor faults): memory the allocator had given back and a draw
// filled again.
long faults(int pid, int tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  return f.size() > 7 ? std::stol(f[7]) : 0;
}

struct Idle {
  double web = 0, all = 0;  // percent of one core: the web process, and all of the tree
  double main = 0;          // percent of one core: the program's own process
  double wakes = 0;         // per second, the web process's main thread (where the page's scripts run)
  double page_ms = 0;       // milliseconds a second that thread ran
  double faults = 0;        // per second, that thread's minor page faults
};

// TAMSU_IDLE_WATCH: a shell command run beside each spell (perf, strace), given the page thread as $TID,
// the spell's number as $SPELL and its length as $SPAN; it must end by itself.
void watch(int tid, int seconds) {
  static int spell_no = 0;
  ++spell_no;
  if (core::env::get("TAMSU_IDLE_WATCH"))
    (void)!std::system(("TID=" + std::to_string(tid) + " SPELL=" + std::to_string(spell_no) +
                        " SPAN=" + std::to_string(seconds) + " sh -c \"$TAMSU_IDLE_WATCH\" >/dev/null 2>&1 &")
                           .c_str());
}

// What the window used over a quiet spell.
Idle idle_cpu(int root) {
  const int seconds = std::stoi(core::env::get("TAMSU_IDLE_SECONDS").value_or("20"));
  std::this_thread::sleep_for(3s);  // what the last step started settles
  const int web = web_process(root);
  const auto all = tree(root);
  const auto sum = [&] {
    long t = 0;
    for (int pid : all)
      if (auto s = read_stat(pid)) t += s->ticks;
    return t;
  };
  const long web0 = read_stat(web).value_or(Stat{}).ticks, all0 = sum(), woken0 = wakes(web, web);
  const long main0 = read_stat(root).value_or(Stat{}).ticks;
  const double page0 = processor_ms(web).second;
  const long faulted0 = faults(web, web);
  const auto before = thread_ticks(all);
  watch(web, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long web1 = read_stat(web).value_or(Stat{}).ticks, all1 = sum(), woken1 = wakes(web, web);
  const long main1 = read_stat(root).value_or(Stat{}).ticks;
  const double page1 = processor_ms(web).second;
  const long faulted1 = faults(web, web);
  // The threads that ran, for finding what wakes.
  for (const auto& [name, ticks] : thread_ticks(all)) {
    const auto was = before.find(name);
    const long used = ticks - (was == before.end() ? 0 : was->second);
    if (used > 0) std::printf("    %s: %ld ticks\n", name.c_str(), used);
  }
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds / 100.0;
  return {(web1 - web0) / hz,        (all1 - all0) / hz,
          (main1 - main0) / hz,      static_cast<double>(woken1 - woken0) / seconds,
          (page1 - page0) / seconds, static_cast<double>(faulted1 - faulted0) / seconds};
}

void memory(const char* what, int root) {
  long pss = 0, rss = 0;
  for (int pid : tree(root)) {
    pss += kib(pid, "Pss:");
    rss += kib(pid, "Rss:");
    std::printf("  %-28s %-16s Pss %7ld KiB  threads %s\n", what, comm(pid).c_str(), kib(pid, "Pss:"),
                threads(pid).c_str());
  }
  std::printf("  %-28s summed Pss %.1f MiB, Rss %.1f MiB\n", what, pss / 1024.0, rss / 1024.0);
}

// The bench's "styles" piece: a script putting the built page's style sheets
// into the bare window's page, before its own elements.
std::string styles() {
  std::string css;
  for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(TAMSU_WEB_PAGES) / "assets"))
    if (file.path().extension() == ".css") {
      std::ifstream in(file.path());
      css.append(std::istreambuf_iterator<char>(in), {});
    }
  return "const s = document.createElement('style'); s.textContent = " + json(css).dump() +
         "; document.documentElement.append(s);";
}

// The bare window opens at the size of our window's view (`size`, "WxH"),
// so a repaint covers the same surface in both. `desktop` is the folder of
// the desktop's settings it runs under (its own empty one by default).
struct Floor {
  BareHome home;
  core::process::Child child;
  Floor(const std::string& size, bool focused, const std::string& polls = "",
        const std::vector<std::string>& pieces = {}, const std::filesystem::path& desktop = {}) {
    core::process::Command bare;
    bare.program = TAMSU_BARE_WINDOW_BIN;
    home.apply(bare);
    if (!desktop.empty()) bare.env_changes.emplace_back("XDG_CONFIG_HOME", desktop.string());
    bare.args = {"--size", size};
    if (focused) bare.args.push_back("--focused");
    if (!polls.empty()) bare.args.insert(bare.args.end(), {"--polls", polls});
    for (const std::string& piece : pieces)
      bare.args.insert(bare.args.end(),
                       {piece == "styles" ? "--script" : "--piece", piece == "styles" ? styles() : piece});
    bare.stdout_mode = core::process::Stdio::Null;
    bare.stderr_mode = core::process::Stdio::Null;
    bare.end_with_parent = true;
    child = core::process::Child::spawn(bare);
    for (int i = 0; i < 100 && web_process(child.pid()) < 0; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);  // its first paint
  }
  ~Floor() {
    child.signal_group(SIGKILL);
    child.wait();
  }
};

// Counts, in the page, the bridge commands it sends (with the characters
// sent and replied), the elements that change, the collector's runs and the
// timers, frames and events its scripts asked for (from the first probe on),
// so a figure above the floor names what woke the page and the poll floor can
// repeat it.
constexpr const char* kProbe = R"JS(
  const p = window.__idleProbe ??= {invokes: {}, changes: {}, collections: 0, calls: {}};
  if (!p.wrapped) {
    // The page's own timers, frames and events over the spell: what its scripts ask to be woken for.
    const count = (key) => { p.calls[key] = (p.calls[key] || 0) + 1; };
    for (const name of ["requestAnimationFrame", "setTimeout", "setInterval", "requestIdleCallback"]) {
      const own = window[name];
      if (typeof own !== "function") continue;
      window[name] = function (callback, ...rest) {
        count(name);
        if (typeof callback !== "function") return own.call(window, callback, ...rest);
        const called = callback;
        return own.call(window, function (...args) { count(name + " ran"); return called.apply(this, args); }, ...rest);
      };
    }
    for (const type of ["selectionchange", "focusin", "focusout", "scroll", "resize", "pointermove", "visibilitychange"])
      window.addEventListener(type, () => count("event " + type), {capture: true, passive: true});
    // A young object that dies at once: its finalizer runs after each collection that found it, and leaves the next one.
    const dying = new FinalizationRegistry(() => { p.collections += 1; dying.register({}, 0); });
    dying.register({}, 0);
    // The bridge object is frozen: its messages are counted where they leave.
    const h = window.webkit.messageHandlers.tamsu, post = h.postMessage.bind(h);
    const entry = (name) => (p.invokes[name] ??= {count: 0, sent: 0, replied: 0});
    h.postMessage = (text) => {
      const name = JSON.parse(text).name, e = entry(name);
      e.count += 1; e.sent += text.length;
      return post(text).then((reply) => { entry(name).replied += typeof reply === "string" ? reply.length : 0; return reply; });
    };
    new MutationObserver((records) => records.forEach((r) => {
      const e = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      const key = r.type + " " + (r.attributeName || "") + " " + (e ? e.tagName.toLowerCase() + "." + String(e.className).split(" ")[0] + (e.id ? "#" + e.id : "") + "[" + (e.getAttribute("aria-label") || e.type || "") + "]" : "?");
      p.changes[key] = (p.changes[key] || 0) + 1;
    })).observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});
    // React swaps a root's current tree once per commit: counted where it is set, with no timer of its own.
    p.commits = null;
    for (const e of document.querySelectorAll("body, body *")) {
      const key = Object.keys(e).find((k) => k.startsWith("__reactContainer$"));
      if (!key) continue;
      const root = e[key].stateNode;
      let current = root.current;
      Object.defineProperty(root, "current", {get: () => current, set: (tree) => { current = tree; p.commits += 1; }});
      p.commits = 0;
    }
    p.wrapped = true;
  }
  // What the page animates (its animations and transitions running or waiting), which wakes it with no timer.
  const animations = document.getAnimations().map((a) => {
    const t = a.effect && a.effect.target;
    return (a.animationName || a.transitionProperty || a.constructor.name) + " " + a.playState + " " +
      (t ? t.tagName.toLowerCase() + "." + String(t.className).split(" ")[0] : "?");
  });
  // Where the focus is at the spell's end: a caret blinks there.
  const f = document.activeElement;
  const focus = f ? f.tagName.toLowerCase() + "." + String(f.className).split(" ")[0] + "[" + (f.getAttribute("aria-label") || "") + "]" : "none";
  const seen = {collections: p.collections, commits: p.commits, invokes: p.invokes, changes: p.changes, calls: p.calls, animations, focus};
  p.invokes = {}; p.changes = {}; p.calls = {}; p.collections = 0; if (p.commits !== null) p.commits = 0;
  done(seen);)JS";

// The bare window's "--polls" plan for what the page sent over `seconds`:
// each command at its own rate (every k seconds, or n a second), with its
// mean message and reply sizes.
std::string poll_plan(const json& invokes, double seconds) {
  std::string plan;
  for (const auto& [name, e] : invokes.items()) {
    const int count = e.value("count", 0);
    if (count == 0) continue;
    const double rate = count / seconds;
    const long every = rate >= 1 ? 1 : std::lround(1 / rate);
    const long copies = rate >= 1 ? std::lround(rate) : 1;
    const std::string one = std::to_string(every) + ":" + std::to_string(e.value("sent", 0) / count) + ":" +
                            std::to_string(e.value("replied", 0) / count);
    for (long i = 0; i < copies; ++i) plan += (plan.empty() ? "" : ",") + one;
  }
  return plan;
}

// A floor under one clock tick over the spell is taken as one tick, so the ratio is a lower bound ("≥").
void row(const char* state, const Idle& ours, const Idle& floor, const Idle& polls) {
  const int seconds = std::stoi(core::env::get("TAMSU_IDLE_SECONDS").value_or("20"));
  const double tick = 100.0 / (static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds);
  const auto ratio = [&](const Idle& f) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f×", f.web < tick ? "≥" : "", ours.web / std::max(f.web, tick));
    return std::string(text);
  };
  std::printf(
      "%-22s web process %5.2f %%  main process %5.2f %%  all processes %5.2f %%  floor %5.2f %%  web/floor %s  same "
      "polls %5.2f %%  "
      "web/same polls %s  page wakes %4.1f/s (floor %4.1f/s, same polls %4.1f/s)  page thread %.2f ms/s (same polls "
      "%.2f)  page faults %.0f/s (same polls %.0f/s)\n",
      state, ours.web, ours.main, ours.all, floor.web, ratio(floor).c_str(), polls.web, ratio(polls).c_str(),
      ours.wakes, floor.wakes, polls.wakes, ours.page_ms, polls.page_ms, ours.faults, polls.faults);
}

// A window's processes come and go while they are read (a helper the
// program runs, a worker WebKit starts): one that has ended reads as none.
TEST(DesktopIdle, AProcessThatEndedWhileTheTreeWasReadHasNoThreads) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(threads(child), "0:");
  EXPECT_NE(threads(getpid()), "0:");
}

// The run's environment still names the folders of a window that has gone:
// a bare window started then keeps its data in a folder of its own, which
// goes with it.
TEST(DesktopIdle, ABareWindowAfterAWindowLeavesNoFolderBehind) {
  testing::private_display();
  std::filesystem::path gone;
  {
    const testing::TempDir session("gone-window-home");
    gone = session.path();
  }
  std::filesystem::path own;
  {
    std::vector<std::unique_ptr<core::env::ScopedOverride>> named;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
      named.push_back(std::make_unique<core::env::ScopedOverride>(name, (gone / name).string()));
    Floor bare("600x400", false);
    own = bare.home.path();
  }
  EXPECT_FALSE(std::filesystem::exists(gone)) << "the bare window wrote into the gone window's folder";
  EXPECT_FALSE(std::filesystem::exists(own));
  std::error_code ec;
  std::filesystem::remove_all(gone, ec);
}

// A piece of the desktop window's set-up taken into the bare window reaches
// its web process, and one not taken leaves it as the platform makes it.
TEST(DesktopIdle, ThePiecesTakenIntoTheBareWindowReachItsWebProcess) {
  testing::private_display();
  const auto of_web = [](int root) {
    const int web = web_process(root);
    std::ifstream status("/proc/" + std::to_string(web) + "/status");
    std::string umask, key;
    while (status >> key)
      if (key == "Umask:") status >> umask;
    std::ifstream environ("/proc/" + std::to_string(web) + "/environ");
    const std::string env{std::istreambuf_iterator<char>(environ), {}};
    return std::pair{umask, env.find("JSC_forceRAMSize=268435456") != std::string::npos};
  };
  const mode_t own = ::umask(022);
  {
    Floor plain("600x400", false);
    EXPECT_EQ(of_web(plain.child.pid()), std::pair(std::string("0022"), false));
  }
  {
    Floor ours("600x400", false, "", {"umask", "ram"});
    EXPECT_EQ(of_web(ours.child.pid()), std::pair(std::string("0077"), true));
  }
  ::umask(own);
}

// The bare field's caret blinks at the desktop's settings it is given: at a
// 300 ms blink its page wakes far more often than at the platform's 1.2 s,
// so a caret's cost per draw set beside ours divides by the draws it made.
TEST(DesktopIdle, TheBareFieldBlinksAtTheDesktopSettingsItIsGiven) {
  testing::private_display();
  testing::TempDir desktop("idle-blink-settings");
  std::filesystem::create_directories(desktop.path() / "gtk-3.0");
  std::ofstream(desktop.path() / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink-time=300\n";
  const auto wakes_per_second = [](const Floor& floor) {
    const int web = web_process(floor.child.pid());
    const long before = wakes(web, web);
    std::this_thread::sleep_for(4s);
    return static_cast<double>(wakes(web, web) - before) / 4;
  };
  double platform = 0, fast = 0;
  {
    Floor floor("1480x980", true);
    platform = wakes_per_second(floor);
  }
  {
    Floor floor("1480x980", true, "", {}, desktop.path());
    fast = wakes_per_second(floor);
  }
  std::printf("  page wakes a second, focused field: %.1f at a 300 ms blink, %.1f at the platform's\n", fast, platform);
  EXPECT_GT(fast, 2 * platform);
}

// A web process's mappings, one of each kind, as the kernel lists them.
TEST(DesktopIdle, MappingsAreCountedByWhatTheyHold) {
  const auto mapping = [](const char* head, const char* flags) {
    return std::string(head) + "\nSize:                 16 kB\nRss:                   4 kB\nVmFlags: " + flags + "\n";
  };
  std::istringstream smaps(
      mapping(
          "7f0000000000-7f0000004000 r-xp 00000000 08:01 1234 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9",
          "rd ex mr mw me") +
      mapping("7f0000004000-7f0000008000 r--s 00000000 08:01 99 /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
              "rd mr me ms") +
      mapping("7f0000008000-7f000000c000 r--p 00000000 08:01 98 /usr/share/glib-2.0/schemas/gschemas.compiled",
              "rd mr mw me") +
      mapping("7f000000c000-7f0000010000 rw-s 00000000 00:01 7 /memfd:WebKitSharedMemory (deleted)",
              "rd wr sh mr mw me ms") +
      mapping("7f0000010000-7f0000020000 rw-p 00000000 00:00 0 ", "rd wr mr mw me nr") +
      mapping("7f0000020000-7f0000024000 rw-p 00000000 00:00 0 ", "rd wr mr mw me nr dd") +
      mapping("7f0000024000-7f0000030000 rw-p 00000000 00:00 0 ", "rd wr mr mw me nr") +
      mapping("7f0000030000-7f0000031000 ---p 00000000 00:00 0 ", "mr mw me") +
      mapping("7f0000031000-7f0000831000 rw-p 00000000 00:00 0 ", "rd wr mr mw me ac") +
      mapping("7f0000831000-7f0040831000 rwxp 00000000 00:00 0 ", "rd wr ex mr mw me nr") +
      mapping("55d000000000-55d000400000 rw-p 00000000 00:00 0 [heap]", "rd wr mr mw me ac") +
      // A kernel before 3.8 lists no flags: a mapping without them still counts.
      "7f0040831000-7f0040832000 rw-p 00000000 00:00 0 \nRss:                   4 kB\n");
  const Mappings m = count_mappings(smaps);
  EXPECT_EQ(m.all, 12);
  EXPECT_EQ(m.libraries, 1);
  EXPECT_EQ(m.fonts, 1);
  EXPECT_EQ(m.other_files, 1);
  EXPECT_EQ(m.shared_memory, 1);
  EXPECT_EQ(m.heap_in_use, 2);
  EXPECT_EQ(m.heap_given_back, 1);
  EXPECT_EQ(m.guards, 1);
  EXPECT_EQ(m.compiled_code, 1);
  EXPECT_EQ(m.other_anonymous, 3);  // a thread's stack, [heap], the one without flags
}

// The page thread's time is the scheduler's count for the process's main
// thread: a child that spins for 60 ms of processor reads within a few
// milliseconds of it, one asleep for as long reads almost none.
TEST(DesktopIdle, APagesThreadTimeIsWhatItRanNotWhatItWaited) {
  for (const bool spin : {true, false}) {
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      timespec start{}, now{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
      if (!spin) std::this_thread::sleep_for(60ms);
      for (now = start; spin && (now.tv_sec - start.tv_sec) * 1000.0 + (now.tv_nsec - start.tv_nsec) / 1e6 < 60;)
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      char done = 1, end = 0;
      (void)!write(ready[1], &done, 1);
      (void)!read(finish[0], &end, 1);
      _exit(0);
    }
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    const double used = processor_ms(child).second;
    (void)!write(finish[1], &done, 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) close(fd);
    if (spin)
      EXPECT_NEAR(used, 60, 8);
    else
      EXPECT_LT(used, 8);
  }
}

// A thread's page faults count the fresh pages it touched: a child that
// fills 400 pages it has just mapped reads at least 400 more, one that only
// waits reads a few (the pages of its own that the fork left shared).
TEST(DesktopIdle, AThreadsPageFaultsCountTheFreshPagesItFilled) {
  for (const bool fill : {true, false}) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      (void)!write(ready[1], &byte, 1);
      (void)!read(go[0], &byte, 1);
      constexpr std::size_t kBytes = 400 * 4096;
      void* pages = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (fill && pages != MAP_FAILED) std::memset(pages, 0x5a, kBytes);
      (void)!write(ready[1], &byte, 1);
      (void)!read(go[0], &byte, 1);
      _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const long before = faults(child, child);
    (void)!write(go[1], &byte, 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const long filled = faults(child, child) - before;
    (void)!write(go[1], &byte, 1);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    if (fill)
      EXPECT_GE(filled, 400);
    else
      EXPECT_LT(filled, 100);
  }
}

TEST(DesktopIdle, ProcessorAndMemoryBesideTheBareWindow) {
  testing::private_display();
  struct State {
    State(const char* n, bool f) : name(n), focused(f) {}
    const char* name;
    bool focused;  // the bare window's field has focus
    Idle ours, polls;
    Mappings mappings, polls_mappings;  // the web process's, at the end of the spell
    std::string plan;
  };
  std::vector<State> states = {{"composer focused", true},
                               {"focus elsewhere", false},
                               {"settings dialog open", false},
                               {"composer focused again", true}};
  std::string size;
  {
    SignedInWindow window({.account = "acct_idlebench01", .email = "idle@example.test", .env = {}});
    ASSERT_EQ(window.failure(), "");
    ChatFlow& flow = window.flow;
    const int root = window.session.program_pid();
    ASSERT_GT(root, 0);
    memory("tamsu-desktop, workspace", root);
    std::this_thread::sleep_for(10s);  // the start's own work (first sync, realtime ticket) ends
    size = window.session.run("done(innerWidth + 'x' + innerHeight);").get<std::string>();
    // A caret draw's cost follows the document drawn with it (the bare window's "dom" piece).
    std::printf("  elements in the page: %d\n",
                window.session.run("done(document.getElementsByTagName('*').length);").get<int>());

    const std::string composer = "q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')";
    const std::string blur = "document.activeElement.blur(); done(document.activeElement === document.body);";
    const std::string focus = composer + ".focus(); done(document.activeElement === " + composer + ");";
    ASSERT_EQ(flow.when(composer, focus), json(true));
    FakeCloudProcess& cloud = FakeCloudProcess::shared();
    std::size_t logged = 0;
    const auto requests = [&] {
      const json log = cloud.get("/__fake/log").value_or(json::array());
      std::map<std::string, int> paths;
      for (std::size_t i = logged; i < log.size(); ++i)
        ++paths[log[i].value("method", "") + " " +
                log[i].value("path", "").substr(0, log[i].value("path", "").find('?'))];
      logged = log.size();
      return json(paths);
    };
    // One state's spell, from one probe to the next, and what the page sent over it.
    const auto spell = [&](State& state) {
      window.session.run(kProbe);
      const auto started = std::chrono::steady_clock::now();
      state.ours = idle_cpu(root);
      state.mappings = mappings(web_process(root));
      const json seen = window.session.run(kProbe);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      state.plan = poll_plan(seen.value("invokes", json::object()), took.count());
      std::printf("  page during %s: %s\n  cloud requests: %s\n  same polls: %s\n", state.name, seen.dump().c_str(),
                  requests().dump().c_str(), state.plan.c_str());
    };
    requests();
    spell(states[0]);
    ASSERT_EQ(flow.when("true", blur), json(true));
    spell(states[1]);
    ASSERT_EQ(flow.when(composer, focus), json(true));
    spell(states[3]);
    // The settings open with focus elsewhere: the composer's caret would blink on under the dialog.
    ASSERT_EQ(flow.when("true", blur), json(true));
    ASSERT_TRUE(flow.click("button[aria-label='Open profile']"));
    ASSERT_TRUE(flow.click(".tamsu-account-menu [role=menuitem][aria-label$='settings']"));
    ASSERT_EQ(flow.when("q('[role=dialog] [role=tab]')"), json(true));
    spell(states[2]);
    memory("tamsu-desktop, settings", root);
  }

  // The floors run after the window has gone, so neither loads the other.
  Idle floor_empty, floor_focused;
  if (core::env::get("TAMSU_IDLE_FLOORS") == "0") {
    for (const State& state : states)
      std::printf("%-22s web process %5.2f %%  page wakes %4.1f/s  page thread %.2f ms/s  page faults %.0f/s\n",
                  state.name, state.ours.web, state.ours.wakes, state.ours.page_ms, state.ours.faults);
    return;
  }
  {
    Floor bare(size, false);
    memory("bare window, first paint", bare.child.pid());
    floor_empty = idle_cpu(bare.child.pid());
  }
  {
    Floor bare(size, true);
    floor_focused = idle_cpu(bare.child.pid());
  }
  for (State& state : states) {
    Floor bare(size, state.focused, state.plan);
    state.polls = idle_cpu(bare.child.pid());
    state.polls_mappings = mappings(web_process(bare.child.pid()));
  }

  std::printf("%% of one core, idle, at %s (bare window: empty page %.2f %%, focused field %.2f %%)\n", size.c_str(),
              floor_empty.web, floor_focused.web);
  for (const State& state : states)
    row(state.name, state.ours, state.focused ? floor_focused : floor_empty, state.polls);
  std::printf(
      "the web process's memory mappings at the end of each spell, beside the bare window's with the same polls\n");
  for (const State& state : states)
    std::printf("  %-22s %s\n  %-22s %s\n", state.name, describe(state.mappings).c_str(), "  same polls",
                describe(state.polls_mappings).c_str());
  // What the blinking caret alone costs: the composer's state less the one with focus elsewhere, beside the same
  // difference of the bare window's, each of its two states running that state's polls.
  const double caret = states[0].ours.web - states[1].ours.web, floor_caret = states[0].polls.web - states[1].polls.web;
  std::printf("%-22s web process %5.2f %%  floor %5.2f %%  web/floor %.1f×  page wakes %4.1f/s (floor %4.1f/s)\n",
              "caret alone", caret, floor_caret, caret / std::max(floor_caret, 0.01),
              states[0].ours.wakes - states[1].ours.wakes, states[0].polls.wakes - states[1].polls.wakes);
  // The private display has no desktop settings: GTK's blink of 1.2 s, the caret drawn anew twice in each.
  constexpr double kCaretDrawsPerSecond = 2 / 1.2;
  const double page = states[0].ours.page_ms - states[1].ours.page_ms,
               floor_page = states[0].polls.page_ms - states[1].polls.page_ms;
  std::printf("%-22s page thread %.2f ms/s  floor %.2f ms/s  per caret draw %.3f ms  floor %.3f ms  ours/floor %.2f×\n",
              "caret alone", page, floor_page, page / kCaretDrawsPerSecond, floor_page / kCaretDrawsPerSecond,
              page / std::max(floor_page, 0.001));
}

// What each piece of the desktop window (its set-up, its page's weight) costs
// an idle bare window running the page's polls: the bare window alone, with
// each piece of ours taken into it, and with all of them, in turns (so a
// change of load falls on every variant alike), over TAMSU_IDLE_ROUNDS rounds
// (3) of TAMSU_IDLE_SECONDS spells (20 s). TAMSU_IDLE_PLAN sets the polls (a
// plan the main case printed as "same polls"; by default the focused
// composer's), TAMSU_IDLE_FOCUSED=0 leaves the field unfocused,
// TAMSU_IDLE_PIECES names the variants ("a,b,a+b"; the bare window's own notes
// list the pieces, "styles" puts the built page's style sheets in and "driven"
// starts it through a WebDriver session).
TEST(DesktopIdle, WhatEachPieceOfTheDesktopWindowCosts) {
  testing::private_display();
  const std::string plan =
      core::env::get("TAMSU_IDLE_PLAN")
          .value_or("1:89:22,1:91:22,12:224:114,12:125:22,12:118:84,12:122:22,1:282:355,1:282:355");
  const bool focused = core::env::get("TAMSU_IDLE_FOCUSED").value_or("1") != "0";
  const int rounds = std::stoi(core::env::get("TAMSU_IDLE_ROUNDS").value_or("3"));
  // Each variant is one piece or several joined by "+"; of single pieces, "all of them" takes every one.
  std::vector<std::pair<std::string, std::vector<std::string>>> variants = {{"bare", {}}};
  std::vector<std::string> every;
  std::stringstream named(
      core::env::get("TAMSU_IDLE_PIECES").value_or("transparent,backdrop,media,viewer,pressure,ram,umask,data"));
  for (std::string variant; std::getline(named, variant, ',');) {
    auto& [name, with] = variants.emplace_back(variant, std::vector<std::string>{});
    std::stringstream joined(variant);
    for (std::string piece; std::getline(joined, piece, '+');) {
      with.push_back(piece);
      if (std::find(every.begin(), every.end(), piece) == every.end()) every.push_back(piece);
    }
  }
  const bool single = std::all_of(variants.begin(), variants.end(), [](const auto& v) { return v.second.size() <= 1; });
  if (single && variants.size() > 2) variants.push_back({"all of them", every});
  std::map<std::string, std::vector<Idle>> seen;
  for (int round = 0; round < rounds; ++round)
    for (const auto& [name, with] : variants) {
      Idle idle;
      if (std::find(with.begin(), with.end(), "driven") != with.end()) {
        // Driven by WebKitWebDriver through a session, as our window is in the benchmarks.
        std::vector<std::string> args = {"--size", "1480x980", "--polls", plan};
        if (focused) args.push_back("--focused");
        for (const std::string& piece : with)
          if (piece != "driven") args.insert(args.end(), {"--piece", piece});
        DesktopSession session(TAMSU_BARE_WINDOW_BIN, {}, "bare-window", args);
        ASSERT_TRUE(session.ready()) << name;
        std::this_thread::sleep_for(2s);  // its first paint
        idle = idle_cpu(session.program_pid());
      } else {
        Floor bare("1480x980", focused, plan, with);
        idle = idle_cpu(bare.child.pid());
      }
      ASSERT_GT(idle.wakes, 0) << name << ": the bare window's page never woke";
      seen[name].push_back(idle);
      std::printf("  round %d %-14s web %5.2f %%  page wakes %4.1f/s  page thread %.2f ms/s\n", round + 1, name.c_str(),
                  idle.web, idle.wakes, idle.page_ms);
      std::fflush(stdout);
    }
  std::printf("%% of one core, the bare window%s with the polls %s, each spell\n", focused ? "'s focused field" : "",
              plan.c_str());
  for (const auto& [name, with] : variants) {
    std::string webs, pages;
    for (const Idle& idle : seen[name]) {
      char one[48];
      std::snprintf(one, sizeof one, "%s%.2f", webs.empty() ? "" : " / ", idle.web);
      webs += one;
      std::snprintf(one, sizeof one, "%s%.2f", pages.empty() ? "" : " / ", idle.page_ms);
      pages += one;
    }
    std::printf("  %-14s web process %s %%  page thread %s ms/s\n", name.c_str(), webs.c_str(), pages.c_str());
  }
}

// Each element whose computed style gives WebKit a reason to composite it
// as a layer of its own, by reason, as "tag.class".
constexpr const char* kLayerCensus = R"JS(
  const out = {};
  const note = (why, el) => (out[why] ??= []).push(el.tagName.toLowerCase() + (el.classList[0] ? '.' + el.classList[0] : ''));
  for (const el of document.querySelectorAll('*')) {
    const s = getComputedStyle(el);
    if (s.position === 'fixed' || s.position === 'sticky') note(s.position, el);
    if (s.willChange !== 'auto') note('will-change ' + s.willChange, el);
    if (s.transform !== 'none') note('transform', el);
    if (/(auto|scroll)/.test(s.overflowX + s.overflowY)) note(el.scrollHeight > el.clientHeight ? 'scroller, scrolls' : 'scroller', el);
    if ((s.backdropFilter ?? s.webkitBackdropFilter ?? 'none') !== 'none') note('backdrop-filter', el);
    if (s.filter !== 'none') note('filter', el);
    if (s.opacity !== '1') note('opacity', el);
    if (s.isolation === 'isolate' || s.mixBlendMode !== 'normal') note('isolation/blend', el);
    if (s.contain !== 'none') note('contain ' + s.contain, el);
    if (/^(VIDEO|CANVAS|IFRAME|EMBED|OBJECT)$/.test(el.tagName)) note('element', el);
  }
  done(out);)JS";

// What each draw of the focused composer's caret costs the page's thread in
// our window, with the page's looks taken off step by step (each step keeps
// the ones before), beside the bare window's focused field: the focused state
// less focus elsewhere, over spells of TAMSU_IDLE_SECONDS (30 s), per draw.
// Both windows' web processes look at their memory every 30 s (our window's
// look, with the collection after it, takes the page thread some 30 ms, the
// bare window's some 20 ms), so a spell of 30 s holds one look in every spell
// where a shorter one holds one in some spells and none in others, which
// read as a caret draw of twice the cost.
// The desktop here blinks every 300 ms (a draw each 150 ms), so the caret's
// share stands above the polls' spread; TAMSU_CARET_BLINK_MS sets another
// blink (the platform's is 1200, as in the main case: a cost that is not
// per draw shows as a dearer draw at the slower blink). TAMSU_CARET_STEPS=layers
// takes off, in place of the looks, what gives an element a composited layer
// of its own, then puts the composer alone in the page, then in a document of
// its own in the same window (the same origin, policy and bridge script).
// TAMSU_CARET_STEPS=regions takes one region of the page out at a time
// instead (the calls strip, the composer field's scrolling, each rail, the
// transcript, the header, all but the composer's branch). TAMSU_CARET_QUIET=1
// leaves the page's bridge messages unanswered, so its polls stop and the
// caret is measured alone.
TEST(DesktopIdle, WhatEachCaretDrawCostsThePageByItsLooks) {
  testing::private_display();
  testing::TempDir desktop("idle-desktop-settings");
  std::filesystem::create_directories(desktop.path() / "gtk-3.0");
  const int blink = std::stoi(core::env::get("TAMSU_CARET_BLINK_MS").value_or("300"));
  std::ofstream(desktop.path() / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink-time=" << blink << "\n";
  const double draws_per_second = 2000.0 / blink;
  const int seconds = std::stoi(core::env::get("TAMSU_IDLE_SECONDS").value_or("30"));
  // The page thread's milliseconds, wakes and page faults a second over one spell.
  struct Spell {
    double ms, wakes, faults;
  };
  const auto measure = [&](int web) {
    const double before = processor_ms(web).second;
    const long woken = wakes(web, web), faulted = faults(web, web);
    watch(web, seconds);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return Spell{(processor_ms(web).second - before) / seconds, static_cast<double>(wakes(web, web) - woken) / seconds,
                 static_cast<double>(faults(web, web) - faulted) / seconds};
  };
  const auto print = [&](const char* name, Spell focused, Spell elsewhere) {
    std::printf(
        "  %-30s focused %.2f ms/s  elsewhere %.2f ms/s  per draw %.3f ms  wakes %.1f/s less %.1f/s  page faults "
        "%.0f/s less %.0f/s\n",
        name, focused.ms, elsewhere.ms, (focused.ms - elsewhere.ms) / draws_per_second, focused.wakes, elsewhere.wakes,
        focused.faults, elsewhere.faults);
    std::fflush(stdout);
  };
  std::printf("page thread, ms per caret draw (focused less elsewhere)\n");
  std::string size;
  {
    SignedInWindow window({.account = "acct_idlebench03",
                           .email = "caret@example.test",
                           .env = {{"XDG_CONFIG_HOME", desktop.path().string()}}});
    ASSERT_EQ(window.failure(), "");
    ChatFlow& flow = window.flow;
    const int root = window.session.program_pid();
    std::this_thread::sleep_for(10s);  // the start's own work ends
    size = window.session.run("done(innerWidth + 'x' + innerHeight);").get<std::string>();
    const int web = web_process(root);
    // The composer, also once it stands alone in the page's body.
    const std::string composer =
        "(q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]') ?? "
        "q('body > textarea[aria-label=Message]'))";
    const auto spell = [&](bool focused) {
      const std::string script = focused
                                     ? composer + ".focus(); done(document.activeElement === " + composer + ");"
                                     : "document.activeElement.blur(); done(document.activeElement === document.body);";
      EXPECT_EQ(flow.when(composer, script), json(true));
      std::this_thread::sleep_for(1s);
      return measure(web);
    };
    std::printf("  what makes layers in the page: %s\n", window.session.run(kLayerCensus).dump().c_str());
    // TAMSU_CARET_QUIET=1 holds every bridge message unanswered from here on, so the page's polls stop.
    if (core::env::get("TAMSU_CARET_QUIET") == "1")
      window.session.run(
          "const h = window.webkit.messageHandlers.tamsu; h.postMessage = () => new Promise(() => {}); done(true);");
    // TAMSU_CARET_STEPS=layers takes off what makes WebKit composite a layer of its own instead of the looks.
    const bool layers = core::env::get("TAMSU_CARET_STEPS") == "layers";
    const std::vector<std::pair<const char*, const char*>> layer_steps = {
        {"as drawn", ""},
        {"no will-change or transforms",
         "*, *::before, *::after { will-change: auto !important; transform: none !important; translate: none "
         "!important; scale: none !important; rotate: none !important; }"},
        {"no fixed or sticky", "*, *::before, *::after { position: static !important; }"},
        {"no overflow scrollers", "*, *::before, *::after { overflow: visible !important; }"},
        {"no video, canvas or iframe", "video, canvas, iframe, embed, object { display: none !important; }"},
        {"no contain or isolation",
         "*, *::before, *::after { contain: none !important; isolation: auto !important; z-index: auto "
         "!important; mix-blend-mode: normal !important; }"},
        {"the composer alone in the page", ""},
        {"a new document of one field", ""},
    };
    const std::vector<std::pair<const char*, const char*>> look_steps = {
        {"as drawn", ""},
        {"no shadows or filters",
         "*, *::before, *::after { box-shadow: none !important; text-shadow: none !important; filter: none "
         "!important; backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }"},
        {"no transitions or animations",
         "*, *::before, *::after { transition: none !important; animation: none !important; }"},
        {"opaque, no rounding", "*, *::before, *::after { opacity: 1 !important; border-radius: 0 !important; }"},
        {"page background opaque", "html, body { background: #fff !important; }"},
        {"only the composer shown",
         "body * { visibility: hidden !important; } textarea[aria-label=Message] { visibility: visible !important; }"},
        // The composer moved out of the application's tree, which is then not laid out at all.
        {"the composer alone in the page", ""},
    };
    // TAMSU_CARET_STEPS=regions takes one region of the page out at a time (each step alone, put back after it), the
    // page as drawn measured again at the end, so a drift of load shows beside the steps.
    const bool regions = core::env::get("TAMSU_CARET_STEPS") == "regions";
    const std::vector<std::pair<const char*, const char*>> region_steps = {
        {"as drawn", ""},
        {"no calls strip", ".app-calls { display: none !important; }"},
        {"composer field not scrolling", ".tamsu-composer textarea { overflow: hidden !important; }"},
        {"no navigation rail", ".tamsu-nav-rail { display: none !important; }"},
        {"no session rail", ".tamsu-session-rail { display: none !important; }"},
        {"no transcript", ".tamsu-transcript { display: none !important; }"},
        {"no header", ".tamsu-conversation-header { display: none !important; }"},
        {"only the composer's branch", ""},
        {"as drawn again", ""},
    };
    // TAMSU_CARET_ONLY names the steps to take ("as drawn,page background opaque"), each keeping those taken before.
    const std::string only = core::env::get("TAMSU_CARET_ONLY").value_or("");
    for (const auto& [name, css] : regions ? region_steps : layers ? layer_steps : look_steps) {
      if (!only.empty() && ("," + only + ",").find("," + std::string(name) + ",") == std::string::npos) continue;
      window.session.run("const s = document.createElement('style'); s.id = 'caret-step'; s.textContent = " +
                         json(css).dump() + "; document.head.append(s); done(true);");
      // Every element beside the composer's ancestors is hidden (its own subtree kept), so only its branch is laid
      // out and drawn.
      if (std::string(name) == "only the composer's branch") {
        ASSERT_EQ(flow.when(composer, "let hidden = 0; for (let e = " + composer +
                                          "; e && e !== document.body; e = e.parentElement) for (const o of "
                                          "e.parentElement.children) if (o !== e && o.tagName !== 'SCRIPT' && "
                                          "o.tagName !== 'STYLE') { o.dataset.caretHidden = ''; o.style.setProperty("
                                          "'display', 'none', 'important'); hidden += 1; } done(hidden > 0);"),
                  json(true));
      }
      // (The page's helpers, `q` among them, are defined for the flow's own scripts.)
      if (std::string(name) == "the composer alone in the page") {
        ASSERT_EQ(flow.when(composer, "const c = " + composer +
                                          "; const root = document.getElementById('root'); document.body.append(c); "
                                          "root.style.display = 'none'; done(getComputedStyle(root).display);"),
                  json("none"));
      }
      // The document replaced by one field, in the same origin, policy and window (its scripts' timers go on).
      if (std::string(name) == "a new document of one field") {
        window.session.run(
            "document.open(); document.write('<!doctype html><textarea aria-label=Message></textarea>'); "
            "document.close(); done(true);");
        ASSERT_EQ(flow.when(composer, "done(document.getElementsByTagName('*').length < 10);"), json(true));
      }
      const auto focused = spell(true);
      print(name, focused, spell(false));
      if (regions)
        window.session.run(
            "document.querySelectorAll('#caret-step').forEach((s) => s.remove()); "
            "document.querySelectorAll('[data-caret-hidden]').forEach((e) => { delete e.dataset.caretHidden; "
            "e.style.removeProperty('display'); }); done(true);");
    }
  }
  Spell bare[2];
  for (bool focused : {true, false}) {
    Floor floor(size, focused, "", {}, desktop.path());
    bare[focused ? 0 : 1] = measure(web_process(floor.child.pid()));
  }
  print("bare window's field", bare[0], bare[1]);
}

// What one bridge round trip costs the web process and the main process: a
// run of the same call back to back, beside a promise that stays in the page.
// Each figure is microseconds of processor per call, the window's own idle
// polls included. Spaced out as the idle polls are, each message also wakes
// the page, which costs more than the message itself.
constexpr const char* kRoundTrips = R"JS(
  const bridge = window.__TAMSU__;
  const one = {
    local: async () => { await Promise.resolve(JSON.parse('{"ok":true,"value":[]}')); },
    command: () => bridge.invoke('desktop_chat_active_turns', {}),
    request: async () => {
      const head = await bridge.invoke('plugin:http|fetch', {method: 'GET', url, headers: [], body: null, send: true, key: 'bench'});
      for (let piece = head.body; !piece.done;) piece = await bridge.invoke('plugin:http|fetch_read_body', {rid: head.rid});
    },
    'request, 4 messages': async () => {
      const rid = await bridge.invoke('plugin:http|fetch', {method: 'GET', url, headers: [], body: null});
      const head = await bridge.invoke('plugin:http|fetch_send', {rid});
      for (;;) { const piece = await bridge.invoke('plugin:http|fetch_read_body', {rid: head.rid}); if (piece.done) break; }
    },
  }[kind];
  const started = performance.now();
  for (let i = 0; i < count; i += 1) await one();
  done(performance.now() - started);)JS";

TEST(DesktopIdle, WhatOneBridgeRoundTripCosts) {
  testing::private_display();
  SignedInWindow window({.account = "acct_idlebench02", .email = "bridge@example.test", .env = {}});
  ASSERT_EQ(window.failure(), "");
  const int root = window.session.program_pid();
  std::this_thread::sleep_for(10s);  // the start's own work ends
  const int web = web_process(root);
  const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::vector<std::pair<std::string, int>> runs = {
      {"local", 20000}, {"command", 3000}, {"request", 600}, {"request, 4 messages", 600}};
  std::printf("µs of processor per call, back to back\n");
  for (const auto& [kind, count] : runs) {
    const long web0 = read_stat(web)->ticks, main0 = read_stat(root)->ticks;
    const json wall = window.session.run(
        "const [kind, count, url] = " + json::array({kind, count, kCloud + "/v2/calls/active"}).dump() + ";" +
        kRoundTrips);
    const long web1 = read_stat(web)->ticks, main1 = read_stat(root)->ticks;
    std::printf("  %-20s ×%5d  web process %7.1f  main process %7.1f  wall %7.1f\n", kind.c_str(), count,
                (web1 - web0) * tick_us / count, (main1 - main0) * tick_us / count, wall.get<double>() * 1000 / count);
  }
}

// The window as a desktop without a GPU starts it (no WebDriver variable of
// its own), on a display whose GL is Mesa's software renderer, with a chat of
// 200 messages open (TAMSU_IDLE_MESSAGES), beside the bare window's focused
// field over 3,000 rows in a scrolled box, in the drawing mode the program
// chooses there (no accelerated compositing, classic scrollbars) and in
// WebKit's own. Goals: the idle focused composer at most 1.5× the bare window
// in the same mode, the pointer's entry into the transcript at most 0.5
// CPU-seconds.
TEST(DesktopIdle, WithoutAGpuBesideTheBareWindowInTheSameMode) {
  const int seconds = std::stoi(core::env::get("TAMSU_IDLE_SECONDS").value_or("20"));
  const int messages = std::stoi(core::env::get("TAMSU_IDLE_MESSAGES").value_or("200"));
  compare_without_gpu("acct_idlebench04", messages, 1000, seconds);
}

}  // namespace
}  // namespace tamsu::desktop
