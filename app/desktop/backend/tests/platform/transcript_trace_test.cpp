/*
 * Checks the optional trace that appends batches of number lists to a file, one JSON array a line.
 * An environment variable names the folder and turns the trace on, and the fixture points it at a
 * temporary one. The tests tell three outcomes apart: true for an accepted batch, false when the
 * trace is off or the file is full, and a TranscriptTraceError for bad input or a failed write. A
 * batch goes in whole or leaves the file as it was.
 */
#include "tamsu/desktop/platform/transcript_trace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::platform {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using testing::error_of;
using Frames = std::vector<std::vector<double>>;

constexpr const char* kInvalid = "Invalid transcript geometry trace";

class TranscriptTrace : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "transcript-trajectory.jsonl"; }
  testing::TempDir dir{"trace"};
  // Built from `dir`, so it has to be declared after it.
  ScopedOverride folder{"TAMSU_TRANSCRIPT_TRACE_DIR", dir.path().string()};
};

TEST_F(TranscriptTrace, FramesAreAppendedAsJsonLines) {
  // Under this mask a file created with the usual 0666 would end up as 0644, so the 0600 below
  // must come from the code itself.
  testing::ScopedUmask umask(022);
  // An empty batch succeeds without creating the file.
  EXPECT_TRUE(desktop_transcript_trace({}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(desktop_transcript_trace(Frames{{1.5, 2}, {}}));
  EXPECT_TRUE(desktop_transcript_trace(Frames{{-0.25, 1e21, 0.1}}));
  // Whole numbers keep a decimal part (2 becomes 2.0), and an empty frame still takes a line.
  EXPECT_EQ(testing::read_text(file()), "[1.5,2.0]\n[]\n[-0.25,1e21,0.1]\n");
  EXPECT_EQ(testing::mode_of(file()), 0600u);
}

TEST_F(TranscriptTrace, BatchesOutsideTheLimitsAreRefusedWhole) {
  // 120 frames and 2048 numbers in a frame are the largest sizes accepted; the refused batches
  // below go one past each.
  EXPECT_TRUE(desktop_transcript_trace(Frames(120, std::vector<double>{0})));
  EXPECT_TRUE(desktop_transcript_trace(Frames{std::vector<double>(2048, 1)}));
  auto before = testing::read_text(file());
  // The second batch starts with a valid frame, so the unchanged file shows that checking ends
  // before writing begins. NaN and infinity have no form in JSON.
  for (const Frames& bad : {Frames(121, std::vector<double>{0}), Frames{{1}, std::vector<double>(2049, 1)},
                            Frames{{1, std::nan("")}}, Frames{{std::numeric_limits<double>::infinity()}}}) {
    EXPECT_EQ(error_of<TranscriptTraceError>([&] { desktop_transcript_trace(bad); }), kInvalid);
  }
  EXPECT_EQ(testing::read_text(file()), before);
}

TEST_F(TranscriptTrace, OffUnlessTheFolderIsNamedAndAbsolute) {
  {
    // 121 frames would be refused if they were checked; the plain false shows that the switch is
    // looked at first.
    ScopedOverride off("TAMSU_TRANSCRIPT_TRACE_DIR", std::nullopt);
    EXPECT_FALSE(desktop_transcript_trace(Frames(121, std::vector<double>{0})));
  }
  ScopedOverride relative("TAMSU_TRANSCRIPT_TRACE_DIR", "relative/trace");
  EXPECT_EQ(error_of<TranscriptTraceError>([] { desktop_transcript_trace({}); }), kInvalid);
  ScopedOverride missing("TAMSU_TRANSCRIPT_TRACE_DIR", (dir.path() / "missing").string());
  EXPECT_EQ(error_of<TranscriptTraceError>([] { desktop_transcript_trace(Frames{{1}}); }),
            "Unable to open local geometry trace");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(TranscriptTrace, ABatchThatWouldPassTheSizeLimitIsDropped) {
  testing::write_text(file(), "");
  // Grows the file to five bytes below the limit without writing megabytes of lines.
  fs::resize_file(file(), kMaxTraceBytes - 5);
  EXPECT_FALSE(desktop_transcript_trace(Frames{{1}}));  // "[1.0]\n" is six bytes
  EXPECT_EQ(fs::file_size(file()), kMaxTraceBytes - 5);
  // One empty frame is "[]\n", three bytes, which fits in the five left and leaves two.
  EXPECT_TRUE(desktop_transcript_trace(Frames{{}}));
  EXPECT_EQ(fs::file_size(file()), kMaxTraceBytes - 2);
}

// In a process of its own: a file size limit makes the write fail midway.
TEST(TranscriptTraceHelper, DISABLED_FailedWriteHelper) {
  ::signal(SIGXFSZ, SIG_IGN);
  fs::path file = fs::path(*core::env::get("TAMSU_TRANSCRIPT_TRACE_DIR")) / "transcript-trajectory.jsonl";
  // The batch is 402 bytes long, so ten of them fit and the write then fails. With SIGXFSZ ignored
  // the process gets an error where the signal would have ended it. The file must already exist
  // for its size to be read.
  rlimit limit{fs::file_size(file) + 10, RLIM_INFINITY};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(error_of<TranscriptTraceError>([] { desktop_transcript_trace(Frames{std::vector<double>(100, 1)}); }),
            "Unable to write geometry trace");
}

TEST_F(TranscriptTrace, AFailedWriteLeavesNoHalfLine) {
  // Gives the helper a file to measure and a line that has to survive. The helper finds the folder
  // through the variable the fixture set.
  EXPECT_TRUE(desktop_transcript_trace(Frames{{1}}));
  EXPECT_EQ(testing::run_helper("TranscriptTraceHelper.DISABLED_FailedWriteHelper"), 0);
  EXPECT_EQ(testing::read_text(file()), "[1.0]\n");
}

}  // namespace
}  // namespace tamsu::desktop::platform
