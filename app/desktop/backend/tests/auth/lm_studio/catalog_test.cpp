// LM Studio's catalogue page and model pages read from HTML fixtures, and
// the command against a fake web site on 127.0.0.1.

#include "tamsu/desktop/auth/lm_studio/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../local_machine.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

constexpr const char* kOrigin = "https://catalog.example";

std::string card(const std::string& path, const std::string& inner) {
  return "<a href=\"" + path + "\">" + inner + "</a>";
}

// Page order is model-b, model-a, gamma, so the sorting shows in the result. The other three
// anchors each test a reason to be dropped: a path outside /models/, a second path segment (a
// variant), and a model already seen.
const std::string kCatalogue = "<html><nav><a href=\"/about\">About</a></nav>" +
                               card("/models/model-b", R"(<div class="text-lg font-medium">beta &amp; co</div>)"
                                                       R"(<span title="Model size: 8B parameters">8B</span>)"
                                                       R"(<span title="Model size: 8B parameters">8B</span>)"
                                                       R"(<span title="Model size: 4B parameters">4B</span>)"
                                                       R"(<span title="Model size: 2B">broken</span>)"
                                                       R"(<div>Updated <!-- -->3 weeks ago</div>)") +
                               card("/models/model-a/", R"(<div class="text-lg font-medium">Alpha</div>)") +
                               card("/models/model-a/model-a-q4", "variant link") +
                               card("/models/model-b", "second card, ignored") +
                               card("/models/gamma", "no name marker") + "</html>";

TEST(LmStudioCatalogPages, ModelsFromTheCataloguePage) {
  auto models = parsing::parse_catalog_models(kCatalogue, kOrigin);
  ASSERT_EQ(models.size(), 3u);
  // The trailing slash of "/models/model-a/" is cut from the id but stays in the url. A card
  // without sizes gives an empty list, while a missing update text gives null.
  EXPECT_EQ(to_json(models[0]).dump(),
            R"({"id":"model-a","name":"Alpha","url":"https://catalog.example/models/model-a/","sizes":[],)"
            R"("updated":null,"variants":[]})");
  // The entity is decoded, the repeated 8B is kept once, and the 2B title is ignored because it
  // lacks the word "parameters". Sizes stay in page order, and the HTML comment inside the update
  // text disappears.
  EXPECT_EQ(
      models[1],
      (DesktopLmStudioCatalogModel{
          "model-b", "beta & co", "https://catalog.example/models/model-b", {"8B", "4B"}, "Updated 3 weeks ago", {}}));
  // Without the name marker the name falls back to the id, not to the link's text. Coming last
  // also shows that models are ordered by name: by id, "gamma" would precede "model-a".
  EXPECT_EQ(models[2].name, "gamma");
  // A link cut off in the middle of its href ends the scan with an empty list instead of an error.
  EXPECT_EQ(parsing::parse_catalog_models("<a href=\"/models/open", kOrigin),
            std::vector<DesktopLmStudioCatalogModel>{});
}

// The size is placed once after its link (Q8) and once inside it (q4), so both layouts have to be
// read.
const std::string kModelPage = R"(<a href="/models/model-a/Q8">Q8</a><div data-state="closed">8.5 GB</div>)"
                               R"(<a href="/models/model-a/q4"><div data-state="closed"> 4 GB </div></a>)"
                               R"(<a href="/models/model-a/q4">again</a>)"
                               R"(<a href="/models/other/x-q2">other's variant, no size</a>)"
                               R"(<a href="/models/model-a">the model itself</a>)";

TEST(LmStudioCatalogPages, VariantsFromAModelPage) {
  auto variants = parsing::parse_catalog_variants(kModelPage, kOrigin);
  ASSERT_EQ(variants.size(), 3u);
  // Variants are ordered without regard to case: in byte order "Q8" would come before "q4". The
  // blanks around "4 GB" are trimmed.
  EXPECT_EQ(
      to_json(variants[0]).dump(),
      R"({"id":"model-a/q4","name":"model-a/q4","url":"https://catalog.example/models/model-a/q4","size":"4 GB"})");
  EXPECT_EQ(variants[1].id, "model-a/Q8");
  EXPECT_EQ(variants[1].size, "8.5 GB");
  // A variant of another model is kept when the page links to it. No size follows its link, so the
  // field stays empty rather than borrowing 4 GB from an earlier one.
  EXPECT_EQ(variants[2], (DesktopLmStudioCatalogVariant{"other/x-q2", "other/x-q2",
                                                        "https://catalog.example/models/other/x-q2", std::nullopt}));
}

class LmStudioCatalog : public LocalMachine {};

TEST_F(LmStudioCatalog, EveryModelPageIsAskedWithOneClient) {
  // The queued answer goes to the first request, the catalogue page; the fallback then serves the
  // model pages in whatever order they are asked.
  server_.enqueue(FakeResponse::text(200, kCatalogue, {{"Content-Type", "text/html; charset=utf-8"}}));
  server_.set_fallback(FakeResponse::text(200, kModelPage));
  auto models = run_sync(desktop_lm_studio_catalog_models());
  ASSERT_EQ(models.size(), 3u);
  for (const auto& m : models) EXPECT_EQ(m.variants.size(), 3u) << m.id;
  EXPECT_EQ(models[0].variants[0].url, server_.base_url() + "/models/model-a/q4");
  auto requests = server_.requests();
  // One catalogue page and three model pages: repeated cards and variant links cause no further
  // request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/models");
  std::vector<std::string> pages;
  for (std::size_t i = 1; i < requests.size(); ++i) pages.push_back(requests[i].path);
  // Sorting leaves the arrival order of the model pages open; the test fixes just which ones are
  // asked. The slash after model-a shows that the link's own path is requested, not one rebuilt
  // from the id.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"/models/gamma", "/models/model-a/", "/models/model-b"}));
  for (const auto& r : requests) EXPECT_EQ(r.header("User-Agent"), "Tamsu desktop");
}

TEST_F(LmStudioCatalog, AFailedModelPageLeavesNoVariants) {
  server_.enqueue(FakeResponse::text(200, card("/models/solo", "")));
  // The 404 carries a body full of variants, so an empty result proves that the status is checked
  // before the page is read. The model itself survives its failed page.
  server_.enqueue(FakeResponse::text(404, kModelPage));
  auto models = run_sync(desktop_lm_studio_catalog_models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models[0].variants.empty());
}

TEST_F(LmStudioCatalog, CataloguePageFailures) {
  server_.enqueue(FakeResponse::text(503, ""));
  EXPECT_EQ(error_of([] { run_sync(desktop_lm_studio_catalog_models()); }),
            "LM Studio catalog returned an error: 503 Service Unavailable");
  // A successful answer without model links is an error too, not an empty list.
  server_.enqueue(FakeResponse::text(200, "<html>no models</html>"));
  EXPECT_EQ(error_of([] { run_sync(desktop_lm_studio_catalog_models()); }),
            "LM Studio catalog did not include any models.");
  // Stopping the server has to come last, since the cases above need its answers. Just the start
  // of the sentence is compared, because the rest describes the connection failure.
  server_.stop();
  EXPECT_TRUE(error_of([] {
                run_sync(desktop_lm_studio_catalog_models());
              }).starts_with("Unable to fetch LM Studio catalog: "));
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
