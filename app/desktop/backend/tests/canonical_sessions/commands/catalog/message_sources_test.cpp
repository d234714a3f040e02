/*
 * Checks the lookup that takes transport and event id pairs and returns those already stored. It
 * trims both parts, drops blank and repeated pairs and answers in the order of first appearance,
 * while the size limit applies to the list before any of that.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_sources.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/commands/catalog/catalog_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources {
namespace {

class MessageSourcesTest : public testing_support::CatalogTest {};

TEST_F(MessageSourcesTest, FindsStoredReferencesOnceTrimmedInFirstOrder) {
  session("s1", 1);
  message({.id = "a", .sequence = 1, .transport = "cloud-group", .event_id = "e1"});
  message({.id = "b", .sequence = 2, .transport = "cloud-group", .event_id = "e2"});
  // Stored without a transport, so the reference with an empty transport and e3 must not find it.
  message({.id = "c", .sequence = 3, .transport = std::nullopt, .event_id = "e3"});
  // The first e2 puts it ahead of e1, and the padded pair counts as the first sight of e1. The
  // second e2 and the last e1 are repeats, so seven references give two results.
  auto r = existing_message_sources_in_db(conn_, {{"cloud-group", "e2"},
                                                  {"cloud-group", "missing"},
                                                  {" cloud-group\t", " e1 "},
                                                  {"cloud-group", "e2"},
                                                  {"  ", "e1"},
                                                  {"", "e3"},
                                                  {"cloud-group", "e1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].source_event_id, "e2");
  EXPECT_EQ((*r)[1].source_transport, "cloud-group");
  EXPECT_EQ((*r)[1].source_event_id, "e1");
  EXPECT_TRUE(existing_message_sources_in_db(conn_, {}).value().empty());
}

TEST_F(MessageSourcesTest, LimitCountsTheArgumentAsGiven) {
  // All these entries are blank and would be dropped, yet one above the limit is refused.
  std::vector<CanonicalMessageSourceRef> blanks(kMessageSourceLookupLimit + 1, CanonicalMessageSourceRef{" ", " "});
  auto r = existing_message_sources_in_db(conn_, blanks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Canonical message source lookup is limited to 50000 entries");
  // Exactly 50000 entries are accepted, so the bound is inclusive.
  blanks.pop_back();
  EXPECT_TRUE(existing_message_sources_in_db(conn_, blanks).ok());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_sources
