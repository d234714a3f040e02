// LM Studio's id rules and list readers, and the loaded models of a base URL
// from a fake REST list on 127.0.0.1 and a fake `lms` in a temporary home.

#include "tamsu/desktop/auth/lm_studio/models.hpp"

#include <gtest/gtest.h>

#include "../local_machine.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

using nlohmann::json;
using tamsu::testing::FakeResponse;
using tamsu::testing::run_sync;

TEST(LmStudioIds, SanitiseCanonicaliseAndMatch) {
  EXPECT_EQ(parsing::sanitize_model_arg("  publisher/model-7b@q4_k_m "), "publisher/model-7b@q4_k_m");
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg(" "); }), "Choose a model before running this action.");
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg(std::string(221, 'a') + " x"); }), "Model id is too long.");
  EXPECT_EQ(parsing::sanitize_model_arg(std::string(220, 'a')), std::string(220, 'a'));
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg("a b"); }),
            "Model ids can only contain letters, numbers, slash, colon, dot, dash, underscore, or @.");
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg("--yes"); }), "Model ids cannot begin with '-'.");

  const std::pair<const char*, const char*> canonical[] = {
      {"publisher/name:12", "publisher/name"},
      {"publisher/name:", "publisher/name"},
      {"name:12", "name:12"},
      {"publisher/name:q8", "publisher/name:q8"},
  };
  for (auto [in, out] : canonical) EXPECT_EQ(parsing::canonical_lm_studio_model_id(in), out) << in;
  EXPECT_TRUE(parsing::lm_studio_model_ids_match("publisher/name@q8_0", "publisher/name:2"));
  EXPECT_TRUE(parsing::lm_studio_model_ids_match("publisher/name@q8_0", "publisher/name"));
  EXPECT_FALSE(parsing::lm_studio_model_ids_match("Publisher/Name", "publisher/name"));
  EXPECT_EQ(parsing::lm_studio_model_match_key("publisher/name:2@q4"), "publisher/name:2");
  for (const char* id : {"nomic-embed-text", "text-embedding-small", "Embed-English", "my-embedding-model"}) {
    EXPECT_TRUE(parsing::is_lm_studio_embedding_model_id(id)) << id;
  }
  EXPECT_FALSE(parsing::is_lm_studio_embedding_model_id("embedder"));
}

TEST(LmStudioReaders, InstalledModelsAndInstancesFromPrettyJson) {
  // Pretty JSON with repeated lines, as `lms` prints it: read from the raw output.
  std::string ls = R"([
  {"modelKey": "b/model", "sizeBytes": 1536, "path": "b/model.gguf", "type": "llm"},
  {"modelKey": "A/model", "size": "2 GB", "displayName": "A model"},
  {"modelKey": "b/model", "sizeBytes": 1},
  {"type": "Embedding", "modelKey": "e/embed", "variants": [{"modelKey": "c/nested", "sizeBytes": 1048576}]},
  {"modelKey": "x/y", "size": 12},
  {"modelKey": "bad id"}
])";
  auto models = parsing::parse_installed_models(ls);
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(to_json(models[0]).dump(),
            R"({"id":"A/model","name":"A model","size":"2 GB","path":null,"architecture":null})");
  EXPECT_EQ(models[1], (DesktopLmStudioInstalledModel{"b/model", "b/model", "1.50 KB", "b/model.gguf", "llm"}));
  EXPECT_EQ(models[2].size, "1.00 MB");
  EXPECT_EQ(models[3].size, std::nullopt);
  std::string cut = ls.substr(0, 40);
  EXPECT_TRUE(
      error_of([&] { parsing::parse_installed_models(cut); }).starts_with("Unable to read `lms ls --json` output: "));

  auto instances = parsing::parse_loaded_model_instances(
      R"([{"modelKey":"p/m@q4","config":{"config":{"n_ctx":"+8192"}},"maxContextLength":32768},
          {"identifier":"a-first","modelKey":"p/other:2"}])");
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0], (LmStudioLoadedModelInstance{std::nullopt, std::nullopt, "p/other", "a-first"}));
  EXPECT_EQ(instances[1], (LmStudioLoadedModelInstance{8192, 32768, "p/m", "p/m@q4"}));

  json list = json::parse(R"([{"modelKey":"p/m","maxContextLength":32768},
      {"modelKey":"p/m@q8","maxContextLength":131072},
      {"modelKey":"q/n","maxContextLength":8192,"variants":[{"modelKey":"q/n@x","maxContextLength":32768}]}])");
  EXPECT_EQ(parsing::model_max_context_length_from_value(list, "p/m"), 131072u);
  EXPECT_EQ(parsing::model_max_context_length_from_value(list, "q/n"), 8192u);
  EXPECT_EQ(parsing::extract_after("<b>x</b><div>", "<b>"), std::nullopt);
  EXPECT_EQ(parsing::extract_after("a<i>v</div>", "<i>"), "v");
}

class LmStudioLoaded : public LocalMachine {};

TEST_F(LmStudioLoaded, UnitesTheRestListAndLmsPs) {
  install_lms(
      R"(printf '[\n  {\n    "modelKey": "p/ps-model:2"\n  },\n  {\n    "type": "embedding",\n    "modelKey": "p/vec"\n  }\n]\n')");
  tamsu::testing::FakeHttpServer server;
  server.enqueue(FakeResponse::json(200, R"({"models":[{"key":"p/rest","loaded_instances":[{"id":"x"}]},
      {"key":"p/idle","loaded_instances":[]},{"key":"nomic-embed-text","loaded_instances":[{}]}]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1"))),
            (std::vector<std::string>{"p/ps-model", "p/rest"}));
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/models");

  // The REST list fails: the OpenAI-compatible list is asked instead.
  server.enqueue(FakeResponse::text(404, ""));
  server.enqueue(FakeResponse::json(200, R"({"data":[{"id":" p/open:3 "},{"id":"text-embedding-x"},{"id":""}]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1/"))),
            (std::vector<std::string>{"p/open", "p/ps-model"}));
  EXPECT_EQ(server.requests().at(2).path, "/v1/models");
}

TEST_F(LmStudioLoaded, AnyAnsweringSourceHidesTheFailuresOfTheOthers) {
  install_lms("echo 'lms exploded' >&2; exit 1");
  tamsu::testing::FakeHttpServer server;
  server.enqueue(FakeResponse::json(200, R"({"models":[]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1"))), std::vector<std::string>{});

  install_lms("echo '[{\"modelKey\":\"p/only\"}]'");
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url("http://10.1.2.3:1234/v1")), std::vector<std::string>{"p/only"});

  install_lms("exit 1");
  std::string all = error_of([] { run_sync(loaded_model_ids_for_base_url("http://10.1.2.3:1234/v1")); });
  EXPECT_EQ(all,
            "LM Studio status checks only run against localhost endpoints. LM Studio status checks only run against "
            "localhost endpoints. `lms ps --json` failed");
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
