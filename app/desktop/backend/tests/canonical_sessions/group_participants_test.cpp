/*
 * Checks who may invite, remove, promote or rename in a group, and the writes that follow from it.
 * The fixture seeds one group with a creator, an admin, the local human, a plain member and one
 * who left; tests then change the metadata, the participant rows or a cached cloud snapshot and
 * compare the exact refusal sentence. The sources of truth have an order that the tests rely on: a
 * cloud snapshot overrides the local rows, and a usable admin list in the metadata overrides the
 * roles in the rows.
 */
#include "tamsu/desktop/canonical_sessions/group_participants.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::group_participants {
namespace {

using nlohmann::json;

class GroupRulesTest : public testing_support::StoreTest {
 protected:
  // human:me is the profile's human and carries the account id acct_me, which ties it to the
  // members of a cloud snapshot. human:gone has left but keeps human:old as inviter. G2 differs
  // from a real group only by the capital letter in its kind. The profile row must already exist,
  // since it is updated and not inserted.
  void SetUp() override {
    conn_.exec(R"sql(
      UPDATE local_profile SET human_identity_id = 'human:me';
      INSERT INTO identities (id, kind, display_name, source, human_id, avatar_key, created_at_ms, updated_at_ms)
        VALUES ('human:me', 'human', 'Me', 'local', 'acct_me', 'm', 1, 1);
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
        VALUES ('g1', 'group', 'G', 'active', 'human:creator', 1, 1),
               ('d1', 'direct', 'D', 'active', 'human:me', 1, 1),
               ('G2', 'Group', 'G', 'active', 'human:me', 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_by_identity_id, added_at_ms)
        VALUES ('g1', 'human:creator', 'admin', 'active', NULL, 1), ('g1', 'human:me', 'self', 'active', NULL, 2),
               ('g1', 'human:admin2', 'admin', 'active', NULL, 3), ('g1', 'human:p', 'person', 'active', NULL, 4),
               ('g1', 'human:gone', 'person', 'left', 'human:old', 5);
    )sql");
  }
  // A null pointer stores SQL NULL, which clears what an earlier case left behind.
  void metadata(const char* text) {
    auto st = conn_.prepare("UPDATE sessions SET metadata_json = ?1 WHERE id = 'g1'");
    st.bind(1, std::optional<std::string>(text ? std::optional<std::string>(text) : std::nullopt));
    st.run();
  }
  // Turns success into an empty string, so that allowed and refused cases can be compared in the
  // same way.
  std::string outcome(const Result<void>& r) { return r.ok() ? "" : r.error(); }
  // Gives "role/state/inviter", with "-" for no inviter and "none" when the participant has no row
  // at all.
  std::string row(const char* identity) {
    auto st = conn_.prepare(
        "SELECT role || '/' || state || '/' || COALESCE(added_by_identity_id, '-') FROM session_participants "
        "WHERE session_id = 'g1' AND identity_id = ?1");
    st.bind(1, identity);
    return st.step() ? st.text(0) : "none";
  }

