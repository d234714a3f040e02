#include "tamsu/desktop/shell/asset_table.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::shell {

namespace {

// The entry's file bytes; a Brotli value decodes in one call into text of the file's size.
std::optional<std::string> file_bytes(const AssetTableEntry& entry) {
  if (!entry.compressed) return std::string(entry.value);
  std::string out(entry.size, '\0');
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(entry.value.size(), reinterpret_cast<const uint8_t*>(entry.value.data()),
                                              &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

// The whole pages inside `bytes` unmapped from the process: the kernel
// maps them again from the program's file when they are read again.
void give_back_pages(std::string_view bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes.size()) & ~(page - 1);
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

// Percent-decoded, with every byte that is not well-formed UTF-8 as U+FFFD.
std::string decode_path(std::string_view path) {
  const std::string bytes = core::http::percent_decode(path);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) core::text::append_utf8(out, core::text::next_char(bytes, i));
  return out;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// Known binary formats by their first bytes; nothing for text and the unknown.
std::optional<std::string_view> sniff(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts("BM"sv) && b.size() > 14) return "image/bmp";
  if (starts("ftyp"sv, 4)) {
    if (starts("avif"sv, 8)) return "image/avif";
    return "video/mp4";
  }
  if (starts("\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (starts("OggS"sv)) return "audio/ogg";
  if (starts("ID3"sv)) return "audio/mpeg";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("wOF2"sv)) return "font/woff2";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("\x00\x61\x73\x6d"sv)) return "application/wasm";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  if (starts("\x1f\x8b"sv)) return "application/gzip";
  return std::nullopt;
}

std::string by_extension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return std::string(type);
  }
  return "text/html";
}

}  // namespace

const AssetTableEntry* find_entry(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                   [](const AssetTableEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  const std::string_view ext = extension_of(path);
  if (ext == "svg") return by_extension(ext);
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  return by_extension(ext);
}

std::string content_security_policy(const AssetTable& table) {
  std::string cloud(table.cloud_origin);
  std::string realtime;
  if (cloud.starts_with("https://")) realtime = "wss://" + cloud.substr(8);
  if (cloud.starts_with("http://")) realtime = "ws://" + cloud.substr(7);
  // 'self' is named as the origin too: WebKit does not count a custom scheme as 'self' for modules.
  const std::string self = "'self' tamsu://localhost";
  std::string scripts = "script-src " + self;
  for (auto h : table.page_script_hashes) scripts += " " + std::string(h);
  for (auto h : table.script_hashes) scripts += " " + std::string(h);
  // The page fetches its own picture addresses (saving one, copying a row), files of the attachment cache among them.
  std::string connect = "connect-src " + self + " data: blob: tamsu-asset:";
  if (!cloud.empty()) connect += " " + cloud + " " + realtime;
  // A call's media server is the one its join grant names, on any host over
  // wss, or over ws on this computer only: the same rule the call's room
  // client applies before it hands the grant's token over.
  connect += " wss: ws://127.0.0.1:* ws://localhost:*";
  std::string media = "media-src " + self + " data: blob: tamsu-asset:";
  if (!cloud.empty()) media += " " + cloud;
  return "default-src " + self + "; " + scripts + "; worker-src blob:; style-src " + self +
         " 'unsafe-inline'; img-src " + self + " data: blob: tamsu-asset:; " + media + "; font-src " + self +
         " data:; " + connect + "; object-src 'none'; base-uri 'self'; form-action 'none'";
}

EmbeddedAssets::EmbeddedAssets(const AssetTable& table) : table_(table), policy_(content_security_policy(table)) {}

std::optional<Asset> EmbeddedAssets::find(std::string_view requested) const {
  std::string_view raw = requested;
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = decode_path(raw);
  path = path.empty() ? "index.html" : path.substr(1);
  const AssetTableEntry* entry = find_entry(table_, "/" + path);
  if (entry == nullptr) entry = find_entry(table_, "/" + path + ".html");
  if (entry == nullptr) entry = find_entry(table_, "/index.html");
  if (entry == nullptr) return std::nullopt;
  auto bytes = file_bytes(*entry);
  if (table_.in_program_file) give_back_pages(entry->value);
  if (!bytes) return std::nullopt;
  std::string type = content_type_for(path, *bytes);
  return Asset{std::move(*bytes), std::move(type), policy_};
}

}  // namespace tamsu::desktop::shell
