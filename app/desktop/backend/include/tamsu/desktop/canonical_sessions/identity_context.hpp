#pragma once
// The identity block of a local agent's prompt in a shared session: who the
// model is, who asks, who else is named and what it may do. A pure function
// of its request: no database, no failure, always a whole block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::canonical_sessions::identity_context {

struct IdentityContextRole {
  std::string identity_id;
  std::string display_name;
  std::string kind;
  std::optional<std::string> owner_identity_id;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> locality;  // "local" or "non-local"
  bool operator==(const IdentityContextRole&) const = default;
};

struct IdentityContextParticipant {
  std::string identity_id;
  std::string display_name;
  std::string kind;
  std::string role;  // empty for the ordinary roles
  std::optional<std::string> owner_identity_id;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> source_identity_id;
  std::optional<std::string> human_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> runtime;
  std::optional<std::string> locality;
  bool operator==(const IdentityContextParticipant&) const = default;
};

struct IdentityContextPermissions {
  std::string reply_as_identity_id;
  std::string context_policy;
  bool requires_approval = false;
  bool operator==(const IdentityContextPermissions&) const = default;
};

struct IdentityContextRequest {
  IdentityContextRole self;
  std::vector<IdentityContextParticipant> participants;
  IdentityContextPermissions permissions;
  std::optional<IdentityContextRole> requester;
  std::optional<IdentityContextRole> target;
  std::optional<std::string> session_id;
  std::optional<std::string> session_kind;
  std::optional<std::string> project_name;
};

// The block, ending with a line feed.
std::string render_multi_participant_identity_context(const IdentityContextRequest& request);

// One printed value: the block's own tags escaped (in any ASCII letter case,
// so no value can open or close the block), trimmed, line breaks as spaces;
// absent when nothing is left.
std::optional<std::string> clean(std::string_view value);
std::optional<std::string> clean(const std::optional<std::string>& value);
inline std::optional<std::string> clean(const std::string& value) { return clean(std::string_view(value)); }
inline std::optional<std::string> clean(const char* value) { return clean(std::string_view(value)); }
// "name (id)", the bare id, or absent without an id.
std::optional<std::string> owner_label(const std::optional<std::string>& name, const std::optional<std::string>& id);

void push_line(std::string& out, std::string_view label, std::string_view value);
void push_optional_line(std::string& out, std::string_view label, const std::optional<std::string>& value);
void push_optional_field(std::string& out, std::string_view label, const std::optional<std::string>& value);
void push_role(std::string& out, const IdentityContextRole& role);

}  // namespace tamsu::desktop::canonical_sessions::identity_context
