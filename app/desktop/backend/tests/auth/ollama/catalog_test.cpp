// The Ollama library and tags pages read from HTML fixtures, and the two
// commands against a fake web site on 127.0.0.1.

#include "tamsu/desktop/auth/ollama/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../local_machine.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::auth::ollama {
namespace {

// Turns Ollama library and tags pages into model and variant lists, first by calling the parsers
// on fixture HTML and then through the two catalog commands. `entry` and `tag` build the page
// fragments that kLibrary and kTags join, and both pages mix usable items with ones that must be
// dropped. The command tests serve the same pages from LocalMachine's fake server, whose address
// the fixture sets as the web origin. Replies are queued before the call that uses them, so their
// order must follow the order of the requests.
constexpr const char* kBase = "https://ollama.example/library";

std::string entry(const std::string& body) { return "<li x-test-model class=\"flex\">" + body + "</li>"; }

// Six entries yield two models. The embedding model, the link with a tag in its name, the second
// llama3.2 and the link outside `/library/` are dropped; `plain#top` is kept without its fragment.
const std::string kLibrary =
    "<ul>" +
    entry(R"(<a href="/library/llama3.2?ref=x" title="Llama &amp; 3.2"><p class="d">Meta's <b>small</b> models</p>)"
          R"(<span x-test-size class="s">1b</span><span x-test-size>3b</span><span x-test-size>1b</span>)"
          R"(<span x-test-pull-count>12.3M</span><span x-test-tag-count> 63 </span></a>)") +
    entry(R"(<a href="/library/nomic-embed-text">embedding</a>)") + entry(R"(<a href="/library/qwen:7b">tagged</a>)") +
    entry(R"(<a href="/library/llama3.2">again</a>)") + entry(R"(<a href="/library/plain#top">plain</a>)") +
    entry("<a href=\"/other\">no library link</a>") + "</ul>";

TEST(OllamaCatalogPages, ModelsFromTheLibraryPage) {
  auto models = parsing::parse_ollama_catalog_models(kLibrary, kBase);
  ASSERT_EQ(models.size(), 2u);
  // The id comes from the link without its query, the name from the title with its entity decoded.
  // The repeated size 1b is listed once and the tag count is trimmed.
  EXPECT_EQ(to_json(models[0]).dump(),
            R"({"id":"llama3.2","name":"Llama & 3.2","url":"https://ollama.example/library/llama3.2",)"
            R"("description":"Meta's small models","sizes":["1b","3b"],"pulls":"12.3M","tags":"63","variants":[]})");
  // Without a title the id doubles as the name, and missing details stay empty instead of failing
  // the entry.
  EXPECT_EQ(
      models[1],
      (DesktopOllamaCatalogModel{
          "plain", "plain", "https://ollama.example/library/plain", std::nullopt, {}, std::nullopt, std::nullopt, {}}));

  std::string many;
  // The ids all differ, so only the cap can shorten the list: of m0 to m199 the first 120 stay,
  // ending with m119.
  for (int i = 0; i < 200; ++i) many += entry("<a href=\"/library/m" + std::to_string(i) + "\">x</a>");
  auto capped = parsing::parse_ollama_catalog_models(many, kBase);
  ASSERT_EQ(capped.size(), 120u);
  EXPECT_EQ(capped.back().id, "m119");
  // An element holding only blanks counts as having no value, not as an empty string.
  EXPECT_EQ(parsing::test_value("<b x-test-pull-count>  </b>", "x-test-pull-count"), std::nullopt);
}

std::string tag(const std::string& value, const std::string& text) {
  return "<input class=\"command hidden\" value=\"" + value + "\"/><div>" + text + "</div>";
}

// Seven tags yield four variants: the repeat, the other model and the value with a space are
// dropped. The model name is compared as a prefix, so llama3.2-vision passes as well.
const std::string kTags =
    "<header>tags</header>" + tag("llama3.2:1b", "1b • 1.3GB • 128K context window • Text input") +
    tag("llama3.2:3b", "<span>2.0</span> <span>gb</span> • Text, Image input") + tag("llama3.2:1b", "repeat") +
    tag("llama3.2-vision:11b", "prefix of the name passes") + tag("other:1b", "another model") +
    tag("llama3.2:bad tag", "spaces") + tag("llama3.2:latest", "no size • no window");

TEST(OllamaCatalogPages, VariantsFromATagsPage) {
  auto variants = parsing::parse_ollama_catalog_variants("llama3.2", kTags, kBase);
  ASSERT_EQ(variants.size(), 4u);
  EXPECT_EQ(to_json(variants[0]).dump(),
            R"({"id":"llama3.2:1b","name":"llama3.2:1b","url":"https://ollama.example/library/llama3.2:1b",)"
            R"("size":"1.3GB","context":"128K context window","input":"Text input"})");
  // The number and its unit sit in separate spans; they are joined without the space and the unit
  // keeps its case.
  EXPECT_EQ(variants[1].size, "2.0gb");
  // The input is recognised by its wording, not its position: here it is the second part because
  // no context window is given.
  EXPECT_EQ(variants[1].input, "Text, Image input");
  EXPECT_EQ(variants[1].context, std::nullopt);
  EXPECT_EQ(variants[2].id, "llama3.2-vision:11b");
  EXPECT_EQ(variants[3], (DesktopOllamaCatalogVariant{"llama3.2:latest", "llama3.2:latest",
                                                      "https://ollama.example/library/llama3.2:latest", std::nullopt,
                                                      std::nullopt, std::nullopt}));
}

class OllamaCatalog : public LocalMachine {};

TEST_F(OllamaCatalog, CommandsFetchTheLibraryAndTheTagsOfTheName) {
  server_.enqueue(FakeResponse::text(200, kLibrary));
  auto models = run_sync(desktop_ollama_catalog_models());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].url, server_.base_url() + "/library/llama3.2");

  server_.enqueue(FakeResponse::text(200, kTags));
  // The name is trimmed and its tag cut off, so the request goes to the tags page of the whole
  // model, and variants other than 1b come back too.
  auto variants = run_sync(desktop_ollama_catalog_variants(" llama3.2:1b "));
  EXPECT_EQ(variants.size(), 4u);
  EXPECT_EQ(server_.requests().at(0).path, "/library");
  EXPECT_EQ(server_.requests().at(1).path, "/library/llama3.2/tags");

  // An embedding model gives an empty list and an invalid name an error, both without a request:
  // the count at the end is still 2, and no reply was queued for either.
  EXPECT_EQ(run_sync(desktop_ollama_catalog_variants("nomic-embed-text:v1")),
            std::vector<DesktopOllamaCatalogVariant>{});
  EXPECT_EQ(error_of([] { run_sync(desktop_ollama_catalog_variants("a b")); }),
            "Model names may only contain letters, numbers, '.', '-', '_', '/', and ':'.");
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(OllamaCatalog, FailuresNameThePage) {
  server_.enqueue(FakeResponse::text(500, ""));
  EXPECT_EQ(error_of([] { run_sync(desktop_ollama_catalog_models()); }),
            "Ollama library returned an error: 500 Internal Server Error");
  server_.enqueue(FakeResponse::text(404, ""));
  EXPECT_EQ(error_of([] { run_sync(desktop_ollama_catalog_variants("qwen")); }),
            "Ollama tags for `qwen` returned an error: 404 Not Found");
  // A page without recognisable entries is an empty list, not an error, so a changed page layout
  // looks the same as an empty library.
  server_.enqueue(FakeResponse::text(200, "<html>redesigned</html>"));
  EXPECT_EQ(run_sync(desktop_ollama_catalog_models()), std::vector<DesktopOllamaCatalogModel>{});
  // With the server stopped the connection itself fails. The reason after the colon depends on the
  // system, so only the start is compared.
  server_.stop();
  EXPECT_TRUE(error_of([] {
                run_sync(desktop_ollama_catalog_variants("qwen"));
              }).starts_with("Unable to fetch Ollama tags for `qwen`: "));
}

}  // namespace
}  // namespace tamsu::desktop::auth::ollama