  // Opened while the fixture object is built, so it is ready when SetUp runs. GoogleTest builds a
  // new object for each test.
  session::sqlite::Connection conn_ = open();
};

// An actor that is absent and one that is blank are separate cases here. The target matters only
// to "remove"; the other checks leave it empty.
struct PermissionCase {
  const char* check;  // "remove", "invite" or "creator"
  std::optional<std::string> actor;
  const char* target;
  const char* metadata;
  const char* sentence;  // empty: allowed
};

TEST_F(GroupRulesTest, PermissionTable) {
  // Blank entries and the number are ignored and "human:p" is trimmed. With this list in place
  // human:p is an admin and human:admin2 no longer is, whatever role its row holds.
  const char* listed = R"({"adminIdentityIds":["  human:p ", "", 5, "human:gone"]})";
  // The creator's protection is checked first, so even a plain member who tries it gets that
  // sentence. An absent or blank actor stands for the local human, who is a member and may invite
  // but is no admin and may not remove. Members may remove themselves, and an admin must lose that
  // role before being removed, even by the creator. A creator named in the metadata replaces the
  // one in the session's row.
  const PermissionCase cases[] = {
      {"remove", "human:creator", "human:p", nullptr, ""},
      {"remove", "human:p", "human:creator", nullptr, "The group creator cannot be removed from the group."},
      {"remove", std::nullopt, "human:creator", nullptr, "The group creator cannot be removed from the group."},
      {"remove", std::nullopt, "human:p", nullptr, "Only group admins can remove people from this group."},
      {"remove", "  ", "human:p", nullptr, "Only group admins can remove people from this group."},
      {"remove", "human:p", " human:p ", nullptr, ""},
      {"remove", "human:creator", "human:admin2", nullptr,
       "Only the group creator can change admins. Remove the admin role first."},
      {"remove", "human:admin2", "human:p", nullptr, ""},
      {"remove", "human:admin2", "human:me", listed, "Only group admins can remove people from this group."},
      {"remove", "human:p", "human:me", listed, ""},
      {"remove", "human:creator", "human:p", listed,
       "Only the group creator can change admins. Remove the admin role first."},
      {"invite", "human:p", "", nullptr, ""},
      {"invite", "human:gone", "", nullptr, "Only group members can invite people to this group."},
      {"invite", "human:stranger", "", nullptr, "Only group members can invite people to this group."},
      {"invite", std::nullopt, "", nullptr, ""},
      {"creator", "human:creator", "", nullptr, ""},
      {"creator", "human:admin2", "", nullptr, "Only the group creator can change group admins."},
      {"creator", std::nullopt, "", nullptr, "Only the group creator can change group admins."},
      {"creator", "human:me", "", R"({"groupCreatorIdentityId":" human:me "})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check) + " by " + c.actor.value_or("<none>") + " of " + c.target + " with " +
                 (c.metadata ? c.metadata : "null"));
    // Needed for each case, because the value stays in g1's row until the next write.
    metadata(c.metadata);
    Result<void> r;
    const std::string check = c.check;
    if (check == "remove") {
      r = require_group_member_removal_permission(conn_, "g1", c.actor, c.target);
    } else if (check == "invite") {
      // The last argument completes the refusal: "Only group members can " followed by these words
      // and a full stop.
      r = require_group_member(conn_, "g1", c.actor, "invite people to this group");
    } else {
      r = require_group_creator(conn_, "g1", c.actor, "change group admins");
    }
    EXPECT_EQ(outcome(r), c.sentence);
  }
}

TEST_F(GroupRulesTest, WithoutALocalHumanAnAbsentActorIsRefused) {
  // A blank id counts as no local human, so there is nobody for an absent or blank actor to stand
  // for.
  conn_.exec("UPDATE local_profile SET human_identity_id = '  '");
  EXPECT_EQ(outcome(require_group_member(conn_, "g1", std::nullopt, "invite people to this group")),
            "Only group members can invite people to this group.");
  EXPECT_EQ(outcome(require_group_admin(conn_, "g1", " ", "do this")), "Only group admins can do this.");
}

TEST_F(GroupRulesTest, UnreliableCloudSnapshotRefusesEveryCheck) {
  // "members" is a number instead of a list, so this snapshot cannot say who belongs to the group.
  // The checks must then fail and not fall back on the local rows, by which the creator would
  // pass.
  conn_.exec(
      "INSERT INTO chat_sync_conversations VALUES ('acct_me', 'c1', 'g1', 1, "
      "'{\"kind\":\"group\",\"members\":5}', 1)");
  const std::string sentence = "Reliable group membership is unavailable";
  EXPECT_EQ(outcome(require_group_member(conn_, "g1", "human:p", "invite people to this group")), sentence);
  EXPECT_EQ(outcome(require_group_creator(conn_, "g1", "human:creator", "change group admins")), sentence);
  EXPECT_EQ(outcome(require_group_member_removal_permission(conn_, "g1", "human:creator", "human:p")), sentence);
  // The write is refused as well, and the next line shows that the member's row did not change.
  EXPECT_EQ(outcome(remove_session_participant_in_db(conn_, "g1", "human:p")), sentence);
  EXPECT_EQ(row("human:p"), "person/active/-");
}

// A cloud group whose snapshot gives no roles: its creator, while a member,
// administers it (renames it, changes it); others do not, and a creator who
// left does not either.
TEST_F(GroupRulesTest, TheCloudGroupsCreatorIsItsAdminWithoutARole) {
  // The values are given by position and must follow the table's column order. The number also
  // forms the conversation's id, c1 and then c2.
  const auto cached = [&](int version, const std::string& snapshot) {
    auto st = conn_.prepare("INSERT OR REPLACE INTO chat_sync_conversations VALUES ('acct_me', ?1, 'g1', ?2, ?3, 1)");
    st.bind(1, "c" + std::to_string(version)).bind(2, version).bind(3, snapshot);
    st.run();
  };
  // acct_me is the local human's account and so becomes human:me; acct_a has no identity here and
  // is named human:acct_a. It is listed twice but must appear once among the admins.
  // human:creator, an admin by the local rows, does not appear at all.
  cached(1, R"({"kind":"group","created_by_account_id":"acct_me","members":[
      {"account_id":"acct_me","membership_state":"active"},
      {"account_id":"acct_p","membership_state":"active"},
      {"account_id":"acct_a","membership_state":"active","role":"admin"},
      {"account_id":"acct_a","membership_state":"active","role":"admin"}]})");
  EXPECT_EQ(group_admin_identity_ids(conn_, "g1").value(), (std::vector<std::string>{"human:me", "human:acct_a"}));
  EXPECT_EQ(outcome(require_group_admin(conn_, "g1", "human:me", "rename this group")), "");
  EXPECT_EQ(outcome(require_group_creator(conn_, "g1", "human:me", "change group admins")), "");
  EXPECT_EQ(outcome(require_group_admin(conn_, "g1", "human:acct_p", "rename this group")),
            "Only group admins can rename this group.");

  // The local row still has human:me as active, but the snapshot says removed, and that decides.
  cached(2, R"({"kind":"group","created_by_account_id":"acct_me","members":[
      {"account_id":"acct_me","membership_state":"removed"},
      {"account_id":"acct_a","membership_state":"active","role":"admin"}]})");
  EXPECT_EQ(group_admin_identity_ids(conn_, "g1").value(), (std::vector<std::string>{"human:acct_a"}));
  EXPECT_EQ(outcome(require_group_admin(conn_, "g1", "human:me", "rename this group")),
            "Only group admins can rename this group.");
}

