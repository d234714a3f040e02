/*
 * Turns plugin user-interface requests from JSON into UiRequest values and the answers back into
 * JSON. read_ui_request() splits id and method from the other members, a UiHandler acts on the
 * request, and ui_response_json() puts the id back beside the answer's data. Both handlers here
 * answer with default_ui_response(), so a dialog counts as cancelled or not confirmed whichever of
 * them is in use.
 */
#include "tamsu/plugin_host/ui.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "log.hpp"

namespace tamsu::plugin_host {

using nlohmann::json;

std::optional<std::string> UiRequest::text_param(const std::string& name) const {
  if (!params) return std::nullopt;
  auto it = params->find(name);
  if (it == params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

UiRequest read_ui_request(const json& params) {
  if (!params.is_object()) throw std::invalid_argument("params are not an object");
  auto text = [&](const char* name) {
    auto it = params.find(name);
    if (it == params.end()) throw std::invalid_argument(std::string("missing field `") + name + "`");
    if (!it->is_string()) throw std::invalid_argument(std::string("field `") + name + "` is not a string");
    return it->get<std::string>();
  };
  UiRequest r;
  r.id = text("id");
  r.method = text("method");
  // id and method come out of the copy, so {"id":"u","method":"notify","message":"m"} leaves
  // {"message":"m"} as params.
  json rest = params;
  rest.erase("id");
  rest.erase("method");
  r.params = std::make_shared<const json>(std::move(rest));
  return r;
}

json ui_response_json(const UiResponse& response) {
  // Data that is absent or not an object is replaced by {}, and id is set last so that it wins
  // over an id in the data.
  json out = response.data && response.data->is_object() ? *response.data : json::object();
  out["id"] = response.id;
  return out;
}

// Methods outside these four get an empty object, so the answer carries nothing but the id.
UiResponse default_ui_response(const UiRequest& request) {
  json data = json::object();
  if (request.method == "select" || request.method == "input" || request.method == "editor") {
    data["cancelled"] = true;
  } else if (request.method == "confirm") {
    data["confirmed"] = false;
  }
  return UiResponse{request.id, std::make_shared<const json>(std::move(data))};
}

bool is_fire_and_forget(const std::string& method) {
  return method == "notify" || method == "setTitle" || method == "setStatus" || method == "setWidget" ||
         method == "set_editor_text";
}

asio::awaitable<UiResponse> PrintUiHandler::handle_request(UiRequest request) {
  if (request.method == "notify") {
    std::string message = request.text_param("message").value_or("");
    std::string type = request.text_param("notifyType").value_or("info");
    // An unknown type logs as info.
    auto level = type == "warning" ? spdlog::level::warn : type == "error" ? spdlog::level::err : spdlog::level::info;
    detail::logger()->log(level, "[extension] {}", message);
  }
  co_return default_ui_response(request);
}

asio::awaitable<UiResponse> ExtensionUiHandler::handle_request(UiRequest request) {
  if (request.method == "notify") {
    UiNotification n{request.text_param("message").value_or(""), request.text_param("notifyType").value_or("info")};
    notifications_->with([&](auto& list) { list.push_back(std::move(n)); });
  } else if (request.method == "setStatus") {
    std::string key = request.text_param("statusKey").value_or("");
    auto text = request.text_param("statusText");
    // A missing or non-text statusText is stored as nullopt; the key stays in the map rather than
    // being erased.
    statuses_->with([&](auto& map) { map[key] = std::move(text); });
  } else if (request.method == "setTitle" || request.method == "setWidget" || request.method == "set_editor_text") {
    detail::logger()->debug("Extension UI event: {}", request.method);
  }
  co_return default_ui_response(request);
}

std::shared_ptr<UiHandler> make_ui_handler(bool has_ui) {
  if (has_ui) return std::make_shared<ExtensionUiHandler>();
  return std::make_shared<PrintUiHandler>();
}

}  // namespace tamsu::plugin_host
