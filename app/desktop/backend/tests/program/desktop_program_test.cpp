// The real program in a real window: WebKitWebDriver on 127.0.0.1 starts
// tamsu-desktop --automation on a private display, and the tests drive its
// page and its command bridge.
#include <elf.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_session.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/shell/bridge.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::program {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopSession;

// The heaps of glibc's arenas besides its main one that `pid` has mapped:
// each is a 64 MiB reservation on a 64 MiB boundary, its used start
// read-write and the rest inaccessible.
int arena_heaps(int pid) {
  constexpr unsigned long kHeap = 64ul << 20;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  int heaps = 0;
  unsigned long start = 0, end = 0;  // the heap being read, while its parts follow each other
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const unsigned long from = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    const unsigned long to = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    if (!path.empty() || inode != "0") {
      start = end = 0;
    } else if (perms == "rw-p" && from % kHeap == 0) {
      start = from, end = to;
    } else if (perms == "---p" && start != 0 && from == end) {
      end = to;
    } else {
      start = end = 0;
    }
    if (start != 0 && end - start == kHeap) ++heaps, start = end = 0;
  }
  return heaps;
}

// The environment `pid` started with, "NAME=value" each.
std::vector<std::string> environment_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// The processes `parent` started.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The program from its start to a failed relaunch, in one window session:
// the interface's page and a command from it, the modes of what the page
// stores, the page's own Blobs, then synchronous, asynchronous and deferred
// commands over the bridge.
TEST(DesktopProgram, ShowsItsPageAndAnswersCommandsOverTheBridge) {
  // An opener of links that writes down the environment it was started with.
  testing::TempDir folder("desktop-bin");
  const testing::FakeBin bin(folder.path() / "bin");
  const auto opened = folder.path() / "opened";
  bin.script("xdg-open",
             "env > '" + opened.string() + ".part' && mv '" + opened.string() + ".part' '" + opened.string() + "'");
  core::env::ScopedOverride path("PATH", bin.path() + ":" + core::env::get("PATH").value_or("/usr/bin:/bin"));
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop";
  const json answer = session.run(R"JS(
    const read = () => {
      if (document.getElementById("root") && window.__TAMSU__) {
        window.__TAMSU__.invoke("desktop_set_window_backdrop", {
          sidebarWidth: 260, background: [246, 246, 248], navigationWidth: 72, sessionBackground: [228, 228, 234, 255],
        }).then((value) => done({value, href: location.href, subtle: typeof crypto.subtle, indexedDB: typeof indexedDB}));
      } else {
        setTimeout(read, 20);
      }
    };
    read();)JS");
  EXPECT_EQ(answer,
            json({{"value", nullptr}, {"href", "tamsu://localhost/"}, {"subtle", "object"}, {"indexedDB", "object"}}));

  // what the page stores is this user's alone: WebKit's folders 0700 and its files 0600
  EXPECT_EQ(session.run(R"JS(
    localStorage.setItem("k", "kept");
    const open = indexedDB.open("kept", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("s");
    open.onerror = () => done(String(open.error));
    open.onsuccess = () => {
      const tx = open.result.transaction("s", "readwrite");
      tx.objectStore("s").put("value", "k");
      tx.oncomplete = () => done("stored");
    };)JS"),
            "stored");
  std::size_t files = 0;
  for (const char* base : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const auto folder = session.home() / base / "tamsu-desktop";
    EXPECT_EQ(testing::mode_of(folder), 0700u) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const bool is_folder = entry.is_directory();
      files += is_folder ? 0 : 1;
      EXPECT_EQ(testing::mode_of(entry.path()), is_folder ? 0700u : 0600u) << entry.path();
    }
  }
  EXPECT_TRUE(std::filesystem::exists(session.home() / "XDG_DATA_HOME/tamsu-desktop/databases/indexeddb/v1"));
  EXPECT_GT(files, 2u);
  // Its temporary folder is inside its private HOME too, so the attachments' folder made at start goes with it.
  EXPECT_TRUE(std::filesystem::is_directory(session.home() / "tmp/tamsu-desktop-attachments"));

  // a Blob the page makes reads back, and its blob: address loads as a picture
  EXPECT_EQ(session.run(R"JS(
    const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII="), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([png], {type: "image/png"}));
    const picture = new Image();
    const drawn = new Promise((resolve) => {
      picture.onload = () => resolve(picture.naturalWidth);
      picture.onerror = () => resolve("not drawn");
    });
    picture.src = url;
    Promise.all([new File(["hello"], "a.txt").text(), fetch(url).then((r) => r.arrayBuffer()).then((b) => b.byteLength), drawn])
      .then((values) => done(values), (error) => done(error.name + ": " + error.message));)JS"),
            json::parse(R"(["hello", 68, 1])"));

  // events reach the listeners of the page until they stop listening
  EXPECT_EQ(session.run(R"JS(
    const seen = [];
    window.__TAMSU__.listen("tamsu://call-window-visibility", (e) => seen.push(e)).then((unlisten) => {
      window.__TAMSU_EMIT__("tamsu://call-window-visibility", {folded: true});
      unlisten();
      window.__TAMSU_EMIT__("tamsu://call-window-visibility", {folded: false});
      done(seen);
    });)JS"),
            json::parse(R"([{"event":"tamsu://call-window-visibility","payload":{"folded":true}}])"));

  // commands sent together, answered together: each promise gets its own command's answer
  EXPECT_EQ(session.run(R"JS(
    const bridge = window.__TAMSU__;
    Promise.allSettled([
      bridge.invoke("desktop_reveal_media_preview_window", {requestId: "e2e-0"}),
      bridge.invoke("desktop_nope"),
      bridge.invoke("desktop_set_window_backdrop", {
        sidebarWidth: 240, background: [246, 246, 248], navigationWidth: 72, sessionBackground: [228, 228, 234, 255],
      }),
    ]).then((answers) => done(answers.map((a) => a.status === "fulfilled" ? {value: a.value} : {error: a.reason}))))JS"),
            json::parse(R"([{"error":"Media preview window is unavailable"},{"error":"command desktop_nope not found"},
                            {"value":null}])"));
  // a name outside the table; every table name has its body, whose argument check answers
  EXPECT_EQ(session.invoke("desktop_nope"), json({{"error", "command desktop_nope not found"}}));
  EXPECT_EQ(session.invoke("desktop_agent_builder_install_skill", {{"draftId", "d"}}),
            json({{"error",
                   "invalid args `skillName` for command `desktop_agent_builder_install_skill`: command "
                   "desktop_agent_builder_install_skill missing required key skillName"}}));
  EXPECT_EQ(session.invoke("desktop_skill_library_set_enabled", {{"name", "notes"}}),
            json({{"error",
                   "invalid args `enabled` for command `desktop_skill_library_set_enabled`: command "
                   "desktop_skill_library_set_enabled missing required key enabled"}}));
  // synchronous
  EXPECT_EQ(session.invoke("desktop_reveal_media_preview_window", {{"requestId", "e2e-1"}}),
            json({{"error", "Media preview window is unavailable"}}));
  EXPECT_EQ(session.invoke("desktop_reveal_media_preview_window", json::object()),
            json({{"error",
                   "invalid args `requestId` for command `desktop_reveal_media_preview_window`: command "
                   "desktop_reveal_media_preview_window missing required key requestId"}}));
  // asynchronous, with its window work on the main thread
  EXPECT_EQ(session.invoke("desktop_open_media_preview_window",
                           {{"requestId", "e2e-1"}, {"title", ""}, {"payload", {{"requestId", "e2e-1"}}}}),
            json({{"value", nullptr}}));
  EXPECT_EQ(session.invoke("desktop_reveal_media_preview_window", {{"requestId", "e2e-1"}}),
            json({{"value", nullptr}}));

  // glibc keeps one arena besides its main one in the program, whatever its threads (about thirty by now), and
  // WebKit's processes start with the same bound
  const int program = session.program_pid();
  EXPECT_LE(arena_heaps(program), 1);
  // Commands as large as a sync page or a picture's bytes, four at a time and each larger than the last, are read
  // on the program's main thread; once answered the C heap is as small as before them, where glibc's moving
  // mapping threshold had the later ones taken from the heap and kept there, freed, about twice the largest
  const long heap_before = testing::c_heap_kib(program);
  EXPECT_EQ(session.run(R"JS(
    const one = (i) => window.__TAMSU__.invoke("desktop_no_such_command",
      { bytes: Array.from({ length: 100000 + i * 20000 }, (_, k) => (k * 7 + i) % 256) }).then(() => "answered", () => "refused");
    (async () => {
      for (let i = 0; i < 32; i += 4) await Promise.all([one(i), one(i + 1), one(i + 2), one(i + 3)]);
      done("sent");
    })();)JS"),
            json("sent"));
  std::this_thread::sleep_for(500ms);
  const long heap_after = testing::c_heap_kib(program);
  std::printf("  the program's C heap: %ld KiB before the large commands, %ld after\n", heap_before, heap_after);
  EXPECT_LT(heap_after - heap_before, 2048);
  const auto children = children_of(program);
  EXPECT_GE(children.size(), 2u);
  // (checked without printing the environment, which may hold the user's secrets)
  for (int child : children) EXPECT_EQ(std::ranges::count(environment_of(child), "MALLOC_ARENA_MAX=2"), 1) << child;
  // while a program it starts for the user keeps the user's environment, without the bounds set for WebKit
  EXPECT_EQ(session.invoke("desktop_open_external_url", {{"url", "https://example.invalid/"}}),
            json({{"value", "https://example.invalid/"}}));
  for (int waited = 0; waited < 200 && !std::filesystem::exists(opened); ++waited) std::this_thread::sleep_for(50ms);
  std::ifstream opener_environment(opened);
  std::vector<std::string> names;
  for (std::string entry; std::getline(opener_environment, entry);) names.push_back(entry.substr(0, entry.find('=')));
  EXPECT_THAT(names, ::testing::Contains("HOME"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("MALLOC_ARENA_MAX")));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("JSC_forceRAMSize")));

  // EDS's calendar library and those it needs are opened at the calendar's first use, not at start, and not at
  // all while the bus has no calendar service (the test's has none): the watch and the access state answer
  // without them
  const auto calendar_libraries = {"libecal-", "libedataserver-", "libical", "libcamel-", "libnss3"};
  for (const char* library : calendar_libraries) EXPECT_FALSE(testing::maps_library(program, library)) << library;
  EXPECT_EQ(session.invoke("desktop_digest_calendar_observe"), json({{"value", nullptr}}));
  EXPECT_EQ(session.invoke("desktop_digest_calendar_access", {{"request", false}}), json({{"value", "restricted"}}));
  for (const char* library : calendar_libraries) EXPECT_FALSE(testing::maps_library(program, library)) << library;
  // nor is OpenSSL, which only an update's check opens
  EXPECT_FALSE(testing::maps_library(program, "libcrypto.so"));

  // The program's file is gone (as before an update's rename put a new one
  // in place): the relaunch fails, and the program goes on.
  std::filesystem::remove(session.program());
  EXPECT_EQ(session.invoke("desktop_relaunch_after_update"), json({{"error", std::string(windows::kRelaunchFailure)}}));
  EXPECT_EQ(session.invoke("desktop_reveal_media_preview_window", {{"requestId", "e2e-1"}}),
            json({{"value", nullptr}}));
}

