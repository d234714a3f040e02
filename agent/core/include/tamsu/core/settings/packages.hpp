#pragma once
// Entries of the settings' `packages` list: a bare package source ("npm:foo",
// "git:host/repo@main", "./local") or a source restricted to some of its
// resources.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamsu::core::settings {

struct PackageFilter {
  std::string source;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> prompts;

  bool operator==(const PackageFilter&) const = default;
};

struct PackageEntry {
  // A JSON string in the file, or an object.
  std::variant<std::string, PackageFilter> value;

  PackageEntry() = default;
  PackageEntry(std::string source) : value(std::move(source)) {}
  PackageEntry(PackageFilter filter) : value(std::move(filter)) {}

  bool is_filter() const { return std::holds_alternative<PackageFilter>(value); }
  const PackageFilter* filter() const { return std::get_if<PackageFilter>(&value); }
  // The plain text, or the filter's `source`; untrimmed.
  const std::string& source() const;

  bool operator==(const PackageEntry&) const = default;
};

}  // namespace tamsu::core::settings

// The module name other code may know these types by.
namespace tamsu::core::settings_packages {
using settings::PackageEntry;
using settings::PackageFilter;
}  // namespace tamsu::core::settings_packages
