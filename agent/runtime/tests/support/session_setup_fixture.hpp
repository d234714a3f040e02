#pragma once
// A running session's setup for the credential and model helpers: an OpenAI
// model signed in with an API key, over a real session database, in the
// private credential world of CredentialTest.

#include <memory>

#include "support/credential_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/tools/web_search/runtime.hpp"

namespace tamsu::runtime::testing {

class SessionSetupTest : public CredentialTest {
 protected:
  SessionSetupTest() {
    setup_.model.id = "gpt-5.4";
    setup_.model.name = "GPT-5.4";
    setup_.model.provider = "openai";
    setup_.provider = std::make_shared<provider::openai::OpenAiProvider>();
    setup_.credential = "old-key";
    setup_.auth = login::ResolvedProviderAuth{
        "openai", "old-key", {}, {}, {}, login::AuthSource::AuthFile, login::ProviderAuthMethod::ApiKey};
    setup_.thinking_level = "high";
    setup_.request_metrics = std::make_shared<turn_runner::SharedRequestMetrics>();
    setup_.request_metrics->tracker.previous_request_hash = "h";
  }
  const tools::WebSearchRuntime& web() const { return *setup_.tool_context.web_search_runtime; }

  TempDir db_dir_;
  session_bootstrap::SessionRuntimeSetup setup_{.conn = session::open_db(db_dir_.path() / "sessions.db")};
  core::settings::Settings settings_;
};

}  // namespace tamsu::runtime::testing
