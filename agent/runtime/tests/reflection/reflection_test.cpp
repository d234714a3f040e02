// The reflection callback on a real session database and artifact folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::reflection {
namespace {

namespace fs = std::filesystem;
using tools::ReflectionLessonRequest;
using tools::ReflectionLessonResponse;

using ::tamsu::testing::read_text;

// Checks that saving a lesson appends one line to a Markdown file chosen by scope and scope id and
// then stores a row in the session database. The fixture sets up a real database and an artifact
// path in a temporary folder; save runs the callback to its end, refused expects a failure and
// returns its text, and rows reads the table back. Scope and source are checked before anything is
// written, but the file is written before the row, so a lesson that the store turns down leaves
// its line behind.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The header is eight lines long, including its blank ones, so the first lesson is at index 8 of
// lines_of and a file with one lesson has nine lines.
std::string header_for(std::string_view scope, std::string_view id) {
  return "# Scoped reflection lessons\n\nScope: `" + std::string(scope) + "`\nScope ID: `" + std::string(id) +
         "`\n\nLessons are stored here so the system prompt only needs this artifact path.\n\n## Lessons\n";
}

// The fields are in the order of the SELECT in rows, which fills them by position.
struct LessonRow {
  std::string lesson_id, scope, scope_id, artifact_path, source;
};

class ReflectionRuntimeTest : public ::testing::Test {
 protected:
  // artifacts_ is only a path here. The folder appears with the first lesson that gets past the
  // scope and source checks, which the test with a file in its place depends on.
  ReflectionRuntimeTest()
      : db_path_(dir_ / "sessions.db"),
        conn_(session::SharedConnection::make(session::open_db(db_path_))),
        artifacts_((dir_ / "artifacts").string()),
        callback_(build_reflection_runtime(conn_, artifacts_)) {}

  ReflectionLessonResponse save(ReflectionLessonRequest request) {
    return testing::run_sync((*callback_)(std::move(request)));
  }

  // Expects a TamsuError of kind Tool and returns its text without the "Tool error: " prefix. An
  // exception of another type passes through and fails the test.
  std::string refused(ReflectionLessonRequest request) {
    try {
      save(std::move(request));
    } catch (const core::TamsuError& e) {
      EXPECT_EQ(e.kind(), core::TamsuError::Kind::Tool);
      EXPECT_EQ(e.display(), "Tool error: " + *e.text());
      return *e.text();
    }
    // ADD_FAILURE records the failure and carries on; the fatal FAIL cannot be used in a function
    // that returns a value.
    ADD_FAILURE() << "the lesson was accepted";
    return {};
  }

  // Read through a connection of its own: the rows are on the file.
  std::vector<LessonRow> rows() {
    auto conn = session::open_db(db_path_);
    // Sorting by rowid lists the rows in the order they were stored.
    auto st =
        conn.prepare("SELECT lesson_id, scope, scope_id, artifact_path, source FROM reflection_lessons ORDER BY rowid");
    std::vector<LessonRow> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4)});
    return out;
  }

  // The order of these members matters. They are initialised from top to bottom: the database path
  // needs the folder, and the callback needs the connection and the artifact path. Destruction
  // runs the other way, so the callback and the connection are gone before the folder object is.
  tamsu::testing::TempDir dir_;
  fs::path db_path_;
  session::SessionConnection conn_;
  std::string artifacts_;
  ReflectionCallback callback_;
};

