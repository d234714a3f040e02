// A window's memory with a long conversation: tamsu-desktop-e2e signed in
// against the fake cloud on the private display, a contact's direct chat of
// 1,000 messages (the first and every tenth with a photo, its preview a separate image)
// seeded through the cloud, opened, read up to its first message, back at
// its latest and 10 messages sent from the composer. At each step the summed
// memory of the program's processes, each one's share and where its pages
// are, beside a bare WebKitGTK window showing an empty page at first paint,
// and beside a bare window showing the same messages and previews as one
// plain page, read to its top and back the same way (what WebKit alone costs
// for the content, with nothing of ours). The empty bare window opens at its
// own 1200×800 and again at the main window's 1480×980, the same window's floor.
//
// Run by hand: `taskset -c 12,13 tamsu_bench_desktop_memory`;
// TAMSU_BENCH_MESSAGES sets the conversation's length (1000), or lengths to
// run one after another, each in windows of its own ("1000,5000,20000"): then
// the growth of each step's memory per 1,000 messages follows, from one
// length to the next. TAMSU_BENCH_REGIONS
// how many of each process's largest regions are shown (7),
// TAMSU_BENCH_WINDOW_ENVS the windows' environments to compare in one run
// (say "JSC_useDFGJIT=1 JSC_useDFGJIT=0 JSC_useDFGJIT=0 JSC_useDFGJIT=1").
// The web process's anonymous memory is sampled every 50 ms from the chat's
// opening to the rest after the sends: each step's highest and where it
// ended, so a window whose memory rose high for a while shows where it did.
// Each key typed while sending is timed in the page from its press to the
// end of its input event's handling: the composer drawn with the new text.
// With TAMSU_E2E_DRIVER_STDERR=1 and TAMSU_BENCH_WINDOW_ENVS="JSC_logGC=1",
// stderr shows the web process's collections (heap sizes before and after
// each) between the steps' lines when both streams are line-buffered into one
// file (`stdbuf -oL -eL … >log 2>&1`): how much script garbage each step made.
//
// A library's resident pages depend on how its file came into the page
// cache: read whole by an ordinary read (as `perf report` reads the libraries
// it names) it is kept in large pieces, and each page a process touches then
// maps the whole piece around it; brought in by the processes' own faults it
// is kept in small ones. The bare window gains the most from large pieces, as
// it touches the fewest pages of its own, so the ratios fall by up to a tenth.
// Before the first window the files the windows map are dropped from the
// cache (what no running process maps), and the windows' faults fill it
// again; TAMSU_BENCH_PAGE_CACHE=as-found leaves the cache as it is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface_e2e/e2e_support.hpp"
#include "loopback_http.hpp"
#include "machine_load.hpp"
#include "process_tree.hpp"
#include "without_gpu.hpp"