// The bridge as the page sees it, carried by the web processes' module
// beside the program and, without one that loads (no folder, an empty one,
// one whose file is no module), by WebKit's own handler: a command's answer
// and the program's event with text beyond ASCII come through unchanged, and
// a message without the page's token or without JSON is refused with an
// Error of the refusal's text. A module that loads and puts no handler in
// place leaves the page without a bridge: every command is refused with the
// sentence that the installation is incomplete.
TEST(DesktopProgram, TheBridgeCarriesTheSameWithItsModuleOrWithout) {
  testing::TempDir folder("desktop-alone");
  ASSERT_TRUE(
      std::filesystem::is_directory(std::filesystem::path(TAMSU_DESKTOP_BIN).parent_path() / shell::kPageBridgeFolder));
  // The program in a folder of its own, beside a module folder holding `module` (none: no folder) as `name`.
  const auto placed = [&](const std::string& place, const std::optional<std::filesystem::path>& module,
                          const std::string& name = "tamsu-desktop-page-bridge.so") {
    const auto program = folder.path() / place / "tamsu-desktop";
    std::filesystem::create_directories(program.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(TAMSU_DESKTOP_BIN, program, ec);
    if (ec) std::filesystem::copy_file(TAMSU_DESKTOP_BIN, program);
    if (module) {
      const auto modules = program.parent_path() / shell::kPageBridgeFolder;
      std::filesystem::create_directories(modules);
      if (!module->empty()) std::filesystem::copy_file(*module, modules / name);
    }
    return program;
  };
  const auto no_module = folder.path() / "no-module.txt";
  testing::write_text(no_module, "not a module\n");
  for (const std::filesystem::path& binary : {std::filesystem::path(TAMSU_DESKTOP_BIN), placed("alone", std::nullopt),
                                              placed("empty", ""), placed("no-module", no_module)}) {
    SCOPED_TRACE(binary.string());
    DesktopSession session(binary);
    ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop";
    const json payload = {{"text", "Ada’s ✓ 日本 \u00e9"}, {"n", 1}};
    EXPECT_EQ(session.run(R"JS(
      const when = () => window.__TAMSU__ ? go() : setTimeout(when, 20);
      const go = () => {
        const post = (text) => window.webkit.messageHandlers.tamsu.postMessage(text)
          .then((value) => ({value}), (error) => ({error: error instanceof Error ? error.message : "not an Error"}));
        const heard = new Promise((resolve) => window.__TAMSU__.listen("tamsu://bridge-check", (e) => resolve(e.payload)));
        Promise.all([
          window.__TAMSU__.invoke("plugin:event|emit", {event: "tamsu://bridge-check", payload: )JS" +
                          payload.dump() + R"JS(}).then(() => heard),
          post(JSON.stringify({token: "0", name: "desktop_nope", args: {}})),
          post("{\"name\": 1,}"),
        ]).then(done);
      };
      when();)JS"),
              json::array(
                  {payload,
                   {{"error", std::string(shell::kForeignMessage)}},
                   {{"error", "the command bridge could not read the message: trailing comma at line 1 column 12"}}}));
  }
  DesktopSession idle(placed("idle", std::filesystem::path(TAMSU_IDLE_WEB_MODULE)));
  ASSERT_TRUE(idle.ready()) << "WebKitWebDriver did not start tamsu-desktop";
  EXPECT_EQ(idle.run("const when = () => window.__TAMSU__ ? window.__TAMSU__.invoke('desktop_chat_state').then(done, "
                     "(error) => done([String(error), typeof window.webkit])) : setTimeout(when, 20); when();"),
            json::array({shell::kIncompleteInstallation, "undefined"}));
}

// A display that stops answering holds the program in the window system's
// calls, its event loop and its way out with it: SIGTERM still ends it, soon.
TEST(DesktopProgram, SigtermEndsItWhileItsDisplayHangs) {
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop";
  ASSERT_EQ(session.run("const drawn = () => document.getElementById('root') ? done(true) : setTimeout(drawn, 20); "
                        "drawn();"),
            json(true));
  const int program = session.program_pid();
  ASSERT_GT(program, 0);
  const int display = testing::private_display_server();
  ASSERT_GT(display, 0);
  ::kill(display, SIGSTOP);
  // Asked for its window's place, the program waits on the display for good.
  EXPECT_FALSE(session.request("GET", "/session/" + session.session_id() + "/window/rect", nullptr, 2s))
      << "the program answered without its display";
  ::kill(program, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 150 && !ended; ++i) {
    ended = !testing::process_alive(program);
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  ::kill(display, SIGCONT);
  EXPECT_TRUE(ended) << "tamsu-desktop still runs 15 s after SIGTERM";
}

// A symbol a binary defines, as one of its symbol tables lists it.
struct ElfSymbol {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  unsigned char type = STT_NOTYPE;
};

// A 64-bit ELF file read by its section headers: only the sections asked
// for are read, not the whole (tens of megabytes) program.
class ElfFile {
 public:
  explicit ElfFile(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    const auto head = read<Elf64_Ehdr>(0);
    for (int i = 0; i < head.e_shnum; ++i)
      sections_.push_back(read<Elf64_Shdr>(head.e_shoff + std::size_t(i) * head.e_shentsize));
    if (head.e_shstrndx < sections_.size()) names_ = bytes(sections_[head.e_shstrndx]);
  }

  const Elf64_Shdr* section(std::string_view name) const {
    for (const auto& section : sections_)
      if (section.sh_name < names_.size() && names_.c_str() + section.sh_name == name) return &section;
    return nullptr;
  }

  // The symbols defined in the tables of `type` (SHT_SYMTAB, SHT_DYNSYM).
  std::vector<ElfSymbol> symbols(std::uint32_t type) {
    std::vector<ElfSymbol> out;
    for (const auto& table : sections_) {
      if (table.sh_type != type || table.sh_link >= sections_.size()) continue;
      const std::string entries = bytes(table), strings = bytes(sections_[table.sh_link]);
      for (std::size_t n = 1; n < entries.size() / sizeof(Elf64_Sym); ++n) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, entries.data() + n * sizeof symbol, sizeof symbol);
        if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.size()) continue;
        out.push_back({strings.c_str() + symbol.st_name, symbol.st_value, symbol.st_size,
                       static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info))});
      }
    }
    return out;
  }

 private:
  template <class T>
  T read(std::uint64_t offset) {
    T value{};
    in_.seekg(std::streamoff(offset));
    in_.read(reinterpret_cast<char*>(&value), sizeof value);
    return value;
  }

  std::string bytes(const Elf64_Shdr& section) {
    std::string out(section.sh_type == SHT_NOBITS ? 0 : section.sh_size, '\0');
    in_.seekg(std::streamoff(section.sh_offset));
    in_.read(out.data(), std::streamsize(out.size()));
    return out;
  }

  std::ifstream in_;
  std::vector<Elf64_Shdr> sections_;
  std::string names_;
};

