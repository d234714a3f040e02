// Ollama's model names and lists, and the model commands against a fake
// server on 127.0.0.1 that is already running (nothing is started).

#include "tamsu/desktop/auth/ollama/models.hpp"

#include <gtest/gtest.h>

#include "../local_machine.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::auth::ollama {
namespace {

using nlohmann::json;

// Follows Ollama model names from user input to the requests sent for them. The name tests cover
// trimming, refusal, the `:latest` form and the recognition of embedding models, and the list
// tests apply those rules to JSON replies. The server tests queue replies on a fake HTTP server
// before each call, in the order the code will ask, and then look up requests by index. An extra
// or missing request would therefore shift replies and indexes alike, which makes the number and
// order of requests part of what is checked.
TEST(OllamaNames, ArgumentsCanonicalIdsAndEmbeddings) {
  const std::string chars = "Model names may only contain letters, numbers, '.', '-', '_', '/', and ':'.";
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg(" \t"); }), "Choose a model before running this action.");
  // All 221 letters are allowed ones, so this is the length limit, which shares its sentence with
  // the character rule.
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg(std::string(221, 'a')); }), chars);
  EXPECT_EQ(error_of([] { parsing::sanitize_model_arg("llama 3"); }), chars);
  EXPECT_EQ(parsing::sanitize_model_arg("  qwen2.5:7b \n"), "qwen2.5:7b");
  EXPECT_EQ(error_of([] { parsing::sanitize_chat_model_arg("nomic-embed-text"); }),
            "`nomic-embed-text` is an embedding model and cannot be used for chat. Choose a chat model instead.");

  EXPECT_EQ(parsing::canonical_ollama_model_id(" llama3 "), "llama3:latest");
  EXPECT_EQ(parsing::canonical_ollama_model_id("llama3:8b"), "llama3:8b");
  // A name that already has a colon is left alone, even with nothing after it.
  EXPECT_EQ(parsing::canonical_ollama_model_id("llama3:"), "llama3:");
  EXPECT_TRUE(parsing::is_embedding_model_id("hf/BGE_small"));
  EXPECT_TRUE(parsing::is_embedding_model_id("x/qwen-embed:1"));
  // Beginning with `embed` does not make a name an embedding model.
  EXPECT_FALSE(parsing::is_embedding_model_id("embedded/llama3"));
  EXPECT_TRUE(parsing::is_embedding_family(" BERT "));
  // A family must match as a whole, apart from case and surrounding blanks; containing `bert` is
  // not enough.
  EXPECT_FALSE(parsing::is_embedding_family("nomic-bert-ish"));
}

TEST(OllamaLists, CollectsChatModelsWithTheirDetails) {
  // Four of the eight entries are left out: `vec` for the bert among its families, `bge-m3` for
  // its name, one without a name and one with a space in it. The second b:1 stays, because this
  // collector does not remove duplicates.
  json tags = json::parse(R"({"models":[
    {"name":"b:1","size":1536,"details":{"family":" llama ","parameter_size":"8B","quantization_level":"Q4"},
     "modified_at":" 2024-01-01 "},
    {"name":"A:1","size":1.5,"sizeBytes":0},
    {"name":"a:1","size":"3 GB"},
    {"name":"b:1","size":1023},
    {"name":"vec","details":{"families":["llama","bert"]}},
    {"name":"bge-m3"},
    {"details":{"family":"llama"}},
    {"name":"has space"}
  ]})");
  std::vector<DesktopOllamaInstalledModel> models;
  parsing::collect_installed_models(tags, models);
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(to_json(models[0]).dump(),
            R"({"id":"b:1","name":"b:1","size":"1.50 KB","family":"llama","parameterSize":"8B",)"
            R"("quantization":"Q4","modifiedAt":"2024-01-01"})");
  // A fractional byte count is passed over and sizeBytes, here 0, is used. Whole numbers are
  // scaled by 1024, so 1536 gives 1.50 KB while 1023 stays in bytes; a string is shown as it is.
  EXPECT_EQ(models[1].size, "0 B");
  EXPECT_EQ(models[2].size, "3 GB");
  EXPECT_EQ(models[3].size, "1023 B");

  std::vector<std::string> ids;
  parsing::collect_ollama_model_ids(tags, ids);
  // Unlike the model list, the ids are free of duplicates, but A:1 and a:1 remain two names
  // because case counts.
  EXPECT_EQ(ids, (std::vector<std::string>{"b:1", "A:1", "a:1"}));
  // The result is sorted, the repeated b:1 appears once, and zz:1 goes because it is not
  // installed.
  EXPECT_EQ(parsing::filter_running_model_ids_to_installed({"b:1", "zz:1", "a:1", "b:1"}, models),
            (std::vector<std::string>{"a:1", "b:1"}));
}

