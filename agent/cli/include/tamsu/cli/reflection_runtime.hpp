#pragma once
// Where the lessons of one reflection scope are kept.

#include <filesystem>
#include <string_view>

namespace tamsu::cli::reflection_runtime {

// artifacts/"reflection-lessons"/scope/"{slug}-{hash}.md": the slug keeps
// ASCII letters, digits, "-", "." and "_" of the trimmed key (anything else
// becomes "-", at most 64 bytes, "scope" when empty); the hash is the first six
// bytes of the key's SHA-256 in hex, so keys that slug alike stay apart.
std::filesystem::path reflection_lesson_artifact_path(const std::filesystem::path& artifacts_dir,
                                                      std::string_view scope, std::string_view key);

}  // namespace tamsu::cli::reflection_runtime
