// Resuming a long session: print mode (`tamsu -p --session ID hello`) and the
// full-screen client (`tamsu --session ID`, on a pseudo-terminal) with
// sessions of 1,000, 10,000 and 100,000 messages of the benchmarks' long
// conversation (user prompts, assistant thinking and text with a read call,
// the read's results, answers; sizes below), without a compaction, so the
// whole history is the context. The model server is a
// loopback chat-completions server that reads each request whole and answers
// with a short stream. Every run resumes the session as it was written (each
// appends a turn, which is put back before the next).
//
// For each size it prints print mode's wall time and peak resident set
// (wait4), and the client's resume time (start to the last message's text on
// the terminal) and its resident set once the screen has been quiet for a
// second, the database's size and the request's; then each figure's growth
// per message between the sizes, and the figures at the largest size beside
// the goals derived from the measured peer figures.
//
//   tamsu_bench_long_resume [--runs N] [--baseline PROGRAM] [--keep] [SIZES...]
//
// --baseline runs another build of `tamsu` in turn with this one (A B A B)
// and prints this one over it; the time goals are stated against it. --keep
// leaves the stores (for a heap profile of one run) and prints where they are.
// Pin it to two cores: taskset -c 2,3 build/bench/tamsu_bench_long_resume

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "long_session.hpp"
#include "loopback_http.hpp"
#include "machine_load.hpp"
#include "pty_terminal.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The measured figures (MiB, KiB a message, ratios) the goals derive from.
constexpr double kPeerPrintPeakMiB = 451.4;  // the peer's print-mode peak at 100,000 messages
constexpr double kPrintTimeLead = 1.8;       // peer time over ours at 100,000 (issue's run)
constexpr double kOurClientGrowthKiB = 2.2;
constexpr double kPeerClientGrowthKiB[] = {1.7, 1.3};
constexpr double kClientLeadSmall = 0.17;  // ours over the peer's idle memory at 1,000
constexpr double kClientLeadLarge = 0.75;  // at 100,000
constexpr double kGoalShare = 0.5;
constexpr double kTimeGoalShare = 0.3;

// Prompts of 200 bytes, answers of 280, read results of 560: the database
// holds about 920 bytes a message, more than the 670 of the (67 MB
// for 100,000 messages), so the figures err on the heavy side.
constexpr tamsu_bench::MessageSizes kSizes{200, 80, 120, 560, 280};

std::atomic<std::size_t> largest_request{0};