TEST_F(GroupRulesTest, RootAdminsAndCreatorFromMetadataAndRows) {
  EXPECT_EQ(group_admin_identity_ids(conn_, "g1").value(), (std::vector<std::string>{"human:creator", "human:admin2"}));
  // An empty list counts as no list, so the creator and the rows with the admin role still apply.
  metadata(R"({"adminIdentityIds":[]})");
  EXPECT_EQ(group_admin_identity_ids(conn_, "g1").value(), (std::vector<std::string>{"human:creator", "human:admin2"}));
  // The root names two creators, human:rooted in its column and x in its metadata, so that the
  // creator check below can tell which is used.
  conn_.exec(
      "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, metadata_json, created_at_ms, "
      "updated_at_ms) VALUES ('root', 'group', 'R', 'active', 'human:rooted', '{\"groupCreatorIdentityId\":\"x\"}', 1, "
      "1)");
  // A blank groupSpaceId is still a string: groupId is not tried and g1 is its own root. The
  // number 7 is no string, so groupId is used. An id that is missing or belongs to a session that
  // is not a group also leads back to g1.
  for (const auto& [meta, root] :
       std::vector<std::pair<const char*, const char*>>{{R"({"groupSpaceId":"root"})", "root"},
                                                        {R"({"groupSpaceId":"  ","groupId":"root"})", "g1"},
                                                        {R"({"groupSpaceId":7,"groupId":"root"})", "root"},
                                                        {R"({"groupSpaceId":"missing"})", "g1"},
                                                        {R"({"groupSpaceId":"d1"})", "g1"},
                                                        {R"({"groupSpaceId":"g1"})", "g1"}}) {
    metadata(meta);
    EXPECT_EQ(group_root_session(conn_, "g1").value().id, root) << meta;
  }
  metadata(R"({"groupSpaceId":"root"})");
  // The creator comes from the root's metadata, ahead of both the root's own column and g1's
  // creator.
  EXPECT_EQ(group_creator_identity_id(conn_, "g1").value(), "x");
  // The kind is compared with its case, so "Group" is not a group.
  EXPECT_EQ(ensure_group_session(conn_, "G2").error(), "Session is not a group");
  EXPECT_EQ(ensure_group_session(conn_, "nope").error(), "Group session not found");
}

TEST_F(GroupRulesTest, AddRemoveAndRoleWrites) {
  // Ids are trimmed and blank ones skipped. The call makes each named participant an active
  // person, whether new, present or returning, but an existing row keeps its inviter field:
  // human:old for human:gone, and none for human:admin2.
  ASSERT_TRUE(add_session_participants_in_db(conn_, "g1", {" human:new ", "human:admin2", "human:gone", "", "  "},
                                             std::string("human:p"))
                  .ok());
  EXPECT_EQ(row("human:new"), "person/active/human:p");
  EXPECT_EQ(row("human:admin2"), "person/active/-") << "an added admin becomes a person";
  EXPECT_EQ(row("human:gone"), "person/active/human:old") << "rejoining keeps the earlier inviter";
  EXPECT_EQ(outcome(add_session_participants_in_db(conn_, "d1", {"x"}, std::nullopt)), "Session is not a group");

  EXPECT_EQ(outcome(remove_session_participant_in_db(conn_, "g1", "human:creator")),
            "The group creator cannot be removed from the group.");
  // Removal marks the row as left and does not delete it, so a second removal finds no active
  // participant.
  EXPECT_EQ(outcome(remove_session_participant_in_db(conn_, "g1", "human:p")), "");
  EXPECT_EQ(row("human:p"), "person/left/-");
  EXPECT_EQ(outcome(remove_session_participant_in_db(conn_, "g1", "human:p")), "Participant not found in group");

  // The role is trimmed and its case ignored before it is checked against the supported ones.
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:new", "  ADMIN ")), "");
  EXPECT_EQ(row("human:new"), "admin/active/human:p");
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:new", "owner")),
            "Unsupported participant role");
  // The local human's row stays "self" when "person" is asked for, and the call still succeeds.
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:me", "person")), "");
  EXPECT_EQ(row("human:me"), "self/active/-");
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:creator", "person")),
            "Group creator must remain an admin");
  // Allowed while human:new is also an admin. The list written next leaves human:creator as the
  // only one, and the same call is then refused.
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:creator", "self")), "");
  metadata(R"({"adminIdentityIds":["human:creator"]})");
  EXPECT_EQ(outcome(set_session_participant_role_in_db(conn_, "g1", "human:creator", "self")),
            "Group must keep at least one admin");
}

