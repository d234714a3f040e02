/*
 * Decides whether a local model provider can take a message, and finds its address.
 * ensure_provider_ready_for_send returns silently when sending may go on and throws a ChatError
 * with advice for the user when it may not. For LM Studio it asks for the server status and the
 * loaded models; for Ollama it has the server started if needed, on the port taken from the
 * settings.
 */
#include "tamsu/desktop/chat/model_options.hpp"

#include <exception>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;

namespace {

// A blank address counts as none, and a real one is returned trimmed.
std::optional<std::string> usable(const std::optional<std::string>& base_url) {
  if (!base_url || text::is_blank(*base_url)) return std::nullopt;
  return std::string(text::trim(*base_url));
}

}  // namespace

// Looks in the provider entries first, then the model entries, then falls back to the built-in
// address. A matching entry with a blank address does not end the search. The result is empty when
// no source has an address.
std::string local_provider_base_url(const core::settings::Settings& settings, std::string_view provider) {
  if (settings.providers) {
    for (const auto& entry : *settings.providers) {
      if (!runtime::login::provider_names_match(entry.name, provider)) continue;
      if (auto url = usable(entry.base_url)) return *url;
    }
  }
  if (settings.models) {
    for (const auto& entry : *settings.models) {
      if (!runtime::login::provider_names_match(entry.provider, provider)) continue;
      if (auto url = usable(entry.base_url)) return *url;
    }
  }
  return runtime::login::local_openai_provider_base_url(provider).value_or("");
}

std::optional<std::uint16_t> local_provider_port(const core::settings::Settings& settings, std::string_view provider) {
  std::string base_url = local_provider_base_url(settings, provider);
  // The fallback is dereferenced without a test, so the built-in table must keep an address for
  // this name.
  if (base_url.empty()) base_url = *runtime::login::local_openai_provider_base_url("lm-studio");
  const auto url = tools::web::Url::parse_whatwg(base_url);
  // An address that does not parse gives no port instead of an error.
  if (!url) return std::nullopt;
  return url->port();
}

asio::awaitable<void> ensure_provider_ready_for_send(std::string provider, std::string model,
                                                     core::settings::Settings settings) {
  // Other providers need no local server and pass at once, so callers may pass any provider name.
  if (provider != "ollama" && provider != "lm-studio") co_return;
  const std::string label = runtime::login::provider_display_name(provider);
  const std::string selected(text::trim(model));
  if (selected.empty()) throw ChatError(fmt::format("{} selected, but no local model is selected.", label));

  if (provider == "lm-studio") {
    // Status and sentence are kept outside the try, so the error thrown below can carry the cause
    // after the advice.
    std::optional<auth::lm_studio::DesktopLmStudioServerStatus> status;
    std::string failure;
    try {
      auto asking = auth::lm_studio::desktop_lm_studio_server_status();
      status = co_await std::move(asking);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!status) {
      throw ChatError(fmt::format(
          "LM Studio selected, but Tamsu could not check the local server status. Open Authentication → LM Studio "
          "and start the local server manually. {}",
          failure));
    }
    if (!status->running) {
      throw ChatError(
          "LM Studio selected, but its local server is not running. Open Authentication → LM Studio and start the "
          "local server, or start it from LM Studio.");
    }
    const std::string base_url = local_provider_base_url(settings, "lm-studio");
    std::optional<std::vector<std::string>> loaded;
    // Two kinds of failure meet here: a returned failure text and an exception. Both leave the
    // list unset and fill the sentence, so one message covers them. An empty list is not a failure
    // and falls through to the "not running" message.
    try {
      auto reading = auth::lm_studio::loaded_model_ids_for_base_url(base_url);
      auth::IdsOrFailure answer = co_await std::move(reading);
      if (auto* ids = std::get_if<std::vector<std::string>>(&answer))
        loaded = std::move(*ids);
      else
        failure = std::get<std::string>(answer);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!loaded) {
      throw ChatError(fmt::format(
          "LM Studio selected, but Tamsu could not confirm `{}` is running at {}. Open Authentication → LM Studio "
          "and click Run for that model before sending. {}",
          model, base_url, failure));
    }
    // IDs are compared by the LM Studio matcher and not by plain equality; the first match ends
    // the check.
    for (const auto& id : *loaded) {
      if (auth::lm_studio::parsing::lm_studio_model_ids_match(id, selected)) co_return;
    }
    throw ChatError(fmt::format(
        "LM Studio selected, but `{}` is not running. Open Authentication → LM Studio and click Run for that model "
        "before sending.",
        selected));
  }

  std::optional<std::string> failure;
  try {
    // Unlike the LM Studio branch, this one only makes sure of the server and does not check that
    // the selected model is there.
    auto starting = auth::ollama::ensure_server_running(local_provider_port(settings, "ollama"));
    co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw ChatError(fmt::format(
        "Ollama selected, but its local server is not running. Open Authentication → Ollama and start the local "
        "server, or start it from Ollama. {}",
        *failure));
  }
}

}  // namespace tamsu::desktop::chat
