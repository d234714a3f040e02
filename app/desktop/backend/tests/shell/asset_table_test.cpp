// The asset table as the generator writes it from a small built folder
// (tests/shell/asset_fixture), and what the application's scheme serves.
#include "tamsu/desktop/shell/asset_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamsu::desktop::shell {

const AssetTable& fixture_asset_table();

namespace {

using ::testing::HasSubstr;

TEST(AssetTable, KeysAreTheFilesInByteOrderWithScriptHashes) {
  const AssetTable& table = fixture_asset_table();
  std::vector<std::string> keys;
  for (const auto& e : table.entries) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/atlas-0-abc.webp", "/assets/index-abc.js", "/assets/words-abc.txt",
                                            "/data.json", "/digest/ical.js", "/favicon.svg", "/icon.png", "/index.html",
                                            "/noto-thumbnails.LICENSE.txt"}));
  for (const auto& key : keys) EXPECT_NE(find_entry(table, key), nullptr) << key;
  for (const char* missing : {"", "/", "/assets", "/digest/ical", "/zzz", "/aaa"}) {
    EXPECT_EQ(find_entry(table, missing), nullptr) << missing;
  }
  // One per script file, of its text with CR LF and lone CR as LF.
  EXPECT_THAT(std::vector<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
              ::testing::ElementsAre("'sha256-revs9r5uXP1kTutUPr2jfIFRyikDlZs2jrK+Y0ng6Sw='",
                                     "'sha256-nWDGy1o37hy4SHHt0VMOGSOlVodT2p82Cenf3tpebuQ='"));
  // The page's one inline script; the module with a src is no inline script.
  EXPECT_THAT(std::vector<std::string>(table.page_script_hashes.begin(), table.page_script_hashes.end()),
              ::testing::ElementsAre("'sha256-7thqvEdcdf3G/e9pJmdLinisUIlVgg4fGrzpusj9J5A='"));
  EXPECT_EQ(table.cloud_origin, "https://cloud.example");
  EXPECT_TRUE(table.in_program_file);
  // What Brotli cannot make smaller is stored as it is; the page is compressed.
  const AssetTableEntry* atlas = find_entry(table, "/assets/atlas-0-abc.webp");
  EXPECT_FALSE(atlas->compressed);
  EXPECT_EQ(atlas->value.size(), atlas->size);
  EXPECT_TRUE(atlas->value.starts_with("RIFF"));
  const AssetTableEntry* page = find_entry(table, "/index.html");
  EXPECT_TRUE(page->compressed);
  EXPECT_LT(page->value.size(), page->size);
}

TEST(EmbeddedAssets, ServesEveryPathWithItsType) {
  const EmbeddedAssets assets(fixture_asset_table());
  const std::string index = assets.find("/index.html")->bytes;
  ASSERT_THAT(index, HasSubstr("<div id=\"root\">"));
  struct Case {
    const char* path;
    const char* type;
    const char* content;  // a part of the bytes served
  };
  const Case cases[] = {
      {"/", "text/html", "<div id=\"root\">"},
      {"", "text/html", "<div id=\"root\">"},
      {"/index", "text/html", "<div id=\"root\">"},
      {"/digest/ical.js", "text/javascript", "export const c = 3;"},
      {"/digest/", "text/html", "<div id=\"root\">"},  // neither "digest" nor "digest.html"
      {"/assets/atlas-0-abc.webp", "image/webp", "WEBPVP8L"},
      {"/noto-thumbnails.LICENSE.txt", "text/plain", "Licence text."},
      {"/favicon%2Esvg", "image/svg+xml", "<svg"},
      {"/favicon.svg/", "image/svg+xml", "<svg"},
      {"/icon.png", "image/png", "IHDR"},
      {"/data.json", "application/json", "{\"a\":1}"},
      {"/chats/some-session", "text/html", "<div id=\"root\">"},
      {"/missing.png", "text/html", "<div id=\"root\">"},  // the page, typed by the png rule's absence
      {"/%ff%fe", "text/html", "<div id=\"root\">"},       // broken UTF-8 is replaced, not refused
  };
  for (const auto& c : cases) {
    const auto asset = assets.find(c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->mime_type, c.type) << c.path;
    EXPECT_THAT(asset->bytes, HasSubstr(c.content)) << c.path;
    EXPECT_FALSE(asset->content_security_policy.empty()) << c.path;
  }
  // Decompressed whole, the CR of the source kept.
  EXPECT_EQ(assets.find("/digest/ical.js")->bytes, "export const a = 1;\r\nexport const b = 2;\rexport const c = 3;\n");
}

