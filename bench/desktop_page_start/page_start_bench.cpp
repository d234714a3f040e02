// The page's own start: from the program's start to the first text of the
// sign-in page in its DOM, tamsu-desktop-e2e with no stored
// session on the private display, beside a bare WebKitGTK window showing a
// one-line page served on 127.0.0.1. Every window watches its page from the
// document's start with the same script (tamsu-desktop-e2e runs its test's
// script before the pages' own, the bare window its "--script"), which notes
// when the root first holds text; each page's note is read once it came.
// Each figure also from the page's own navigation start, which leaves the
// program's and WebKit's start out, and the first paint with text in it (the
// engine's first contentful paint). WebKitWebDriver starts our program, and a
// driven web context starts more slowly, so the goal's ratio is taken beside
// the bare window started by the driver too; the bare window started
// directly is shown for what the driver adds. The main window opens at
// 1480×980, half again the bare window's pixels, so the bare window is also
// started at that size, and the sign-in pages alone run at it: the same
// window's floor.
//
// The goal's figures are counted on the screen from outside every program,
// as a recorder sees it, beside the page's own count of its DOM; the method,
// for a count by hand to agree with, is in README.md beside this file.
//
// Run by hand: `taskset -c 12,13 tamsu_bench_desktop_page_start`;
// TAMSU_BENCH_RUNS sets the starts of each (5).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_idle/process_tree.hpp"
#include "interface_e2e/e2e_support.hpp"
#include "loopback_http.hpp"
#include "machine_load.hpp"
#include "screen_changes.hpp"
#include "tamsu/testing/session_bus.hpp"

namespace tamsu::desktop {
namespace {

using namespace interface_e2e;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long ago the process started, from its start in clock ticks since boot.
double age_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const double started = std::stod(f.at(19)) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(boot.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec) / 1e6 - started;
}

// When the page's first text was in its DOM: by its wall clock, from its
// navigation start, and the wall clock when asked.
constexpr const char* kReport =
    "const report = (first) => ({at: performance.timeOrigin + first, fromNavigation: first, now: "
    "performance.timeOrigin + "
    "performance.now()});";

// Notes when the root first holds text, run before each page's own scripts;
// and when the page last changed (its DOM, or a resource loaded) and the
// animation frame after that change, which draws it.
constexpr const char* kWatchFromStart =
    "const p = window.__firstText = {recent: {}}; const name = (n) => n?.nodeType === 1 ? n.nodeName.toLowerCase() + "
    "(n.className && typeof n.className === 'string' ? '.' + n.className.split(' ')[0] : '') : n?.parentElement ? "
    "name(n.parentElement) + ' text' : String(n?.nodeName); const seen = (what) => { const t = performance.now(); "
    "p.changed = t; p.what = what; if (p.at !== undefined) p.recent[what] = t; requestAnimationFrame(() => { if "
    "(p.changed === t) p.drawn = performance.now(); "
    "}); if (p.at === undefined && document.getElementById('root')?.textContent.trim()) p.at = t; }; new "
    "MutationObserver((records) => { const r = records[records.length - 1]; seen(r.type + ' ' + name(r.target) + "
    "(r.attributeName ? ' ' + r.attributeName + '=' + String(r.target.getAttribute(r.attributeName)).slice(0, 60) : "
    "'')); }).observe(document, {childList: true, subtree: true, "
    "characterData: true, attributes: true}); addEventListener('load', (e) => seen('load ' + name(e.target)), "
    "true);";

// Once the page has not changed for a second (or 10 s have passed): its last change drawn.
constexpr const char* kSettled =
    "window.__firstText.drawn !== undefined && (performance.now() - window.__firstText.changed > 1000 || "
    "performance.now() > 10000)";

// The first contentful paint, once the page had it.
constexpr const char* kPainted =
    "performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')";

// Where the page's start went, each from its navigation start: its
// document's parse and its content loaded (the entry module has run by
// then), the marks a build of the page sets to time its own steps, its
// paints, each change after the first text (at its latest) and the screen
// settled; read once it settled. (The engine keeps no timing of the
// application scheme's other requests.)
constexpr const char* kPhases =
    "const at = {}; const n = performance.getEntriesByType('navigation')[0]; if (n) { at['index.html parsed'] = "
    "n.domInteractive; at['content loaded (entry run)'] = n.domContentLoadedEventEnd; } for (const e of "
    "performance.getEntriesByType('mark')) at['mark ' + e.name] = e.startTime; for (const e of "
    "performance.getEntriesByType('paint')) at[e.name] = e.startTime; if (window.__firstText?.at !== undefined) "
    "at['first text'] = window.__firstText.at; for (const [what, t] of Object.entries(window.__firstText?.recent ?? "
    "{})) at['then ' + what] = t; if (window.__firstText?.drawn !== undefined) at['settled, its "
    "last change ' + window.__firstText.what] = window.__firstText.drawn; done(at);";

// Serves the floor's one-line page and takes its reports of the first text and the first paint.
class FloorServer {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  std::optional<json> report() {
    std::lock_guard lock(mutex_);
    return report_;
  }
  std::optional<json> painted() {
    std::lock_guard lock(mutex_);
    return painted_;
  }
  std::optional<json> settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    report_.reset();
    painted_.reset();
    settled_.reset();
  }