// Every chat-completions request is read whole and answered with a short stream.
void serve(int fd) {
  std::string buffer, request;
  while (tamsu::bench::read_request(fd, buffer, request)) {
    std::size_t seen = largest_request.load();
    while (request.size() > seen && !largest_request.compare_exchange_weak(seen, request.size())) {
    }
    if (request.find("/chat/completions") == std::string::npos) {
      tamsu::bench::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    const std::string body = tamsu::bench::sse_text("resumed.") + tamsu::bench::sse_end();
    if (!tamsu::bench::write_all(fd, tamsu::bench::kEventStreamHead) || !tamsu::bench::write_chunk(fd, body) ||
        !tamsu::bench::write_all(fd, "0\r\n\r\n")) {
      return;
    }
  }
}

std::string marker_of(int messages) { return "historyends" + std::to_string(messages) + "here"; }

struct Store {
  fs::path root, store, home, project;
  fs::path pristine;  // the session as written, put back before every run
  std::string session_id = tamsu_bench::kSession;
  int messages = 0;
  std::uintmax_t db_bytes = 0;
};

// A store of one session of `messages` messages, the last an answer that ends in the marker.
Store make_store(int messages, const std::string& base_url) {
  Store s;
  std::string pattern = (fs::temp_directory_path() / "tamsu-resume-bench-XXXXXX").string();
  s.root = ::mkdtemp(pattern.data());
  s.store = s.root / "store";
  s.home = s.root / "home";
  s.project = s.root / "project";
  s.messages = messages;
  for (const auto& dir : {s.store, s.home, s.project}) fs::create_directories(dir);
  const nlohmann::json settings = {{"default_provider", "local"},
                                   {"default_model", "bench"},
                                   {"providers", {{{"name", "local"}, {"base_url", base_url}}}},
                                   {"update_check", {{"enabled", false}}},
                                   {"compaction", {{"enabled", false}}},
                                   {"retry", {{"enabled", false}}}};
  std::ofstream(s.store / "settings.json") << settings.dump();
  {
    auto conn = tamsu::session::open_db(s.store / "sessions.db");
    tamsu::session::create_session_with_id(conn, s.session_id, fs::canonical(s.project).string());
    conn.exec("BEGIN;");
    std::optional<std::string> leaf;
    for (int n = 0; n + 1 < messages; ++n)
      tamsu::session::append_entry(conn, s.session_id, tamsu_bench::make_message(n, leaf, kSizes));
    tamsu::core::types::AssistantMessage last;
    last.content = {
        tamsu::core::types::AssistantContent::Text{tamsu_bench::words(600, messages) + marker_of(messages)}};
    last.provider = "local";
    last.model = "bench";
    tamsu::session::append_entry(conn, s.session_id,
                                 tamsu::session::SessionEntry::Message{tamsu_bench::next_base(messages, leaf), last});
    conn.exec("COMMIT;");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  s.db_bytes = fs::file_size(s.store / "sessions.db");
  s.pristine = s.root / "sessions.pristine.db";
  fs::copy_file(s.store / "sessions.db", s.pristine);
  return s;
}

// Every run resumes the session as it was written: a run appends a turn, and
// the client's marker, in the last message written, would move off its screen.
void restore(const Store& s) {
  for (const char* name : {"sessions.db-wal", "sessions.db-shm"}) fs::remove(s.store / name);
  fs::copy_file(s.pristine, s.store / "sessions.db", fs::copy_options::overwrite_existing);
}

// The stores made, removed at the end unless kept.
struct Stores {
  bool keep = false;
  std::vector<Store> list;
  ~Stores() {
    for (const auto& s : list) {
      if (keep) {
        std::printf("kept: %s (TAMSU_STORAGE_ROOT=%s HOME=%s tamsu --cwd %s -p --session %s hello)\n", s.root.c_str(),
                    s.store.c_str(), s.home.c_str(), s.project.c_str(), s.session_id.c_str());
      } else {
        std::error_code ec;
        fs::remove_all(s.root, ec);
      }
    }
  }
};

std::vector<std::pair<std::string, std::string>> environment(const Store& s) {
  return {{"HOME", s.home.string()},  {"TAMSU_STORAGE_ROOT", s.store.string()},
          {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},
          {"NO_PROXY", "127.0.0.1"},  {"LOCAL_API_KEY", "k"}};
}

struct Sample {
  double ms = 0;
  double mib = 0;
};

// One `tamsu -p --session ID hello`: wall time and peak resident set.
std::optional<Sample> print_run(const std::string& program, const Store& s) {
  const auto env = environment(s);
  const std::vector<std::string> argv = {program,      "--cwd", s.project.string(), "-p", "--session",
                                         s.session_id, "hello"};
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0};
}

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The client resumed: the time until the last message's text is on the
// terminal, and the resident set once the screen has been quiet for a second.
std::optional<Sample> client_run(const std::string& program, const Store& s) {
  const auto start = Clock::now();
  tamsu::bench::Terminal terminal({program, "--cwd", s.project.string(), "--session", s.session_id}, environment(s));
  const std::string marker = marker_of(s.messages);
  if (!terminal.read_until(120s, [&] { return terminal.has(marker); })) return std::nullopt;
  const auto shown = terminal.arrival(marker);
  Sample out;
  out.ms = std::chrono::duration<double, std::milli>(shown.value_or(Clock::now()) - start).count();
  // Quiet for a second (the footer's late figures drawn), at most ten.
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = terminal.size();
    terminal.drain(1s);
    if (terminal.size() == before) break;
  }
  out.mib = resident_mib(terminal.pid());
  terminal.write("/quit\r");
  terminal.read_until(5s, [] { return false; });
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  double print_ms = 0, print_mib = 0, client_ms = 0, client_mib = 0;
};

struct Program {
  std::string label;
  std::string path;
  std::vector<Figures> by_size;
};

