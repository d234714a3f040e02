// The machine facts the cloud account shows for this device.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::cloud_account {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened and one that fails while being read both give nothing, so a caller
// goes on to its fallback in either case. An empty file gives an empty string, which is not the
// same as nothing.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Calls `f` for each line, without its line feed and one carriage return before it. "a\nb\n" gives
// "a" and "b", with no empty line at the end. There is no way to stop early, so a callback that
// wants the first match must ignore the lines after it. The views point into `text` and last no
// longer than it does.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

// The zone name is what follows the first "zoneinfo/" of the link's target.
std::optional<std::string> time_zone_of(const fs::path& localtime) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(localtime.c_str(), target.data(), target.size());
  // A path that is missing or is not a symbolic link ends here without a zone.
  if (n < 0) return std::nullopt;
  // readlink writes no closing null and returns the length, so the string is cut to it.
  target.resize(static_cast<std::size_t>(n));
  std::string text = tools::utf8_lossy(target);
  constexpr std::string_view kMarker = "zoneinfo/";
  std::size_t at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + kMarker.size());
  // "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris"; a second marker in the rest would
  // end the name.
  rest = rest.substr(0, rest.find(kMarker));
  rest = core::text::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The zone is compared with the third tab-separated field, and the code comes from the first. A
// line with "AA,BB", a position and "Europe/Paris" gives "AA" for that zone: of several codes the
// first is taken, and of several matching lines too.
std::optional<std::string> country_in_table(const fs::path& table, std::string_view zone) {
  auto text = read_file(table);
  if (!text) return std::nullopt;
  std::optional<std::string> code;
  for_each_line(*text, [&](std::string_view line) {
    if (code || line.starts_with("#")) return;
    std::size_t first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) return;
    std::size_t second_tab = line.find('\t', first_tab + 1);
    if (second_tab == std::string_view::npos) return;
    std::string_view third = line.substr(second_tab + 1);
    // A fourth field, where a line has one, is cut off before the comparison.
    third = third.substr(0, third.find('\t'));
    if (third != zone) return;
    std::string_view first = line.substr(0, first_tab);
    code = std::string(first.substr(0, first.find(',')));
  });
  return code;
}

// VERSION_ID of an os-release file, its shell quoting removed.
std::optional<std::string> version_id_in(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::optional<std::string> version;
  for_each_line(*text, [&](std::string_view line) {
    line = core::text::trim_ascii(line);
    if (version || !line.starts_with("VERSION_ID=")) return;
    std::string_view value = line.substr(std::string_view("VERSION_ID=").size());
    // Two characters at least, or a lone quote would count as both the opening and the closing
    // one. "24.04" in quotes gives 24.04; unequal quotes stay.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    version = tools::utf8_lossy(value);
  });
  return version;
}

}  // namespace

CloudDeviceSystemMetadata cloud_device_system_metadata(const SystemMetadataSources& sources) {
  CloudDeviceSystemMetadata metadata;
  metadata.time_zone = time_zone_of(sources.localtime);
  if (metadata.time_zone) {
    metadata.country_code = country_in_table(sources.zone1970_tab, *metadata.time_zone);
    // The second table is read only when the first is unreadable or lacks the zone.
    if (!metadata.country_code) metadata.country_code = country_in_table(sources.zone_tab, *metadata.time_zone);
  }
  metadata.display_name = "Linux";
  if (auto product = read_file(sources.product_name)) {
    std::string name(core::text::trim(tools::utf8_lossy(*product)));
    if (!name.empty()) metadata.display_name = std::move(name);
  }
  metadata.platform = "linux";
  auto version = version_id_in(sources.os_release);
  // Also used when the first file exists but has no VERSION_ID line. With neither, the version is
  // an empty string.
  if (!version) version = version_id_in(sources.os_release_fallback);
  metadata.os_version = std::string(core::text::trim(version.value_or("")));
  return metadata;
}

}  // namespace tamsu::desktop::cloud_account
