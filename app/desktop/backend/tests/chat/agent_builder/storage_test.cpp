/*
 * Pins down how drafts are kept on disk: one folder per draft with its metadata file, and one
 * index that maps target keys to drafts. Looking up a key goes through the index first, and a key
 * without an entry may adopt an unlisted draft, which is then recorded. The tests compare exact
 * file text as well as parsed values, since both files must stay readable by later runs. Most
 * setups call make_draft, whose last argument false leaves the draft out of the index so that
 * adoption can find it.
 */
#include "tamsu/desktop/chat/agent_builder/storage.hpp"

#include <gtest/gtest.h>

#include "builder_fixture.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using test::error_of;
using test::read_text;
using test::write_text;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class Storage : public test::BuilderTest {};

TEST_F(Storage, DraftFoldersAreNamedByTheTrimmedIdAsWritten) {
  // Outer whitespace is removed before the id becomes a folder name.
  EXPECT_EQ(container_for_draft("  " + std::string(kId) + "\n"), root() / std::string(kId));
  // Case is not folded, so an id in capitals names a different folder path from the same id in
  // small letters.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(container_for_draft(upper), root() / upper);
  for (const std::string& form : {"{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId),
                                  std::string("0f8fad5bd9cb469fa16570867728950e")}) {
    EXPECT_EQ(container_for_draft(form), root() / form) << "every textual form, kept as written";
  }
  // The third text is one digit short. The last has a valid id behind "../" and is refused, so the
  // id cannot be used to step out of the root.
  for (const char* bad :
       {"", "draft", "0f8fad5b-d9cb-469f-a165-70867728950", "../0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(error_of([&] { container_for_draft(bad); }), "Tamsu Factory draft id is invalid") << bad;
  }
}

TEST_F(Storage, NewMetadataAndItsFileForm) {
  // Seconds and nanoseconds: 1735689600 s plus 123456789 ns gives 1735689600123 ms, with the rest
  // of the fraction cut off.
  clock_.set({1'735'689'600, 123'456'789});
  const auto m = new_metadata("agent:x", clock_);
  EXPECT_EQ(m.draft_id.size(), 36u);
  EXPECT_EQ(m.session_id, "session:agent-builder:" + m.draft_id);
  EXPECT_EQ(m.status, "draft");
  EXPECT_EQ(m.created_at_ms, 1'735'689'600'123);
  EXPECT_EQ(m.updated_at_ms, m.created_at_ms);
  EXPECT_NO_THROW(container_for_draft(m.draft_id));

  const fs::path ws = root() / m.draft_id / "workspace";
  fs::create_directories(ws);
  write_metadata(ws, m);
  // The whole text is compared, which fixes the key names, their order, the indent of two spaces
  // and the final newline.
  EXPECT_EQ(
      read_text(root() / m.draft_id / "builder.json"),
      "{\n  \"draftId\": \"" + m.draft_id + "\",\n  \"targetKey\": \"agent:x\",\n  \"sessionId\": \"" + m.session_id +
          "\",\n  \"status\": \"draft\",\n  \"createdAtMs\": 1735689600123,\n  \"updatedAtMs\": 1735689600123\n}\n");
  EXPECT_EQ(load_metadata(m.draft_id).metadata, m);
  EXPECT_EQ(load_metadata(m.draft_id).workspace, ws);

  // A clock set before 1970 gives zero instead of a negative time.
  clock_.set({-5, 0});
  EXPECT_EQ(builder_now_ms(clock_), 0) << "before the epoch";
}

TEST_F(Storage, MetadataIsReadStrictly) {
  const fs::path file = dir_.path() / "builder.json";
  const std::string head =
      R"({"draftId": "d", "targetKey": "k", "sessionId": "s", "status": "draft", "createdAtMs": 1)";
  // Unknown fields are ignored, while missing, mistyped and repeated ones below are errors.
  write_text(file, head + R"(, "updatedAtMs": 2, "extra": true})");
  EXPECT_EQ(read_json(file).updated_at_ms, 2);
  // The head has no closing brace, so each case finishes the object in its own way.
  // 9223372036854775808 is one more than the largest signed 64-bit value, and the last case
  // repeats the status already in the head.
  const std::pair<std::string, std::string> broken[] = {
      {head + "}", "missing field `updatedAtMs`"},
      {head + R"(, "updatedAtMs": 2.5})", "invalid type: floating point `2.5`, expected i64"},
      {head + R"(, "updatedAtMs": 9223372036854775808})", "expected i64"},
      {head + R"(, "updatedAtMs": 1, "status": "x"})", "duplicate field `status`"},
  };
  for (const auto& [text, part] : broken) {
    write_text(file, text);
    const std::string e = error_of([&] { read_json(file); });
    EXPECT_TRUE(e.starts_with("Unable to parse " + file.string() + ": ")) << e;
    EXPECT_NE(e.find(part), std::string::npos) << e;
  }
  // A file that cannot be opened is reported with other words than one that cannot be parsed.
  EXPECT_TRUE(error_of([&] {
                read_json(dir_.path() / "missing.json");
              }).starts_with("Unable to read " + (dir_.path() / "missing.json").string() + ": "));
}

TEST_F(Storage, TheAssociationIndexFile) {
  EXPECT_EQ(read_associations(root()), DesktopAgentBuilderAssociationIndex{});
  EXPECT_FALSE(fs::exists(root())) << "reading creates nothing";
  // The associations may be left out and then count as empty, but a version other than 1 is
  // refused even when there are no entries.
  write_text(root() / "associations.json", R"({"version": 1})");
  EXPECT_TRUE(read_associations(root()).associations.empty());
  write_text(root() / "associations.json", R"({"version": 2, "associations": {}})");
  EXPECT_EQ(error_of([&] { read_associations(root()); }),
            "Tamsu Factory build associations use an unsupported version");

  DesktopAgentBuilderAssociationIndex index;
  // Inserted as b, then a, yet the file lists a first: keys are written in sorted order, so the
  // text does not depend on insertion.
  index.associations["b"] = {"d2", "s2", 2};
  index.associations["a"] = {"d1", "s1", 1};
  write_associations(root(), index);
  EXPECT_EQ(read_text(root() / "associations.json"),
            "{\n  \"version\": 1,\n  \"associations\": {\n    \"a\": {\n      \"draftId\": \"d1\",\n"
            "      \"sessionId\": \"s1\",\n      \"updatedAtMs\": 1\n    },\n    \"b\": {\n      \"draftId\": \"d2\",\n"
            "      \"sessionId\": \"s2\",\n      \"updatedAtMs\": 2\n    }\n  }\n}\n");
  EXPECT_EQ(read_associations(root()), index);
  // Writing an empty index keeps the file, with its version and an empty object.
  write_associations(root(), {});
  EXPECT_EQ(read_text(root() / "associations.json"), "{\n  \"version\": 1,\n  \"associations\": {}\n}\n");
}

TEST_F(Storage, IndexAndMetadataAreReplacedNotRewrittenInPlace) {
  const auto m = make_draft("agent:x");
  // A second name for the old file: an in-place write would change it too.
  fs::create_hard_link(root() / "associations.json", dir_.path() / "old-index");
  // If a new file is moved over the old name, the hard link still leads to the old content.
  fs::create_hard_link(root() / m.draft_id / "builder.json", dir_.path() / "old-metadata");
  const std::string old_index = read_text(root() / "associations.json");
  const std::string old_metadata = read_text(root() / m.draft_id / "builder.json");
  auto changed = m;
  // The changed time makes both new files differ from the old ones. Otherwise equal text would
  // prove nothing.
  changed.updated_at_ms += 1;
  write_metadata(workspace_of(m), changed);
  associate_builder(changed);
  EXPECT_NE(read_text(root() / "associations.json"), old_index);
  EXPECT_EQ(read_text(dir_.path() / "old-index"), old_index);
  EXPECT_EQ(read_text(dir_.path() / "old-metadata"), old_metadata);
  // No temporary file may stay behind in the draft folder.
  EXPECT_EQ(tamsu::testing::names_in(root() / m.draft_id), (std::set<std::string>{"builder.json", "workspace"}));
}

TEST_F(Storage, AdoptionPrefersDraftsThenNewerThenTheLaterListed) {
  // The draft dated 100 wins over the published build at 900 and the discarded one at 1000,
  // because status is weighed before time.
  const auto published = make_draft("agent:a", "published", 900, false);
  const auto older_draft = make_draft("agent:a", "draft", 100, false);
  make_draft("agent:a", "discarded", 1000, false);
  // A folder without metadata must be passed over, not reported as an error.
  write_text(root() / "stray/notes.txt", "not a draft");
  auto chosen = resolve_builder("agent:a");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->draft_id, older_draft.draft_id);
  // Adoption is recorded in the index, so the next lookup finds the same draft directly.
  EXPECT_EQ(read_associations(root()).associations.at("agent:a").draft_id, older_draft.draft_id);
  (void)published;

  auto first = make_draft("agent:b", "draft", 50, false);
  auto second = make_draft("agent:b", "draft", 50, false);
  // With equal status and time the greater id wins. The ids are generated anew on each run, so the
  // expected winner has to be worked out here.
  const auto& later = first.draft_id < second.draft_id ? second : first;
  EXPECT_EQ(resolve_builder("agent:b")->draft_id, later.draft_id);
  EXPECT_EQ(resolve_builder("agent:none"), std::nullopt);
  EXPECT_EQ(migration_candidates(dir_.path() / "nowhere").size(), 0u);
}

TEST_F(Storage, BrokenAssociationsAreReportedWithoutFallingBackToAdoption) {
  const auto gone = make_draft("agent:gone");
  make_draft("agent:gone", "draft", 5, false);  // adoptable, but not used
  // The index entry stays while its folder is gone. The lookup must report this and not quietly
  // switch to the second draft.
  fs::remove_all(root() / gone.draft_id);
  EXPECT_EQ(error_of([&] { resolve_builder("agent:gone"); }),
            "This Factory build session is unavailable. Recover it from the published artifact to continue.");

  const auto other = make_draft("agent:other");
  auto index = read_associations(root());
  // The entry still points to an existing draft, but its session id no longer agrees with that
  // draft's metadata.
  index.associations["agent:other"].session_id = "session:agent-builder:someone-else";
  write_associations(root(), index);
  EXPECT_EQ(error_of([&] { resolve_builder("agent:other"); }),
            "This Factory build association is invalid. Recover it from the published artifact to continue.");
  (void)other;

  // index still holds the two broken entries from before, so the file now has three.
  index.associations["agent:bad"] = {"not-a-uuid", "s", 1};
  write_associations(root(), index);
  EXPECT_EQ(error_of([&] { resolve_builder("agent:bad"); }), "Tamsu Factory draft id is invalid");

  const auto all = all_builder_associations();
  // The list is in key order: bad, gone, other. A broken entry holds its error text in place of
  // metadata, so one bad build does not hide the rest.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target_key, "agent:bad");
  EXPECT_TRUE(std::holds_alternative<std::string>(all[1].metadata));
}

TEST_F(Storage, RetargetingMovesTheAssociationOrRefusesAHeldKey) {
  auto a = make_draft("agent:a");
  const auto b = make_draft("agent:b");
  // Moving a draft to the key it already has is allowed and keeps the entry.
  retarget_builder(a, "agent:a");
  EXPECT_EQ(read_associations(root()).associations.at("agent:a").draft_id, a.draft_id);

  const auto before = read_text(root() / "associations.json");
  EXPECT_EQ(error_of([&] { retarget_builder(a, "agent:b"); }),
            "That artifact already belongs to another Factory build session");
  // A refusal must leave both the caller's metadata and the index file as they were.
  EXPECT_EQ(a.target_key, "agent:a");
  EXPECT_EQ(read_text(root() / "associations.json"), before);

  // A successful move drops the old key, adds the new one and updates the caller's metadata
  // through the reference.
  retarget_builder(a, "agent:c");
  const auto index = read_associations(root());
  EXPECT_FALSE(index.associations.contains("agent:a"));
  EXPECT_EQ(index.associations.at("agent:c").draft_id, a.draft_id);
  EXPECT_EQ(a.target_key, "agent:c");

  // Removing an association that another draft took over leaves that one.
  auto stale = b;
  // stale has b's key but a's draft id, so removal has to compare the id as well as the key.
  stale.draft_id = a.draft_id;
  stale.target_key = "agent:b";
  remove_builder_association(stale);
  EXPECT_EQ(read_associations(root()).associations.at("agent:b").draft_id, b.draft_id);
  remove_builder_association(b);
  EXPECT_FALSE(read_associations(root()).associations.contains("agent:b"));
}

TEST_F(Storage, AllAssociationsAdoptOncePerKeyAndWriteNothingOtherwise) {
  EXPECT_TRUE(all_builder_associations().empty());
  EXPECT_FALSE(fs::exists(root()));

  // Two unlisted drafts share one key and yield one entry. The draft dated 10 beats the newer
  // published build, as in the adoption test.
  const auto x = make_draft("agent:x", "draft", 10, false);
  make_draft("agent:x", "published", 20, false);
  const auto y = make_draft("agent:y");
  const auto all = all_builder_associations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target_key, "agent:x");
  EXPECT_EQ(std::get<DesktopAgentBuilderMetadata>(all[0].metadata).draft_id, x.draft_id);
  EXPECT_EQ(std::get<DesktopAgentBuilderMetadata>(all[1].metadata).draft_id, y.draft_id);
  // The adopted entry for agent:x has been saved beside the existing one for agent:y.
  EXPECT_EQ(read_associations(root()).associations.size(), 2u);
}

TEST_F(Storage, WriteIfMissingLeavesWhatExists) {
  const fs::path file = dir_.path() / "deep/er/file.md";
  // The missing parent folders are created along with the file.
  write_if_missing(file, "first");
  write_if_missing(file, "second");
  EXPECT_EQ(read_text(file), "first");
  // A regular file stands where a folder is needed, so creating the parent fails and the message
  // names that folder, not the target file.
  write_text(dir_.path() / "blocker", "a file");
  EXPECT_TRUE(error_of([&] {
                write_if_missing(dir_.path() / "blocker/x/y.md", "z");
              }).starts_with("Unable to create " + (dir_.path() / "blocker/x").string() + ": "));
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