const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// The whole pages of `bytes` and how many of them this process has mapped (/proc/self/pagemap).
struct Pages {
  std::size_t whole = 0, mapped = 0;
};
Pages mapped_pages(std::string_view bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + kPage - 1) / kPage, end = (start + bytes.size()) / kPage;
  Pages out;
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  for (std::uintptr_t page = first; fd >= 0 && page < end; ++page) {
    std::uint64_t entry = 0;
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)) != sizeof entry) break;
    ++out.whole;
    out.mapped += entry >> 63;
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// Reads a byte of every page of `bytes`, so that the process maps them all.
void touch(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 512) static_cast<void>(*static_cast<const volatile char*>(&bytes[i]));
}

TEST(EmbeddedAssets, GivesBackAServedFilesPagesOfTheProgramAndServesItAgain) {
  const AssetTable& table = fixture_asset_table();
  const AssetTableEntry* words = find_entry(table, "/assets/words-abc.txt");
  ASSERT_TRUE(words->compressed);
  touch(words->value);
  const Pages before = mapped_pages(words->value);
  ASSERT_GE(before.whole, 2u);
  ASSERT_EQ(before.mapped, before.whole);
  const EmbeddedAssets assets(table);
  const std::string served = assets.find("/assets/words-abc.txt")->bytes;
  EXPECT_EQ(served.size(), words->size);
  EXPECT_EQ(mapped_pages(words->value).mapped, 0u);
  // Asked for again, the program's file brings the same bytes back; the other files serve as before.
  EXPECT_TRUE(assets.find("/assets/words-abc.txt")->bytes == served);
  EXPECT_EQ(assets.find("/assets/index-abc.js")->bytes, "console.log(\"entry\");\n");
  EXPECT_THAT(assets.find("/")->bytes, HasSubstr("<div id=\"root\">"));
}

// Bytes the program wrote itself are no file's pages: given back they would read as zeros.
TEST(EmbeddedAssets, KeepsThePagesOfATableNotInTheProgramFile) {
  const std::size_t size = 4 * kPage;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(kPage, size)), &std::free);
  std::string page = "<div id=\"root\"></div>";
  page.resize(size, 'x');
  std::copy(page.begin(), page.end(), buffer.get());
  const AssetTableEntry entries[] = {{"/index.html", std::string_view(buffer.get(), size), false, size}};
  const AssetTable table{entries, {}, {}, "", false};
  const EmbeddedAssets assets(table);
  EXPECT_TRUE(assets.find("/")->bytes == page);
  EXPECT_EQ(mapped_pages(entries[0].value).mapped, 4u);
  EXPECT_TRUE(assets.find("/")->bytes == page);
}

TEST(ContentType, SvgByNameThenTheBytesThenTheExtension) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"a.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
      {"a.txt", "\x89PNG\r\n\x1a\nxxxx", "image/png"},
      {"a.bin", "GIF89a....", "image/gif"},
      {"a", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"a.css", "body{}", "text/css"},
      {"a.less", "", "text/css"},
      {"a.csv", "a,b", "text/csv"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.mjs", "x", "text/javascript"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "x", "video/mp4"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.rtf", "x", "application/rtf"},
      {"a.woff3", "x", "text/html"},
      {"dir.d/file", "x", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(ContentSecurityPolicy, NamesTheScriptsTheCloudAndNoPlugins) {
  const std::string policy = content_security_policy(fixture_asset_table());
  for (const char* part :
       {"script-src 'self' tamsu://localhost 'sha256-7thqvEdcdf3G/e9pJmdLinisUIlVgg4fGrzpusj9J5A='",
        "worker-src blob:;", "img-src 'self' tamsu://localhost data: blob: tamsu-asset:;",
        "media-src 'self' tamsu://localhost data: blob: tamsu-asset: https://cloud.example;",
        "connect-src 'self' tamsu://localhost data: blob: tamsu-asset: https://cloud.example wss://cloud.example wss: "
        "ws://127.0.0.1:* ws://localhost:*;",
        "object-src 'none'"}) {
    EXPECT_THAT(policy, HasSubstr(part));
  }
  EXPECT_THAT(policy, ::testing::Not(HasSubstr("unsafe-eval")));
  // Plain web addresses stay limited to the cloud: only sockets reach a call's media server.
  EXPECT_THAT(policy, ::testing::Not(HasSubstr(" https: ")));
  EXPECT_THAT(policy, ::testing::Not(HasSubstr(" ws: ")));
}

}  // namespace
}  // namespace tamsu::desktop::shell
