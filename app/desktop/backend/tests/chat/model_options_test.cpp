/*
 * Pins where a local provider's address comes from and how its port follows from it. The lookup
 * tries the provider entries, then the model entries, then a built-in address, and the port is
 * taken from whichever address wins.
 */
#include "tamsu/desktop/chat/model_options.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::chat {
namespace {

using core::settings::ModelOverride;
using core::settings::ProviderOverride;
using core::settings::Settings;

ProviderOverride provider(std::string name, std::optional<std::string> base_url) {
  ProviderOverride p;
  p.name = std::move(name);
  p.base_url = std::move(base_url);
  return p;
}

ModelOverride model(std::string provider_id, std::optional<std::string> base_url) {
  ModelOverride m;
  m.provider = std::move(provider_id);
  m.id = "m";
  m.base_url = std::move(base_url);
  return m;
}

TEST(LocalProviderAddress, ProvidersThenModelsThenTheBuiltInAddress) {
  Settings s;
  // A blank address counts as unset. For ollama "  " falls through to the model entry, whose outer
  // blanks are trimmed, giving port 11500; lm-studio has no address in either list and gets the
  // built-in one.
  s.providers = std::vector<ProviderOverride>{provider("ollama", "  "), provider("lm-studio", std::nullopt)};
  s.models = std::vector<ModelOverride>{model("ollama", " http://127.0.0.1:11500/v1 ")};
  EXPECT_EQ(local_provider_base_url(s, "ollama"), "http://127.0.0.1:11500/v1");
  EXPECT_EQ(local_provider_port(s, "ollama"), 11500);
  EXPECT_EQ(local_provider_base_url(s, "lm-studio"), "http://localhost:1234/v1");
  EXPECT_EQ(local_provider_base_url(s, "other"), "");

  Settings none;
  EXPECT_EQ(local_provider_port(none, "ollama"), 11434);
  EXPECT_EQ(local_provider_port(none, "lm-studio"), 1234);
  // Ids are compared exactly: "Ollama" is no local provider and gets the 1234 default.
  EXPECT_EQ(local_provider_port(none, "Ollama"), 1234);

  // An address that is set but yields no port gives nullopt, not the built-in port. That holds for
  // a missing port, for 80, which is the default of http, and for text that is no URL.
  Settings no_port;
  no_port.providers = std::vector<ProviderOverride>{provider("ollama", "http://127.0.0.1/v1")};
  EXPECT_EQ(local_provider_port(no_port, "ollama"), std::nullopt);
  no_port.providers = std::vector<ProviderOverride>{provider("ollama", "http://127.0.0.1:80/v1")};
  EXPECT_EQ(local_provider_port(no_port, "ollama"), std::nullopt);
  no_port.providers = std::vector<ProviderOverride>{provider("ollama", "not a url")};
  EXPECT_EQ(local_provider_port(no_port, "ollama"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::desktop::chat
