// The terminal client's first streamed delta, from the model server's write
// to the text on the terminal: the real `tamsu` on a pseudo-terminal against
// a chat-completions server on 127.0.0.1 (a free port) that sends each
// answer's first delta after a quiet spell and notes when it wrote it; a
// reader of the terminal's master side notes when that delta's text arrives.
// Beside it, the floor: `curl -N` of the same stream on the same kind of
// terminal, which copies the bytes through and nothing else. Then one long
// answer (400 deltas 5 ms apart) for the frames it takes, which should stay
// near one per 33 ms. The client resumes a session of HISTORY messages of the
// benchmarks' long conversation (prompts, thinking with read calls, read
// results, answers), so the transcript holds thousands of rows when each turn
// is drawn; the tail of the first delta's times (p90, p99) is printed beside
// the goal, with the load.
//
//   tamsu_bench_tui_first_delta_bench [TURNS [PROGRAM [HISTORY]]]   (PROGRAM "" for the build's own)
//
// TURNS is 40 by default, PROGRAM the build's own `tamsu`, HISTORY 2,500
// messages (10,000 rows at 120 columns as plain text; 0 for a new session).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "long_session.hpp"
#include "loopback_http.hpp"
#include "machine_load.hpp"
#include "pty_terminal.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tamsu::bench;

constexpr auto kQuietBeforeFirst = 150ms;
constexpr int kLongDeltas = 400;
constexpr auto kLongGap = 5ms;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Every request is answered with a stream whose first delta carries a marker
// ("mk<N>q"), written after a quiet spell; a request that names "longstream"
// gets the long answer instead. The time of each marker's write is kept.
class StreamServer {
 public:
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/v1"; }

  std::map<std::string, Clock::time_point> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Clock::time_point> long_sends() const {
    std::lock_guard lock(mutex_);
    return long_sends_;
  }
  int answered() const { return answered_; }

