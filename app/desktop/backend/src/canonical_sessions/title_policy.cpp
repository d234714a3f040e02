/*
 * Decides which title a session keeps when a stored title meets an incoming one, and writes the
 * metadata that records the decision. Each side's title gets a source word, stated in its metadata
 * or derived from its kind and text. Sources are ranked first, and ties fall to timestamps,
 * revisions and account ids. Whichever side wins, the incoming metadata object is the base of the
 * result, so a rejected title does not reject the other incoming keys.
 */
#include "tamsu/desktop/canonical_sessions/title_policy.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/stamp.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::desktop::canonical_sessions::title_policy {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 6> kSources{"auto", "legacy", "manual", "imported", "external", "placeholder"};
// These keys describe the title as one unit. When the stored title wins they are all restored
// together, so that no incoming revision or author is left attached to it.
constexpr std::array<std::string_view, 6> kKeptKeys{
    "sessionTitleSource",      "sessionTitleRevision",           "sessionTitlePolicyVersion",
    "sessionTitleUpdatedAtMs", "sessionTitleUpdatedByAccountId", "sessionTitleGeneratedFromMessageId"};

bool is_direct_kind(std::string_view kind) {
  return kind == "direct-agent" || kind == "relationship" || kind == "direct-person";
}

// Missing, not a number, a fraction or beyond i64 reads as 0.
std::int64_t read_int(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // nlohmann's is_number_integer is also true for unsigned values, so the unsigned case must come
  // first for the range check to see values above the i64 maximum.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

std::optional<std::string> read_actor(const json& object) {
  auto it = object.find("sessionTitleUpdatedByAccountId");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto t = core::text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Used when the metadata states no source. A real title on a project reads as "auto" when incoming
// but as "legacy" when stored, so the stored one ranks higher (2 against 1).
std::string derived_source(std::string_view kind, std::string_view title, bool incoming) {
  if (canonical_title_is_placeholder(kind, title)) return "placeholder";
  if (is_direct_kind(kind)) return "external";
  if (incoming && (kind == "project" || kind == "self-agent")) return "auto";
  return "legacy";
}

// "auto" and "legacy" do not survive a placeholder title.
std::string settle(std::string source, std::string_view kind, std::string_view title) {
  if ((source == "auto" || source == "legacy") && canonical_title_is_placeholder(kind, title)) return "placeholder";
  return source;
}

}  // namespace

// Higher wins. Imported and external share rank 3, so a clash between them goes on to the
// timestamp check. Placeholder and unknown words get 0.
std::uint8_t title_source_precedence(std::string_view source) {
  if (source == "manual") return 4;
  if (source == "imported" || source == "external") return 3;
  if (source == "legacy") return 2;
  if (source == "auto") return 1;
  return 0;
}

// Yields a word from kSources or nothing. An unknown word counts as not stated, while " Manual "
// is trimmed and lowered to "manual".
std::optional<std::string> explicit_session_title_source(const json* metadata, std::string_view kind) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("sessionTitleSource");
  if (it == metadata->end() || !it->is_string()) {
    // A group reads only sessionTitleSource. Other kinds fall back to titleSource, which is why
    // the reconcile step writes that second key for them and not for groups.
    if (kind == "group") return std::nullopt;
    it = metadata->find("titleSource");
    if (it == metadata->end() || !it->is_string()) return std::nullopt;
  }
  std::string word = core::text::ascii_lower(core::text::trim(it->get_ref<const std::string&>()));
  if (std::find(kSources.begin(), kSources.end(), word) == kSources.end()) return std::nullopt;
  return word;
}

// The kind matters: "My Agent" is a placeholder for a project or self-agent, and "Group" for a
// group, but neither extra list applies to the other kinds.
bool canonical_title_is_placeholder(std::string_view kind, std::string_view title) {
  if (session::is_placeholder_or_weak_legacy_title(title, "")) return true;
  std::string t = core::text::ascii_lower(core::text::trim(title));
  if (kind == "self-agent" || kind == "project") {
    return t == "tamsu" || t == "my tamsu" || t == "my agent" || t == "my tamsu session" || t == "my agent session";
  }
  return kind == "group" && t == "group";
}

