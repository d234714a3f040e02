// LM Studio's id rules and list readers, and the loaded models of a base URL
// from a fake REST list on 127.0.0.1 and a fake `lms` in a temporary home.

#include "tamsu/desktop/auth/lm_studio/models.hpp"

#include <gtest/gtest.h>

#include "../local_machine.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::auth::lm_studio {
namespace {

using nlohmann::json;

TEST(LmStudioIds, SanitiseCanonicaliseAndMatch) {
  // The second id is both too long and has a blank in it; its sentence shows that the length is
  // checked before the characters. An id of blanks counts as none chosen.
  const std::pair<std::string, const char*> refused[] = {
      {" ", "Choose a model before running this action."},
      {std::string(221, 'a') + " x", "Model id is too long."},
      {"a b", "Model ids can only contain letters, numbers, slash, colon, dot, dash, underscore, or @."},
      {"--yes", "Model ids cannot begin with '-'."},
  };
  for (const auto& [id, sentence] : refused) {
    EXPECT_EQ(error_of([&] { parsing::sanitize_model_arg(id); }), sentence) << id;
  }
  EXPECT_EQ(parsing::sanitize_model_arg("  publisher/model-7b@q4_k_m "), "publisher/model-7b@q4_k_m");
  // 220 characters is the longest id accepted, so the limit itself is inside the range.
  EXPECT_EQ(parsing::sanitize_model_arg(std::string(220, 'a')), std::string(220, 'a'));

  // A colon with digits after it, or with nothing, is cut as an instance number, but just when the
  // id has a publisher part. "name:12" and the non-numeric ":q8" stay whole.
  const std::pair<const char*, const char*> canonical[] = {
      {"publisher/name:12", "publisher/name"},
      {"publisher/name:", "publisher/name"},
      {"name:12", "name:12"},
      {"publisher/name:q8", "publisher/name:q8"},
  };
  for (auto [in, out] : canonical) EXPECT_EQ(parsing::canonical_lm_studio_model_id(in), out) << in;
  // Matching disregards both the @ variant and the instance number, so a loaded copy is found
  // under the id of its model. Case still counts.
  EXPECT_TRUE(parsing::lm_studio_model_ids_match("publisher/name@q8_0", "publisher/name:2"));
  EXPECT_TRUE(parsing::lm_studio_model_ids_match("publisher/name@q8_0", "publisher/name"));
  EXPECT_FALSE(parsing::lm_studio_model_ids_match("Publisher/Name", "publisher/name"));
  // Cutting "@q4" does not then remove the ":2" in front of it: an instance number is dropped just
  // at the end of the id as given.
  EXPECT_EQ(parsing::lm_studio_model_match_key("publisher/name:2@q4"), "publisher/name:2");
  for (const char* id : {"nomic-embed-text", "text-embedding-small", "Embed-English", "my-embedding-model"}) {
    EXPECT_TRUE(parsing::is_lm_studio_embedding_model_id(id)) << id;
  }
  // The letters "embed" inside a longer word are not enough to make an embedding model.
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
  // Seven entries and one nested variant give four models. The repeat, the embedding model and the
  // id with a blank are dropped, yet the variant inside the embedding entry is still read.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(to_json(models[0]).dump(),
            R"({"id":"A/model","name":"A model","size":"2 GB","path":null,"architecture":null})");
  // The first of two equal ids wins: 1536 / 1024 = 1.50 KB, not the 1 byte of the repeat.
  EXPECT_EQ(models[1], (DesktopLmStudioInstalledModel{"b/model", "b/model", "1.50 KB", "b/model.gguf", "llm"}));
  EXPECT_EQ(models[2].size, "1.00 MB");
  // A number under "size" is ignored, since that member is taken as ready text; byte counts have
  // names of their own.
  EXPECT_EQ(models[3].size, std::nullopt);
  // Forty characters end inside the first object, which makes the listing unreadable.
  std::string cut = ls.substr(0, 40);
  EXPECT_TRUE(
      error_of([&] { parsing::parse_installed_models(cut); }).starts_with("Unable to read `lms ls --json` output: "));

