#pragma once
// Which edition this start runs as: the cloud edition signs in to the cloud
// account and keeps per-account storage; the local edition does neither.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::shell {

enum class Edition { Cloud, Local };

// TAMSU_EDITION when present (even empty), else VITE_TAMSU_EDITION, trimmed
// and lower-cased: "cloud" or "local". Any other text decides by the
// application identifier: the cloud identifier itself, or it followed by "."
// and more, is the cloud edition. A value that is not UTF-8 counts as absent.
Edition decide_edition(const std::optional<std::string>& tamsu_edition, const std::optional<std::string>& vite_edition,
                       std::string_view identifier, std::string_view cloud_identifier);

// The same over the environment and this build's identifiers.
Edition edition_from_environment();

}  // namespace tamsu::desktop::shell