TEST_F(ReflectionRuntimeTest, GroupLessonWithSlashAndSpacesInTheIdGoesToItsSluggedFile) {
  const auto response = save({"group", "  team alpha/ops  ", "user_correction", "Prefer  rg\nover\t grep.\n"});
  // The hash is taken over the trimmed id. It keeps files apart when different ids give the same
  // slug, as "team alpha/ops" and "team alpha ops" would.
  const std::string hash = tamsu::core::text::sha256_hex("team alpha/ops").substr(0, 12);
  const fs::path expected = fs::path(artifacts_) / "reflection-lessons" / "group" / ("team-alpha-ops-" + hash + ".md");
  EXPECT_EQ(response.artifact_path, expected.string());
  EXPECT_EQ(response.scope, "group");
  // The response repeats the id as it was sent, with its spaces, while the file name, the header
  // and the row use the trimmed one.
  EXPECT_EQ(response.scope_id, "  team alpha/ops  ");

  const auto lines = lines_of(read_text(expected));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(read_text(expected).substr(0, header_for("group", "team alpha/ops").size()),
            header_for("group", "team alpha/ops"));
  // "- {time} [source] {lesson}", the time RFC 3339 with a zero offset.
  const std::string& line = lines[8];
  ASSERT_TRUE(line.starts_with("- "));
  const auto bracket = line.find(" [");
  // The time starts after the two characters of "- " and ends before " [", hence a length of
  // bracket - 2.
  const std::string stamp = line.substr(2, bracket - 2);
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_TRUE(core::time::parse_rfc3339(stamp)) << stamp;
  // Runs of spaces, tabs and newlines became single spaces and the trailing newline went. This
  // keeps a lesson on one line, which the append-only format relies on.
  EXPECT_EQ(line.substr(bracket), " [user_correction] Prefer rg over grep.");

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].lesson_id, response.lesson_id);
  EXPECT_EQ(stored[0].scope, "group");
  EXPECT_EQ(stored[0].scope_id, "team alpha/ops");
  EXPECT_EQ(stored[0].artifact_path, expected.string());
  EXPECT_EQ(stored[0].source, "user_correction");
}

