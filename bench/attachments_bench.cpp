// Attachments: a 512 MiB upload to the fake cloud on loopback in 8 MiB parts
// beside `curl -T` of the same file as one PUT, a 512 MiB download into the
// cache beside `curl -o`, and stream appends of 64 MiB in 1 MiB chunks.
//
// The fake cloud runs in a process of its own and each transfer in a fresh
// child, so the figures are the transfer's own: wall time (median of 3) and
// the child's peak resident set.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/run.hpp"
#include "tamsu/desktop/chat/attachments/stream.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/testing/fake_cloud.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::desktop::chat::attachments;
using tamsu::testing::CloudRequest;
using tamsu::testing::CloudResponse;
using Clock = std::chrono::steady_clock;

// Compares the attachment code with curl over HTTP, then times appends to an in-process stream
// table. main writes the source file, forks the server and learns its port, and only then sets the
// environment, so every transfer child inherits the storage paths and the origin. A transfer goes
// through median and in_child, which forks once per attempt and turns the exit status and resource
// usage into a Run. report sets the two medians side by side. The appends need no child and no
// server.
constexpr std::uint64_t kFileBytes = 512ull << 20;
constexpr std::uint64_t kPartBytes = 8ull << 20;

// Stands in for the desktop shell so an upload can run without windows. Events are dropped but
// reported as delivered, and a lookup finds no window.
class QuietApp final : public tamsu::desktop::shell::App {
 public:
  class Main final : public tamsu::desktop::shell::MainThread {
    // Posted functions are dropped without being run, so nothing measured here may wait for one.
    void post(std::function<void()>) override {}
  };
  tamsu::desktop::shell::MainThread& main_thread() override { return main_; }
  tamsu::desktop::shell::Window* window(std::string_view) override { return nullptr; }
  std::vector<tamsu::desktop::shell::Window*> windows() override { return {}; }
  tamsu::desktop::shell::WindowResult create_window(const tamsu::desktop::shell::WindowSpec&) override {
    return std::nullopt;
  }
  tamsu::desktop::shell::WindowResult destroy_window(std::string_view) override { return std::nullopt; }
  bool emit(std::string_view, const nlohmann::json&) override { return true; }
  void request_exit(std::optional<int>) override {}
  tamsu::desktop::shell::WindowResult allow_asset_directory(const fs::path&) override { return std::nullopt; }
  const fs::path& executable() const override { return exe_; }

 private:
  Main main_;
  fs::path exe_;
};

// The fake cloud in a child process; its port comes back through a pipe.
pid_t start_cloud(int& port) {
  // fds[0] is the parent's read end and fds[1] the child's write end; each process closes the end
  // it does not use.
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Built after the fork because only the forking thread exists in the child: a server started
    // earlier would leave its threads behind in the parent.
    tamsu::testing::FakeCloud cloud;
    cloud.set_log_bodies(false);
    // Filled once, before the port is announced, and held by a shared pointer, so copying the
    // handler does not copy 512 MiB. Each GET still copies the string into its response, for curl
    // and for our download alike.
    auto content = std::make_shared<std::string>(kFileBytes, 'd');
    // The reply sets the part size: 512 MiB in parts of 8 MiB makes 64 PUTs.
    cloud.route("POST", "/v1/cloud/attachments/multipart/initiate", [](const CloudRequest&, nlohmann::json&) {
      return CloudResponse::json(200, {{"attachmentId", "bench"}, {"chunkSizeBytes", kPartBytes}});
    });
    // The prefix covers the part uploads and also curl's single PUT to parts/1, so both sides get
    // the same answer.
    cloud.route_prefix("PUT", "/v1/cloud/attachments/", [](const CloudRequest&, nlohmann::json&) {
      CloudResponse ok;
      ok.body = "{}";
      return ok;
    });
    // Echoes the digest the client sent; the handler hashes nothing itself.
    cloud.route("POST", "/v1/cloud/attachments/bench/multipart", [](const CloudRequest& r, nlohmann::json&) {
      return CloudResponse::json(
          200,
          {{"attachmentId", "bench"}, {"objectKey", "k"}, {"sha256Hex", nlohmann::json::parse(r.body)["sha256Hex"]}});
    });
    cloud.route("GET", "/v1/cloud/attachments/bench/content", [content](const CloudRequest&, nlohmann::json&) {
      CloudResponse r;
      r.body = *content;
      r.content_type = "application/octet-stream";
      return r;
    });
    int p = cloud.port();
    // Written only once the cloud has a port, so the parent's blocking read also waits for the
    // server to be set up.
    if (::write(fds[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    ::close(fds[1]);
    ::pause();
    std::_Exit(0);
  }
  ::close(fds[1]);
  // The parent has already closed its write end, so a child that dies early gives end of file here
  // instead of a read that blocks for good.
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
  ::close(fds[0]);
  return pid;
}

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

// `work` in a fresh child: its wall time and peak resident set.
Run in_child(const std::function<bool()>& work) {
  // Taken before the fork, so the time includes starting, exiting and reaping the child.
  const auto start = Clock::now();
  pid_t pid = ::fork();
  // _Exit skips destructors and stdio flushing: the child neither removes the parent's temporary
  // directory nor prints its buffered output again.
  if (pid == 0) std::_Exit(work() ? 0 : 1);
  int status = 0;
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would keep the highest peak
  // of all children so far.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Times of 0.9, 0.5 and 0.6 s give the 0.6 s run, with that run's own peak. One failed attempt
// marks the whole result as failed.
Run median(const std::function<Run()>& once) {
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(once());
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  Run m = runs[1];
  m.ok = std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.ok; });
  return m;
}

Run shell(const std::string& command) {
  return in_child([command] { return std::system(command.c_str()) == 0; });
}

// The limit is only printed beside the ratio; neither it nor FAILED changes the exit status.
void report(const char* what, const Run& ours, const Run& curl, double limit) {
  std::printf("%-9s ours %.3f s (peak RSS %ld MiB)  curl %.3f s  ratio %.2f (at most %.1f)%s\n", what, ours.seconds,
              ours.peak_rss_kib / 1024, curl.seconds, ours.seconds / curl.seconds, limit,
              ours.ok && curl.ok ? "" : "  FAILED");
}

}  // namespace

