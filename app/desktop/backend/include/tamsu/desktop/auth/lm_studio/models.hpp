#pragma once
// LM Studio's model ids and lists: the id rules, the readers of `lms ls/ps
// --json` and the server's lists (found at any depth, since their shape
// changes between versions), and the loaded models of a base URL.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::auth::lm_studio {

struct DesktopLmStudioInstalledModel {
  std::string id;
  std::string name;
  std::optional<std::string> size, path, architecture;
  bool operator==(const DesktopLmStudioInstalledModel&) const = default;
};
nlohmann::ordered_json to_json(const DesktopLmStudioInstalledModel& model);

struct LmStudioLoadedModelInstance {
  std::optional<std::uint64_t> loaded_context_length;
  std::optional<std::uint64_t> max_context_length;
  std::string model_key;  // a match key
  std::string identifier;
  bool operator==(const LmStudioLoadedModelInstance&) const = default;
};

namespace parsing {

// AuthError for an empty, over-long or badly spelt id, and for one that
// begins with "-", which `lms` would read as an option.
std::string sanitize_model_arg(std::string_view model);
std::string canonical_lm_studio_model_id(std::string_view id);
std::string lm_studio_model_match_key(std::string_view id);
bool lm_studio_model_ids_match(std::string_view a, std::string_view b);
bool is_lm_studio_chat_model_object(const nlohmann::json& object);
bool is_lm_studio_embedding_model_id(std::string_view id);
std::optional<std::string> string_field(const nlohmann::json& object, std::initializer_list<const char*> keys);
std::optional<std::uint64_t> u64_field(const nlohmann::json& object, std::initializer_list<const char*> keys);
std::optional<std::uint64_t> context_length_field(const nlohmann::json& object);

// The raw program output (not the cleaned text, whose line dropping and cut
// would break pretty JSON); AuthError naming the command when it is no JSON.
std::vector<DesktopLmStudioInstalledModel> parse_installed_models(std::string_view lms_ls_json);
std::vector<LmStudioLoadedModelInstance> parse_loaded_model_instances(std::string_view lms_ps_json);
std::vector<std::string> parse_model_ids(std::string_view lms_ps_json);
void collect_installed_models(const nlohmann::json& value, std::vector<DesktopLmStudioInstalledModel>& models);
void collect_loaded_model_instances(const nlohmann::json& value, std::vector<LmStudioLoadedModelInstance>& instances);
void collect_model_ids(const nlohmann::json& value, std::vector<std::string>& ids);
void collect_rest_loaded_llm_model_ids(const nlohmann::json& value, std::vector<std::string>& ids);
std::optional<std::uint64_t> model_max_context_length_from_value(const nlohmann::json& value, std::string_view model);
std::optional<std::string> extract_after(std::string_view text, std::string_view marker);

}  // namespace parsing

tools::web::Url lm_studio_models_endpoint(std::string_view base_url);
tools::web::Url lm_studio_rest_models_endpoint(std::string_view base_url);

asio::awaitable<std::vector<LmStudioLoadedModelInstance>> fetch_lms_ps_instances();
// The loaded chat models by the REST list (the OpenAI-compatible list only
// when that fails) and `lms ps --json`, canonical, sorted, once each; one
// sentence when no source answered. `limit` bounds each list request.
asio::awaitable<IdsOrFailure> loaded_model_ids_for_base_url(std::string base_url,
                                                            std::chrono::milliseconds limit = std::chrono::seconds(2));
asio::awaitable<std::vector<DesktopLmStudioInstalledModel>> desktop_lm_studio_installed_models();

}  // namespace tamsu::desktop::auth::lm_studio
