#pragma once
// The session's access to a provider's hosted web search, carried in the
// ToolContext for the request builder; the web_search tool does not read it.

#include <map>
#include <memory>
#include <string>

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

}  // namespace tamsu::tools
