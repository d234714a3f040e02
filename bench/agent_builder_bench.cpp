// The agent builder on a workspace at its limits (128 files, just under
// 2 MiB): the status's validation with its fingerprint, the fingerprint
// alone against `sha256sum` of the same files and against hashing them
// in-process, and one atomic file update (copy, three fingerprints, two
// renames).

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsu/core/text/digest.hpp"
#include "tamsu/desktop/chat/agent_builder/validation.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"

namespace {

namespace fs = std::filesystem;
namespace builder = tamsu::desktop::chat::agent_builder;

// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before the function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds the tree on disk and removes it at the end. Three skills with 42 files each make 126, and
// agent.json and SYSTEM_PROMPT.md bring it to 128. The 123 reference files of 16,800 bytes come to
// 2,066,400 bytes, leaving about 30 KB below 2 MiB for the small files.
struct Workspace {
  fs::path dir;
  fs::path ws;
  std::vector<std::string> files;

  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "tamsu-bench-builder-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable buffer.
    dir = ::mkdtemp(pattern.data());
    ws = dir / "draft" / "workspace";
    std::string skills = "[";
    const char* names[] = {"notes", "plans", "refs"};
    for (const char* name : names) {
      if (skills.size() > 1) skills += ", ";
      skills +=
          std::string(R"({"name": ")") + name + R"(", "description": "d", "path": "skills/)" + name + R"(/SKILL.md"})";
      write(ws / "skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: d\n---\n\n# x\n");
      for (int i = 0; i < 41; ++i) {
        write(ws / "skills" / name / "refs" / ("r" + std::to_string(i) + ".md"), std::string(16800, 'a' + i % 26));
      }
    }
    write(ws / "agent.json", R"({"name": "Bench", "role": "r", "access": "only-me", "skills": )" + skills + "]}");
    write(ws / "SYSTEM_PROMPT.md", "You are a benchmark.\n");
    // Taken once from the builder's own listing, relative to ws, so the two plain hashing
    // benchmarks read the same files as the fingerprint.
    files = builder::workspace_fingerprint(ws).files;
  }
  ~Workspace() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and shared by the benchmarks, which fetch it before their loops so that its
// making is not timed.
Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_ValidateWorkspace(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    auto checked = builder::validate_workspace(w.ws);
    if (!checked.validation.valid) state.SkipWithError(checked.validation.errors.front().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.counters["files"] = static_cast<double>(w.files.size());
}
BENCHMARK(BM_ValidateWorkspace)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) benchmark::DoNotOptimize(builder::workspace_fingerprint(w.ws));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

// The same files through the sha256sum program (its start included).
void BM_Sha256sumProgram(benchmark::State& state) {
  auto& w = workspace();
  // Single quotes are enough for the relative names, as the constructor makes them from plain
  // letters, digits and a few marks.
  std::string command = "cd '" + w.ws.string() + "' && sha256sum --";
  for (const auto& f : w.files) command += " '" + f + "'";
  command += " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond);

// The floor: every file's bytes through one digest, read whole.
void BM_PlainSha256OfFiles(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    tamsu::core::text::Sha256 sha;
    for (const auto& f : w.files) {
      std::ifstream in(w.ws / f, std::ios::binary);
      // The extra parentheses keep this from being read as a function declaration.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      sha.update(bytes);
    }
    auto digest = sha.finish();
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_PlainSha256OfFiles)->Unit(benchmark::kMillisecond);

// Edits the shared workspace's prompt file. The set of file names stays the same, so the stored
// list remains valid.
void BM_AtomicFileUpdate(benchmark::State& state) {
  auto& w = workspace();
  std::string fingerprint = builder::workspace_fingerprint(w.ws).digest;
  int n = 0;
  for (auto _ : state) {
    // The counter gives each update in a run a text different from the one before, so the file's
    // content really changes.
    builder::atomically_update_workspace(
        w.ws, fingerprint, builder::WorkspaceFileUpdate{"SYSTEM_PROMPT.md", "Edit " + std::to_string(++n)});
    // The update takes the digest of the tree as it stands, and the edit has just changed it. The
    // new one is computed with the clock stopped, so it does not count towards the update.
    state.PauseTiming();
    fingerprint = builder::workspace_fingerprint(w.ws).digest;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AtomicFileUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