  auto instances = parsing::parse_loaded_model_instances(
      R"([{"modelKey":"p/m@q4","config":{"config":{"n_ctx":"+8192"}},"maxContextLength":32768},
          {"identifier":"a-first","modelKey":"p/other:2"}])");
  ASSERT_EQ(instances.size(), 2u);
  // Instances are sorted by identifier, so the second entry comes first, and its model key loses
  // the ":2".
  EXPECT_EQ(instances[0], (LmStudioLoadedModelInstance{std::nullopt, std::nullopt, "p/other", "a-first"}));
  // Without an identifier the model key serves as one, variant included. The context length is
  // found two configs deep and as the text "+8192".
  EXPECT_EQ(instances[1], (LmStudioLoadedModelInstance{8192, 32768, "p/m", "p/m@q4"}));

  json list = json::parse(R"([{"modelKey":"p/m","maxContextLength":32768},
      {"modelKey":"p/m@q8","maxContextLength":131072},
      {"modelKey":"q/n","maxContextLength":8192,"variants":[{"modelKey":"q/n@x","maxContextLength":32768}]}])");
  // Both p/m and p/m@q8 match, and the larger maximum is taken.
  EXPECT_EQ(parsing::model_max_context_length_from_value(list, "p/m"), 131072u);
  // The model's own 8192 comes before the 32768 of its nested variant, even though that is larger.
  EXPECT_EQ(parsing::model_max_context_length_from_value(list, "q/n"), 8192u);
  // The text runs from the marker to the next "</div>". The first input has none, so there is no
  // value rather than the rest of the string.
  EXPECT_EQ(parsing::extract_after("<b>x</b><div>", "<b>"), std::nullopt);
  EXPECT_EQ(parsing::extract_after("a<i>v</div>", "<i>"), "v");
}

// The scan of a listing and the tree parser agree; a byte-order mark sends
// the same text down the tree parser's road.
TEST(LmStudioReaders, TheScanReadsListingsAsTheTreeParserDoes) {
  const std::string bom = "\xEF\xBB\xBF";
  const char* listings[] = {
      // Nested lists come after their object and by member name, whatever their place in the text.
      R"({"z":[{"modelKey":"d/x","displayName":"from z"}],"modelKey":"top/model",)"
      R"("a":{"modelKey":"d/x","displayName":"from a","sizeBytes":2048}})",
      // Escapes in keys and values, numbers the tree reads as no unsigned integer.
      R"([{"model\u004bey":"p\/q","displayName":"caf\u00e9 \ud83d\ude00","sizeBytes":-0},
          {"modelKey":"r/s","sizeBytes":1.5,"size_bytes":1e3,"fileSizeBytes":18446744073709551616},
          {"modelKey":"t/u","sizeBytes":-5,"file_size_bytes":7},
          {"modelKey":"B/x"},{"modelKey":"b/x"},{"modelKey":"b/x","displayName":"second"},
          {"modelKey":"e/v","type":"EMBEDDING"},{"modelKey":"n/l","name":null,"displayName":true}])",
      "  [ ]  ",
      R"({"models":[{"modelKey":"only/one","size":" 3 GB "}],"modelKey":""})",
  };
  for (const char* listing : listings) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(parsing::parse_installed_models(listing), parsing::parse_installed_models(bom + listing));
  }
  auto nested = parsing::parse_installed_models(listings[0]);
  ASSERT_EQ(nested.size(), 2u);
  // "z" stands first in the text, but "a" is visited first by name, so its entry for d/x wins the
  // repeat.
  EXPECT_EQ(nested[0], (DesktopLmStudioInstalledModel{"d/x", "from a", "2.00 KB", std::nullopt, std::nullopt}));
  auto escaped = parsing::parse_installed_models(listings[1]);
  // Nine entries give six models: the second b/x and the embedding model are dropped, and a null
  // or boolean name just falls back.
  ASSERT_EQ(escaped.size(), 6u);
  // B/x and b/x differ by case alone and remain two models.
  EXPECT_EQ(escaped[0].id, "B/x");
  EXPECT_EQ(escaped[1].name, "b/x");
  // The escaped key is read as modelKey, the escapes in the name become UTF-8, and a size of -0
  // counts as 0 bytes.
  EXPECT_EQ(escaped[3],
            (DesktopLmStudioInstalledModel{"p/q", "caf\u00e9 \U0001F600", "0 B", std::nullopt, std::nullopt}));
  // A fraction, an exponent and 2^64, one past the largest 64-bit value, are not usable byte
  // counts, so no size is left.
  EXPECT_EQ(escaped[4].size, std::nullopt);
  // The negative count is passed over, and the next size member, 7, is used.
  EXPECT_EQ(escaped[5].size, "7 B");

  // What the tree parser refuses, the scan does not read either: the tree's sentence.
  for (std::string bad :
       {std::string(R"([{"modelKey":"a/b",}])"), std::string(R"([{"modelKey":"a/b"}] x)"), std::string("[\"\\ud800\"]"),
        std::string("[\"\x01\"]"), std::string("[01]"), std::string("[\"\xff\"]"), std::string(R"({"a":1,"a":2)")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(
        error_of([&] { parsing::parse_installed_models(bad); }).starts_with("Unable to read `lms ls --json` output: "));
  }
  // A repeated key: the tree keeps the last value, and so does the reader.
  EXPECT_EQ(parsing::parse_installed_models(R"([{"modelKey":"a/b","modelKey":"c/d"}])").at(0).id, "c/d");
}