fs::path own_tamsu() { return fs::canonical("/proc/self/exe").parent_path().parent_path() / "agent" / "cli" / "tamsu"; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool keep = false;
  std::vector<int> sizes;
  std::vector<Program> programs = {{"tamsu", own_tamsu().string(), {}}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      programs.push_back({"baseline", argv[++i], {}});
    } else if (arg == "--keep") {
      keep = true;
    } else if (std::atoi(arg.c_str()) > 0) {
      sizes.push_back(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--baseline PROGRAM] [--keep] [SIZES...]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1'000, 10'000, 100'000};

  tamsu::bench::LoopbackListener server(serve);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  std::printf("cpus %s, load %s at the start; medians of %d runs, programs in turn\n", tamsu::bench::cpus().c_str(),
              tamsu::bench::loadavg().c_str(), runs);

  Stores stores;
  stores.keep = keep;
  for (int messages : sizes) {
    stores.list.push_back(make_store(messages, base_url));
    const Store& s = stores.list.back();
    largest_request = 0;
    std::printf("\n%d messages: database %.1f MB\n", messages, s.db_bytes / 1e6);
    for (auto& p : programs) p.by_size.emplace_back();
    std::vector<std::vector<double>> pm(programs.size()), pt(programs.size()), cm(programs.size()), ct(programs.size());
    for (int r = 0; r < runs; ++r) {
      for (std::size_t k = 0; k < programs.size(); ++k) {
        restore(s);
        auto printed = print_run(programs[k].path, s);
        restore(s);
        auto client = client_run(programs[k].path, s);
        if (!printed || !client) {
          std::fprintf(stderr, "%s failed at %d messages (%s)\n", programs[k].label.c_str(), messages,
                       printed ? "client" : "print mode");
          return 1;
        }
        pt[k].push_back(printed->ms);
        pm[k].push_back(printed->mib);
        ct[k].push_back(client->ms);
        cm[k].push_back(client->mib);
      }
    }
    for (std::size_t k = 0; k < programs.size(); ++k) {
      Figures& f = programs[k].by_size.back();
      f = {median(pt[k]), median(pm[k]), median(ct[k]), median(cm[k])};
      std::printf("  %-8s print mode %8.1f ms  peak %7.1f MiB   client resumed in %8.1f ms  idle %7.1f MiB\n",
                  programs[k].label.c_str(), f.print_ms, f.print_mib, f.client_ms, f.client_mib);
    }
    std::printf("  largest request %.1f MB, load %s\n", largest_request.load() / 1e6, tamsu::bench::loadavg().c_str());
  }

  std::printf("\ngrowth per message between sizes (KiB a message; ms per 1,000 messages):\n");
  for (const auto& p : programs) {
    for (std::size_t i = 1; i < sizes.size(); ++i) {
      const double n = sizes[i] - sizes[i - 1];
      const Figures& a = p.by_size[i - 1];
      const Figures& b = p.by_size[i];
      std::printf("  %-8s %6d -> %6d: print peak %5.2f KiB  client idle %5.2f KiB   print %6.2f ms  client %6.2f ms\n",
                  p.label.c_str(), sizes[i - 1], sizes[i], (b.print_mib - a.print_mib) * 1024 / n,
                  (b.client_mib - a.client_mib) * 1024 / n, (b.print_ms - a.print_ms) * 1000 / n,
                  (b.client_ms - a.client_ms) * 1000 / n);
    }
  }

  // The client's peer figure at 100,000 messages, from the growths and
  // leads: ours is 0.17x a peer at 1,000 and 0.75x at 100,000, growing 2.2 KiB
  // a message against the peer's g, so the peer holds P = 99,000 (2.2 - 0.75 g)
  // / 0.58 KiB at 1,000 and P + 99,000 g at 100,000; the lower peer counts.
  double peer_client_mib = 1e9;
  for (double g : kPeerClientGrowthKiB) {
    const double small = 99'000 * (kOurClientGrowthKiB - kClientLeadLarge * g) / (kClientLeadLarge - kClientLeadSmall);
    peer_client_mib = std::min(peer_client_mib, (small + 99'000 * g) / 1024);
  }
  const Figures& last = programs[0].by_size.back();
  std::printf("\nat %d messages beside the goals (the peers' figures are the issue's measurements):\n", sizes.back());
  std::printf("  print mode peak  %7.1f MiB  goal <= %.1f MiB (0.5 x the peer's 451.4)   %.2fx the peer\n",
              last.print_mib, kGoalShare * kPeerPrintPeakMiB, last.print_mib / kPeerPrintPeakMiB);
  std::printf(
      "  client idle      %7.1f MiB  goal <= %.1f MiB (0.5 x the lower peer's %.1f, derived from the issue's "
      "growths and leads)   %.2fx the peer\n",
      last.client_mib, kGoalShare * peer_client_mib, peer_client_mib, last.client_mib / peer_client_mib);
  if (programs.size() == 2) {
    const Figures& base = programs[1].by_size.back();
    // The run had the peer at 1.8x our time; the goal 0.3x the peer is 0.54x that run's time.
    const double share = kTimeGoalShare * kPrintTimeLead;
    std::printf(
        "  print mode time  %7.1f ms   goal <= %.1f ms (0.3 x the peer's, which was 1.8 x the baseline's %.1f)"
        "   %.2fx the baseline\n",
        last.print_ms, share * base.print_ms, base.print_ms, last.print_ms / base.print_ms);
    std::printf(
        "  client resume    %7.1f ms   (the issue gives no peer time for the client; baseline %.1f ms, %.2fx)\n",
        last.client_ms, base.client_ms, last.client_ms / base.client_ms);
    std::printf("  baseline peaks   print %.1f MiB, client %.1f MiB\n", base.print_mib, base.client_mib);
  } else {
    std::printf(
        "  print mode time  %7.1f ms   (its goal, 0.3 x the peer's, is stated against --baseline: the issue "
        "gives the peer's time only as 1.8 x the run it measured)\n",
        last.print_ms);
    std::printf("  client resume    %7.1f ms   (the issue gives no peer time for the client)\n", last.client_ms);
  }
  std::printf("load %s at the end\n", tamsu::bench::loadavg().c_str());
  return 0;
}