 private:
  void serve(int fd) {
    std::string buffer, request;
    while (bench::read_request(fd, buffer, request)) {
      if (request.starts_with("POST /seen") || request.starts_with("POST /painted") ||
          request.starts_with("POST /settled")) {
        {
          std::lock_guard lock(mutex_);
          (request.starts_with("POST /seen")      ? report_
           : request.starts_with("POST /painted") ? painted_
                                                  : settled_) =
              json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
        }
        bench::write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        continue;
      }
      // The watcher has seen the text when the script after it runs.
      const std::string page =
          std::string("<!doctype html><div id=\"root\">Tamsu</div><script>") + kReport +
          "fetch('/seen', {method: 'POST', body: JSON.stringify(report(window.__firstText.at))});"
          "new PerformanceObserver(() => { const e = " +
          kPainted +
          "; if (e) fetch('/painted', {method: 'POST', body: JSON.stringify(report(e.startTime))}); "
          "}).observe({type: 'paint', buffered: true});"
          "const quiet = setInterval(() => { if (" +
          kSettled +
          ") { clearInterval(quiet); fetch('/settled', {method: 'POST', body: "
          "JSON.stringify(report(window.__firstText.drawn))}); } }, 50);"
          "</script>";
      bench::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page);
    }
  }
  std::mutex mutex_;
  std::optional<json> report_, painted_, settled_;
  bench::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Summed Rss and Pss of a window's processes.
// Summed Rss, Pss and private pages of a window's processes, and each
// process's (the program's, or by its name) Pss and private pages. Pss
// shares a library's pages among every process on the machine that maps
// them, so it falls as other windows run; the private pages are the
// window's alone.
struct Memory {
  std::vector<double> rss, pss, own;
  std::map<std::string, std::vector<double>> pss_of, own_of;
  void add(int pid) {
    double r = 0, p = 0, o = 0;
    std::map<std::string, double> ps, os;
    for (int each : tree(pid)) {
      const double each_pss = static_cast<double>(kib(each, "Pss:")) / 1024.0;
      const double each_own = static_cast<double>(kib(each, "Private_Clean:") + kib(each, "Private_Dirty:")) / 1024.0;
      r += static_cast<double>(kib(each, "Rss:")) / 1024.0;
      p += each_pss;
      o += each_own;
      const std::string name = each == pid ? "the program" : comm(each);
      ps[name] += each_pss;
      os[name] += each_own;
    }
    rss.push_back(r);
    pss.push_back(p);
    own.push_back(o);
    for (const auto& [name, v] : ps) pss_of[name].push_back(v);
    for (const auto& [name, v] : os) own_of[name].push_back(v);
  }
};

void print_memory(const char* when, const Memory& ours, const Memory& bare, const char* goal) {
  std::printf("memory %s, summed over the window's processes:\n", when);
  std::printf("  sign-in page     Rss %6.1f MiB  Pss %6.1f MiB  private %6.1f MiB\n", median(ours.rss),
              median(ours.pss), median(ours.own));
  std::printf("  bare window      Rss %6.1f MiB  Pss %6.1f MiB  private %6.1f MiB\n", median(bare.rss),
              median(bare.pss), median(bare.own));
  std::printf("  ratio            Rss %6.2f×      Pss %6.2f×      private %6.2f×%s\n",
              median(ours.rss) / median(bare.rss), median(ours.pss) / median(bare.pss),
              median(ours.own) / median(bare.own), goal);
  for (const auto& [name, v] : ours.pss_of) {
    const auto floor = bare.pss_of.find(name);
    const auto floor_own = bare.own_of.find(name);
    std::printf("  %-16s Pss %6.1f MiB (bare %6.1f)  private %6.1f MiB (bare %6.1f)\n", name.c_str(), median(v),
                floor == bare.pss_of.end() ? 0.0 : median(floor->second), median(ours.own_of.at(name)),
                floor_own == bare.own_of.end() ? 0.0 : median(floor_own->second));
  }
}