// A blank or non-string incoming value counts as absent and is replaced by the stored text,
// trimmed: stored " Team " comes back as "Team". If the stored side has no usable text either, the
// incoming value stays as it is.
void preserve_string_metadata_key(json& incoming, const json* stored, std::string_view key) {
  auto blank = [](const json& object, std::string_view k) -> std::optional<std::string> {
    auto it = object.find(k);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto t = core::text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (blank(incoming, key)) return;
  if (!stored) return;
  if (auto kept = blank(*stored, key)) incoming[std::string(key)] = *kept;
}

// Unlike the string variant, presence alone decides here: an incoming null is kept and hides the
// stored value.
void preserve_metadata_key(json& incoming, const json* stored, std::string_view key) {
  if (incoming.contains(key) || !stored) return;
  auto it = stored->find(key);
  if (it != stored->end()) incoming[std::string(key)] = *it;
}

// Last tie-break. The smaller id wins, so "a1" beats "b2" whichever of them was stored first.
// Equal ids keep the stored title, and a known actor beats a missing one.
bool incoming_title_actor_wins(const std::optional<std::string>& existing, const std::optional<std::string>& incoming) {
  if (!incoming) return false;
  if (!existing) return true;
  return *incoming < *existing;
}

// Returns the title to store together with its metadata. With no existing session the incoming
// title is accepted, yet its source, revision and timestamp are still filled in.
TitleAndMetadata reconcile_session_title_metadata(const CanonicalSession* existing, std::string_view kind,
                                                  std::string title, OptionalTree metadata, const core::Clock& clock) {
  json stored = json::object();
  if (existing && existing->metadata && existing->metadata->is_object()) stored = *existing->metadata;
  json incoming = json::object();
  if (metadata && !metadata->is_null()) {
    // Metadata of another JSON type has no place for title keys, so it goes back unchanged with
    // the incoming title and nothing is compared.
    if (!metadata->is_object()) return {std::move(title), std::move(metadata)};
    incoming = std::move(*metadata);
  }

  // These keys survive an update that leaves them out. Other stored keys outside the title set are
  // not merged in.
  for (std::string_view key : {"customName", "groupId", "groupSpaceId"})
    preserve_string_metadata_key(incoming, &stored, key);
  for (std::string_view key : {"groupNameUpdatedAtMs", "fork"}) preserve_metadata_key(incoming, &stored, key);
  // Runs after the merge above, so a stored fork marks the session even when the update omits it.
  // A stored createdFrom that mentions "fork" then replaces the incoming one.
  if (incoming.contains("fork")) {
    auto created = stored.find("createdFrom");
    if (created != stored.end() && created->is_string() &&
        created->get_ref<const std::string&>().find("fork") != std::string::npos) {
      incoming["createdFrom"] = *created;
    }
  }

  const auto stated = explicit_session_title_source(&incoming, kind);
  const std::string incoming_source = settle(stated ? *stated : derived_source(kind, title, true), kind, title);
  const std::int64_t incoming_revision = read_int(incoming, "sessionTitleRevision");
  const std::int64_t incoming_updated = read_int(incoming, "sessionTitleUpdatedAtMs");
  const auto incoming_actor = read_actor(incoming);

  bool accept = true;
  std::string existing_source;
  std::int64_t existing_revision = 0;
  if (existing) {
    const auto stored_stated = explicit_session_title_source(&stored, kind);
    existing_source =
        settle(stored_stated ? *stored_stated : derived_source(kind, existing->title, false), kind, existing->title);
    existing_revision = read_int(stored, "sessionTitleRevision");
    const std::int64_t existing_updated = read_int(stored, "sessionTitleUpdatedAtMs");
    const auto existing_actor = read_actor(stored);
    const bool existing_placeholder = canonical_title_is_placeholder(kind, existing->title);
    // An update that states no source is treated cautiously. A project or self-agent takes it only
    // to replace a placeholder with a real title; other kinds take it unless the stored title is
    // manual or imported.
    if (!stated) {
      if (kind == "project" || kind == "self-agent") {
        accept = existing_source == "placeholder" && !canonical_title_is_placeholder(kind, title);
      } else {
        accept = existing_source != "imported" && existing_source != "manual";
      }
    } else {
      const auto in = title_source_precedence(incoming_source);
      const auto ex = title_source_precedence(existing_source);
      // Rank decides before time: a stored manual title (4) stands against a newer auto title (1).
      if (in != ex) {
        accept = in > ex;
      } else if (incoming_source == "manual" || incoming_source == "legacy" || incoming_source == "imported" ||
                 incoming_source == "external") {
        // Between equal ranks the later timestamp wins, then the higher revision, then the actor.
        // A missing timestamp reads as 0 and loses to a positive one.
        if (incoming_updated != existing_updated) {
          accept = incoming_updated > existing_updated;
        } else if (incoming_revision != existing_revision) {
          accept = incoming_revision > existing_revision;
        } else {
          accept = incoming_title_actor_wins(existing_actor, incoming_actor);
        }
      } else if (incoming_source == "auto") {
        // An automatic title may advance only up to revision 2. Over stored revision 1, incoming 2
        // is accepted and 3 is not.
        accept = (incoming_revision <= 2 && incoming_revision > existing_revision) || existing_placeholder;
      } else {
        // Both sides are placeholders by source here. A stored title whose text is real stays,
        // even though its metadata calls it a placeholder.
        accept = existing_placeholder;
      }
    }
  }

  const bool keeps_title_source = kind != "group";
  if (accept) {
    // Revision 0 is kept for placeholders. Other accepted titles start at 1, so a missing or
    // negative revision becomes 1.
    const std::int64_t revision = incoming_source == "placeholder" ? 0 : std::max<std::int64_t>(incoming_revision, 1);
    incoming["sessionTitleSource"] = incoming_source;
    if (keeps_title_source) incoming["titleSource"] = incoming_source;
    incoming["sessionTitleRevision"] = revision;
    incoming["sessionTitlePolicyVersion"] = 1;
    if (!incoming.contains("sessionTitleUpdatedAtMs")) incoming["sessionTitleUpdatedAtMs"] = core::now_ms(clock);
    return {std::move(title), OptionalTree(std::move(incoming))};
  }

  // Erasing matters as much as copying: a title key the stored metadata lacks must not slip in
  // from the rejected update.
  auto carry = [&](std::string_view key) {
    auto it = stored.find(key);
    if (it != stored.end()) {
      incoming[std::string(key)] = *it;
    } else {
      incoming.erase(std::string(key));
    }
  };
  for (std::string_view key : kKeptKeys) carry(key);
  if (keeps_title_source) carry("titleSource");
  // Reached only with an existing session, since acceptance is the default without one. Stored
  // metadata that names no source gets the derived one written down, dated by the session's own
  // update time rather than by the clock.
  if (!explicit_session_title_source(&stored, kind)) {
    incoming["sessionTitleSource"] = existing_source;
    if (keeps_title_source) incoming["titleSource"] = existing_source;
    incoming["sessionTitleRevision"] =
        existing_source == "placeholder" ? 0 : std::max<std::int64_t>(existing_revision, 1);
    incoming["sessionTitlePolicyVersion"] = 1;
    incoming["sessionTitleUpdatedAtMs"] = existing->updated_at_ms;
  }
  return {existing->title, OptionalTree(std::move(incoming))};
}

}  // namespace tamsu::desktop::canonical_sessions::title_policy
