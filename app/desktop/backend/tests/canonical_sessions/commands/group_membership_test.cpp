/*
 * Sends the group commands as JSON requests to a real database and checks both the reply and the
 * rows left behind. The scenarios are renaming, metadata changes limited by admin and creator
 * rights, and bulk member addition with join notices; one separate table test compares authority
 * signatures without a database. A test seeds sessions, identities and participants first, since
 * the commands judge the requester by those stored rows, then calls a command and reads the result
 * back over its own connection.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/command_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/commands/groups.hpp"

namespace tamsu::desktop::canonical_sessions::commands::groups {
namespace {

using nlohmann::json;

class GroupMembershipTest : public testing_support::CommandTest {
 protected:
  // Replaces a row with the same id, so a test can seed one person again with different account
  // details. The source_identity_id argument lands in the bridge_node_id column.
  static void add_identity(Connection& conn, std::string_view id, const char* name, const char* human_id = nullptr,
                           const char* source_identity_id = nullptr) {
    auto st = conn.prepare(
        "INSERT OR REPLACE INTO identities (id, kind, display_name, source, bridge_node_id, human_id, avatar_key, "
        "created_at_ms, updated_at_ms) VALUES (?1, 'human', ?2, 'local', ?3, ?4, 'a', 1, 1)");
    st.bind(1, id).bind(2, std::string_view(name));
    // SQLite reads an unbound parameter as NULL, so skipping the bind stores NULL. It also avoids
    // building a string_view from a null pointer, which is undefined.
    if (source_identity_id) st.bind(3, std::string_view(source_identity_id));
    if (human_id) st.bind(4, std::string_view(human_id));
    st.run();
  }
  // The role matters to the permission checks: "self" and "admin" may change a group in these
  // tests, while the default "person" may not.
  static void add_member(Connection& conn, std::string_view session, std::string_view identity,
                         std::string_view role = "person") {
    auto st = conn.prepare(
        "INSERT INTO session_participants (session_id, identity_id, role, added_at_ms) VALUES (?1, ?2, ?3, 1)");
    st.bind(1, session).bind(2, identity).bind(3, role);
    st.run();
  }
  // Everything the bulk addition may write, for comparing before and after.
  std::string snapshot(Connection& conn) {
    // COALESCE keeps sessions without metadata in the text: joining with NULL gives NULL, and
    // group_concat skips NULL values. Participants and messages are only counted, so an edit
    // inside an existing row of those tables does not show here.
    return text(conn,
                "SELECT (SELECT group_concat(id || ':' || COALESCE(metadata_json, ''), '|') FROM sessions) || '#' || "
                "(SELECT count(*) FROM session_participants) || '#' || (SELECT count(*) FROM session_messages)");
  }
  // The identity list holds a duplicate, a padded id and a blank one, and comes down to two
  // members, human:bo and human:cy. The inviter is padded too, so each use also exercises
  // trimming.
  static json add_request(json sessions, json join_events = json::array()) {
    return {{"request",
             {{"sessions", std::move(sessions)},
              {"identityIds", {"human:bo", " human:cy ", "human:bo", " "}},
              {"addedByIdentityId", " human:me "},
              {"joinEvents", std::move(join_events)}}}};
  }
  // Both added lists start empty; a test that needs contacts overwrites the field on the returned
  // object.
  static json update(const char* session_id, const char* space = "space-1") {
    return {{"sessionId", session_id},
            {"groupSpaceId", space},
            {"addedContactIds", json::array()},
            {"addedParticipantNames", json::array()}};
  }
  // The default member is one of those invited by add_request, which an event needs to be
  // accepted. The time becomes the createdAtMs of the notice.
  static json join(const char* event_id, const char* member = "human:bo", std::int64_t at = 5000) {
    return {{"eventId", event_id}, {"memberIdentityId", member}, {"createdAtMs", at}};
  }
};

TEST_F(GroupMembershipTest, AGroupRenameRecordsTheRequestersCloudAccount) {
  auto conn = open();
  add_session(conn, "g1", "group");
  add_session(conn, "d1", "direct-person");
  add_member(conn, "g1", "human:me", "self");

  struct Case {
    const char* human_id;
    const char* source_identity_id;
    json account;
  };
  // An accepted human_id is used directly. "bob" is not taken as an account, and because it is
  // present the bridge_node_id value acct_2 is not used either, giving null. Only the third case,
  // with no human_id, falls back to bridge_node_id and trims " acct_3 " to "acct_3".
  for (const Case& c :
       {Case{"acct_1", nullptr, "acct_1"}, Case{"bob", "acct_2", nullptr}, Case{nullptr, " acct_3 ", "acct_3"}}) {
    add_identity(conn, "human:me", "Me", c.human_id, c.source_identity_id);
    auto state =
        answer("desktop_canonical_rename_session",
               {{"request", {{"sessionId", "g1"}, {"title", " Club "}, {"requestedByIdentityId", "human:me"}}}});
    const auto metadata = json::parse(text(conn, "SELECT metadata_json FROM sessions WHERE id = 'g1'"));
    // The default is a JSON null, so the "bob" case matches whether the key is absent or stored as
    // null.
    EXPECT_EQ(metadata.value("sessionTitleUpdatedByAccountId", json()), c.account) << metadata.dump();
    EXPECT_EQ(text(conn, "SELECT title FROM sessions WHERE id = 'g1'"), "Club");
  }
  // human:bo has no participant row in g1, so the rename is refused.
  EXPECT_EQ(refusal("desktop_canonical_rename_session",
                    {{"request", {{"sessionId", "g1"}, {"title", "X"}, {"requestedByIdentityId", "human:bo"}}}}),
            "Only group admins can rename this group.");
  EXPECT_EQ(refusal("desktop_canonical_rename_session", {{"request", {{"sessionId", "nope"}, {"title", "X"}}}}),
            "Session not found");
  // Any other kind takes the title without a check.
  answer("desktop_canonical_rename_session",
         {{"request", {{"sessionId", "d1"}, {"title", "Chat"}, {"requestedByIdentityId", "human:nobody"}}}});
  EXPECT_FALSE(json::parse(text(conn, "SELECT metadata_json FROM sessions WHERE id = 'd1'"))
                   .contains("sessionTitleUpdatedByAccountId"));
}

// The signature is what decides whether a metadata change touches group authority, so it must
// ignore spelling differences and unrelated keys but react to the creator, the admin set and the
// admin time.
TEST(GroupAuthoritySignature, OnlyAdminsCreatorAndAdminTimeCount) {
  const auto base = group_authority_metadata_signature(
      json::parse(R"({"groupCreatorIdentityId":" c ","adminIdentityIds":["a","b"],"groupAdminUpdatedAtMs":5})"));
  EXPECT_EQ(base.creator_identity_id, "c");
  EXPECT_EQ(base.admin_identity_ids, (std::vector<std::string>{"a", "b"}));
  struct Case {
    const char* metadata;
    bool same;
  };
  // In the first case the admin list is trimmed, loses its duplicate, number and blank, and is
  // compared without regard to order, so it equals a and b; the title plays no part. The other
  // three each alter one authority field and must differ.
  for (const Case& c : {
           Case{R"({"groupCreatorIdentityId":"c","adminIdentityIds":[" b ","a","b",7,""],"groupAdminUpdatedAtMs":5,
                   "title":"other"})",
                true},
           Case{R"({"groupCreatorIdentityId":"c","adminIdentityIds":["a","b","d"],"groupAdminUpdatedAtMs":5})", false},
           Case{R"({"groupCreatorIdentityId":"e","adminIdentityIds":["a","b"],"groupAdminUpdatedAtMs":5})", false},
           Case{R"({"groupCreatorIdentityId":"c","adminIdentityIds":["a","b"],"groupAdminUpdatedAtMs":6})", false},
       }) {
    EXPECT_EQ(group_authority_metadata_signature(json::parse(c.metadata)) == base, c.same) << c.metadata;
  }
  // The admin time counts only as an integer that fits a signed 64-bit value. A fraction, a
  // string, the largest unsigned 64-bit number and metadata that is not an object fall back to 0
  // instead of failing.
  for (const char* zero :
       {R"({})", R"({"groupAdminUpdatedAtMs":0})", R"({"groupAdminUpdatedAtMs":2.5})",
        R"({"groupAdminUpdatedAtMs":"7"})", R"({"groupAdminUpdatedAtMs":18446744073709551615})", R"([1])"}) {
    EXPECT_EQ(group_authority_metadata_signature(json::parse(zero)).admin_updated_at_ms, 0) << zero;
  }
  EXPECT_EQ(group_authority_metadata_signature(std::nullopt), GroupAuthoritySignature{});
}

TEST_F(GroupMembershipTest, MetadataChangesNeedAnAdminAndAuthorityChangesTheCreator) {
  auto conn = open();
  // The metadata names no creator; human:me gets the creator's right through the "self"
  // participant row alone.
  add_session(conn, "g1", "group", R"({"adminIdentityIds":["human:ad"],"note":1})");
  add_member(conn, "g1", "human:me", "self");
  add_member(conn, "g1", "human:ad", "admin");
  add_member(conn, "g1", "human:bo");
  // Returns the raw reply, so the same helper serves the accepted changes and the refused ones.
  auto change = [&](const char* by, const char* metadata) {
    return call(
        "desktop_canonical_update_session_metadata",
        {{"request", {{"sessionId", "g1"}, {"metadata", json::parse(metadata)}, {"requestedByIdentityId", by}}}});
  };
  // The padded duplicate normalises to the stored admin list, so authority is unchanged and an
  // ordinary admin may write the new note.
  EXPECT_TRUE(change("human:ad", R"({"adminIdentityIds":[" human:ad ","human:ad"],"note":2})").ok);
  EXPECT_EQ(json::parse(text(conn, "SELECT metadata_json FROM sessions WHERE id = 'g1'"))["note"], 2);
  // The admin list is the same as stored, so this refusal comes from the general admin check, not
  // from the creator check.
  EXPECT_EQ(change("human:bo", R"({"adminIdentityIds":["human:ad"],"note":3})").body,
            "Only group admins can change this group.");
  // Adding human:bo changes the signature. An admin passes the first check and fails the second,
  // while human:me may send the same list below.
  EXPECT_EQ(change("human:ad", R"({"adminIdentityIds":["human:ad","human:bo"]})").body,
            "Only the group creator can change group admins.");
  EXPECT_TRUE(change("human:me", R"({"adminIdentityIds":["human:ad","human:bo"]})").ok);
  EXPECT_EQ(
      refusal("desktop_canonical_update_session_metadata",
              {{"request", {{"sessionId", "none"}, {"metadata", nullptr}, {"requestedByIdentityId", "human:me"}}}}),
      "Group session not found");
}

TEST_F(GroupMembershipTest, MembersJoinEveryGroupWithOneNoticePerEventAndRepeatingChangesNothing) {
  auto conn = open();
  // The two groups start with uneven metadata: g1 has a blank groupSpaceId, an older groupId and a
  // contact list with a number and padding; g2 has only a groupId, and a string where the contact
  // list belongs.
  add_session(conn, "g1", "group", R"({"groupSpaceId":" ","groupId":"old","initialContactIds":["a",5," b "]})");
  add_session(conn, "g2", "group", R"({"groupId":"space-2","initialContactIds":"a"})");
  add_member(conn, "g1", "human:me", "self");
  add_member(conn, "g2", "human:me", "self");
  add_identity(conn, "human:me", " Mia ");
  add_identity(conn, "human:cy", "Cy");

  json first = update(" g1 ", " space-1 ");
  first["addedContactIds"] = {"b", "c", " "};
  // The second g1 entry is a repeat of the trimmed " g1 ". The first entry wins, so "ignored" is
  // stored nowhere and the reply holds two sessions.
  json sessions = json::array({first, update("g1", "ignored"), update("g2")});
  // " e1 " trims to an id already seen, so its different member is dropped and two events remain,
  // e1 and e2.
  json events = json::array({join("e1"), join(" e1 ", "human:cy"), join("e2", " human:cy ", 6000)});
  auto delta = answer("desktop_canonical_add_group_members_fast", add_request(sessions, events));

  ASSERT_EQ(delta["sessions"].size(), 2u);
  // With its groupSpaceId blank, g1 takes the requested space-1, which replaces the old groupId as
  // well. In g2 the stored groupId space-2 wins over the requested space-1.
  EXPECT_EQ(delta["sessions"][0]["metadata"]["groupSpaceId"], "space-1");
  EXPECT_EQ(delta["sessions"][0]["metadata"]["groupId"], "space-1");
  // The stored list cleans up to a and b; adding b, c and a blank contributes only c.
  EXPECT_EQ(delta["sessions"][0]["metadata"]["initialContactIds"], json({"a", "b", "c"}));
  EXPECT_EQ(delta["sessions"][1]["metadata"]["groupSpaceId"], "space-2");
  // A value that is not a list counts as empty, so the string "a" is not carried over.
  EXPECT_EQ(delta["sessions"][1]["metadata"]["initialContactIds"], json::array());
  EXPECT_EQ(delta["sessions"][1]["metadata"]["initialParticipantNames"], json::array());
  // Two groups with human:me, human:bo and human:cy each make 6 participants; two distinct events
  // in two groups make 4 notices.
  EXPECT_EQ(delta["participants"].size(), 6u);
  ASSERT_EQ(delta["messages"].size(), 4u);
  const auto& notice = delta["messages"][0];
  // The id is built from event and session, so one event gives a separate notice per group, and a
  // repeated request arrives at the same ids instead of adding rows.
  EXPECT_EQ(notice["id"], "msg:group-member-join:e1:g1");
  EXPECT_EQ(notice["sourceEventId"], "msg:group-member-join:e1:g1");
  EXPECT_EQ(notice["sourceTransport"], "group-member-join");
  EXPECT_EQ(notice["senderIdentityId"], "human:me");
  EXPECT_EQ(notice["senderRole"], "system");
  EXPECT_EQ(notice["status"], "complete");
  EXPECT_EQ(notice["createdAtMs"], 5000);
  // No identity row for the member: "Someone".
  EXPECT_EQ(notice["contentText"], "Someone joined the group, invited by Mia.");
  EXPECT_EQ(notice["content"]["invitedByDisplayName"], "Mia");
  EXPECT_EQ(delta["messages"][1]["contentText"], "Cy joined the group, invited by Mia.");
  // Notices are grouped by session: index 0 and 1 are e1 and e2 in g1, and g2 starts at index 2.
  EXPECT_EQ(delta["messages"][2]["id"], "msg:group-member-join:e1:g2");

  const std::string after = snapshot(conn);
  // The repeat still answers with the full set of notices, though nothing new is written.
  auto again = answer("desktop_canonical_add_group_members_fast", add_request(sessions, events));
  EXPECT_EQ(again["messages"], delta["messages"]);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM session_messages"), 4);
  EXPECT_EQ(snapshot(conn), after);
}

TEST_F(GroupMembershipTest, AFailureInAnyGroupKeepsNothing) {
  auto conn = open();
  add_session(conn, "g1", "group");
  add_session(conn, "g2", "group");
  add_session(conn, "g3", "group");
  add_member(conn, "g1", "human:me", "self");
  add_member(conn, "g2", "human:me", "self");
  const std::string before = snapshot(conn);

  struct Case {
    json request;
    std::string sentence;
  };
  // One character over the limit of 80.
  const std::string long_id(81, 'a');
  // In g3 the inviter is no participant. A blank session id is dropped, which leaves no group at
  // all. The last three fail on the event: too long, a dot in the id, and a member outside the
  // invited list.
  const std::vector<Case> cases = {
      // The second group has no group space: its failure undoes the first's writes.
      {add_request(json::array({update("g1"), update("g2", " ")}), json::array({join("e1")})),
       "Group space id is required"},
      {add_request(json::array({update("g1"), update("g3")})), "Only group members can invite people to this group."},
      {add_request(json::array({update(" ")})), "At least one group session is required"},
      {add_request(json::array({update("g1")}), json::array({join(long_id.c_str())})),
       "Group member join event id is invalid"},
      {add_request(json::array({update("g1")}), json::array({join("a.b")})), "Group member join event id is invalid"},
      {add_request(json::array({update("g1")}), json::array({join("e1", "human:zed")})),
       "Group member join event does not match an invited member"},
  };
  // The cases share one database, so a write left by one would also show up in the comparison of
  // those after it.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("desktop_canonical_add_group_members_fast", c.request), c.sentence) << c.request.dump();
    EXPECT_EQ(snapshot(conn), before) << c.sentence;
  }
  json blank_inviter = add_request(json::array({update("g1")}));
  blank_inviter["request"]["addedByIdentityId"] = "  ";
  EXPECT_EQ(refusal("desktop_canonical_add_group_members_fast", blank_inviter), "Group member inviter is required");
  json no_members = add_request(json::array({update("g1")}));
  no_members["request"]["identityIds"] = {" "};
  EXPECT_EQ(refusal("desktop_canonical_add_group_members_fast", no_members), "At least one group member is required");
  // 80 bytes of the allowed characters pass.
  const std::string longest = std::string(78, 'a') + "_-";
  // This request succeeds and writes, so it has to come after the comparisons with the earlier
  // snapshot.
  EXPECT_TRUE(call("desktop_canonical_add_group_members_fast",
                   add_request(json::array({update("g1")}), json::array({join(longest.c_str())})))
                  .ok);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::groups