int main() {
  tamsu::testing::TempDir dir("attachments-bench");
  const fs::path file = dir.path() / "upload.bin";
  {
    std::string chunk(1 << 20, '\0');
    // Since 251 is prime, the bytes go through all 251 values before repeating: 0, 131, 11 and so
    // on.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::uint64_t done = 0; done < kFileBytes; done += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    }
    ::close(fd);
  }
  int port = 0;
  const pid_t cloud = start_cloud(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  tamsu::core::env::set("APP_DATA_DIR", (dir.path() / "data").string());
  tamsu::core::env::set("TAMSU_STORAGE_ROOT", (dir.path() / "account").string());
  tamsu::core::env::set("TAMSU_CLOUD_API_BASE", origin);

  const Run upload = median([&] {
    return in_child([&] {
      QuietApp app;
      cloud_upload::UploadRun run{&app, "bench", file, std::nullopt, {origin, "tok"}, {}, {}};
      auto result = tamsu::testing::run_sync(cloud_upload::run_upload(std::move(run)));
      return tamsu::desktop::failure_of(result) == nullptr;
    });
  });
  const Run curl_put = median([&] {
    return shell("curl -sS -o /dev/null -T " + file.native() + " " + origin + "/v1/cloud/attachments/bench/parts/1");
  });
  report("upload", upload, curl_put, 1.3);
  std::printf("          peak RSS at most %llu MiB (four parts and 32 MiB)\n",
              static_cast<unsigned long long>((4 * kPartBytes >> 20) + 32));

  const Run download = median([&] {
    return in_child([&] {
      // Without this the second and third attempts could be served from the cache. The removal
      // runs inside the timed child, so its small cost counts.
      fs::remove_all(dir.path() / "data" / "tmp" / "attachments" / "cloud");
      return tamsu::desktop::failure_of(download_cloud_attachment("tok", "bench", "file.bin")) == nullptr;
    });
  });
  const Run curl_get = median([&] {
    return shell("curl -sS -o " + (dir.path() / "curl.bin").native() + " " + origin +
                 "/v1/cloud/attachments/bench/content");
  });
  report("download", download, curl_get, 1.2);

  // Stream appends: the bodies only (the chunks are bytes already).
  const std::string chunk(1 << 20, 's');
  stream::StreamTable table;
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    // A new stream each round, so every round starts empty; std::get throws if start returned a
    // failure.
    const std::string id = std::get<std::string>(table.start("stream.bin"));
    const auto start = Clock::now();
    for (int i = 0; i < 64; ++i) {
      if (tamsu::desktop::failure_of(table.append(id, chunk))) return 1;
    }
    // Keeps the fastest round, not the median, and reads the clock before cancel so the cleanup is
    // left out. A best of 0.1 s prints as 640 MiB/s.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    table.cancel(id);
  }
  std::printf("appends   64 MiB in 1 MiB chunks: %.0f MiB/s (at least 500)\n", 64 / best);

  ::kill(cloud, SIGTERM);
  ::waitpid(cloud, nullptr, 0);
  return 0;
}
