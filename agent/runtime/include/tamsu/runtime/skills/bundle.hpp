#pragma once
// Installing a complete skill held in memory into the global or the project
// skills folder, with its provenance file. The whole bundle is validated
// before the disk is touched; files are staged beside the target and swapped
// in with renames, so a failure leaves the previous state in place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::runtime::skills {

inline constexpr std::size_t kMaxBundleFiles = 128;
inline constexpr std::uint64_t kMaxBundleBytes = 4194304;

struct SkillBundleFile {
  std::string path;  // relative, "/" separated
  std::string content;
};

struct SkillBundle {
  std::string name;
  std::string description;
  std::string slug;
  std::string origin;
  std::vector<SkillBundleFile> files;
  std::optional<std::string> provider;
  std::optional<std::string> owner;
  std::optional<std::string> version;
  std::optional<std::string> source_url;
  std::optional<std::string> digest;
};

SkillLibraryEntry install_skill_bundle(const std::filesystem::path& cwd, bool project, SkillBundle bundle);

}  // namespace tamsu::runtime::skills
