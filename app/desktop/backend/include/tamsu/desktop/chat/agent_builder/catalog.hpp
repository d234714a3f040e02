#pragma once
// The builder's entry side: target keys (the artifact a draft builds, with
// an optional "device:" or "account:{id}:" scope), their kinds and fallback
// names, the summaries of the list and of resolve, and the bodies of list,
// resolve and retarget. The commands that open a draft's builder session
// are in catalog_open.hpp. Failures throw BuilderError (storage.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/clock.hpp"
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"

namespace tamsu::core::json {
class Writer;
}

namespace tamsu::desktop::chat::agent_builder {

inline constexpr std::size_t kMaxTargetKeyBytes = 240;

struct DesktopAgentBuilderSummary {
  std::string draft_id{};
  std::string target_key{};
  std::string session_id{};
  std::string artifact_kind{};  // "agent", "skill", "tool" or "plugin"
  std::string name{};
  std::string lifecycle{};  // the draft's status, or "unavailable"
  std::int64_t updated_at_ms = 0;
  bool available = true;
  bool operator==(const DesktopAgentBuilderSummary&) const = default;
};

void write_json(core::json::Writer& w, const DesktopAgentBuilderSummary& v);

// "device:" or "account:{id}:", else empty.
std::string_view target_scope_prefix(std::string_view key);
// The key without its scope prefix.
std::string_view target_artifact_part(std::string_view key);
std::string artifact_kind_from_target(std::string_view key);
std::string fallback_name_from_target(std::string_view key, std::string_view kind);
bool is_creation_target(std::string_view key);
// A creation target's draft that was never changed.
bool is_untouched_creation(const DesktopAgentBuilderMetadata& metadata);

// The trimmed key, refused when empty or over 240 bytes ("Tamsu Factory target is invalid").
std::string checked_target_key(std::string_view key);

DesktopAgentBuilderSummary summary_from_metadata(const DesktopAgentBuilderMetadata& metadata);
// One summary per artifact (scopes folded), newest first, ties in key order.
std::vector<DesktopAgentBuilderSummary> deduplicate_builder_summaries(std::vector<DesktopAgentBuilderSummary> list);

// Command bodies; the caller holds builder_mutation_lock.
std::vector<DesktopAgentBuilderSummary> list_builders();
std::optional<DesktopAgentBuilderSummary> resolve_builder_summary(std::string_view target_key);
DesktopAgentBuilderStatus retarget_draft(std::string_view draft_id, std::string_view target_key,
                                         const core::Clock& clock);

}  // namespace tamsu::desktop::chat::agent_builder
