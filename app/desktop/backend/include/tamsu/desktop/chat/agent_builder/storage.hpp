#pragma once
// Where the agent builder keeps its drafts: the folder "agent-drafts" of the
// global settings folder, one folder per draft id holding `builder.json`,
// the draft's `workspace`, its `test-report.json` and the builder's own
// `resources`; beside them `associations.json`, which binds each artifact
// target to the one draft that builds it, and the adoption of drafts that
// have none yet. Operations take no lock: every builder command holds
// builder_mutation_lock (builder_mutation_lock.hpp) around them. Failures
// throw BuilderError with the sentence the interface shows.
//
// The JSON files are written two-space indented, keys in record order, with
// one final line feed, and replaced atomically (temporary file, fsync,
// rename), so a crash never leaves a truncated index or metadata file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/core/clock.hpp"

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::agent_builder {

namespace fs = std::filesystem;

// One sentence for the interface, passed on unchanged.
class BuilderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kBuilderSessionPrefix = "session:agent-builder:";
inline constexpr std::string_view kBuilderRootName = "agent-drafts";

struct DesktopAgentBuilderMetadata {
  std::string draft_id{};
  std::string target_key{};
  std::string session_id{};
  std::string status{};  // "draft", "published" or "discarded"
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool operator==(const DesktopAgentBuilderMetadata&) const = default;
};

struct DesktopAgentBuilderAssociation {
  std::string draft_id{};
  std::string session_id{};
  std::int64_t updated_at_ms = 0;
  bool operator==(const DesktopAgentBuilderAssociation&) const = default;
};

struct DesktopAgentBuilderAssociationIndex {
  std::uint32_t version = 1;
  // Ordered by target key, byte by byte.
  std::map<std::string, DesktopAgentBuilderAssociation> associations{};
  bool operator==(const DesktopAgentBuilderAssociationIndex&) const = default;
};

// The last smoke test of a draft, `test-report.json` in its folder.
struct DesktopAgentBuilderTestReport {
  bool passed = false;
  std::string fingerprint{};
  std::string summary{};
  std::uint64_t tested_at_ms = 0;
  bool operator==(const DesktopAgentBuilderTestReport&) const = default;
};

void write_json(core::json::Writer& w, const DesktopAgentBuilderMetadata& v);
void write_json(core::json::Writer& w, const DesktopAgentBuilderTestReport& v);

// Milliseconds since the epoch on `clock`, 0 before the epoch.
std::int64_t builder_now_ms(const core::Clock& clock);

// <global settings folder>/agent-drafts; not created here.
fs::path builder_root();
// The builder root joined with the trimmed id as written; "Tamsu Factory
// draft id is invalid" unless the trimmed text reads as a UUID in one of
// its textual forms.
fs::path container_for_draft(std::string_view draft_id);
std::string builder_session_id(std::string_view draft_id);

struct LoadedMetadata {
  fs::path workspace;
  DesktopAgentBuilderMetadata metadata;
};
LoadedMetadata load_metadata(std::string_view draft_id);
DesktopAgentBuilderMetadata new_metadata(std::string_view target_key, const core::Clock& clock);
// Into the workspace's parent folder.
void write_metadata(const fs::path& workspace, const DesktopAgentBuilderMetadata& metadata);
fs::path draft_container(const fs::path& workspace);

// `builder.json` ("Unable to read {}: {}", "Unable to parse {}: {}").
DesktopAgentBuilderMetadata read_json(const fs::path& path);
DesktopAgentBuilderTestReport read_test_report(const fs::path& draft_folder);
// A record in the file form: `write` fills the writer.
void write_json(const fs::path& path, const std::function<void(core::json::Writer&)>& write);
// Nothing when the path exists; else its folders and the bytes.
void write_if_missing(const fs::path& path, std::string_view bytes);

DesktopAgentBuilderAssociationIndex read_associations(const fs::path& root);
void write_associations(const fs::path& root, const DesktopAgentBuilderAssociationIndex& index);
void associate_builder(const DesktopAgentBuilderMetadata& metadata);
void remove_builder_association(const DesktopAgentBuilderMetadata& metadata);
void retarget_builder(DesktopAgentBuilderMetadata& metadata, std::string_view target_key);
DesktopAgentBuilderMetadata metadata_for_association(const fs::path& root, std::string_view target_key,
                                                     const DesktopAgentBuilderAssociation& association);
// Readable, not discarded drafts, in the folder listing's order (sorted by name).
std::vector<DesktopAgentBuilderMetadata> migration_candidates(const fs::path& root);
std::optional<DesktopAgentBuilderMetadata> resolve_builder(std::string_view target_key);

struct BuilderAssociationEntry {
  std::string target_key;
  DesktopAgentBuilderAssociation association;
  std::variant<DesktopAgentBuilderMetadata, std::string> metadata;  // or its sentence
};
std::vector<BuilderAssociationEntry> all_builder_associations();

}  // namespace tamsu::desktop::chat::agent_builder
