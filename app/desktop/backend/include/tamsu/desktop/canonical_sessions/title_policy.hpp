#pragma once
// Whether a requested session title replaces the stored one, decided by the
// title's source ("manual" over "imported" and "external" over "legacy" over
// "auto" over "placeholder"), then its update time, revision and actor; and
// the title-provenance keys every stored session's metadata then carries.
// A pure function of its inputs and the clock (for a missing update time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions::title_policy {

struct TitleAndMetadata {
  std::string title;
  OptionalTree metadata;
};

// `existing` is the stored session (none for a new one); its title, metadata
// and update time are read. Metadata that is not an object (nor absent or
// null) comes back unchanged with the requested title.
TitleAndMetadata reconcile_session_title_metadata(const CanonicalSession* existing, std::string_view kind,
                                                  std::string title, OptionalTree metadata,
                                                  const core::Clock& clock = core::system_clock());

std::uint8_t title_source_precedence(std::string_view source);
// The source an object states under "sessionTitleSource" (else, outside
// groups, "titleSource"), as one of the six canonical words.
std::optional<std::string> explicit_session_title_source(const nlohmann::json* metadata, std::string_view kind);
bool canonical_title_is_placeholder(std::string_view kind, std::string_view title);
void preserve_string_metadata_key(nlohmann::json& incoming, const nlohmann::json* stored, std::string_view key);
void preserve_metadata_key(nlohmann::json& incoming, const nlohmann::json* stored, std::string_view key);
bool incoming_title_actor_wins(const std::optional<std::string>& existing, const std::optional<std::string>& incoming);

}  // namespace tamsu::desktop::canonical_sessions::title_policy