TEST_F(GroupRulesTest, ManualTitleMetadataCountsRevisionsAndSaturates) {
  struct Case {
    const char* metadata;
    json revision;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A whole number is raised by one: 4 gives 5 and -3 gives -2. A fraction, a string or metadata
  // that is no object starts again at 1. The largest 64-bit signed value stays as it is, since
  // adding one would overflow; 18446744073709551615 does not fit that type at all and also starts
  // at 1.
  for (const Case& c : {Case{R"({"sessionTitleRevision":4})", 5}, Case{R"({"sessionTitleRevision":4.5})", 1},
                        Case{R"({"sessionTitleRevision":"4"})", 1}, Case{R"({"sessionTitleRevision":-3})", -2},
                        Case{R"({"sessionTitleRevision":9223372036854775807})", max},
                        Case{R"({"sessionTitleRevision":18446744073709551615})", 1}, Case{"[1]", 1}}) {
    CanonicalSession session;
    session.metadata = json::parse(c.metadata);
    auto text = manual_title_metadata(session, 42, std::string(" acct_9 "));
    ASSERT_TRUE(text.ok());
    auto meta = json::parse(*text);
    EXPECT_EQ(meta["sessionTitleRevision"], c.revision) << c.metadata;
    EXPECT_EQ(meta["sessionTitleUpdatedByAccountId"], "acct_9");
  }
  CanonicalSession session;
  // "user_1" is not recorded as an account, and the earlier "acct_1" is removed too, so the new
  // title is not credited to whoever set the last one. Unrelated keys stay. The text can be
  // compared exactly because nlohmann::json writes object keys in sorted order.
  session.metadata = json::parse(R"({"sessionTitleUpdatedByAccountId":"acct_1","keep":true})");
  EXPECT_EQ(manual_title_metadata(session, 7, std::string("user_1")).value(),
            R"({"keep":true,"sessionTitlePolicyVersion":1,"sessionTitleRevision":1,"sessionTitleSource":"manual",)"
            R"("sessionTitleUpdatedAtMs":7,"titleSource":"manual"})");
}

TEST_F(GroupRulesTest, RenamesAndMetadataWrites) {
  EXPECT_EQ(outcome(rename_any_session_title_in_db(conn_, "d1", "  ")), "Session title is required");
  EXPECT_EQ(outcome(rename_any_session_title_in_db(conn_, "nope", "T")), "Session not found");
  EXPECT_EQ(outcome(rename_any_session_title_in_db(conn_, "d1", " Plans ")), "");
  EXPECT_EQ(text(conn_, "SELECT title FROM sessions WHERE id = 'd1'"), "Plans");
  // d1 is not a group either, so this sentence shows that the name is checked before the kind.
  EXPECT_EQ(outcome(rename_session_in_db_with_actor_account(conn_, "d1", " ", std::nullopt)), "Group name is required");
  EXPECT_EQ(outcome(rename_session_in_db_with_actor_account(conn_, "d1", "X", std::nullopt)), "Session is not a group");
  EXPECT_EQ(outcome(rename_session_in_db_with_actor_account(conn_, "g1", "Team", std::string("acct_me"))), "");
  EXPECT_EQ(text(conn_,
                 "SELECT json_extract(metadata_json, '$.sessionTitleUpdatedByAccountId') FROM sessions "
                 "WHERE id = 'g1'"),
            "acct_me");
  // The metadata is replaced as a whole: the title keys written by the rename above are gone
  // afterwards.
  EXPECT_EQ(outcome(set_session_metadata_in_db(conn_, "g1", json::parse(R"({"b":1,"a":2})"))), "");
  EXPECT_EQ(text(conn_, "SELECT metadata_json FROM sessions WHERE id = 'g1'"), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::group_participants