namespace tamsu::desktop {
namespace {

using namespace interface_e2e;

// A process's resident pages by what maps them (a library's file name,
// "[heap]", "anonymous", "[stack]", X or other shared memory…), in KiB of Rss and Pss.
std::map<std::string, std::pair<long, long>> regions(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> out;
  std::string line, name;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const bool field = colon != std::string::npos && line.find(' ') > colon;
    if (!field) {
      // A mapping's head: "start-end perms offset dev inode [path]".
      std::istringstream head(line);
      std::string range, perms, offset, dev, inode, path;
      head >> range >> perms >> offset >> dev >> inode;
      std::getline(head >> std::ws, path);
      if (path.empty()) {
        // JavaScriptCore's compiled code is the only anonymous memory that runs.
        name = perms.find('x') != std::string::npos ? "compiled script" : "anonymous";
      } else if (path.starts_with("/SYSV")) {
        // Shared with the X server: the pool cairo copies the web view's frames through.
        name = "X shared memory";
      } else if (path.starts_with("/memfd:") || path.starts_with("/dev/shm")) {
        name = "shared memory";
      } else if (path.starts_with("[")) {
        name = path.starts_with("[stack") ? "[stack]" : path;
      } else {
        name = std::filesystem::path(path.substr(0, path.find(" (deleted)"))).filename().string();
      }
      continue;
    }
    const std::string key = line.substr(0, colon);
    if (key != "Rss" && key != "Pss") continue;
    const long kib = std::stol(line.substr(colon + 1));
    (key == "Rss" ? out[name].first : out[name].second) += kib;
  }
  return out;
}

struct Reading {
  double rss = 0, pss = 0;  // MiB, summed
  double web_rss = 0;       // MiB, the web process's own
};

// Prints each process of the tree with its largest regions; the summed Rss and Pss.
Reading memory(const char* what, int root) {
  Reading sum;
  std::printf("%s:\n", what);
  for (int pid : tree(root)) {
    const double rss = kib(pid, "Rss:") / 1024.0, pss = kib(pid, "Pss:") / 1024.0;
    // Pages no other process maps: what this one alone costs (a library's code the web process runs too is not).
    const double own = (kib(pid, "Private_Clean:") + kib(pid, "Private_Dirty:")) / 1024.0;
    sum.rss += rss;
    sum.pss += pss;
    if (comm(pid).starts_with("WebKitWebProces")) sum.web_rss += rss;
    std::printf("  %-18s Rss %6.1f MiB  Pss %6.1f MiB  private %6.1f MiB\n      threads %s\n", comm(pid).c_str(), rss,
                pss, own, threads(pid).c_str());
    std::vector<std::pair<long, std::string>> largest;
    const auto by_name = regions(pid);
    for (const auto& [name, kb] : by_name) largest.emplace_back(kb.first, name);
    std::sort(largest.rbegin(), largest.rend());
    std::string line;
    static const std::size_t shown = std::stoul(core::env::get("TAMSU_BENCH_REGIONS").value_or("7"));
    for (std::size_t i = 0; i < std::min<std::size_t>(largest.size(), shown); ++i)
      line += (i ? ", " : "") + largest[i].second + " " + std::to_string(largest[i].first / 1024) + "." +
              std::to_string(largest[i].first % 1024 * 10 / 1024);
    std::printf("      %s MiB\n", line.c_str());
    if (const auto code = by_name.find("compiled script"); code != by_name.end())
      std::printf("      compiled script Rss %.1f MiB\n", static_cast<double>(code->second.first) / 1024.0);
    // Where the web process's mappings come from: its allocator's regions split at each run of pages given back.
    if (comm(pid).starts_with("WebKitWebProces")) std::printf("      mappings %s\n", describe(mappings(pid)).c_str());
  }
  std::printf("  summed             Rss %6.1f MiB  Pss %6.1f MiB\n", sum.rss, sum.pss);
  return sum;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The regular files `root`'s processes map (libraries, fonts, data).
std::set<std::string> mapped_files(int root) {
  std::set<std::string> out;
  for (int pid : tree(root)) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
      if (const auto slash = line.find(" /"); slash != std::string::npos) {
        const std::string path = line.substr(slash + 1);
        if (!path.starts_with("/SYSV") && !path.starts_with("/memfd:") && !path.starts_with("/dev/") &&
            !path.ends_with(" (deleted)"))
          out.insert(path);
      }
  }
  return out;
}

// The program's libraries, as the dynamic loader finds them.
std::set<std::string> linked_libraries(const std::string& program) {
  core::process::Command ldd;
  ldd.program = "ldd";
  ldd.args = {program};
  ldd.stderr_mode = core::process::Stdio::Null;
  std::set<std::string> out;
  std::istringstream lines(core::process::run(ldd).stdout_bytes);
  for (std::string line; std::getline(lines, line);)
    if (const auto arrow = line.find("=> /"); arrow != std::string::npos)
      out.insert(line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3));
  return out;
}

