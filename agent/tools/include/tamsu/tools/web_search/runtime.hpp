#pragma once
// The session's access to a provider's hosted web search, carried in the
// ToolContext for the request builder; the web_search tool does not read it.

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tamsu::provider {
class Provider;
struct Model;
}  // namespace tamsu::provider

namespace tamsu::tools {

struct WebSearchRuntime {
  std::shared_ptr<const provider::Provider> provider;
  std::shared_ptr<const provider::Model> model;
  // From the session's resolved provider configuration.
  std::string base_url;
  std::string api_key;
  std::map<std::string, std::string> headers;
  // Set once the host has filled the fields.
  bool enabled = false;
};

// A runtime filled from the session's model and resolved provider settings.
inline std::shared_ptr<WebSearchRuntime> make_web_search_runtime(std::shared_ptr<const provider::Provider> provider,
                                                                 std::shared_ptr<const provider::Model> model,
                                                                 std::string api_key, std::string base_url,
                                                                 std::map<std::string, std::string> headers,
                                                                 bool enabled = true) {
  auto runtime = std::make_shared<WebSearchRuntime>();
  runtime->provider = std::move(provider);
  runtime->model = std::move(model);
  runtime->api_key = std::move(api_key);
  runtime->base_url = std::move(base_url);
  runtime->headers = std::move(headers);
  runtime->enabled = enabled;
  return runtime;
}

}  // namespace tamsu::tools
