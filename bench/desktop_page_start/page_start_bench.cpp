// The page's own start: from the program's start to the first text of the
// sign-in page in its DOM, tamsu-desktop-e2e with no stored
// session on the private display, beside a bare WebKitGTK window showing a
// one-line page served on 127.0.0.1. Each figure also from the page's own
// navigation start, which leaves the program's and WebKit's start out.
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
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_idle/process_tree.hpp"
#include "interface_e2e/e2e_support.hpp"
#include "loopback_http.hpp"

namespace tamsu::desktop {
namespace {

using namespace e2e;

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

// Installed as soon as WebDriver reaches the page (before its scripts ran):
// notes when the root first holds text.
constexpr const char* kWatch =
    "const p = window.__firstText = window.__firstText || {}; if (!p.watching) { p.watching = true; const seen = () => "
    "{ if (p.at === "
    "undefined && document.getElementById('root')?.textContent.trim()) p.at = performance.now(); }; seen(); new "
    "MutationObserver(seen).observe(document, {childList: true, subtree: true, characterData: true}); } done(p.at === "
    "undefined);";

// Serves the floor's one-line page and takes its report.
class FloorServer {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  std::optional<json> report() {
    std::lock_guard lock(mutex_);
    return report_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    report_.reset();
  }

 private:
  void serve(int fd) {
    std::string buffer, request;
    while (bench::read_request(fd, buffer, request)) {
      if (request.starts_with("POST /seen")) {
        {
          std::lock_guard lock(mutex_);
          report_ = json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
        }
        bench::write_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        continue;
      }
      // The text is in the DOM when the script after it runs.
      const std::string page = std::string("<!doctype html><p>Tamsu</p><script>") + kReport +
                               "fetch('/seen', {method: 'POST', body: JSON.stringify(report(performance.now()))});"
                               "</script>";
      bench::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page);
    }
  }
  std::mutex mutex_;
  std::optional<json> report_;
  bench::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST(DesktopPageStart, SignInFirstTextBesideTheBareWindow) {
  testing::private_display();
  const int runs = std::stoi(core::env::get("TAMSU_BENCH_RUNS").value_or("5"));
  FloorServer floor;
  std::vector<double> floor_start, floor_nav, ours_start, ours_nav;
  // Summed Rss and Pss of each window's processes, a second after its first text.
  std::vector<double> floor_rss, floor_pss, ours_rss, ours_pss;
  for (int i = 0; i < runs; ++i) {
    floor.reset();
    core::process::Command bare;
    bare.program = TAMSU_BARE_WINDOW_BIN;
    bare.args = {"--url", floor.url()};
    bare.stdout_mode = core::process::Stdio::Null;
    bare.stderr_mode = core::process::Stdio::Null;
    bare.end_with_parent = true;
    auto child = core::process::Child::spawn(bare);
    for (int w = 0; w < 3000 && !floor.report(); ++w) std::this_thread::sleep_for(5ms);
    const double age = age_ms(child.pid()), now = wall_ms();
    std::this_thread::sleep_for(1s);
    const auto [rss, pss] = summed_memory(child.pid());
    floor_rss.push_back(rss);
    floor_pss.push_back(pss);
    child.signal_group(SIGKILL);
    child.wait();
    const auto seen = floor.report();
    ASSERT_TRUE(seen && seen->contains("at")) << "the bare window's page never reported";
    floor_start.push_back(age - (now - (*seen)["at"].get<double>()));
    floor_nav.push_back((*seen)["fromNavigation"].get<double>());
  }
  FakeCloudProcess::shared();
  for (int i = 0; i < runs; ++i) {
    testing::TempDir app_data("desktop-app-data");
    core::env::set("APP_DATA_DIR", app_data.path().string());
    DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
    ASSERT_TRUE(session.ready());
    ASSERT_EQ(session.run(kWatch), json(true)) << "the page had text before it was watched";
    ChatFlow flow(session);
    const json seen = flow.when("document.querySelector('input[type=email]') && window.__firstText.at !== undefined",
                                std::string(kReport) + "done(report(window.__firstText.at));");
    ASSERT_TRUE(seen.is_object() && seen.contains("at")) << seen.dump();
    const double age = age_ms(session.program_pid());
    ours_start.push_back(age - (wall_ms() - seen["at"].get<double>()));
    ours_nav.push_back(seen["fromNavigation"].get<double>());
    std::this_thread::sleep_for(1s);
    const auto [rss, pss] = summed_memory(session.program_pid());
    ours_rss.push_back(rss);
    ours_pss.push_back(pss);
  }
  std::printf("first text, median of %d starts (the program's start to text in the DOM):\n", runs);
  std::printf("  sign-in page     %7.1f ms from the program's start, %7.1f ms from navigation\n", median(ours_start),
              median(ours_nav));
  std::printf("  bare window      %7.1f ms from the program's start, %7.1f ms from navigation (one-line page)\n",
              median(floor_start), median(floor_nav));
  std::printf("  ratio            %7.2f×                              %7.2f×   (goal: <= 1.2× from the start)\n",
              median(ours_start) / median(floor_start), median(ours_nav) / std::max(median(floor_nav), 1.0));
  std::printf("memory a second after the first text, summed over the window's processes:\n");
  std::printf("  sign-in page     Rss %6.1f MiB  Pss %6.1f MiB\n", median(ours_rss), median(ours_pss));
  std::printf("  bare window      Rss %6.1f MiB  Pss %6.1f MiB\n", median(floor_rss), median(floor_pss));
  std::printf("  ratio            Rss %6.2f×      Pss %6.2f×   (goal: <= 1.15×)\n",
              median(ours_rss) / median(floor_rss), median(ours_pss) / median(floor_pss));
}

}  // namespace
}  // namespace tamsu::desktop
