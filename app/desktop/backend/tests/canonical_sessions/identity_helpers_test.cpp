/*
 * Checks the helpers that turn loosely filled requests into stored values: derived ids, cleaned
 * strings, JSON columns, session titles and the choice of the latest readable message. The first
 * three tests work on values alone, while the CanonicalTitleTest cases run SQL against a store
 * opened through the StoreTest fixture. Expected ids are mostly built with hash_hex itself, so the
 * fixed digests at the start anchor the rest. Ids derived this way must stay stable, because a
 * different result for the same input would name a different identity or session.
 */
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/message_visibility.hpp"

namespace tamsu::desktop::canonical_sessions {
namespace {

using nlohmann::json;
using testing_support::StoreTest;

TEST(CanonicalIdsTest, HashesAndDerivedIds) {
  // The second argument counts bytes of the SHA-256 digest, not hex digits: 4 bytes give 8 digits.
  // Asking for 40 bytes, more than the digest's 32, returns the whole 64 digits instead of
  // failing.
  EXPECT_EQ(hash_hex("abc", 4), "ba7816bf");
  EXPECT_EQ(hash_hex("abc", 40), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(stable_profile_id("/home/ann/.tamsu"), "profile:" + hash_hex("/home/ann/.tamsu", 10));
  EXPECT_EQ(stable_profile_id("/x").size(), std::string("profile:").size() + 20);

  struct IdentityCase {
    UpsertCanonicalIdentityRequest request;
    const char* kind;
    std::string id;
    std::string avatar;
  };
  // Each case starts from a request that has only the display name "Ann" and edits what it needs,
  // so a field not named in a case is unset.
  auto req = [](auto edit) {
    UpsertCanonicalIdentityRequest r;
    r.display_name = "Ann";
    edit(r);
    return r;
  };
  // An explicit id wins, then the id belonging to the kind or the source id, and last a hash of
  // the display name. The name is hashed untrimmed, so " Ann" and "Ann" are two identities,
  // although the ids themselves are trimmed.
  const IdentityCase cases[] = {
      {req([](auto& r) {
         // The avatar key does not follow the explicit id: it is still taken from human_id.
         r.id = "  given  ";
         r.human_id = "user-1";
       }),
       "human", "given", "user-1"},
      {req([](auto& r) { r.human_id = " user-1 "; }), "human", "human:user-1", "user-1"},
      {req([](auto& r) { r.source_identity_id = " node-7 "; }), "human", "human:source:node-7", "node-7"},
      {req([](auto&) {}), "human", "human:local:" + hash_hex("Ann", 8), "human:local:" + hash_hex("Ann", 8)},
      {req([](auto& r) { r.display_name = " Ann"; }), "human", "human:local:" + hash_hex(" Ann", 8),
       "human:local:" + hash_hex(" Ann", 8)},
      {req([](auto& r) {
         // For an agent the human_id plays no part, neither here nor in the later case where it is
         // the only id given and the name hash is used.
         r.agent_id = "a1";
         r.human_id = "h";
       }),
       "agent", "agent:a1", "a1"},
      {req([](auto& r) {
         // A given avatar key is trimmed and goes before the source id, which would otherwise
         // serve as the key.
         r.source_identity_id = "n";
         r.avatar_key = " key ";
       }),
       "agent", "agent:source:n", "key"},
      {req([](auto& r) { r.human_id = "h"; }), "agent", "agent:local:" + hash_hex("Ann", 8),
       "agent:local:" + hash_hex("Ann", 8)},
      {req([](auto& r) {
         // Blank strings count as absent, so this case must end at the same id and avatar as the
         // request with nothing but a name.
         r.id = "   ";
         r.avatar_key = "  ";
       }),
       "human", "human:local:" + hash_hex("Ann", 8), "human:local:" + hash_hex("Ann", 8)},
  };
  for (const auto& c : cases) {
    std::string id = canonical_identity_id(c.request, c.kind);
    EXPECT_EQ(id, c.id);
    // The id just derived is passed in because it is the avatar key of last resort.
    EXPECT_EQ(canonical_avatar_key(c.request, c.kind, id), c.avatar) << id;
  }
  EXPECT_EQ(hash_hex("Ann", 8).size(), 16u);

  OpenCanonicalSessionRequest a;
  a.kind = " group ";
  a.created_by_identity_id = " human:me ";
  a.relationship_identity_id = "rel";
  a.project_id = " p ";
  // The fields are trimmed and joined with "|" before hashing. An unset field keeps its empty
  // place, seen as "||" before "p", so that a value cannot slide into its neighbour's position and
  // give the same id.
  EXPECT_EQ(stable_session_id(a), "session:" + hash_hex("group|human:me|rel||p", 16));
  OpenCanonicalSessionRequest b = a;
  b.kind = "Group";
  EXPECT_NE(stable_session_id(a), stable_session_id(b)) << "kinds are trimmed, not lower-cased";
}

TEST(CanonicalValuesTest, CleaningAndChecks) {
  EXPECT_EQ(clean_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(clean_optional(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(clean_optional(std::string(" a b ")), "a b");
  // The second argument is returned when the status is missing or blank; otherwise the status is
  // trimmed and lower-cased.
  EXPECT_EQ(validate_status(std::string("   "), "active"), "active");
  EXPECT_EQ(validate_status(std::nullopt, "sent"), "sent");
  EXPECT_EQ(validate_status(std::string(" Sent "), "x"), "sent");
  EXPECT_EQ(validate_session_kind(" Group ").value(), "group");
  EXPECT_EQ(validate_session_kind("DIRECT-PERSON").value(), "direct-person");
  // An unknown kind is reported as an error value with fixed text, unlike a blank status, which
  // falls back silently.
  EXPECT_EQ(validate_session_kind("dm").error(), "Unsupported canonical session kind");
  EXPECT_EQ(validate_identity_kind(" Agent ").value(), "agent");
  EXPECT_EQ(validate_identity_kind("bot").error(), "Identity kind must be human or agent");

  // The primary identity comes first, then the participants in their order. The relationship id "
  // me" trims to the creator and is dropped, as is "me" further on; the empty entry, the padded "
  // b " and the second "a" fall away too, leaving b, a, c.
  OpenCanonicalSessionRequest r;
  r.created_by_identity_id = " me ";
  r.primary_identity_id = "b";
  r.relationship_identity_id = " me";
  r.participant_identity_ids = {"", "a", " b ", "me", "a", "c"};
  EXPECT_EQ(receiver_identity_ids(r), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(CanonicalValuesTest, JsonColumns) {
  // An absent tree stays absent, while a JSON null is stored as the text "null"; the two must not
  // be merged.
  EXPECT_EQ(json_to_db(OptionalTree()).value(), std::nullopt);
  EXPECT_EQ(json_to_db(OptionalTree(json(nullptr))).value(), "null");
  // Keys are written in sorted order at each level, and the escaped letter is stored as plain
  // UTF-8.
  EXPECT_EQ(json_to_db(OptionalTree(json::parse(R"({"b":1,"a":{"d":2,"c":"\u00e9"}})"))).value(),
            R"({"a":{"c":"é","d":2},"b":1})");
  // Text that is not UTF-8 is replaced, not refused.
  EXPECT_EQ(json_to_db(OptionalTree(json(std::string("a\xff")))).value(), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(json_from_db(std::optional<std::string>()), std::nullopt);
  // Malformed text reads as no value instead of raising an error, so one damaged column does not
  // fail the caller.
  EXPECT_EQ(json_from_db(std::optional<std::string>("{oops")), std::nullopt);
  EXPECT_EQ(json_from_db(std::optional<std::string>(R"({"a":[1]})")), json::parse(R"({"a":[1]})"));

  // Only string values equal to the old id as a whole are replaced, at any depth. The key "old"
  // and the value "old-ish" stay, and the return value tells whether anything changed.
  json v = json::parse(R"({"old":"x","a":["old",{"b":"old","c":"old-ish"}],"n":1})");
  EXPECT_TRUE(replace_identity_in_json_value(v, "old", "new"));
  EXPECT_EQ(v, json::parse(R"({"old":"x","a":["new",{"b":"new","c":"old-ish"}],"n":1})"));
  EXPECT_FALSE(replace_identity_in_json_value(v, "missing", "new"));
}

class CanonicalTitleTest : public StoreTest {};

TEST_F(CanonicalTitleTest, DefaultTitleTakesTheFirstUsableSource) {
  auto conn = open();
  conn.exec(
      "INSERT INTO identities (id, kind, display_name, source, avatar_key, created_at_ms, updated_at_ms) "
      "VALUES ('h:ann', 'human', '  Ann  ', 'local', 'a', 1, 1), ('h:blank', 'human', '  ', 'local', 'b', 1, 1)");
  // Returns either the title or the error text as one string, so that failures can be compared
  // like titles. The creator is "me" in each case, which keeps "me" from being picked as the other
  // party.
  auto title = [&](auto edit) {
    OpenCanonicalSessionRequest r;
    r.created_by_identity_id = "me";
    edit(r);
    auto t = default_session_title(conn, r);
    return t.ok() ? t.value() : "error: " + t.error();
  };
  EXPECT_EQ(title([](auto& r) {
              r.title = " T ";
              r.project_name = "P";
            }),
            "T");
  EXPECT_EQ(title([](auto& r) {
              r.title = " ";
              r.project_name = " P ";
            }),
            "P");
  EXPECT_EQ(title([](auto& r) { r.participant_identity_ids = {"me", "h:ann"}; }), "Ann");
  // The first receiver settles the title: its blank name is replaced by its own id, and the search
  // does not move on to h:ann.
  EXPECT_EQ(title([](auto& r) { r.participant_identity_ids = {"h:blank", "h:ann"}; }), "h:blank");
  EXPECT_EQ(title([](auto& r) { r.primary_identity_id = "h:unknown"; }), "h:unknown");
  EXPECT_EQ(title([](auto& r) { r.participant_identity_ids = {"me", " "}; }), "New chat");
  EXPECT_EQ(identity_display_name(conn, "nobody").value(), std::nullopt);
  // Must stay last, since the lookups above need the table. It shows that a failed query is passed
  // on and not mistaken for an unknown identity, which would give the id as title.
  conn.exec("DROP TABLE identities");
  EXPECT_EQ(title([](auto& r) { r.primary_identity_id = "h:ann"; }), "error: no such table: identities");
}

TEST_F(CanonicalTitleTest, LatestReadableMessageSkipsCopiesPendingAndHiddenNotices) {
  auto conn = open();
  // Parameter 5 serves as sequence number and as all the timestamps, so both orders agree. A null
  // content or transport goes through an optional, because a std::string cannot be built from a
  // null pointer.
  auto add = [&](const char* id, int seq, const char* kind, const char* status, const char* content,
                 const char* transport) {
    auto st = conn.prepare(
        "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_json, "
        "status, sequence_num, created_at_ms, updated_at_ms, source_transport) VALUES (?1, 's', 'h', 'user', ?2, ?3, "
        "?4, ?5, ?5, ?5, ?6)");
    st.bind(1, id).bind(2, kind).bind(4, status).bind(5, seq);
    st.bind(3, content ? std::optional<std::string>(content) : std::nullopt);
    st.bind(6, transport ? std::optional<std::string>(transport) : std::nullopt);
    st.run();
  };
  auto latest = [&] { return latest_readable_session_message_id(conn, "s").value(); };
  add("pending", 1, "text", " Sending ", nullptr, nullptr);
  // Kind and scope are matched without regard to case. Once the "#" and white space are stripped,
  // the title is the default "New Chat", so the notice is hidden. With the pending row before it,
  // the session has no readable message yet.
  add("title", 2, "Status", "sent",
      "{\"kind\":\"session-title-update\",\"scope\":\"Session\",\"title\":\" #\\tNew Chat \"}", nullptr);
  EXPECT_EQ(latest(), std::nullopt);
  add("readable", 3, "text", "sent", nullptr, nullptr);
  add("fork", 4, "text", "sent", nullptr, "canonical-fork-snapshot");
  add("processing", 5, "text", "processing", nullptr, nullptr);
  add("sync-title", 6, "status", "sent",
      R"({"kind":"group-title-update","scope":"group","synchronizationOnly":true,"sourceControlKind":"group-invite"})",
      "cloud-group-title-update");
  // Content that does not parse cannot be recognised as a hidden notice, so the message counts as
  // readable.
  add("broken", 7, "status", "sent", "{not json", nullptr);
  EXPECT_EQ(latest(), "broken");
  // The same sort of notice as the second row, but with a real title, which makes it readable.
  add("real-title", 8, "status", "sent", R"({"kind":"session-title-update","scope":"session","title":"Trip"})",
      nullptr);
  EXPECT_EQ(latest(), "real-title");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions
