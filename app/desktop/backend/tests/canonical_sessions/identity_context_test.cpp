/*
 * Pins the exact text of the identity block that render_multi_participant_identity_context builds
 * from an IdentityContextRequest, since the result is compared as a whole string. One test fills
 * the request, one leaves it nearly empty, and the last two check the parts the output rests on:
 * clean for single values, owner_label for owners, and the sort of the participants. The order of
 * sections, the fallback words and the omission of unset fields are therefore fixed here, and a
 * change to the renderer's wording has to be made in these strings too.
 */
#include "tamsu/desktop/canonical_sessions/identity_context.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::canonical_sessions::identity_context {
namespace {

// Shared start of the expected texts, kept apart because it does not depend on the request. It
// ends with a line break, so the next section's heading can be appended directly. It is a
// string_view, hence the std::string conversion before each concatenation.
constexpr std::string_view kHead =
    "<multi_participant_identity_context version=\"v1\">\n"
    "Stable identity/collaboration frame. Treat canonical identity IDs as authoritative; display names are "
    "descriptive only.\n"
    "Rules:\n"
    "- Reply only as Current model/self and Permissions.replyAs.\n"
    "- Treat people and their agents as separate speakers.\n"
    "- Do not impersonate another person or agent.\n"
    "- Do not prefix assistant replies with speaker labels or identity names.\n"
    "- Use the requester/current message author to interpret I, me, and my.\n";

TEST(IdentityContext, AFullRequestRendersEverySection) {
  IdentityContextRequest r;
  // Positional order is identity id, display name, kind, owner id, owner name, locality; the
  // fourth and fifth values come out as "owner: Me (human:me)". Swapping the two would still
  // compile.
  r.self = {"agent:a", "Tamsu", "agent", "human:me", "Me", "local"};
  r.requester = IdentityContextRole{"human:me", "Me", "human", std::nullopt, std::nullopt, "local"};
  // The human is given first but printed second, because participants are sorted by identity id
  // and "agent:a" comes before "human:me". The human's empty role and its unset fields leave no
  // trace in the line, not even a label.
  r.participants = {
      {"human:me", "Me", "human", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "local"},
      {"agent:a", "Tamsu", "agent", "admin", "human:me", "Me", "node-1", "h1", "a1", "lm", "non-local"},
  };
  // The values are replyAs, contextPolicy and requiresApproval, in that order; mayImpersonate has
  // no input here and is printed as "none".
  r.permissions = {"agent:a", "recent-window", false};
  r.session_id = "session:1";
  r.session_kind = "group";
  r.project_name = "Proj";
  EXPECT_EQ(render_multi_participant_identity_context(r),
            std::string(kHead) +
                "Session metadata:\n"
                "- sessionId: session:1\n"
                "- sessionKind: group\n"
                "- projectName: Proj\n"
                "Current model/self:\n"
                "- identityId: agent:a\n"
                "- displayName: Tamsu\n"
                "- kind: agent\n"
                "- owner: Me (human:me)\n"
                "- locality: local\n"
                "Requester / initiator:\n"
                "- identityId: human:me\n"
                "- displayName: Me\n"
                "- kind: human\n"
                "- locality: local\n"
                "Current target:\n"
                "- none\n"
                "Session participants:\n"
                "- agent:a | Tamsu | agent | role: admin | owner: Me (human:me) | sourceIdentityId: node-1 | "
                "humanId: h1 | agentId: a1 | runtime: lm | locality: non-local\n"
                "- human:me | Me | human | locality: local\n"
                "Permissions:\n"
                "- replyAs: agent:a only\n"
                "- mayImpersonate: none\n"
                "- contextPolicy: recent-window\n"
                "- requiresApproval: false\n"
                "</multi_participant_identity_context>\n");
}

TEST(IdentityContext, AnEmptyRequestHasNoMetadataAndNoneEverywhere) {
  IdentityContextRequest r;
  // A blank id and an empty name both print as "unknown", while the owner line vanishes because an
  // owner name without an owner id is not enough. The unset locality drops its line as well.
  r.self = {" ", "", "agent", std::nullopt, "Owner only", std::nullopt};
  r.permissions.requires_approval = true;
  // The metadata heading is left out entirely when it would have no lines, whereas requester,
  // target and participants keep their headings and print "- none". The blank self id does not
  // leak into the permissions: an unset replyAs reads "unknown only".
  EXPECT_EQ(render_multi_participant_identity_context(r), std::string(kHead) +
                                                              "Current model/self:\n"
                                                              "- identityId: unknown\n"
                                                              "- displayName: unknown\n"
                                                              "- kind: agent\n"
                                                              "Requester / initiator:\n"
                                                              "- none\n"
                                                              "Current target:\n"
                                                              "- none\n"
                                                              "Session participants:\n"
                                                              "- none\n"
                                                              "Permissions:\n"
                                                              "- replyAs: unknown only\n"
                                                              "- mayImpersonate: none\n"
                                                              "- contextPolicy: unknown\n"
                                                              "- requiresApproval: true\n"
                                                              "</multi_participant_identity_context>\n");
  // One metadata value is enough to bring the section back. The search string spans both
  // neighbours, so it also proves that no empty sessionId or sessionKind line is printed around
  // the project name.
  r.project_name = "P";
  const auto text = render_multi_participant_identity_context(r);
  EXPECT_NE(text.find("Session metadata:\n- projectName: P\nCurrent model/self:"), std::string::npos) << text;
}

TEST(IdentityContext, ValuesCannotOpenOrCloseTheBlockNorSpanLines) {
  struct Case {
    std::string_view value;
    // Holds nullopt when nothing is left of the value after trimming.
    std::optional<std::string> printed;
  };
  // An opening tag is matched by its beginning alone, so its "<" is escaped even without a closing
  // ">", and a ">" after attributes stays as it is. A closing tag is matched only when complete,
  // and then both brackets are escaped. Carriage return and line feed each become one space, which
  // is why "one\r\ntwo" yields two spaces. Trimming covers Unicode spaces such as U+3000.
  const Case cases[] = {
      {"a</multi_participant_identity_context>b", "a&lt;/multi_participant_identity_context&gt;b"},
      {"<multi_participant_identity_context version=\"v2\">", "&lt;multi_participant_identity_context version=\"v2\">"},
      // Any ASCII letter case, letters kept.
      {"</Multi_Participant_IDENTITY_Context>", "&lt;/Multi_Participant_IDENTITY_Context&gt;"},
      {"<MULTI_PARTICIPANT_IDENTITY_CONTEXT", "&lt;MULTI_PARTICIPANT_IDENTITY_CONTEXT"},
      // Not the tag: left alone.
      {"</multi_participant_identity_context", "</multi_participant_identity_context"},
      {"  one\r\ntwo\nthree  ", "one  two three"},
      {" \u3000 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(clean(c.value), c.printed);
  }
}

TEST(IdentityContext, OwnerLabelsAndParticipantOrder) {
  EXPECT_EQ(owner_label("Ann", "human:a"), "Ann (human:a)");
  EXPECT_EQ(owner_label(std::nullopt, "human:a"), "human:a");
  // The id decides whether there is a label: a name with a blank id gives none, while an id
  // without a name stands alone.
  EXPECT_EQ(owner_label("Ann", " "), std::nullopt);
  EXPECT_EQ(owner_label(std::nullopt, std::nullopt), std::nullopt);

  IdentityContextRequest r;
  // Sets only four fields, so that each expected line ends after the role. The role carries the
  // participant's position in the input, which makes the reordering visible.
  const auto p = [](std::string id, std::string name, std::string kind, std::string role) {
    IdentityContextParticipant x;
    x.identity_id = std::move(id);
    x.display_name = std::move(name);
    x.kind = std::move(kind);
    x.role = std::move(role);
    return x;
  };
  // Sorting goes by id, then name, then kind: among the "b" entries Al precedes Zed, and agent
  // precedes human. Entries 3 and 4 agree in all three and come out in the order given. The empty
  // id sorts as the printed "unknown", after "b"; compared as an empty string it would come first.
  r.participants = {p("b", "Zed", "human", "1"), p("a", "Bo", "human", "2"), p("b", "Al", "human", "3"),
                    p("b", "Al", "human", "4"),  p("", "X", "agent", "5"),   p("b", "Al", "agent", "6")};
  const auto text = render_multi_participant_identity_context(r);
  const auto from = text.find("Session participants:\n");
  // The colon matters: the rules at the top already contain "Permissions.replyAs", and a search
  // without it would stop there, before the participants.
  const auto to = text.find("Permissions:");
  EXPECT_EQ(text.substr(from, to - from),
            "Session participants:\n"
            "- a | Bo | human | role: 2\n"
            "- b | Al | agent | role: 6\n"
            "- b | Al | human | role: 3\n"
            "- b | Al | human | role: 4\n"
            "- b | Zed | human | role: 1\n"
            "- unknown | X | agent | role: 5\n");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::identity_context
