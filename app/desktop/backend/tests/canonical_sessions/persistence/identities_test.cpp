/*
 * Checks how an identity request is validated, given an id and written to the identities table,
 * and how stored rows are read back. A test builds a request, upserts it over the fixture's SQLite
 * connection and compares the returned row or error text. The tests run on the fixture's clock,
 * which starts at kNow and moves by advance_ms, so updated_at_ms shows whether an upsert really
 * wrote. Rows that a request could not produce are put in with plain SQL.
 */
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::identities {
namespace {

using nlohmann::json;
using session::sqlite::Connection;
using testing_support::StoreTest;

class IdentitiesTest : public StoreTest {
 protected:
  // Fills only kind and display name; the tests add the optional fields whose effect they check.
  static UpsertCanonicalIdentityRequest request(std::string kind, std::string name) {
    UpsertCanonicalIdentityRequest r;
    r.kind = std::move(kind);
    r.display_name = std::move(name);
    return r;
  }
  Connection conn_ = open();
};

TEST_F(IdentitiesTest, KindAndNameAreCheckedInOrder) {
  // Both fields are bad here and the kind error comes back, so the kind is checked before the
  // name.
  EXPECT_EQ(upsert_identity_in_db(conn_, request("bot", "  ")).error(), "Identity kind must be human or agent");
  // " Agent " passes the kind check once trimmed and lowercased, which leaves the blank name as
  // the failure.
  EXPECT_EQ(upsert_identity_in_db(conn_, request(" Agent ", " \t ")).error(), "Identity display name is required");
  auto agent = upsert_identity_in_db(conn_, request(" Agent ", " Helper "));
  ASSERT_TRUE(agent.ok()) << agent.error();
  EXPECT_EQ(agent->kind, "agent");
  EXPECT_EQ(agent->display_name, "Helper");
  // The id hashes the name as sent, spaces included, although the stored name is trimmed. Hashing
  // "Helper" instead would give another id.
  EXPECT_EQ(agent->id, "agent:local:" + hash_hex(" Helper ", 8));
  EXPECT_EQ(agent->avatar_key, agent->id);
  EXPECT_EQ(agent->source, "local");
  EXPECT_EQ(agent->created_at_ms, kNow);
}

TEST_F(IdentitiesTest, IdFormsAndTheBridgeNodeLookup) {
  auto human = request("human", "Ann");
  human.human_id = "user-1";
  EXPECT_EQ(upsert_identity_in_db(conn_, human)->id, "human:user-1");
  // The avatar key is the bare human_id, while the id carries the "human:" prefix.
  EXPECT_EQ(upsert_identity_in_db(conn_, human)->avatar_key, "user-1");
  auto sourced = request("human", "Bo");
  sourced.source_identity_id = "  node-7 ";
  EXPECT_EQ(upsert_identity_in_db(conn_, sourced)->id, "human:source:node-7");

  // Two agents share bridge node node-9 and differ in updated_at_ms, 100 against 200. The match
  // expected below is the one updated last.
  conn_.exec(R"sql(
    INSERT INTO identities (id, kind, display_name, source, bridge_node_id, avatar_key, created_at_ms, updated_at_ms)
    VALUES ('agent:old', 'agent', 'Old', 'local', 'node-9', 'a', 1, 100),
           ('agent:new', 'agent', 'New', 'local', 'node-9', 'a', 1, 200);
  )sql");
  auto agent = request("agent", "Renamed");
  agent.source_identity_id = "node-9";
  agent.agent_id = "a-9";  // never overrides a bridge-node match
  auto matched = upsert_identity_in_db(conn_, agent);
  ASSERT_TRUE(matched.ok()) << matched.error();
  EXPECT_EQ(matched->id, "agent:new");
  EXPECT_EQ(matched->display_name, "Renamed");
  EXPECT_EQ(matched->human_id, std::nullopt);
  EXPECT_EQ(matched->agent_id, "a-9");

  // The bridge-node match stays within the kind: node-9 belongs to agents, so a human with that
  // source gets an id of its own.
  auto human_on_node = request("human", "Cy");
  human_on_node.source_identity_id = "node-9";
  EXPECT_EQ(upsert_identity_in_db(conn_, human_on_node)->id, "human:source:node-9");

  auto explicit_id = request("agent", "Dee");
  // An explicit id, once trimmed, wins over the node-9 match.
  explicit_id.id = "  agent:given  ";
  explicit_id.source_identity_id = "node-9";
  EXPECT_EQ(upsert_identity_in_db(conn_, explicit_id)->id, "agent:given");
}

TEST_F(IdentitiesTest, UnchangedUpsertWritesNothingAndTheImageAddressIsKept) {
  auto r = request("human", "Ann");
  r.human_id = "u";
  r.profile_image_url = " https://img/a.png ";
  r.metadata = json::parse(R"({"b":1,"a":2})");
  r.source = "  ";
  auto first = upsert_identity_in_db(conn_, r);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->profile_image_url, "https://img/a.png");
  // Keys are stored sorted, so {"b":1,"a":2} is saved as {"a":2,"b":1}.
  EXPECT_EQ(text(conn_, "SELECT metadata_json FROM identities"), R"({"a":2,"b":1})");
  // With the clock moved, a needless write would show as kNow + 500.
  advance_ms(500);
  auto again = upsert_identity_in_db(conn_, r);
  EXPECT_EQ(again->updated_at_ms, kNow) << "an unchanged row is not written";

  r.profile_image_url.reset();
  auto without_image = upsert_identity_in_db(conn_, r);
  EXPECT_EQ(without_image->profile_image_url, "https://img/a.png");
  EXPECT_EQ(without_image->updated_at_ms, kNow) << "a missing address equals the stored one";

  // Missing metadata, unlike a missing image address, is a change: it clears the stored value and
  // moves updated_at_ms, but not created_at_ms.
  r.metadata.reset();
  auto without_metadata = upsert_identity_in_db(conn_, r);
  EXPECT_FALSE(without_metadata->metadata.has_value());
  EXPECT_EQ(without_metadata->updated_at_ms, kNow + 500);
  EXPECT_EQ(without_metadata->created_at_ms, kNow);
  EXPECT_EQ(without_metadata->profile_image_url, "https://img/a.png");

  // Stored metadata that does not parse reads as absent and does not fail the select.
  conn_.exec("UPDATE identities SET metadata_json = '{oops'");
  EXPECT_FALSE(select_identity(conn_, "human:u")->value().metadata.has_value());
  // An unknown id is a successful result holding an empty optional, not an error.
  EXPECT_EQ(select_identity(conn_, "nobody")->has_value(), false);
}

TEST_F(IdentitiesTest, DatabaseFailuresPassTheirText) {
  conn_.exec("DROP TABLE identities");
  EXPECT_EQ(upsert_identity_in_db(conn_, request("human", "Ann")).error(), "no such table: identities");
  EXPECT_EQ(select_identity(conn_, "x").error(), "no such table: identities");
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::identities
