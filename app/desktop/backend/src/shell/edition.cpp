/*
 * Decides whether the application runs as the cloud or the local edition. An edition word from the
 * environment comes first; if it is neither known word, the application identifier decides, and
 * local is the fallback.
 */
#include "tamsu/desktop/shell/edition.hpp"

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/identity.hpp"

namespace tamsu::desktop::shell {

namespace {

std::optional<std::string> unicode_or_absent(std::optional<std::string> value) {
  // Text that is not valid UTF-8 counts as unset, so the other variable may still decide.
  if (value && !core::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

Edition decide_edition(const std::optional<std::string>& tamsu_edition, const std::optional<std::string>& vite_edition,
                       std::string_view identifier, std::string_view cloud_identifier) {
  const auto tamsu = unicode_or_absent(tamsu_edition);
  const auto vite = unicode_or_absent(vite_edition);
  // A set tamsu value hides the vite one even when it is blank or unknown; " Cloud " becomes
  // "cloud" after trimming and lowering.
  std::string word(core::text::trim(tamsu ? *tamsu : vite ? *vite : std::string()));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "cloud") return Edition::Cloud;
  if (word == "local") return Edition::Local;
  if (identifier == cloud_identifier) return Edition::Cloud;
  // The dot keeps the match on a whole component: with "app.tamsu.cloud", "app.tamsu.cloud.dev" is
  // cloud but "app.tamsu.cloudy" is not.
  if (identifier.size() > cloud_identifier.size() && identifier.starts_with(cloud_identifier) &&
      identifier[cloud_identifier.size()] == '.') {
    return Edition::Cloud;
  }
  return Edition::Local;
}

Edition edition_from_environment() {
  return decide_edition(core::env::get("TAMSU_EDITION"), core::env::get("VITE_TAMSU_EDITION"), application_identifier(),
                        cloud_application_identifier());
}

}  // namespace tamsu::desktop::shell
