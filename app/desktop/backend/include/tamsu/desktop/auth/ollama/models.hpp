#pragma once
// Ollama's models: the name rules, the readers of the server's lists and of
// the library pages, and the commands that load, stop, pull and delete one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"

namespace tamsu::desktop::auth::ollama {

struct DesktopOllamaInstalledModel {
  std::string id;
  std::string name;
  std::optional<std::string> size, family, parameter_size, quantization, modified_at;
  bool operator==(const DesktopOllamaInstalledModel&) const = default;
};
nlohmann::ordered_json to_json(const DesktopOllamaInstalledModel& model);

namespace parsing {

// AuthError "Choose a model before running this action." or the characters sentence.
std::string sanitize_model_arg(std::string_view model);
// The same, and embedding models refused.
std::string sanitize_chat_model_arg(std::string_view model);
bool is_embedding_family(std::string_view family);
bool is_embedding_model_id(std::string_view id);
// "name" becomes "name:latest"; a name with a tag stays.
std::string canonical_ollama_model_id(std::string_view name);
std::optional<std::string> string_field(const nlohmann::json& object, std::initializer_list<const char*> keys);
bool is_ollama_chat_model_object(const nlohmann::json& object);
void collect_ollama_model_ids(const nlohmann::json& value, std::vector<std::string>& ids);
void collect_installed_models(const nlohmann::json& value, std::vector<DesktopOllamaInstalledModel>& models);
std::vector<std::string> filter_running_model_ids_to_installed(
    std::vector<std::string> running, const std::vector<DesktopOllamaInstalledModel>& installed);

}  // namespace parsing

// Each request within `limit`, else the system's `json_limit`.
asio::awaitable<std::vector<DesktopOllamaInstalledModel>> installed_models_for_base_url(
    std::string base_url, std::optional<std::chrono::milliseconds> limit = std::nullopt);
// The running models that are installed, or the sentence of the list that failed.
asio::awaitable<IdsOrFailure> running_model_ids_for_base_url(
    std::string base_url, std::optional<std::chrono::milliseconds> limit = std::nullopt);

asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_load_model(std::string base_url, std::string model);
asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_stop_model(std::string base_url, std::string model);
asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_pull_model(std::string base_url, std::string model);
asio::awaitable<DesktopOllamaCommandResult> desktop_ollama_delete_model(std::string base_url, std::string model);

}  // namespace tamsu::desktop::auth::ollama
