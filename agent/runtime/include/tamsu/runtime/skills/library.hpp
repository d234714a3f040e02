#pragma once
// The skill library: the management view of the discovered skills (listing,
// detail, reading and editing builder skills, enabling by name in the global
// settings, removing skills the agent installed). Every call lists anew.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/extensions/error.hpp"

namespace tamsu::runtime::skills {

// Sentences of this library are ExtensionErrors.
using SkillError = extensions::ExtensionError;

inline constexpr std::uint64_t kMaxSkillFileBytes = 524288;
inline constexpr std::size_t kMaxListedSkillFiles = 128;

struct SkillLibraryEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string source_label;
  std::string source_path;
  std::string scope;
  std::string origin;
  bool enabled = true;
  bool editable = false;
  bool removable = false;
  std::optional<std::string> version;
  std::optional<std::string> provider;
  std::optional<std::string> owner;
  std::optional<std::string> source_url;
  std::optional<std::string> digest;
  std::uint64_t file_count = 0;

  bool operator==(const SkillLibraryEntry&) const = default;
};

struct SkillLibraryFile {
  std::string path;
  std::uint64_t size = 0;
  bool text = false;
  bool operator==(const SkillLibraryFile&) const = default;
};

struct SkillLibraryDetail {
  SkillLibraryEntry skill;
  std::vector<SkillLibraryFile> files;
  std::string skill_md;
};

struct SkillProvenance {
  std::string origin;
  std::optional<std::string> provider;
  std::optional<std::string> owner;
  std::string slug;
  std::optional<std::string> version;
  std::optional<std::string> source_url;
  std::optional<std::string> digest;
  std::string installed_at;
};

// JSON texts with the keys in record order (camelCase).
std::string to_json_text(const SkillLibraryEntry& entry);
std::string to_json_text(const SkillLibraryDetail& detail);

std::vector<SkillLibraryEntry> list_skills(const std::filesystem::path& cwd);
SkillLibraryEntry find_skill(const std::filesystem::path& cwd, std::string_view id);
SkillLibraryDetail skill_detail(const std::filesystem::path& cwd, std::string_view id);
std::string read_skill_file(const std::filesystem::path& cwd, std::string_view id, std::string_view relative);
SkillLibraryDetail write_skill_file(const std::filesystem::path& cwd, std::string_view id, std::string_view relative,
                                    std::string_view content);
// Removes every entry of the trimmed name (ASCII case ignored) from the
// global `disabled_skills`, or adds it when none is there, under the settings
// lock; false when the list already was so (nothing is written then).
bool set_skill_enabled(std::string_view name, bool enabled);
void remove_skill(const std::filesystem::path& cwd, std::string_view id);

std::string clean_slug(std::string_view text);
std::string skill_id(const std::filesystem::path& path);
std::string skill_scope(const std::filesystem::path& path, const std::filesystem::path& cwd, std::string_view label);
std::string infer_origin(const std::filesystem::path& path, const std::filesystem::path& cwd);
bool is_managed_skill_path(const std::filesystem::path& path, const std::filesystem::path& cwd);
std::vector<SkillLibraryFile> skill_files(const std::filesystem::path& skill_file);
bool is_text_path(const std::filesystem::path& path);
std::optional<SkillProvenance> read_provenance(const std::filesystem::path& skill_file);
std::filesystem::path checked_relative_path(std::string_view text);
std::filesystem::path resolved_skill_file(const std::filesystem::path& skill_file, std::string_view relative);
std::optional<std::string> frontmatter_field(std::string_view text, std::string_view key);

}  // namespace tamsu::runtime::skills
