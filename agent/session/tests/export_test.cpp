/*
 * Checks the JSONL export of one session: a header line describing the session, then one line per
 * stored entry. The fixture gives each test its own database and target path; a test stores a
 * session, exports it and reads the file back as raw bytes. The later tests turn to the target
 * itself: what happens to its old content and mode, and which kinds of path must be refused.
 */
#include "tamsu/session/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "entry_builders.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using import_export::export_jsonl;

// Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
// not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at line feeds and drops them: "a\nb\n" gives a and b, and `start` ends at 4, the text's
// size. For "a\nb" it stops at 2, so the check fails and b is not returned. Empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  return out;
}

class SessionExport : public ::testing::Test {
 protected:
  ::tamsu::testing::TempDir dir_;
  // Must be declared after dir_: the path comes from it, and members are destroyed in reverse, so
  // the connection closes before the folder object goes.
  sqlite::Connection conn_ = open_db(dir_ / "sessions.db");
  std::filesystem::path out_ = dir_ / "export.jsonl";
};

TEST_F(SessionExport, BareSessionHeaderHasEveryKeyInOrderWithNulls) {
  create_session_with_id(conn_, "s1", "/work/p");
  export_jsonl(conn_, "s1", out_);
  auto lines = lines_of(read_file(out_));
  ASSERT_EQ(lines.size(), 1u);
  const auto& header = lines[0];
  // The creation time differs between runs, so it is taken from the stored row, along with the
  // scope and policy version; the remaining values are fixed in the literal.
  auto row = get_session(conn_, "s1");
  EXPECT_EQ(
      header,
      R"({"cwd":"/work/p","id":"s1","name":null,"parent_session":null,"parent_session_message":null,)"
      R"("project_root":null,"session_scope":")" +
          row->session_scope + R"(","timestamp":")" + row->created_at +
          R"(","title_generated_from_entry_id":null,"title_policy_version":)" +
          std::to_string(row->title_policy_version) +
          R"(,"title_revision":0,"title_source":"placeholder","title_updated_at":null,"type":"session","version":4})");
}

TEST_F(SessionExport, EveryBranchInStorageOrderPayloadsByteForByteAndForkIds) {
  create_session_with_id_parent_and_message(conn_, "child", "/w", "parent", "m7");
  set_session_name(conn_, "child", "Named \"one\"");
  // Entries b and c share the parent a, so the session forks. Both sides must be exported, in the
  // order they were appended.
  append_entry(conn_, "child", testing::user("a", std::nullopt, "first", 1));
  append_entry(conn_, "child", testing::user("b", "a", "second ✓", 2));
  append_entry(conn_, "child", testing::user("c", "a", "abandoned branch", 3));
  append_entry(conn_, "child", testing::compaction("d", "c", "summary", "a"));

  export_jsonl(conn_, "child", out_);
  auto lines = lines_of(read_file(out_));
  auto entries = get_entries(conn_, "child");
  ASSERT_EQ(lines.size(), entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(lines[i + 1], entries[i].payload);

  auto header = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(header["parent_session"], "parent");
  EXPECT_EQ(header["parent_session_message"], "m7");
  EXPECT_EQ(header["name"], "Named \"one\"");
  EXPECT_EQ(header["title_source"], "manual");
  EXPECT_TRUE(header["version"].is_number_integer());
  EXPECT_TRUE(header["title_updated_at"].is_string());
}

TEST_F(SessionExport, ASecondExportReplacesTheFile) {
  create_session_with_id(conn_, "s1", "/w");
  append_entry(conn_, "s1", testing::user("a", std::nullopt, "x", 1));
  // The old content is longer than the export, so a file that was not truncated would keep a tail
  // of z. The temporary stream closes at the end of this statement, before the export begins.
  std::ofstream(out_) << std::string(10000, 'z');
  export_jsonl(conn_, "s1", out_);
  export_jsonl(conn_, "s1", out_);
  EXPECT_EQ(lines_of(read_file(out_)).size(), 2u);
}

TEST_F(SessionExport, UnknownSessionFailsWithoutCreatingAFile) {
  try {
    export_jsonl(conn_, "nope", out_);
    FAIL() << "exported a session that does not exist";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Session not found: nope");
  }
  // The session has to be looked up before the target is opened, or an empty file would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(SessionExport, UnwritablePathIsAnIoError) {
  create_session_with_id(conn_, "s1", "/w");
  EXPECT_THROW(export_jsonl(conn_, "s1", dir_ / "missing" / "x.jsonl"), core::IoError);
}

TEST_F(SessionExport, NewFilesAreTheOwnersOnlyAndExistingOnesKeepTheirMode) {
  create_session_with_id(conn_, "s1", "/w");
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  // The mask is process-wide, so it is put back further down. Under 022 a file requested with 0666
  // would end up as 0644; getting 0600 shows that the export asks for the narrower mode itself.
  auto old = ::umask(022);
  export_jsonl(conn_, "s1", out_);
  EXPECT_EQ(mode_of(out_), 0600u);
  // A stricter mask still applies.
  ::umask(077);
  const auto strict = dir_ / "strict.jsonl";
  export_jsonl(conn_, "s1", strict);
  EXPECT_EQ(mode_of(strict), 0600u);
  ::umask(old);
  const auto shared = dir_ / "shared.jsonl";
  ::tamsu::testing::write_text(shared, "old\n");
  ::chmod(shared.c_str(), 0644);
  export_jsonl(conn_, "s1", shared);
  EXPECT_EQ(mode_of(shared), 0644u);
  EXPECT_TRUE(::tamsu::testing::read_text(shared).starts_with("{\"cwd\":"));
}

// The default name lies in the working folder, which may be a cloned
// project: whatever it planted there is refused, never followed or opened.
TEST_F(SessionExport, WhatIsNotARegularFileIsRefusedWithoutFollowingOrBlocking) {
  create_session_with_id(conn_, "s1", "/w");
  const auto victim = dir_ / "victim";
  ::tamsu::testing::write_text(victim, "the user's own\n");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  // The dangling link would let a plain create make its target, and opening the FIFO for writing
  // would wait for a reader. The checks after the loop confirm that neither link was followed.
  const Case cases[] = {
      {"link to a file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); }},
      {"dangling link", [&](const auto& p) { std::filesystem::create_symlink(dir_ / "made-through-link", p); }},
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planted = dir_ / (std::string(c.name) + ".jsonl");
    c.plant(planted);
    // Runs on its own thread so that a blocked open can be noticed after two seconds instead of
    // hanging the test. A wrongly successful export returns a text that cannot match the expected
    // message.
    auto exported = std::async(std::launch::async, [&] {
      try {
        export_jsonl(conn_, "s1", planted);
        return std::string("exported");
      } catch (const core::IoError& e) {
        return std::string(e.what());
      }
    });
    if (exported.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      // Blocked in open(2) on the FIFO: a reader lets it go on.
      const int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
      // Waits while the reader is still open. Without that reader the blocked thread would never
      // end, and the future's destructor would wait for it forever.
      exported.wait();
      ::close(reader);
      ADD_FAILURE() << "the export blocked";
      continue;
    }
    EXPECT_EQ(exported.get(), planted.string() + " is not a regular file");
  }
  EXPECT_EQ(read_file(victim), "the user's own\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made-through-link"));
}

}  // namespace
}  // namespace tamsu::session
