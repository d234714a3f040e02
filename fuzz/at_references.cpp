// "@" reference expansion on arbitrary prompts in a temporary folder holding
// a few files. Only texts whose references cannot leave the folder are
// expanded (no absolute, home, parent, URL or escaped paths), and every
// attachment found lies inside it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/tools/tool.hpp"

namespace fs = std::filesystem;
namespace input_files = tamsu::runtime::input_files;

namespace {

// Set once at start-up, then read by each run and by the exit handler. It is kept in canonical
// form, which the containment check relies on.
fs::path g_root;

// Parent folders are made first because ofstream does not create them. The temporary stream closes
// at the end of the statement, so the file is complete on return.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Uses the overload with an error code, as an exception leaving an exit handler would terminate
// the process.
void remove_root() {
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
}

// A '/' may only continue a name, so no reference can be absolute.
bool stays_inside(std::string_view text) {
  // Stricter than needed: even "a..b" is turned away, which costs some inputs but leaves no parent
  // step to reason about.
  if (text.find("..") != std::string_view::npos) return false;
  if (text.find_first_of("~:\\%$") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    // A slash at the very start counts as following a space and is refused. "src/main.cpp" passes,
    // while "@/etc" and "a//b" fail on the character before the slash.
    unsigned char before = i == 0 ? ' ' : static_cast<unsigned char>(text[i - 1]);
    bool name_char = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
                     (before >= '0' && before <= '9') || before == '_' || before == '-' || before == '.';
    if (!name_char) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "tamsu-fuzz-refs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // mkdtemp has filled in the name in place. Resolving links here matters where the temporary
  // folder is itself a link, since attachments are compared in resolved form.
  g_root = fs::canonical(pattern);
  std::atexit(remove_root);
  write_file(g_root / "notes.md", "# Notes\n\n- one\n- two\n");
  write_file(g_root / "my notes.txt", "a file with a space in its name\n");
  write_file(g_root / "src/main.cpp", "int main() { return 0; }\n");
  write_file(g_root / "src/util/strings.hpp", "#pragma once\nint length(const char*);\n");
  write_file(g_root / "data.json", "{\"a\": [1, 2, 3]}\n");
  write_file(g_root / "empty.txt", "");
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string at once.
  write_file(g_root / "blob.bin", std::string_view("\x00\x01\x02\xff\xfe", 5));
  // A 1x1 PNG.
  static constexpr char kPng[] =
      "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
      "\x89\x00\x00\x00\x0bIDAT\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00"
      "IEND\xae\x42\x60\x82";
  write_file(g_root / "pic.png", std::string_view(kPng, sizeof kPng - 1));
  fs::create_directories(g_root / "docs/empty");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!stays_inside(text)) return 0;
  auto expanded = input_files::expand_at_file_references(text, g_root, tamsu::tools::ToolExecutionPolicy::Safety);
  for (const auto& image : expanded.image_paths) {
    // A path outside the root would begin with "..", and one with no relative form would be empty;
    // either fails the check.
    auto relative = fs::weakly_canonical(image).lexically_relative(g_root);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
  }
  // Under the Shared policy the text must come back exactly as given, even when it names files
  // that exist.
  auto unchanged = input_files::expand_at_file_references(text, g_root, tamsu::tools::ToolExecutionPolicy::Shared);
  FUZZ_CHECK(unchanged.text == text);
  return 0;
}
