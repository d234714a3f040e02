#pragma once
// Short fixed texts about the user's credentials: the status mark of a
// provider, the providers that can be signed out of, the badge of the
// credential in force, and one line per selectable credential. Each call
// reads the credential file afresh; none fails (a damaged file reads as empty).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"

namespace tamsu::provider {
struct Model;
}

namespace tamsu::cli {

// "%Y-%m-%d %H:%M UTC" of milliseconds since the epoch; none outside the calendar's range.
std::optional<std::string> utc_minute(std::int64_t ms);
// "✓" (stored), "✓ (env)", "✓ (local)" or "✗".
std::string get_provider_status(std::string_view provider);
// Normalised ids with a stored profile (or a stored Copilot target), sorted.
std::vector<std::string> configured_providers();
// "openai/api-key", "openai/api-key(env)", "anthropic/oauth".
std::string footer_badge(const runtime::login::ResolvedProviderAuth& auth, std::string_view provider);
// "active: API key • profile abc123 • saved 2025-01-02 03:04 UTC".
std::string render_auth_option_summary(const runtime::login::ProviderAuthOptionSummary& option);
// The provider's options joined by " | ", else "[local endpoint; no API key required]" or "[not authenticated]".
std::string provider_model_selection_detail(std::string_view provider);
// Whether the model takes anything besides text.
bool supports_images(const provider::Model& model);

}  // namespace tamsu::cli
