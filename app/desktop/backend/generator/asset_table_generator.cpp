// Writes the C++ source of the interface's asset table: every file of the
// built interface under its path from "/", in byte order of the paths (the
// reader finds a key by binary search), compressed with Brotli (a file that
// Brotli makes less than 1/32 smaller is stored as it is, so serving it
// costs a copy instead of a decode), beside the
// hashes a content security policy needs: one per script file (".js",
// ".mjs") and one per inline script of each HTML page, each the standard
// Base64 SHA-256 of the text with CR LF and lone CR turned into LF. The
// values are literals, so the table says its bytes are in the program's file.
//
// asset_table_generator <folder> <out.cpp> <function name> <cloud origin>
#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/digest.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string script_hash(const std::string& text) {
  const std::string normal = normalise_line_ends(text);
  const std::array<unsigned char, 32> digest = tamsu::core::text::sha256(normal);
  return "'sha256-" +
         tamsu::core::text::encode_base64(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

// The bodies of the page's <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = html.substr(at, tag_end - at);
    const std::size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

// A C++ string literal of any bytes: printable ASCII as it is, the rest as
// three-digit octal escapes (which never run into the next character).
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      column += 4;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: asset_table_generator <folder> <out.cpp> <function name> <cloud origin>\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    std::map<std::string, fs::path> files;  // ordered by key bytes
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      files["/" + fs::relative(entry.path(), folder).generic_string()] = entry.path();
    }
    if (!files.contains("/index.html")) throw std::runtime_error(folder.string() + " has no index.html");

    std::ostringstream out;
    out << "// Generated from the built interface; do not edit.\n"
           "#include \"tamsu/desktop/shell/asset_table.hpp\"\n\n"
           "namespace {\n\nusing tamsu::desktop::shell::AssetTableEntry;\n\n"
           "// Keys in byte order.\nconst AssetTableEntry kEntries[] = {\n";
    std::vector<std::string> script_hashes;
    std::vector<std::string> page_hashes;
    for (const auto& [key, path] : files) {
      const std::string bytes = read_file(path);
      const std::string compressed = brotli(bytes);
      const bool kept = compressed.size() < bytes.size() - bytes.size() / 32;
      const std::string& value = kept ? compressed : bytes;
      out << "    {" << literal(key) << ",\n     std::string_view(" << literal(value) << ", " << value.size() << "), "
          << (kept ? "true" : "false") << ", " << bytes.size() << "},\n";
      if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(script_hash(bytes));
      if (key.ends_with(".html")) {
        for (const auto& script : inline_scripts(bytes)) page_hashes.push_back(script_hash(script));
      }
    }
    out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) out << "    " << literal(h) << ",\n";
    if (script_hashes.empty()) out << "    \"\",\n";
    out << "};\n\nconst std::string_view kPageScriptHashes[] = {\n";
    for (const auto& h : page_hashes) out << "    " << literal(h) << ",\n";
    if (page_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n}  // namespace\n\nnamespace tamsu::desktop::shell {\n\nconst AssetTable& " << argv[3]
        << "() {\n  static const AssetTable table{kEntries, std::span(kScriptHashes, " << script_hashes.size()
        << "), std::span(kPageScriptHashes, " << page_hashes.size() << "), " << literal(argv[4])
        << ", true};\n  return table;\n}\n\n}  // namespace tamsu::desktop::shell\n";

    const fs::path target = argv[2];
    const std::string text = out.str();
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + target.string());
  } catch (const std::exception& e) {
    std::cerr << "asset_table_generator: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