class LmStudioLoaded : public LocalMachine {};

TEST_F(LmStudioLoaded, UnitesTheRestListAndLmsPs) {
  install_lms(
      R"(printf '[\n  {\n    "modelKey": "p/ps-model:2"\n  },\n  {\n    "type": "embedding",\n    "modelKey": "p/vec"\n  }\n]\n')");
  tamsu::testing::FakeHttpServer server;
  // Just p/rest counts as loaded: p/idle has no instances, and the third is an embedding model
  // although it has one.
  server.enqueue(FakeResponse::json(200, R"({"models":[{"key":"p/rest","loaded_instances":[{"id":"x"}]},
      {"key":"p/idle","loaded_instances":[]},{"key":"nomic-embed-text","loaded_instances":[{}]}]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1"))),
            IdsOrFailure(std::vector<std::string>{"p/ps-model", "p/rest"}));
  // The REST list lies under /api/v1, so the "/v1" of the base URL is replaced and not extended.
  EXPECT_EQ(server.requests().at(0).path, "/api/v1/models");

  // The REST list fails: the OpenAI-compatible list is asked instead.
  server.enqueue(FakeResponse::text(404, ""));
  // The same id rules hold for this list: blanks and ":3" are cut, and the embedding model and the
  // empty id are dropped.
  server.enqueue(FakeResponse::json(200, R"({"data":[{"id":" p/open:3 "},{"id":"text-embedding-x"},{"id":""}]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1/"))),
            IdsOrFailure(std::vector<std::string>{"p/open", "p/ps-model"}));
  // Requests 0 and 1 went to the REST list, so the third is the fallback. The slash that ends the
  // base URL does not double in the path.
  EXPECT_EQ(server.requests().at(2).path, "/v1/models");
}

TEST_F(LmStudioLoaded, AnyAnsweringSourceHidesTheFailuresOfTheOthers) {
  install_lms("echo 'lms exploded' >&2; exit 1");
  tamsu::testing::FakeHttpServer server;
  // An empty list is an answer: nothing is loaded. The failure of `lms` is therefore not reported.
  server.enqueue(FakeResponse::json(200, R"({"models":[]})"));
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url(server.url("/v1"))), IdsOrFailure(std::vector<std::string>{}));

  install_lms("echo '[{\"modelKey\":\"p/only\"}]'");
  // The address is not a loopback one, so the two HTTP sources refuse it and `lms` alone supplies
  // the answer.
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url("http://10.1.2.3:1234/v1")),
            IdsOrFailure(std::vector<std::string>{"p/only"}));

  install_lms("exit 1");
  EXPECT_EQ(run_sync(loaded_model_ids_for_base_url("http://10.1.2.3:1234/v1")),
            IdsOrFailure("LM Studio status checks only run against localhost endpoints. LM Studio status checks only "
                         "run against localhost endpoints. `lms ps --json` failed"));
}

// A machine without LM Studio: no server listens and there is no `lms`; every source says why.
TEST_F(LmStudioLoaded, NoServerAndNoLmsIsASentence) {
  tamsu::testing::RefusingPort refused;
  const IdsOrFailure answer = run_sync(loaded_model_ids_for_base_url(refused.url() + "/v1"));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  const std::string& why = std::get<std::string>(answer);
  // The failures are joined in the order the sources are asked: the REST list, the
  // OpenAI-compatible list, then `lms`. The middle is searched for, since the connection errors
  // between the sentences vary.
  EXPECT_TRUE(why.starts_with("Unable to contact LM Studio REST model list: ")) << why;
  EXPECT_NE(why.find(" Unable to contact LM Studio local server: "), std::string::npos) << why;
  EXPECT_TRUE(why.ends_with(std::string(" ") + kLmsNotFound)) << why;
  EXPECT_EQ(error_of([] { lms_command(); }), kLmsNotFound);
}

}  // namespace
}  // namespace tamsu::desktop::auth::lm_studio
