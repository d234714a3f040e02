#pragma once
// The host side of the reflection tool: a lesson becomes one line of its
// scope's Markdown artifact file and one row of the session database.

#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/session/shared_connection.hpp"
#include "tamsu/tools/reflection_tool/tool.hpp"

namespace tamsu::runtime::reflection {

using ReflectionCallback = tools::HostCallback<tools::ReflectionLessonRequest, tools::ReflectionLessonResponse>;

// artifacts/"reflection-lessons"/scope/"{slug}-{hash}.md": the slug keeps
// ASCII letters, digits, "-", "." and "_" of the trimmed key (anything else
// becomes "-", at most 64 bytes, "scope" when empty); the hash is the first six
// bytes of the key's SHA-256 in hex, so keys that slug alike stay apart.
std::filesystem::path reflection_lesson_artifact_path(const std::filesystem::path& artifacts_dir,
                                                      std::string_view scope, std::string_view key);

// The callback the session's tool context carries. Each call checks scope and
// source exactly, appends the lesson (after the header when the file is new or
// empty) in one write under the file's lock, then records it through
// `sibling_conn` under its permit. Failures throw the Tool kind of
// core::TamsuError; a line already written stays when the store refuses.
ReflectionCallback build_reflection_runtime(session::SessionConnection sibling_conn, std::string artifacts_dir);

}  // namespace tamsu::runtime::reflection