// A figure of a kind of start: from the program's start, from the page's
// navigation, and the program's start up to that navigation.
struct Figure {
  std::vector<double> start, nav, before_nav;
  // `seen` is the page's report of when it came, `pid` the program's.
  void add(const json& seen, int pid) {
    start.push_back(age_ms(pid) - (wall_ms() - seen["at"].get<double>()));
    nav.push_back(seen["fromNavigation"].get<double>());
    before_nav.push_back(start.back() - nav.back());
  }
};

// The first texts and first paints of a kind of start.
struct Starts {
  Figure text, paint, settled;
  std::map<std::string, std::vector<double>> phases;  // by name, from navigation
  Memory at_paint, memory;                            // at the first paint and a second after the screen settled
  // From the program's start, counted from outside on the display: the first change that holds more than one
  // colour (text, where a plain fill is the window's background) and the last change.
  std::vector<double> screen_text, screen_settled;
  std::vector<std::vector<ScreenChanges::Change>> screen_changes;  // each start's, timed from its program's start
};

// When the program whose process is `pid` started, by the wall clock.
double started_at(int pid) { return wall_ms() - age_ms(pid); }

// What the display showed of a start, from the program's start until now.
void add_screen(const ScreenChanges& screen, double started, Starts& starts) {
  auto changes = screen.between(started, wall_ms());
  for (auto& c : changes) c.at -= started;
  starts.screen_changes.push_back(changes);
  const auto text = std::ranges::find_if(changes, &ScreenChanges::Change::varied);
  if (text != changes.end()) starts.screen_text.push_back(text->at);
  if (!changes.empty()) starts.screen_settled.push_back(changes.back().at);
}

// The main window's size at creation, the size of the floor that is the same window.
constexpr const char* kMainWindowSize = "1480x980";

// A start of the bare window's one-line page, the window started directly or
// by WebKitWebDriver, at its own size or at `size`; false when its page never reported.
bool add_bare_window_start(const ScreenChanges& screen, FloorServer& floor, bool driven, Starts& starts,
                           const std::string& size = "") {
  floor.reset();
  std::optional<DesktopSession> session;
  const BareHome home;
  std::optional<core::process::Child> child;
  int pid = -1;
  std::vector<std::string> args{"--url", floor.url(), "--script", kWatchFromStart};
  if (!size.empty()) args.insert(args.end(), {"--size", size});
  if (driven) {
    session.emplace(TAMSU_BARE_WINDOW_BIN, std::vector<std::pair<std::string, std::string>>{}, "bare-window", args);
    EXPECT_TRUE(session->ready());
    pid = session->program_pid();
  } else {
    core::process::Command bare;
    bare.program = TAMSU_BARE_WINDOW_BIN;
    home.apply(bare);
    bare.args = args;
    bare.stdout_mode = core::process::Stdio::Null;
    bare.stderr_mode = core::process::Stdio::Null;
    bare.end_with_parent = true;
    child.emplace(core::process::Child::spawn(bare));
    pid = child->pid();
  }
  const double started = started_at(pid);
  for (int w = 0; w < 3000 && !(floor.report() && floor.painted()); ++w) std::this_thread::sleep_for(5ms);
  const auto seen = floor.report();
  const auto painted = floor.painted();
  EXPECT_TRUE(seen && seen->contains("at") && painted && painted->contains("at"))
      << "the bare window's page never reported";
  if (!seen || !seen->contains("at") || !painted || !painted->contains("at")) return false;
  starts.at_paint.add(pid);
  starts.text.add(*seen, pid);
  starts.paint.add(*painted, pid);
  for (int w = 0; w < 3000 && !floor.settled(); ++w) std::this_thread::sleep_for(5ms);
  const auto settled = floor.settled();
  EXPECT_TRUE(settled && settled->contains("at")) << "the bare window's page never settled";
  if (!settled || !settled->contains("at")) return false;
  starts.settled.add(*settled, pid);
  std::this_thread::sleep_for(1s);
  starts.memory.add(pid);
  add_screen(screen, started, starts);
  if (child) {
    child->signal_group(SIGKILL);
    child->wait();
  }
  return true;
}