TEST(OllamaLists, ServerListsAreSortedDedupedAndFiltered) {
  tamsu::testing::FakeHttpServer server;
  // The running list is fetched first, then the installed list. `llama3` becomes `llama3:latest`
  // before the two are compared, and `ghost` is dropped because it is not installed.
  server.enqueue(FakeResponse::json(200, R"({"models":[{"model":"llama3"},{"model":"ghost"}]})"));
  server.enqueue(FakeResponse::json(200, R"({"models":[{"name":"Zed"},{"name":"llama3:latest"},{"name":"llama3"}]})"));
  EXPECT_EQ(run_sync(running_model_ids_for_base_url(server.url("/v1"))),
            IdsOrFailure(std::vector<std::string>{"llama3:latest"}));
  EXPECT_EQ(server.requests().at(0).path, "/api/ps");
  EXPECT_EQ(server.requests().at(1).path, "/api/tags");

  server.enqueue(FakeResponse::json(200, R"({"models":[{"model":"llama3"}]})"));
  // The running list was read successfully, but without the installed list it cannot be filtered,
  // so the whole answer becomes the failure.
  server.enqueue(FakeResponse::text(500, "down"));
  EXPECT_EQ(run_sync(running_model_ids_for_base_url(server.url("/v1"))),
            IdsOrFailure("Ollama installed model list returned an error: 500 Internal Server Error"));
  // The placeholder lets the prefix checks below fail with readable text when ids come back, where
  // std::get on the wrong alternative would throw.
  const auto failure = [](const IdsOrFailure& answer) {
    return std::holds_alternative<std::string>(answer) ? std::get<std::string>(answer) : "<ids>";
  };
  server.enqueue(FakeResponse::text(200, "{"));
  EXPECT_TRUE(failure(run_sync(running_model_ids_for_base_url(server.url("/v1"))))
                  .starts_with("Unable to read Ollama running model list: "));

  // No server listening: the sentence of the first list; a command that shows it gets it as its error.
  tamsu::testing::RefusingPort refused;
  const std::string why = failure(run_sync(running_model_ids_for_base_url(refused.url())));
  EXPECT_TRUE(why.starts_with("Unable to contact Ollama running model list: ")) << why;
  // Here the failure is thrown as an AuthError, while the calls above return it as a value. The 20
  // characters kept are exactly the expected text, which cuts off the system's reason.
  EXPECT_EQ(
      error_of([&] { run_sync(get_ollama_json(ollama_api_endpoint(refused.url(), "/api/ps"), "X")); }).substr(0, 20),
      "Unable to contact X:");
}

TEST(OllamaModelCommands, SendTheExactBodiesAndLabels) {
  tamsu::testing::FakeHttpServer server;
  const std::string base = server.url("/v1");
  // Every ensure_server_running check finds a running server first.
  auto version = FakeResponse::json(200, R"({"version":"1"})");
  server.enqueue(version);
  server.enqueue(FakeResponse::json(200, R"({"done":true})"));
  // Request 0 is the version check and request 1 the load. The blanks around the name are gone
  // from both the label and the body.
  auto load = run_sync(desktop_ollama_load_model(base, " llama3 "));
  EXPECT_EQ(load, (DesktopOllamaCommandResult{"POST /api/generate load llama3", 200, R"({"done":true})", ""}));
  // Loading is a generate request with an empty prompt; keep_alive holds the model in memory for
  // 30 minutes. The stop below sends the same body with 0, which unloads it.
  EXPECT_EQ(server.requests().at(1).body, R"({"keep_alive":"30m","model":"llama3","prompt":"","stream":false})");

  server.enqueue(FakeResponse::json(200, "{}"));
  run_sync(desktop_ollama_stop_model(base, "llama3"));
  // Index 2 directly follows the load, so the stop made no version check of its own.
  EXPECT_EQ(server.requests().at(2).body, R"({"keep_alive":0,"model":"llama3","prompt":"","stream":false})");

  // Delete while it runs: the status check, /api/ps, /api/tags, the stop, the delete.
  server.enqueue(version);
  server.enqueue(FakeResponse::json(200, R"({"models":[{"model":"llama3:latest"}]})"));
  server.enqueue(FakeResponse::json(200, R"({"models":[{"name":"llama3:latest"}]})"));
  server.enqueue(FakeResponse::json(200, "{}"));
  server.enqueue(FakeResponse::json(200, "{}"));
  auto deleted = run_sync(desktop_ollama_delete_model(base, "llama3"));
  // The two steps share one result: their labels are joined with `&&` and their messages by a line
  // break.
  EXPECT_EQ(deleted.command, "POST /api/generate stop llama3 && DELETE /api/delete llama3");
  EXPECT_EQ(deleted.stdout_text, "Stopped running copy of llama3.\nDeleted llama3 from Ollama.");
  auto last = server.requests().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.body, R"({"model":"llama3"})");

  server.enqueue(version);
  server.enqueue(FakeResponse::json(200, R"({"models":[]})"));
  server.enqueue(FakeResponse::json(200, R"({"models":[]})"));
  // The model is not running now, so no stop is sent and the fourth reply goes to the delete. The
  // 404 has an empty body, which leaves nothing after the colon.
  server.enqueue(FakeResponse::text(404, ""));
  EXPECT_EQ(error_of([&] { run_sync(desktop_ollama_delete_model(base, "llama3")); }),
            "`DELETE /api/delete llama3` failed: ");
}

TEST(OllamaModelCommands, AStopDoesNotStartAServer) {
  tamsu::testing::FakeHttpServer server;
  const std::string base = server.url("/v1");
  // The base address is taken while the server still runs; after the stop the same port no longer
  // answers. The error names the stop request itself, not an attempt to start a server.
  server.stop();
  std::string error = error_of([&] { run_sync(desktop_ollama_stop_model(base, "llama3")); });
  EXPECT_TRUE(error.starts_with("Unable to run `POST /api/generate stop llama3`: ")) << error;
  // An address outside loopback gets its own refusal sentence, not a connection error.
  EXPECT_EQ(error_of([] { run_sync(desktop_ollama_stop_model("http://10.0.0.2:11434", "llama3")); }),
            "Ollama controls only run against localhost endpoints.");
}

}  // namespace
}  // namespace tamsu::desktop::auth::ollama