// Drops what the page cache holds of `files` that no running process maps.
void drop_from_page_cache(const std::set<std::string>& files) {
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The same chat as one plain page for the bare window: each message a
// paragraph, each photo's preview an image served beside it. The page reads
// itself from its end to its top a screen at a time, and back, then says so.
class PlainChat {
 public:
  PlainChat(int messages, int picture_every) : messages_(messages), every_(picture_every) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  bool read() const { return read_; }

 private:
  void serve(int fd) {
    std::string buffer, request;
    while (bench::read_request(fd, buffer, request)) {
      const std::string path = request.substr(request.find(' ') + 1, request.find(' ', 4) - request.find(' ') - 1);
      std::string body, type = "text/html";
      if (path == "/read") {
        read_ = true;
      } else if (path.starts_with("/photo/")) {
        body = noise_png(320, 240, static_cast<unsigned>(std::stoi(path.substr(7))) + 1);
        type = "image/png";
      } else {
        body = "<!doctype html><body style='margin:0'>";
        for (int n = 1; n <= messages_; ++n) {
          body += "<p>" + long_chat_text(n) + "</p>";
          if (n == 1 || n % every_ == 0)
            body += "<img src='/photo/" + std::to_string(n) + "' width=320 height=240 loading=lazy>";
        }
        body +=
            "<script>const s = document.scrollingElement; let up = true; s.scrollTop = s.scrollHeight;"
            "const step = setInterval(() => { if (up) { s.scrollTop -= innerHeight; up = s.scrollTop > 0; }"
            " else { s.scrollTop += innerHeight; if (s.scrollTop + innerHeight >= s.scrollHeight) {"
            " clearInterval(step); fetch('/read'); } } }, 60);</script>";
      }
      bench::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  }
  int messages_, every_;
  std::atomic<bool> read_{false};
  bench::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

// The bare window at `url` (an empty page when empty), its memory once `ready` holds and its drawing settled.
// With `files`, the files its processes map are added to them.
Reading bare_window(const char* what, const std::string& url, const std::function<bool()>& ready,
                    const std::string& size = "", std::set<std::string>* files = nullptr) {
  const BareHome home;
  core::process::Command bare;
  bare.program = TAMSU_BARE_WINDOW_BIN;
  home.apply(bare);
  if (!url.empty()) bare.args = {"--url", url};
  if (!size.empty()) bare.args.insert(bare.args.end(), {"--size", size});
  bare.stdout_mode = core::process::Stdio::Null;
  bare.stderr_mode = core::process::Stdio::Null;
  bare.end_with_parent = true;
  auto child = core::process::Child::spawn(bare);
  for (int i = 0; i < 100 && web_process(child.pid()) < 0; ++i) std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 1200 && !ready(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);  // its first paint, or its last
  if (files) files->merge(mapped_files(child.pid()));
  const Reading reading = what ? memory(what, child.pid()) : Reading{};
  child.signal_group(SIGKILL);
  child.wait();
  return reading;
}

// The page script's view of the open transcript: its rows' texts and drawn pictures.
constexpr const char* kTranscriptHelpers = R"JS(
  const log = () => q('[role=log][aria-label="Conversation messages"]');
  const drawn = () => [...(log()?.querySelectorAll('.tamsu-collage img') ?? [])].filter((i) => i.complete && i.naturalWidth > 0).length;
  const says = (text) => transcript().includes(text);
)JS";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The page's heaviest script work in the window: opening the long chat and
// reading it to its top, by the wall clock and the web process's processor.
struct ScriptWork {
  // The web process's processor from Bob's first message to the syncs settled: all its threads / its main thread.
  double sync_cpu_ms = 0, sync_main_ms = 0;
  double open_ms = 0, open_cpu_ms = 0, open_main_ms = 0;
  double up_ms = 0, up_cpu_ms = 0, up_main_ms = 0;
  // The program's own processor over the read up: all its threads / its main (GTK) thread, where the page's
  // commands are read.
  double up_program_ms = 0, up_program_main_ms = 0;
  std::vector<double> up_frames;  // each step's scroll to its second frame drawn, ms
  std::vector<double> key_ms;     // each key typed while sending: from its key press to its text in the composer
};

// The web process's anonymous memory every 50 ms, by the step the window is at.
class AnonymousTrace {
 public:
  explicit AnonymousTrace(int pid) : pid_(pid), sampler_([this] { sample(); }) {}
  ~AnonymousTrace() { stop(); }
  AnonymousTrace(const AnonymousTrace&) = delete;
  AnonymousTrace& operator=(const AnonymousTrace&) = delete;

  // From now on the samples count for `step`.
  void step(const std::string& name) {
    const std::lock_guard lock(mutex_);
    steps_.push_back({name, now_ms()});
  }
  void stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  double highest() {
    const std::lock_guard lock(mutex_);
    double high = 0;
    for (const auto& sample : samples_) high = std::max(high, sample.second);
    return high;
  }
  // Per step: its highest anonymous MiB, when it was reached after the step began, and the step's last sample.
  void print() {
    stop();
    std::printf("the web process's anonymous memory, sampled every 50 ms (%zu samples):\n", samples_.size());
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const double from = steps_[i].at, to = i + 1 < steps_.size() ? steps_[i + 1].at : 1e300;
      double high = 0, high_at = 0, last = 0;
      for (const auto& [at, mib] : samples_) {
        if (at < from || at >= to) continue;
        if (mib > high) high = mib, high_at = at - from;
        last = mib;
      }
      std::printf("  %-30s highest %6.1f MiB at %6.1f s, last %6.1f MiB\n", steps_[i].name.c_str(), high,
                  high_at / 1000, last);
    }
  }

 private:
  struct Step {
    std::string name;
    double at;
  };
  static double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sample() {
    while (running_) {
      const long anonymous = kib(pid_, "Anonymous:");
      {
        const std::lock_guard lock(mutex_);
        if (!steps_.empty() && anonymous > 0) samples_.emplace_back(now_ms(), static_cast<double>(anonymous) / 1024.0);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  int pid_;
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::vector<std::pair<double, double>> samples_;
  std::atomic<bool> running_{true};
  std::thread sampler_;
};

struct WindowRun {
  std::string env;
  Reading workspace, written, at_open, at_first, sent, rested;
  double web_rested = 0;  // the web process's own Rss at rest, MiB
  // The web process's anonymous MiB: the highest sampled from the opening, after the sends, at rest.
  double anonymous_high = 0, anonymous_sent = 0, anonymous_rested = 0;
  ScriptWork work;
  int shown_pictures = 0;
};

// One window under `env` through the whole conversation; the failure is the test's.
void run_window(const std::vector<std::pair<std::string, std::string>>& env, int messages, WindowRun& out) {
  out.env = env_name(env);
  std::printf("\n== the window with %s ==\n", out.env.c_str());
  SignedInWindow window({.account = "acct_membench0001", .email = "ada@example.test", .env = env});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  const int root = window.session.program_pid();
  ASSERT_GT(root, 0);
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return window.session.run(std::string(kPageHelpers) + kTranscriptHelpers + interface_e2e::when(ready, body));
  };
  std::this_thread::sleep_for(3s);
  out.workspace = memory("tamsu-desktop, empty workspace", root);

  // Bob becomes Ada's contact and writes the conversation; the first and every tenth message carry a photo.
  OtherDevice bob;
  const std::string conversation = contact_opens_a_chat(flow, bob, "bob@example.test", "Bob", "acct_membench0001");
  ASSERT_FALSE(conversation.empty()) << flow.shown();
  const auto nav = [](const std::string& name) {
    return "[...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith('" + name +
           "'))";
  };
  const int web = web_process(root);
  ASSERT_GT(web, 0);
  const auto [cpu_before_sync, main_before_sync] = processor_ms(web);
  ASSERT_TRUE(write_long_chat(bob, conversation, messages, 10));
  std::printf("seeded %d messages, %d with a photo\n", messages, messages / 10 + 1);
  // The window heard of each as it came; its syncs settle.
  std::this_thread::sleep_for(5s);
  const auto [cpu_after_sync, main_after_sync] = processor_ms(web);
  out.work.sync_cpu_ms = cpu_after_sync - cpu_before_sync;
  out.work.sync_main_ms = main_after_sync - main_before_sync;
  out.written = memory("tamsu-desktop, the chat written, not opened", root);

  // Ada opens it: its latest message and pictures show.
  const std::string last = long_chat_text(messages);
  ASSERT_EQ(flow.when(nav("Chats"), nav("Chats") + ".click(); done(true);"), json(true));
  ASSERT_TRUE(flow.channel("Contact")) << flow.shown();
  ASSERT_EQ(flow.when("row('Bob')"), json(true)) << flow.shown();
  std::printf("the web process's JSC_ variables: %s\n", environment(web, "JSC_").c_str());
  AnonymousTrace trace(web);
  trace.step("opening");
  // Timed in the page from the click to the latest message and a picture shown.
  const auto [cpu_before_open, main_before_open] = processor_ms(web);
  const json opened_in = page(
      "true", "const t0 = performance.now(); row('Bob').click(); const shown = () => { if (says(" + json(last).dump() +
                  ") && drawn() > 0) done(performance.now() - t0); else "
                  "requestAnimationFrame(shown); }; shown();");
  const auto [cpu_after_open, main_after_open] = processor_ms(web);
  ASSERT_TRUE(opened_in.is_number()) << opened_in.dump() << flow.shown();
  out.work.open_ms = opened_in.get<double>();
  out.work.open_cpu_ms = cpu_after_open - cpu_before_open;
  out.work.open_main_ms = main_after_open - main_before_open;
  std::this_thread::sleep_for(3s);
  out.at_open = memory("tamsu-desktop, the conversation opened", root);

  // Read up to the first message a screen at a time; at the top the next older page is read.
  const std::string first = long_chat_text(1);
  trace.step("reading up");
  const auto up_started = std::chrono::steady_clock::now();
  const auto [cpu_before_up, main_before_up] = processor_ms(web);
  const auto [program_before_up, program_main_before_up] = processor_ms(root);
  // A screen holds at least one message: the chat's length bounds the steps.
  for (int step = 0; step < messages + 400; ++step) {
    const json seen = page("log()",
                           "const t0 = performance.now(); log().scrollTop = Math.max(0, log().scrollTop - "
                           "log().clientHeight); requestAnimationFrame(() => requestAnimationFrame(() => { const "
                           "frame = performance.now() - t0; setTimeout(() => done({first: says(" +
                               json(first).dump() + ") && log().scrollTop === 0, drawn: drawn(), frame}), 60); }));");
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    out.shown_pictures = std::max(out.shown_pictures, seen.value("drawn", 0));
    out.work.up_frames.push_back(seen.value("frame", 0.0));
    if (seen.value("first", false)) break;
  }
  const auto [cpu_after_up, main_after_up] = processor_ms(web);
  const auto [program_after_up, program_main_after_up] = processor_ms(root);
  out.work.up_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - up_started).count();
  out.work.up_cpu_ms = cpu_after_up - cpu_before_up;
  out.work.up_main_ms = main_after_up - main_before_up;
  out.work.up_program_ms = program_after_up - program_before_up;
  out.work.up_program_main_ms = program_main_after_up - program_main_before_up;
  ASSERT_EQ(page("says(" + json(first).dump() + ")"), json(true)) << "never reached the first message";
  std::this_thread::sleep_for(3s);
  out.at_first = memory("tamsu-desktop, read up to the first message", root);

  // Back at the latest, Ada sends 10 messages.
  trace.step("back at the latest, sending");
  ASSERT_EQ(page("log()", "log().scrollTop = log().scrollHeight; done(true);"), json(true));
  ASSERT_EQ(page("says(" + json(last).dump() + ")"), json(true)) << flow.shown();
  // Each typed key, from its key press reaching the page (the window's first listener) to the end of its input
  // event's handling, the composer drawn with the new text (a window listener's microtask runs after the page's
  // own listeners and their work). The key event's own time stamp is not on the page's clock here.
  ASSERT_EQ(page("true",
                 "window.__keyTimes = []; let pressed = 0; addEventListener('keydown', () => { pressed = "
                 "performance.now(); }, true); addEventListener('input', () => { const from = pressed; "
                 "queueMicrotask(() => window.__keyTimes.push(performance.now() - from)); }); done(true);"),
            json(true));
  for (int i = 1; i <= 10; ++i) {
    const std::string text = "Ada's answer " + std::to_string(i);
    // The composer is typed into once the last message has left it.
    ASSERT_EQ(page("q('textarea[aria-label=Message]')?.value === ''"), json(true)) << flow.shown();
    ASSERT_TRUE(flow.type("textarea[aria-label=Message]", text + kEnterKey));
    ASSERT_EQ(page("says(" + json(text).dump() + ")"), json(true)) << flow.shown();
  }
  trace.step("after the sends");
  const json keys = page("true", "done(window.__keyTimes);");
  ASSERT_TRUE(keys.is_array()) << keys.dump();
  for (const json& ms : keys) out.work.key_ms.push_back(ms.get<double>());
  std::this_thread::sleep_for(3s);
  out.sent = memory("tamsu-desktop, 10 messages sent", root);
  out.anonymous_sent = kib(web, "Anonymous:") / 1024.0;
  trace.step("resting");
  // What stays once the window rests: the garbage of the work is collected by then.
  std::this_thread::sleep_for(30s);
  out.rested = memory("tamsu-desktop, 30 s later", root);
  out.web_rested = kib(web, "Rss:") / 1024.0;
  out.anonymous_rested = kib(web, "Anonymous:") / 1024.0;
  out.anonymous_high = trace.highest();
  trace.print();
}

// The conversation's lengths to measure, from TAMSU_BENCH_MESSAGES ("1000,5000,20000").
std::vector<int> lengths() {
  std::vector<int> out;
  std::istringstream list(core::env::get("TAMSU_BENCH_MESSAGES").value_or("1000"));
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

// The steps a window's memory is read at, by name.
std::vector<std::pair<const char*, Reading>> steps_of(const WindowRun& run) {
  return {{"empty workspace", run.workspace},  {"chat written", run.written},  {"conversation opened", run.at_open},
          {"read to the first", run.at_first}, {"10 messages sent", run.sent}, {"30 s later", run.rested}};
}

struct Length {
  int messages;
  std::vector<WindowRun> runs;
};

// Each window's memory beside the bare window's at every step, the goal's ratio named.
void print_memory(const Length& length, const Reading& floor, const Reading& sized) {
  for (const WindowRun& run : length.runs) {
    std::printf(
        "\n%d messages, the window with %s, summed over its processes, beside the bare window (Rss %.1f MiB, Pss "
        "%.1f MiB):\n",
        length.messages, run.env.c_str(), floor.rss, floor.pss);
    for (const auto& [what, r] : steps_of(run))
      std::printf("  %-22s Rss %6.1f MiB %5.2f×  Pss %6.1f MiB %5.2f×   at the same size: Rss %5.2f×  Pss %5.2f×\n",
                  what, r.rss, r.rss / floor.rss, r.pss, r.pss / floor.pss, r.rss / sized.rss, r.pss / sized.pss);
    std::printf(
        "  (goal at every step, read to the first too: <= 1.3×; pictures drawn at once at most: %d; the bare window "
        "at 1480×980: Rss %.1f MiB, Pss %.1f MiB)\n",
        run.shown_pictures, sized.rss, sized.pss);
  }
}

// From each length to the next, how much each step's memory grew per 1,000 messages, summed and the web process's.
void print_growth(const std::vector<Length>& lengths) {
  if (lengths.size() < 2) return;
  std::printf("\ngrowth per 1,000 messages, summed Rss / Pss / the web process's Rss, MiB:\n");
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    const Length &a = lengths[i], &b = lengths[i + 1];
    const double per = 1000.0 / (b.messages - a.messages);
    for (const WindowRun& run : a.runs) {
      const auto next = std::ranges::find(b.runs, run.env, &WindowRun::env);
      if (next == b.runs.end()) continue;
      std::printf("  %d to %d messages, the window with %s:\n", a.messages, b.messages, run.env.c_str());
      const auto from = steps_of(run), to = steps_of(*next);
      for (std::size_t s = 0; s < from.size(); ++s)
        std::printf("    %-22s %6.2f / %6.2f / %6.2f\n", from[s].first, (to[s].second.rss - from[s].second.rss) * per,
                    (to[s].second.pss - from[s].second.pss) * per,
                    (to[s].second.web_rss - from[s].second.web_rss) * per);
    }
  }
}

TEST(DesktopMemory, ALongConversationWithPicturesBesideTheBareWindow) {
  testing::private_display();
  std::printf("load at the start: %s, cores %s\n", load().c_str(), bench::cpus().c_str());
  if (core::env::get("TAMSU_BENCH_PAGE_CACHE") != "as-found") {
    std::set<std::string> files = linked_libraries(TAMSU_DESKTOP_E2E_BIN);
    bare_window(
        nullptr, "", [] { return true; }, "", &files);
    drop_from_page_cache(files);
    std::printf("the %zu files the windows map were dropped from the page cache\n", files.size());
  }
  const Reading floor = bare_window("bare window, empty page at first paint", "", [] { return true; });
  const Reading sized = bare_window(
      "bare window at the main window's 1480×980, empty page at first paint", "", [] { return true; }, "1480x980");
  std::vector<Length> measured;
  for (const int messages : lengths()) {
    std::printf("\n==== %d messages ====\n", messages);
    PlainChat plain(messages, 10);
    const Reading content = bare_window("bare window, the same chat as a plain page read to its top and back",
                                        plain.url(), [&] { return plain.read(); });
    Length& length = measured.emplace_back(Length{messages, {}});
    std::vector<WindowRun>& runs = length.runs;
    for (const auto& env : window_envs()) {
      run_window(env, messages, runs.emplace_back());
      // A window that never got through the chat is said so; the others still compare.
      if (runs.back().rested.rss == 0) {
        std::printf("the window with %s did not get through the chat\n", runs.back().env.c_str());
        runs.pop_back();
      }
    }

    std::printf("load after %d messages: %s\n", messages, load().c_str());
    print_memory(length, floor, sized);
    std::printf("\nthe page's script work (web process processor: all its threads / its main thread):\n");
    std::printf("  %-40s %-30s %-36s %s\n", "window's environment", "open: wall, processor ms",
                "read to the top: wall, processor ms", "frame after a step median/p95; web Rss at rest");
    for (const WindowRun& run : runs) {
      const ScriptWork& w = run.work;
      std::printf(
          "  %-40s %6.0f  %6.0f / %6.0f       %6.0f  %6.0f / %6.0f (%3zu steps)   %5.1f / %5.1f ms; %6.1f MiB\n",
          run.env.c_str(), w.open_ms, w.open_cpu_ms, w.open_main_ms, w.up_ms, w.up_cpu_ms, w.up_main_ms,
          w.up_frames.size(), median(w.up_frames), p95(w.up_frames), run.web_rested);
    }
    // The page's clock counts whole milliseconds: the mean of many keys tells finer than their median.
    std::printf("a key typed in the composer while sending, from its press to its text drawn, mean / median / p95:\n");
    for (const WindowRun& run : runs)
      std::printf("  %-40s %5.2f / %5.2f / %5.2f ms (%zu keys)\n", run.env.c_str(), mean(run.work.key_ms),
                  median(run.work.key_ms), p95(run.work.key_ms), run.work.key_ms.size());
    std::printf("the web process's processor while the chat arrived by sync, all its threads / its main thread:\n");
    for (const WindowRun& run : runs)
      std::printf("  %-40s %6.0f / %6.0f ms\n", run.env.c_str(), run.work.sync_cpu_ms, run.work.sync_main_ms);
    std::printf("the program's processor over the read to the top, all its threads / its main thread:\n");
    for (const WindowRun& run : runs)
      std::printf("  %-40s %6.0f / %6.0f ms\n", run.env.c_str(), run.work.up_program_ms, run.work.up_program_main_ms);
    std::printf("the web process's anonymous memory: highest from the opening / after the 10 sent / 30 s later:\n");
    for (const WindowRun& run : runs)
      std::printf("  %-40s %6.1f / %6.1f / %6.1f MiB\n", run.env.c_str(), run.anonymous_high, run.anonymous_sent,
                  run.anonymous_rested);
    std::printf(
        "the same chat as a plain page in the bare window, read to its top and back: Rss %.1f MiB %.2f×, Pss "
        "%.1f MiB %.2f×\n",
        content.rss, content.rss / floor.rss, content.pss, content.pss / floor.pss);
  }
  print_growth(measured);
}

// The long chat on a desktop without a GPU: the window with it open, its
// composer focused, idle, the pointer moved into the transcript and keys
// typed, beside the bare window in the same drawing mode and in WebKit's own.
TEST(DesktopMemory, TheLongChatOnADesktopWithoutAGpu) {
  const int messages = lengths().front();
  compare_without_gpu("acct_membench0002", messages, 10, 20);
}

}  // namespace
}  // namespace tamsu::desktop
