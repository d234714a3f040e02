/*
 * Fills in the release endpoint's address, reads the release document and decides which of two
 * versions is newer. parse_release turns the service's JSON into a Release for one platform, and
 * check_signed_release holds a package's signed comment against that offer and against the running
 * version. Both rest on compare_versions, which gives nothing for text that is not a version. Bad
 * documents and mismatched comments are thrown as UpdateError.
 */
#include "tamsu/desktop/updater/release.hpp"

#include <sys/utsname.h>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/desktop/updater/error.hpp"

namespace tamsu::desktop::updater {

namespace {

using nlohmann::json;

constexpr std::string_view kSignedProduct = "tamsu-desktop";

// The search goes on after the inserted text, so a value that itself holds the placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A missing key and a null both count as absent, while another type is an error: a number under
// "notes" fails the whole release.
std::optional<std::string> optional_text(const json& doc, const char* key) {
  if (!doc.contains(key) || doc[key].is_null()) return std::nullopt;
  if (!doc[key].is_string()) throw UpdateError(std::string("The release's ") + key + " is not a text.");
  return doc[key].get<std::string>();
}

std::string required_text(const json& doc, const char* key) {
  auto value = optional_text(doc, key);
  if (!value || value->empty()) throw UpdateError(std::string("The release names no ") + key + ".");
  return *value;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2", so callers can
// refuse doubled separators. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(by);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  // Build text is cut off first because it may hold a dash: in 1.2.3+a-b the dash starts no
  // pre-release. Its form is checked, but it has no part in the order.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto part : v.pre) {
      // A number with a leading zero is refused, since compare_identifiers takes the longer number
      // for the larger one.
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    const auto n = numbers[i];
    // Eighteen digits stay below the 64-bit limit, so stoull cannot overflow.
    if (!all_digits(n) || (n.size() > 1 && n[0] == '0') || n.size() > 18) return std::nullopt;
    v.core[i] = std::stoull(std::string(n));
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Lengths first, so numbers of any size compare without conversion: 9 comes before 10, though
    // as text it would come after.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numbers come before words
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::string_view processor_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  // Static, because the returned view must still point at living text after the call.
  static const std::string machine = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  }();
  return machine;
#endif
}

std::string release_endpoint(std::string_view endpoint, std::string_view arch, std::string_view current_version) {
  std::string url(endpoint);
  // Each place in its plain form and as an address parser writes it, with
  // the braces percent-encoded in either case.
  const auto fill = [&url](std::string_view name, std::string_view value) {
    const std::string n(name);
    for (const auto& place : {"{{" + n + "}}", "%7B%7B" + n + "%7D%7D", "%7b%7b" + n + "%7d%7d"}) {
      replace_all(url, place, value);
    }
  };
  fill("target", kTarget);
  fill("arch", arch);
  fill("current_version", current_version);
  return url;
}

std::string platform_name(std::string_view arch) { return std::string(kTarget) + "-" + std::string(arch); }

std::string signed_release_comment(std::string_view version, std::string_view platform) {
  return std::string(kSignedProduct) + " " + std::string(version) + " " + std::string(platform);
}

void check_signed_release(std::string_view trusted_comment, std::string_view version, std::string_view platform,
                          std::string_view running) {
  const auto words = split(trusted_comment, ' ');
  if (words.size() != 3 || words[0] != kSignedProduct || !compare_versions(words[1], words[1]) || words[2].empty())
    throw UpdateError("The update's signature does not name its version and platform, so it was not installed.");
  // The form was checked above, so words[1] and words[2] exist and can be named in the message.
  if (trusted_comment != signed_release_comment(version, platform))
    throw UpdateError("The update package is signed as Tamsu " + std::string(words[1]) + " for " +
                      std::string(words[2]) + ", not as the offered " + std::string(version) + " for " +
                      std::string(platform) + ", so it was not installed.");
  // A package that matches the offer is still refused when its version equals or precedes the
  // running one, or when the running version cannot be parsed.
  const auto newer = compare_versions(words[1], running);
  if (!newer || *newer <= 0)
    throw UpdateError("The update package is signed as Tamsu " + std::string(words[1]) +
                      ", which is not newer than the running " + std::string(running) + ", so it was not installed.");
}

Release parse_release(std::string_view document, std::string_view arch) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // gets the same error as a list or a number.
  const json doc = json::parse(document, nullptr, false);
  if (!doc.is_object()) throw UpdateError("The release service sent no release document.");
  Release release;
  release.version = required_text(doc, "version");
  // Compared with itself, a version gives 0 when it parses and nothing when it does not.
  if (!compare_versions(release.version, release.version))
    throw UpdateError("The release's version " + release.version + " is not a version.");
  release.notes = optional_text(doc, "notes");
  release.pub_date = optional_text(doc, "pub_date");
  const std::string platform = platform_name(arch);
  // The top-level url and signature serve unless "platforms" has an entry for this platform, which
  // then replaces both.
  const json* package = &doc;
  if (doc.contains("platforms")) {
    const json& platforms = doc["platforms"];
    if (!platforms.is_object()) throw UpdateError("The release's platforms are not a table.");
    if (platforms.contains(platform)) {
      if (!platforms[platform].is_object()) throw UpdateError("The release's " + platform + " entry is not a table.");
      package = &platforms[platform];
    }
  }
  // Both missing means there is no package here; when just one is missing, required_text names it.
  if (!package->contains("url") && !package->contains("signature"))
    throw UpdateError("The release has no package for " + platform + ".");
  release.url = required_text(*package, "url");
  release.signature = required_text(*package, "signature");
  return release;
}

// For 1.0.0-rc.2 against 1.0.0-rc.10 the cores and "rc" are equal, then 2 is shorter than 10, so
// the result is -1.
std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_version(a_text);
  const auto b = parse_version(b_text);
  if (!a || !b) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (a->core[i] != b->core[i]) return a->core[i] < b->core[i] ? -1 : 1;
  }
  // A release comes after its pre-releases.
  if (a->pre.empty() || b->pre.empty()) {
    if (a->pre.empty() == b->pre.empty()) return 0;
    return a->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    if (const int c = compare_identifiers(a->pre[i], b->pre[i]); c != 0) return c;
  }
  if (a->pre.size() == b->pre.size()) return 0;
  // With the shared identifiers equal, the shorter list comes first: 1.0.0-rc before 1.0.0-rc.1.
  return a->pre.size() < b->pre.size() ? -1 : 1;
}

}  // namespace tamsu::desktop::updater
