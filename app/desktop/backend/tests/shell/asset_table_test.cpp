// The asset table as the generator writes it from a small built folder
// (tests/shell/asset_fixture), and what the application's scheme serves.
#include "tamsu/desktop/shell/asset_table.hpp"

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
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/atlas-0-abc.webp", "/assets/index-abc.js", "/data.json",
                                            "/digest/ical.js", "/favicon.svg", "/icon.png", "/index.html",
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