 private:
  void serve(int fd) {
    std::string buffer, request;
    while (read_request(fd, buffer, request)) {
      if (request.find("/chat/completions") == std::string::npos) {
        write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      if (!write_all(fd, kEventStreamHead)) return;
      const bool long_answer = request.find("longstream") != std::string::npos;
      std::this_thread::sleep_for(kQuietBeforeFirst);
      if (long_answer) {
        for (int i = 0; i < kLongDeltas; ++i) {
          {
            std::lock_guard lock(mutex_);
            long_sends_.push_back(Clock::now());
          }
          if (!write_chunk(fd, sse_text(i % 12 == 11 ? "word.\n\n" : "word "))) return;
          std::this_thread::sleep_for(kLongGap);
        }
      } else {
        const std::string marker = "mk" + std::to_string(next_marker_++) + "q";
        {
          std::lock_guard lock(mutex_);
          sent_[marker] = Clock::now();
        }
        if (!write_chunk(fd, sse_text(marker + " arrives first"))) return;
        std::this_thread::sleep_for(50ms);
        if (!write_chunk(fd, sse_text(", then the rest.") + sse_end())) return;
      }
      if (!write_all(fd, "0\r\n\r\n")) return;
      ++answered_;
    }
  }

  std::atomic<int> next_marker_{0};
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> sent_;
  std::vector<Clock::time_point> long_sends_;
  // Last: it stops first, while what its connections use still exists.
  tamsu::bench::LoopbackListener listener_{[this](int fd) { serve(fd); }};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
// The nearest-rank percentile.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

constexpr const char* kHistorySession = "first-delta-history";
constexpr const char* kHistoryEnd = "historyendshere";

// The session the client resumes: `messages` of the long conversation, the last an answer ending in kHistoryEnd.
void write_history(const std::filesystem::path& db, const std::filesystem::path& cwd, int messages) {
  auto conn = tamsu::session::open_db(db);
  tamsu::session::create_session_with_id(conn, kHistorySession, std::filesystem::canonical(cwd).string());
  conn.exec("BEGIN;");
  std::optional<std::string> leaf;
  const tamsu_bench::MessageSizes sizes{200, 80, 120, 560, 280};
  for (int n = 0; n + 1 < messages; ++n) {
    tamsu::session::append_entry(conn, kHistorySession, tamsu_bench::make_message(n, leaf, sizes));
  }
  tamsu::core::types::AssistantMessage last;
  last.content = {tamsu::core::types::AssistantContent::Text{std::string("The history ends: ") + kHistoryEnd}};
  last.provider = "local";  // the model the resumed session goes on with
  last.model = "bench";
  tamsu::session::append_entry(conn, kHistorySession,
                               tamsu::session::SessionEntry::Message{tamsu_bench::next_base(messages, leaf), last});
  conn.exec("COMMIT;");
}

std::vector<double> latencies(const StreamServer& server, const std::vector<std::pair<std::string, std::size_t>>& seen,
                              const Terminal& terminal) {
  std::vector<double> out;
  const auto sent = server.sent();
  for (const auto& [marker, from] : seen) {
    const auto at = terminal.arrival(marker, from);
    const auto it = sent.find(marker);
    if (at && it != sent.end()) out.push_back(ms_between(it->second, *at));
  }
  return out;
}

std::filesystem::path tamsu_path() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "agent" / "cli" / "tamsu";
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int history = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2'500;
  tamsu::testing::TempDir dir;
  const auto work = dir.path() / "work";
  const auto store = dir.path() / "store";
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(home);
  StreamServer server;
  const nlohmann::json settings = {{"default_provider", "local"},
                                   {"default_model", "bench"},
                                   {"providers", {{{"name", "local"}, {"base_url", server.base_url()}}}},
                                   {"update_check", {{"enabled", false}}},
                                   {"retry", {{"enabled", false}}}};
  tamsu::testing::write_text(store / "settings.json", settings.dump());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()},    {"TAMSU_STORAGE_ROOT", store.string()},
      {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},
      {"NO_PROXY", "127.0.0.1"},  {"LOCAL_API_KEY", "k"}};

  // The floor: one curl per turn, the same stream onto the same terminal.
  std::vector<double> floor_ms;
  {
    const std::string request = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"hello"}]})";
    for (int i = 0; i < turns; ++i) {
      const int marker_before = static_cast<int>(server.sent().size());
      Terminal curl({"/usr/bin/curl", "-sN", "-X", "POST", "-H", "content-type: application/json", "-d", request,
                     server.base_url() + "/chat/completions"},
                    env);
      const std::string marker = "mk" + std::to_string(marker_before) + "q";
      if (!curl.read_until(10s, [&] { return curl.has("[DONE]"); })) {
        std::fprintf(stderr, "curl gave no stream\n");
        return 1;
      }
      auto one = latencies(server, {{marker, 0}}, curl);
      floor_ms.insert(floor_ms.end(), one.begin(), one.end());
    }
  }

  std::vector<double> tamsu_ms;
  std::size_t long_frames = 0;
  double long_seconds = 0;
  {
    std::vector<std::string> args = {argc > 2 && *argv[2] ? std::string(argv[2]) : tamsu_path().string(), "--cwd",
                                     work.string()};
    if (history > 0) {
      write_history(store / "sessions.db", work, history);
      args.insert(args.end(), {"--session", kHistorySession});
    }
    Terminal tamsu(args, env);
    if (!tamsu.read_until(60s, [&] { return tamsu.has(history > 0 ? kHistoryEnd : "Tamsu v"); })) {
      std::fprintf(stderr, "tamsu did not start\n");
      return 1;
    }
    tamsu.drain(500ms);
    std::vector<std::pair<std::string, std::size_t>> seen;
    for (int i = 0; i < turns; ++i) {
      const int answered = server.answered();
      const auto before = server.sent();
      tamsu.write("question " + std::to_string(i));
      tamsu.drain(50ms);
      tamsu.write("\r");
      if (!tamsu.read_until(20s, [&] { return server.answered() > answered; })) {
        std::fprintf(stderr, "turn %d got no answer\n", i);
        return 1;
      }
      for (const auto& [marker, _] : server.sent()) {
        if (!before.contains(marker)) seen.emplace_back(marker, 0);
      }
      tamsu.drain(400ms);
    }
    tamsu_ms = latencies(server, seen, tamsu);

    const int answered = server.answered();
    tamsu.write("longstream please");
    tamsu.drain(50ms);
    tamsu.write("\r");
    tamsu.read_until(30s, [&] { return server.answered() > answered; });
    tamsu.drain(300ms);
    const auto sends = server.long_sends();
    if (sends.size() == static_cast<std::size_t>(kLongDeltas)) {
      const auto from = tamsu.offset_at(sends.front());
      const auto to = tamsu.offset_at(sends.back() + 40ms);
      long_frames = tamsu.count("\x1b[?2026h", from, to);
      long_seconds = ms_between(sends.front(), sends.back()) / 1000.0;
    }
    tamsu.write("/quit\r");
    tamsu.drain(300ms);
  }

  std::printf(
      "first delta, server write to terminal bytes (%zu turns, %lld ms quiet before it, a resumed history of %d "
      "messages; cores %s, load %s):\n",
      tamsu_ms.size(), static_cast<long long>(kQuietBeforeFirst.count()), history, cpus().c_str(), loadavg().c_str());
  std::printf("  tamsu    median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", median(tamsu_ms),
              percentile(tamsu_ms, 90), percentile(tamsu_ms, 99), maximum(tamsu_ms));
  std::printf(
      "  curl -N  median %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms   (floor: the bytes copied through)\n",
      median(floor_ms), percentile(floor_ms, 90), percentile(floor_ms, 99), maximum(floor_ms));
  std::printf("  goal: tamsu p90 and p99 <= 3 ms (p90 %s, p99 %s)\n", percentile(tamsu_ms, 90) <= 3 ? "met" : "not met",
              percentile(tamsu_ms, 99) <= 3 ? "met" : "not met");
  std::printf("  tamsu over floor: %+.2f ms, %.1fx   (goal: tamsu median <= 4 ms)\n",
              median(tamsu_ms) - median(floor_ms), median(floor_ms) > 0 ? median(tamsu_ms) / median(floor_ms) : 0);
  if (long_seconds > 0) {
    std::printf(
        "long answer: %d deltas %lld ms apart over %.2f s drawn in %zu frames: %.1f frames/s, %.1f deltas a "
        "frame (one frame per 33 ms is %.1f frames/s)\n",
        kLongDeltas, static_cast<long long>(kLongGap.count()), long_seconds, long_frames,
        static_cast<double>(long_frames) / long_seconds,
        long_frames ? static_cast<double>(kLongDeltas) / static_cast<double>(long_frames) : 0.0, 1000.0 / 33);
  } else {
    std::printf("long answer: not measured (%zu of %d deltas sent)\n", server.long_sends().size(), kLongDeltas);
  }
  return 0;
}