// The symbols `binary` defines in its dynamic symbol table (what it exports), by name.
std::vector<std::string> exported_symbols(const std::filesystem::path& binary) {
  std::vector<std::string> names;
  for (auto& symbol : ElfFile(binary).symbols(SHT_DYNSYM)) names.push_back(std::move(symbol.name));
  return names;
}

TEST(DesktopProgram, ExportsNoneOfItsOwnCode) {
  // What the loader looks up at every start: only the copies of the shared
  // libraries' data the program refers to (std::cerr, type information).
  const auto names = exported_symbols(TAMSU_DESKTOP_BIN);
  ASSERT_FALSE(names.empty());
  const auto own = std::ranges::count_if(names, [](const auto& name) { return name.find("tamsu") != name.npos; });
  EXPECT_LT(names.size(), 200u);
  // (main's own file is no library: a template instance of it may stay)
  EXPECT_LE(own, 2);
}

// The link lays the program's functions out in the order file's order (the
// code a window runs first, together): the first functions it names that the
// program has start .text, in that order, with only alignment between them.
// A name the program no longer has is passed over, as the link does; all
// copies of a local name take its place, and a symbol at another's address
// (a constructor's alias) is laid out with that one.
TEST(DesktopProgram, LaysOutTheFunctionsTheOrderFileNamesFirstAtTheStartOfItsCode) {
  const std::string order_file = TAMSU_DESKTOP_CODE_ORDER;
  if (order_file.empty()) GTEST_SKIP() << "linked without LLD, in the compiler's order";
  ElfFile program(TAMSU_DESKTOP_BIN);
  const Elf64_Shdr* text = program.section(".text");
  ASSERT_NE(text, nullptr);
  std::unordered_map<std::string, std::vector<ElfSymbol>> functions;
  for (auto& symbol : program.symbols(SHT_SYMTAB)) {
    const bool in_text = symbol.address >= text->sh_addr && symbol.address < text->sh_addr + text->sh_size;
    if (symbol.type == STT_FUNC && symbol.size > 0 && in_text) functions[symbol.name].push_back(std::move(symbol));
  }
  ASSERT_FALSE(functions.empty()) << "the program has no symbol table";

  constexpr std::size_t kFirst = 256;
  std::ifstream order(order_file);
  std::unordered_map<std::string, std::size_t> place;
  std::vector<std::pair<std::size_t, const ElfSymbol*>> first;
  for (std::string name; place.size() < kFirst && std::getline(order, name);) {
    if (!functions.contains(name) || place.contains(name)) continue;
    const std::size_t at = place.size();
    place.emplace(name, at);
    for (const auto& symbol : functions.at(name)) first.emplace_back(at, &symbol);
  }
  ASSERT_EQ(place.size(), kFirst) << "the program has few of the functions " << order_file
                                  << " names: bench/desktop_memory/code_order.py writes it anew";

  std::ranges::sort(first, [](const auto& a, const auto& b) {
    return std::pair(a.second->address, a.first) < std::pair(b.second->address, b.first);
  });
  EXPECT_EQ(first.front().second->address, text->sh_addr) << first.front().second->name;
  constexpr std::int64_t kAlignment = 64;
  std::uint64_t end = text->sh_addr, previous = 0;
  std::size_t last = 0;
  std::string misplaced;
  for (const auto& [at, symbol] : first) {
    const bool alias = symbol->address == previous;
    if (std::int64_t(symbol->address - end) >= kAlignment) {
      misplaced =
          symbol->name + " lies " + std::to_string(symbol->address - end) + " bytes past the functions before it";
      break;
    }
    if (!alias && at < last) {
      misplaced = symbol->name + " lies after a function the file names after it";
      break;
    }
    end = std::max(end, symbol->address + symbol->size);
    previous = symbol->address;
    last = std::max(last, at);
  }
  EXPECT_EQ(misplaced, "");
}

}  // namespace
}  // namespace tamsu::desktop::program
