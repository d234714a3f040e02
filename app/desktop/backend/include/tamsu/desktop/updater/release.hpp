#pragma once
// What the release service answers: the endpoint asked for this platform and
// version, the release document it sends, and which version is newer.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::desktop::updater {

// The operating system's and the processor's names in the endpoint and the
// document ("linux", "x86_64").
inline constexpr std::string_view kTarget = "linux";
std::string_view processor_architecture();

// The platform's key in the document and its signatures: "linux-<arch>".
std::string platform_name(std::string_view arch);

// `endpoint` with {{target}}, {{arch}} and {{current_version}} filled in.
std::string release_endpoint(std::string_view endpoint, std::string_view arch, std::string_view current_version);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // Base64 of its minisign signature file
};

// The release document; the package is read from "linux-<arch>" under
// `platforms`, else from the document's own `url` and `signature`. Throws
// UpdateError when a field is missing or of the wrong kind.
Release parse_release(std::string_view document, std::string_view arch);

// What a release package's signature states in its trusted comment, which
// the signature's global half covers: "tamsu-desktop <version> <platform>".
// The file's own signature only says the bytes came from the release key;
// this says which release they are, so an older package cannot be offered
// as a newer one, nor one for another platform.
std::string signed_release_comment(std::string_view version, std::string_view platform);

// Throws UpdateError unless `trusted_comment` names `version` for `platform`
// and that version is newer than `running`.
void check_signed_release(std::string_view trusted_comment, std::string_view version, std::string_view platform,
                          std::string_view running);

// Semantic-version precedence: negative, zero or positive as `a` is older
// than, as new as, or newer than `b`; nothing when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tamsu::desktop::updater
