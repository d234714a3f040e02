/*
 * Turns builder drafts into the summaries shown in a list and interprets the target keys that tie
 * a draft to an artifact. A key is an optional scope, "device:" or "account:<id>:", followed by an
 * artifact part from which kind, fallback name and creation state are read. Listing walks the
 * associations, skips creations nobody has touched, summarizes the rest and merges entries that
 * differ only in scope. Retargeting moves an existing draft to another key.
 */
#include "tamsu/desktop/chat/agent_builder/catalog.hpp"

#include <algorithm>
#include <map>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace text = core::text;

namespace {

constexpr std::string_view kKinds[] = {"agent", "skill", "tool", "plugin"};

std::string with_spaces(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '-', ' ');
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace

void write_json(core::json::Writer& w, const DesktopAgentBuilderSummary& v) {
  w.begin_object()
      .key("draftId")
      .string(v.draft_id)
      .key("targetKey")
      .string(v.target_key)
      .key("sessionId")
      .string(v.session_id)
      .key("artifactKind")
      .string(v.artifact_kind)
      .key("name")
      .string(v.name)
      .key("lifecycle")
      .string(v.lifecycle)
      .key("updatedAtMs")
      .i64(v.updated_at_ms)
      .key("available")
      .boolean(v.available)
      .end_object();
}

// Includes the closing colon, so "account:42:skill:pdf-tools" gives "account:42:". An account key
// with no second colon has no scope, and the whole key then counts as the artifact part.
std::string_view target_scope_prefix(std::string_view key) {
  if (key.starts_with("device:")) return key.substr(0, 7);
  if (key.starts_with("account:")) {
    const std::size_t colon = key.find(':', 8);
    if (colon != std::string_view::npos) return key.substr(0, colon + 1);
  }
  return {};
}

std::string_view target_artifact_part(std::string_view key) { return key.substr(target_scope_prefix(key).size()); }

// Three spellings name a kind: "tool:x", "create:tool:x" and an ending such as "create-tool". A
// key that matches none is an agent.
std::string artifact_kind_from_target(std::string_view key) {
  const std::string_view part = target_artifact_part(key);
  for (std::string_view kind : kKinds) {
    const std::string tagged = std::string(kind) + ":";
    if (part.starts_with(tagged) || part.starts_with("create:" + tagged) || part.ends_with("-" + std::string(kind))) {
      return std::string(kind);
    }
  }
  return "agent";
}

// "skill:pdf-tools" and "create:skill:pdf-tools" both give "pdf tools", while "create-skill" has
// no name part and gives just "skill".
std::string fallback_name_from_target(std::string_view key, std::string_view kind) {
  const std::string_view part = target_artifact_part(key);
  const std::string tagged = std::string(kind) + ":";
  const std::string created = "create:" + tagged;
  if (part.starts_with(tagged)) return with_spaces(part.substr(tagged.size()));
  if (part.starts_with(created)) return with_spaces(part.substr(created.size()));
  return with_spaces(kind);
}

bool is_creation_target(std::string_view key) {
  const std::string_view part = target_artifact_part(key);
  if (part.starts_with("create:")) return true;
  // The short form must match in full, so "create-tool" counts and "create-tool-x" does not.
  return std::any_of(std::begin(kKinds), std::end(kKinds),
                     [&](std::string_view kind) { return part == "create-" + std::string(kind); });
}

// The timestamps show whether anything happened since creation: the first later stamp makes the
// draft appear in the list.
bool is_untouched_creation(const DesktopAgentBuilderMetadata& m) {
  return m.status == "draft" && m.updated_at_ms <= m.created_at_ms && is_creation_target(m.target_key);
}

std::string checked_target_key(std::string_view key) {
  const std::string_view t = text::trim(key);
  // The limit is applied in bytes and after trimming, so surrounding spaces do not count against
  // it.
  if (t.empty() || t.size() > kMaxTargetKeyBytes) throw BuilderError("Tamsu Factory target is invalid");
  return std::string(t);
}

// The name comes from the draft's first tool, plugin or skill when the target is of that kind, and
// otherwise from the draft's own name. A blank result falls back to the target key.
DesktopAgentBuilderSummary summary_from_metadata(const DesktopAgentBuilderMetadata& metadata) {
  const std::string kind = artifact_kind_from_target(metadata.target_key);
  std::optional<std::string> candidate;
  try {
    const auto status = status_from_metadata(metadata);
    if (status.draft) {
      const auto& d = *status.draft;
      if (kind == "tool" && !d.tools.empty()) {
        candidate = d.tools.front();
      } else if (kind == "plugin" && !d.plugins.empty()) {
        candidate = d.plugins.front();
      } else if (kind == "skill" && !d.skills.empty()) {
        candidate = d.skills.front().name;
      } else {
        candidate = d.name;
      }
    }
  } catch (const BuilderError&) {
  }
  DesktopAgentBuilderSummary s;
  s.draft_id = metadata.draft_id;
  s.target_key = metadata.target_key;
  s.session_id = metadata.session_id;
  s.artifact_kind = kind;
  s.name = candidate && !text::is_blank(*candidate) ? *candidate : fallback_name_from_target(metadata.target_key, kind);
  s.lifecycle = metadata.status;
  s.updated_at_ms = metadata.updated_at_ms;
  s.available = true;
  return s;
}

// Keeps one summary per artifact part, so "device:skill:a" and "account:42:skill:a" become one. An
// available entry beats an unavailable one, then the newer wins, and on a full tie the first
// stays.
std::vector<DesktopAgentBuilderSummary> deduplicate_builder_summaries(std::vector<DesktopAgentBuilderSummary> list) {
  std::map<std::string, DesktopAgentBuilderSummary> kept;
  for (auto& s : list) {
    // An owned copy is needed, because the summary holding the original text is moved below.
    const std::string key(target_artifact_part(s.target_key));
    auto it = kept.find(key);
    if (it == kept.end()) {
      kept.emplace(key, std::move(s));
      continue;
    }
    const auto& old = it->second;
    if ((s.available && !old.available) || (s.available == old.available && s.updated_at_ms > old.updated_at_ms)) {
      it->second = std::move(s);
    }
  }
  std::vector<DesktopAgentBuilderSummary> out;
  for (auto& [key, s] : kept) out.push_back(std::move(s));
  // The map yields artifact order, and the stable sort keeps that order among equal times, so the
  // list does not depend on input order there.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at_ms > b.updated_at_ms; });
  return out;
}

std::vector<DesktopAgentBuilderSummary> list_builders() {
  std::vector<DesktopAgentBuilderSummary> summaries;
  for (auto& entry : all_builder_associations()) {
    if (const auto* metadata = std::get_if<DesktopAgentBuilderMetadata>(&entry.metadata)) {
      if (is_untouched_creation(*metadata)) continue;
      summaries.push_back(summary_from_metadata(*metadata));
      continue;
    }
    // No metadata could be had for this association, so the entry is built from the association
    // and key alone and marked unavailable, which lets an available twin replace it.
    DesktopAgentBuilderSummary s;
    s.draft_id = entry.association.draft_id;
    s.target_key = entry.target_key;
    s.session_id = entry.association.session_id;
    s.artifact_kind = artifact_kind_from_target(entry.target_key);
    s.name = fallback_name_from_target(entry.target_key, s.artifact_kind);
    s.lifecycle = "unavailable";
    s.updated_at_ms = entry.association.updated_at_ms;
    s.available = false;
    summaries.push_back(std::move(s));
  }
  return deduplicate_builder_summaries(std::move(summaries));
}

std::optional<DesktopAgentBuilderSummary> resolve_builder_summary(std::string_view target_key) {
  const std::string key = checked_target_key(target_key);
  auto metadata = resolve_builder(key);
  if (!metadata) return std::nullopt;
  return summary_from_metadata(*metadata);
}

// The key is checked before anything is loaded, so an invalid target leaves the draft as it was.
DesktopAgentBuilderStatus retarget_draft(std::string_view draft_id, std::string_view target_key,
                                         const core::Clock& clock) {
  const std::string key = checked_target_key(target_key);
  auto [workspace, metadata] = load_metadata(draft_id);
  retarget_builder(metadata, key);
  metadata.updated_at_ms = builder_now_ms(clock);
  // Metadata goes to the workspace before the association is updated, the same order as when a
  // draft is opened.
  write_metadata(workspace, metadata);
  associate_builder(metadata);
  return status_from_metadata(metadata);
}

}  // namespace tamsu::desktop::chat::agent_builder