// The sign-in page's first text in a window WebKitWebDriver started; false when it never came.
bool add_sign_in_start(const ScreenChanges& screen, DesktopSession& session, Starts& starts) {
  EXPECT_TRUE(session.ready());
  if (!session.ready()) return false;
  const double started = started_at(session.program_pid());
  ChatFlow flow(session);
  const json seen = flow.when("document.querySelector('input[type=email]') && window.__firstText.at !== undefined",
                              std::string(kReport) + "done(report(window.__firstText.at));");
  const json painted = flow.when(kPainted, std::string(kReport) + "done(report(" + kPainted + ".startTime));");
  EXPECT_TRUE(seen.is_object() && seen.contains("at") && painted.is_object() && painted.contains("at"))
      << seen.dump() << painted.dump();
  if (!seen.is_object() || !seen.contains("at") || !painted.is_object() || !painted.contains("at")) return false;
  starts.at_paint.add(session.program_pid());
  starts.text.add(seen, session.program_pid());
  starts.paint.add(painted, session.program_pid());
  const json settled = flow.when(kSettled, std::string(kReport) + "done(report(window.__firstText.drawn));");
  EXPECT_TRUE(settled.is_object() && settled.contains("at")) << settled.dump();
  if (!settled.is_object() || !settled.contains("at")) return false;
  starts.settled.add(settled, session.program_pid());
  const json phases = session.run(kPhases);
  if (phases.is_object())
    for (const auto& [name, at] : phases.items())
      if (at.is_number()) starts.phases[name].push_back(at.get<double>());
  std::this_thread::sleep_for(1s);
  starts.memory.add(session.program_pid());
  add_screen(screen, started, starts);
  return true;
}

