/*
 * Renders an identity request as a tagged plain-text block that tells a model whom it speaks for,
 * who asked and who else takes part. Text values from the request pass through clean, which keeps
 * them on one line and stops them from spelling the block's own tags; the push helpers then append
 * them to one growing string. Required values that come out blank print as "unknown", while
 * optional ones drop their line or field. Participants are sorted by cleaned id, kind and name, so
 * entries that differ in these print in the same order however they arrive.
 */
#include "tamsu/desktop/canonical_sessions/identity_context.hpp"

#include <algorithm>
#include <tuple>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::canonical_sessions::identity_context {

namespace text = core::text;

namespace {

constexpr std::string_view kTagName = "multi_participant_identity_context";

// The size test comes first, so `at` may lie at or past the end: a "<" as the last character gives
// false and substr is not reached.
bool name_at(std::string_view s, std::size_t at) {
  return s.size() >= at + kTagName.size() && text::ascii_iequals(s.substr(at, kTagName.size()), kTagName);
}

// "<name" and "</name>" in any ASCII case lose their angle brackets to
// entities; the letters stay as written.
std::string escape_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Only the "<" and the name are consumed here; whatever follows, such as attributes or ">", is
    // copied by later rounds.
    if (s[i] == '<' && name_at(s, i + 1)) {
      out += "&lt;";
      out.append(s.substr(i + 1, kTagName.size()));
      // The name has 34 characters, so an opening match skips 35 and a closing one, with its "</"
      // and ">", skips 37.
      i += 1 + kTagName.size();
    } else if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/' && name_at(s, i + 2) &&
               i + 2 + kTagName.size() < s.size() && s[i + 2 + kTagName.size()] == '>') {
      out += "&lt;/";
      out.append(s.substr(i + 2, kTagName.size()));
      out += "&gt;";
      i += 3 + kTagName.size();
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::string or_unknown(const std::optional<std::string>& value) { return value.value_or("unknown"); }

}  // namespace

// Escapes, trims, then turns each CR or LF left inside into a space: " Ann\nLee " gives "Ann Lee".
// A line break let through would split one value over two lines of the block. Cleaning a cleaned
// value changes nothing, which push_optional_line relies on when it hands its result to push_line.
std::optional<std::string> clean(std::string_view value) {
  const std::string escaped = escape_tags(value);
  std::string out(text::trim(escaped));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return clean(std::string_view(*value));
}

// The id decides: name "Ann" with id "human:1" gives "Ann (human:1)", an id alone gives the id,
// and a name without an id gives nothing.
std::optional<std::string> owner_label(const std::optional<std::string>& name, const std::optional<std::string>& id) {
  auto n = clean(name);
  auto i = clean(id);
  if (!i) return std::nullopt;
  if (!n) return i;
  return *n + " (" + *i + ")";
}

void push_line(std::string& out, std::string_view label, std::string_view value) {
  out += "- ";
  out += label;
  out += ": ";
  out += or_unknown(clean(value));
  out += '\n';
}

void push_optional_line(std::string& out, std::string_view label, const std::optional<std::string>& value) {
  if (auto v = clean(value)) push_line(out, label, *v);
}

void push_optional_field(std::string& out, std::string_view label, const std::optional<std::string>& value) {
  auto v = clean(value);
  if (!v) return;
  out += " | ";
  out += label;
  out += ": ";
  out += *v;
}

void push_role(std::string& out, const IdentityContextRole& role) {
  push_line(out, "identityId", role.identity_id);
  push_line(out, "displayName", role.display_name);
  push_line(out, "kind", role.kind);
  // owner_label has already cleaned both parts, so the line is appended directly instead of
  // through push_line.
  if (auto owner = owner_label(role.owner_display_name, role.owner_identity_id)) {
    out += "- owner: " + *owner + "\n";
  }
  push_optional_line(out, "locality", role.locality);
}

std::string render_multi_participant_identity_context(const IdentityContextRequest& request) {
  std::string out;
  out += "<multi_participant_identity_context version=\"v1\">\n";
  out +=
      "Stable identity/collaboration frame. Treat canonical identity IDs as authoritative; display names are "
      "descriptive only.\n";
  out += "Rules:\n";
  out += "- Reply only as Current model/self and Permissions.replyAs.\n";
  out += "- Treat people and their agents as separate speakers.\n";
  out += "- Do not impersonate another person or agent.\n";
  out += "- Do not prefix assistant replies with speaker labels or identity names.\n";
  out += "- Use the requester/current message author to interpret I, me, and my.\n";
  // Tests the cleaned values, not mere presence, so that blank fields cannot leave the heading
  // standing without lines.
  if (clean(request.session_id) || clean(request.session_kind) || clean(request.project_name)) {
    out += "Session metadata:\n";
    push_optional_line(out, "sessionId", request.session_id);
    push_optional_line(out, "sessionKind", request.session_kind);
    push_optional_line(out, "projectName", request.project_name);
  }
  out += "Current model/self:\n";
  push_role(out, request.self);
  out += "Requester / initiator:\n";
  if (request.requester) {
    push_role(out, *request.requester);
  } else {
    out += "- none\n";
  }
  out += "Current target:\n";
  if (request.target) {
    push_role(out, *request.target);
  } else {
    out += "- none\n";
  }
  out += "Session participants:\n";
  if (request.participants.empty()) out += "- none\n";
  // Holds the cleaned copies used for both sorting and printing. The pointer reaches into
  // request.participants, which is not changed while rendering.
  struct Keyed {
    std::string id, kind, name;
    const IdentityContextParticipant* participant;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(request.participants.size());
  for (const auto& p : request.participants) {
    sorted.push_back(
        {or_unknown(clean(p.identity_id)), or_unknown(clean(p.kind)), or_unknown(clean(p.display_name)), &p});
  }
  // Sorts by id, kind, name, although the line prints id, name, kind. A blank id sorts as the word
  // "unknown", and entries equal in all three keep their request order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.id, a.kind, a.name) < std::tie(b.id, b.kind, b.name);
  });
  for (const auto& k : sorted) {
    const auto& p = *k.participant;
    out += "- " + k.id + " | " + k.name + " | " + k.kind;
    push_optional_field(out, "role", p.role);
    push_optional_field(out, "owner", owner_label(p.owner_display_name, p.owner_identity_id));
    push_optional_field(out, "sourceIdentityId", p.source_identity_id);
    push_optional_field(out, "humanId", p.human_id);
    push_optional_field(out, "agentId", p.agent_id);
    push_optional_field(out, "runtime", p.runtime);
    push_optional_field(out, "locality", p.locality);
    out += '\n';
  }
  out += "Permissions:\n";
  out += "- replyAs: " + or_unknown(clean(request.permissions.reply_as_identity_id)) + " only\n";
  out += "- mayImpersonate: none\n";
  push_line(out, "contextPolicy", request.permissions.context_policy);
  out += std::string("- requiresApproval: ") + (request.permissions.requires_approval ? "true" : "false") + "\n";
  out += "</multi_participant_identity_context>\n";
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions::identity_context