TEST_F(ReflectionRuntimeTest, SecondLessonAppendsOneLineAndAnEmptiedFileGetsTheHeaderAgain) {
  const auto first = save({"project", "/home/me/app", "outcome", "one"});
  save({"project", "/home/me/app", "manual", "two"});
  const fs::path path = first.artifact_path;
  auto lines = lines_of(read_text(path));
  // Eight header lines and two lessons: the second save added no second header.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_TRUE(lines[8].ends_with(" [outcome] one"));
  EXPECT_TRUE(lines[9].ends_with(" [manual] two"));

  // The file still exists but is empty. The next save writes the header again, so it is the
  // emptiness of the file that decides, not whether it was there.
  std::ofstream(path, std::ios::trunc).close();
  save({"project", "/home/me/app", "repeated_failure", "three"});
  const std::string text = read_text(path);
  EXPECT_TRUE(text.starts_with(header_for("project", "/home/me/app")));
  lines = lines_of(text);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_TRUE(lines[8].ends_with(" [repeated_failure] three"));
  // Emptying the file does not touch the database, so all three lessons are still stored.
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(ReflectionRuntimeTest, LessonFilesAndTheirFoldersAreTheOwnersOnly) {
  ::tamsu::testing::ScopedUmask umask(022);
  const fs::path path = save({"conversation", "c1", "manual", "private"}).artifact_path;
  // Under the umask of 022, default modes would give 0644 for the file and 0755 for the folders,
  // so these checks pass only if the narrower modes are asked for explicitly.
  EXPECT_EQ(::tamsu::testing::mode_of(path), 0600u);
  // Climbs from the scope folder through reflection-lessons to the artifact folder, and stops
  // before the temporary folder, which the callback did not create.
  for (fs::path folder = path.parent_path(); folder != dir_.path(); folder = folder.parent_path()) {
    EXPECT_EQ(::tamsu::testing::mode_of(folder), 0700u) << folder;
  }
}

TEST_F(ReflectionRuntimeTest, SlugEdgeCases) {
  const std::string long_id(100, 'x');
  // The slug is cut to 64 characters, but the hash covers all 100, so long ids with the same
  // beginning still get separate files.
  const auto response = save({"conversation", long_id, "manual", "l"});
  EXPECT_EQ(fs::path(response.artifact_path).filename().string(),
            std::string(64, 'x') + "-" + tamsu::core::text::sha256_hex(long_id).substr(0, 12) + ".md");
  // None of these characters can be kept in a slug, so the word "scope" stands in and the hash
  // alone tells such ids apart.
  const auto odd = save({"conversation", "::/ éé", "manual", "l"});
  EXPECT_EQ(fs::path(odd.artifact_path).filename().string(),
            "scope-" + tamsu::core::text::sha256_hex("::/ éé").substr(0, 12) + ".md");
}

TEST_F(ReflectionRuntimeTest, ScopeAndSourceMustMatchExactly) {
  // Unlike the scope id, scope and source are neither trimmed nor changed in case, and the message
  // quotes them as they were sent.
  EXPECT_EQ(refused({"Project", "p", "manual", "l"}), "unknown reflection scope `Project`");
  EXPECT_EQ(refused({" project", "p", "manual", "l"}), "unknown reflection scope ` project`");
  EXPECT_EQ(refused({"project", "p", "Manual", "l"}), "unknown reflection source `Manual`");
  EXPECT_EQ(refused({"project", "p", "manual ", "l"}), "unknown reflection source `manual `");
  EXPECT_FALSE(fs::exists(fs::path(artifacts_) / "reflection-lessons"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReflectionRuntimeTest, BlankScopeIdIsRefusedByTheStoreAfterTheLineIsWritten) {
  EXPECT_EQ(refused({"conversation", "   ", "manual", "kept anyway"}), "reflection scope_id cannot be empty");
  // The path function trims the id itself, so passing the same blank id leads to the file that the
  // refused save wrote.
  const fs::path path = reflection_lesson_artifact_path(artifacts_, "conversation", "   ");
  EXPECT_EQ(path.filename().string(), "scope-" + tamsu::core::text::sha256_hex("").substr(0, 12) + ".md");
  const std::string text = read_text(path);
  EXPECT_TRUE(text.starts_with(header_for("conversation", "")));
  EXPECT_TRUE(text.ends_with(" [manual] kept anyway\n"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReflectionRuntimeTest, FolderThatCannotBeCreatedFailsWithTheSystemText) {
  // The temporary stream creates the file and closes it at the end of the statement, before the
  // save runs.
  std::ofstream(fs::path(artifacts_)).put('x');  // a file where the folder should be
  EXPECT_EQ(refused({"conversation", "s", "manual", "l"}), "Not a directory");
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReflectionRuntimeTest, ConcurrentFirstLessonsWriteOneHeaderAndWholeLines) {
  asio::thread_pool pool(4);
  std::vector<std::future<ReflectionLessonResponse>> pending;
  // The long filler makes a partial or interleaved write visible: each line has to end with all
  // 3000 characters.
  const std::string padding(3000, 'p');
  for (int i = 0; i < 24; ++i) {
    ReflectionLessonRequest request{"conversation", "same", "manual", "lesson " + std::to_string(i) + " " + padding};
    pending.push_back(asio::co_spawn(pool, (*callback_)(std::move(request)), asio::use_future));
  }
  // get() rethrows an error from its save, so a failed write ends the test here.
  for (auto& response : pending) response.get();
  // A blocking-pool thread may still hold this pool's executor after the last
  // answer arrived; destroying the pool before that is let go is a crash.
  pool.join();
  const std::string text = read_text(reflection_lesson_artifact_path(artifacts_, "conversation", "same"));
  ASSERT_TRUE(text.starts_with(header_for("conversation", "same")));
  const auto lines = lines_of(text.substr(header_for("conversation", "same").size()));
  // With the one expected header cut off, a repeated header or a split line would raise this count
  // above 24.
  ASSERT_EQ(lines.size(), 24u);
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(" " + padding) && line.starts_with("- ")) << line;
  EXPECT_EQ(rows().size(), 24u);
}

}  // namespace
}  // namespace tamsu::runtime::reflection