TEST(DesktopPageStart, SignInFirstTextBesideTheBareWindow) {
  testing::private_display();
  // Both windows start on a session bus of their own with a keyring on it, as on a desktop.
  testing::private_session_bus();
  testing::start_test_keyring();
  const ScreenChanges screen(testing::private_display());
  const int runs = std::stoi(core::env::get("TAMSU_BENCH_RUNS").value_or("5"));
  std::printf("load at the start: %s, cores %s\n", bench::loadavg().c_str(), bench::cpus().c_str());
  FloorServer floor;
  Starts bare, bare_driven, bare_sized, pages_alone, ours;
  FakeCloudProcess::shared();
  // The kinds take turns, start by start, so a load that changes over the run weighs on each alike.
  for (int i = 0; i < runs; ++i) {
    ASSERT_TRUE(add_bare_window_start(screen, floor, false, bare));
    ASSERT_TRUE(add_bare_window_start(screen, floor, true, bare_driven));
    ASSERT_TRUE(add_bare_window_start(screen, floor, true, bare_sized, kMainWindowSize));
    {
      // The same pages in the bare window, served from their built folder with no back end behind them (a plain
      // browser's sign-in page, its session kept in memory): what the page costs WebKit alone.
      DesktopSession session(TAMSU_BARE_WINDOW_BIN, {}, "bare-window",
                             {"--pages", TAMSU_WEB_PAGES, "--script", kWatchFromStart, "--size", kMainWindowSize});
      ASSERT_TRUE(add_sign_in_start(screen, session, pages_alone));
    }
    testing::TempDir app_data("desktop-app-data");
    core::env::set("APP_DATA_DIR", app_data.path().string());
    DesktopSession session(
        TAMSU_DESKTOP_E2E_BIN,
        {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}, {"TAMSU_E2E_PAGE_SCRIPT", kWatchFromStart}});
    ASSERT_TRUE(add_sign_in_start(screen, session, ours));
  }
  const auto row = [](const char* name, const Figure& s, const std::string& note) {
    std::printf("  %-28s %7.1f ms from the program's start, %7.1f ms from navigation, %7.1f ms before it%s\n", name,
                median(s.start), median(s.nav), median(s.before_nav), note.c_str());
  };
  const auto ratio = [](const char* name, const Figure& a, const Figure& b, const char* note) {
    std::printf("  %-28s %7.2f×                              %7.2f×                  %7.2f×%s\n", name,
                median(a.start) / median(b.start), median(a.nav) / std::max(median(b.nav), 1.0),
                median(a.before_nav) / median(b.before_nav), note);
  };
  const auto table = [&](Figure Starts::*figure) {
    row("sign-in page (WebDriver)", ours.*figure, "");
    row("bare window (WebDriver)", bare_driven.*figure, " (one-line page)");
    row("bare window, main's size", bare_sized.*figure, " (one-line page, 1480×980, WebDriver)");
    row("its pages in the bare window", pages_alone.*figure, " (1480×980, WebDriver, no back end)");
    row("bare window", bare.*figure, " (one-line page)");
    ratio("ratio, both by WebDriver", ours.*figure, bare_driven.*figure, "   (the goal is on the screen, below)");
    ratio("ratio to the bare window", ours.*figure, bare.*figure, "");
    ratio("ratio at the main's size", ours.*figure, bare_sized.*figure,
          "   (both by WebDriver, the same window's floor)");
    ratio("pages alone to the bare window", pages_alone.*figure, bare_sized.*figure,
          "   (both by WebDriver, 1480×980)");
  };
  std::printf("first text, median of %d starts (the program's start to text in the DOM):\n", runs);
  table(&Starts::text);
  std::printf("first contentful paint, median of %d starts (the program's start to the first paint with text):\n",
              runs);
  table(&Starts::paint);
  std::printf("the screen settled, median of %d starts (the program's start to the frame after the last change):\n",
              runs);
  table(&Starts::settled);
  const auto phases = [](const char* name, const Starts& s) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [phase, at] : s.phases) rows.emplace_back(median(at), phase);
    std::sort(rows.begin(), rows.end());
    std::printf("where the start went in %s, median from navigation:\n", name);
    for (const auto& [at, phase] : rows) std::printf("  %7.1f ms  %s\n", at, phase.c_str());
  };
  const auto screen_table = [&](const char* what, std::vector<double> Starts::*figure, const Figure& page,
                                const Figure& bare_page) {
    std::printf("%s on the screen, counted from outside, median of %d starts (from the program's start):\n", what,
                runs);
    for (const auto& [name, s] : {std::pair<const char*, const Starts*>{"sign-in page (WebDriver)", &ours},
                                  {"bare window (WebDriver)", &bare_driven},
                                  {"bare window, main's size", &bare_sized},
                                  {"its pages in the bare window", &pages_alone},
                                  {"bare window", &bare}})
      std::printf("  %-28s %7.1f ms (%zu)\n", name, median(s->*figure), (s->*figure).size());
    std::printf("  %-28s %7.2f×   (goal: <= 1.2×)\n", "ratio, both by WebDriver",
                median(ours.*figure) / median(bare_driven.*figure));
    std::printf("  %-28s %7.2f×   sign-in page, %.2f× bare window (the page's own count over the screen's)\n",
                "the page's count agrees", median(page.start) / median(ours.*figure),
                median(bare_page.start) / median(bare_driven.*figure));
  };
  screen_table("first text", &Starts::screen_text, ours.text, bare_driven.text);
  screen_table("the screen settled", &Starts::screen_settled, ours.settled, bare_driven.settled);
  {
    // The start whose screen settled at the median, change by change: where the time after the first text went.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < ours.screen_changes.size(); ++i)
      if (!ours.screen_changes[i].empty()) order.push_back(i);
    std::ranges::sort(order, {}, [&](std::size_t i) { return ours.screen_changes[i].back().at; });
    if (!order.empty()) {
      std::printf("what the screen drew in the sign-in page's median start, from the program's start:\n");
      for (const auto& c : ours.screen_changes[order[order.size() / 2]])
        std::printf("  %7.1f ms  %4d,%-4d %4d×%-4d %s\n", c.at, c.x, c.y, c.w, c.h, c.varied ? "" : "(a plain fill)");
    }
  }
  phases("the sign-in page", ours);
  phases("its pages in the bare window", pages_alone);
  print_memory("at the first paint", ours.at_paint, bare.at_paint, "   (goal: <= 1.1×)");
  print_memory("a second after the screen settled", ours.memory, bare.memory, "");
  std::printf("load at the end: %s\n", bench::loadavg().c_str());
}

}  // namespace
}  // namespace tamsu::desktop
