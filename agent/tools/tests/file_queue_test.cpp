/*
 * Checks which calls the file queue lets run side by side, which it holds back, and how a call
 * runs once it has its place. Most tests drive an io_context by hand: start asks for a place and
 * polls until nothing more is ready, so an empty reservation then means that the request is
 * waiting. After a release or a cancellation, settle has to poll again before its effect can be
 * seen. Later tests take the paths from the write tool's own scheduling, run real edits on a
 * thread pool, and send a scripted tool through execute_reserved_tool_call.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "tamsu/tools/edit.hpp"
#include "tamsu/tools/file_queue.hpp"
#include "tamsu/tools/write.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::run_sync;

// One reservation request running on the test's io_context.
struct Pending {
  // Empty while the request waits and also after it was given up. Resetting it gives the place
  // back.
  std::optional<FileQueueReservation> reservation;
  // Tells a request that ended with an exception from one that is still waiting, since both have
  // no reservation.
  bool abandoned = false;
};

std::shared_ptr<Pending> start(asio::io_context& io, FileQueue& queue, ToolScheduling s,
                               asio::cancellation_signal* cancel = nullptr) {
  auto p = std::make_shared<Pending>();
  // The coroutine reads its captures after it has been suspended. That works because co_spawn
  // keeps its own copy of the lambda until the coroutine ends, and p is shared with the caller.
  // The queue is held by reference and must outlive the request.
  auto op = [&queue, p, s]() -> asio::awaitable<void> {
    try {
      p->reservation = co_await queue.reserve_scheduling(s);
    } catch (...) {
      p->abandoned = true;
    }
  };
  if (cancel) {
    // Binding the slot lets the test's signal reach this one request. Without a signal there is no
    // way to cancel it.
    asio::co_spawn(io, op, asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    asio::co_spawn(io, op, asio::detached);
  }
  // poll runs what is ready and returns without waiting for the rest. It can leave the context
  // stopped when it runs out of work, and a stopped context runs nothing more until restart.
  io.poll();
  io.restart();
  return p;
}

void settle(asio::io_context& io) {
  io.poll();
  io.restart();
}

ToolScheduling paths(std::vector<std::filesystem::path> p) { return ToolScheduling::mutating_paths(std::move(p)); }

TEST(FileQueue, WritesToOnePathRunOneAfterAnother) {
  asio::io_context io;
  FileQueue queue(io.get_executor());
  auto first = start(io, queue, paths({"/w/a.txt"}));
  auto second = start(io, queue, paths({"/w/a.txt"}));
  auto other = start(io, queue, paths({"/w/b.txt"}));
  ASSERT_TRUE(first->reservation);
  // A request that names its paths takes a Shared place, so the write to b.txt goes on beside it.
  // The second write to a.txt is held back by the path they have in common.
  EXPECT_EQ(first->reservation->kind(), FileQueueReservation::Kind::Shared);
  EXPECT_FALSE(second->reservation);
  EXPECT_TRUE(other->reservation) << "a different file runs side by side";

  first->reservation->release();
  settle(io);
  EXPECT_TRUE(second->reservation);
}

TEST(FileQueue, UnknownMutationWaitsForWritersAndHoldsBackLaterOnes) {
  asio::io_context io;
  FileQueue queue(io.get_executor());
  auto edit_a = start(io, queue, paths({"/w/a.txt"}));
  auto write_b = start(io, queue, paths({"/w/b.txt"}));
  // The order of these requests matters. This one needs the queue to itself and so waits for the
  // two writers, and the write to c.txt comes after it. Nobody else uses c.txt, so only the
  // waiting request can be what holds it back.
  auto bash = start(io, queue, ToolScheduling::mutating_unknown());
  auto late_write = start(io, queue, paths({"/w/c.txt"}));
  auto read = start(io, queue, ToolScheduling::read_only());
  EXPECT_TRUE(read->reservation) << "read-only calls never wait";
  EXPECT_EQ(read->reservation->kind(), FileQueueReservation::Kind::None);
  EXPECT_FALSE(bash->reservation);
  EXPECT_FALSE(late_write->reservation) << "queued behind the waiting exclusive request";

  edit_a->reservation->release();
  settle(io);
  // One of the two writers is still running, so a single release is not enough.
  EXPECT_FALSE(bash->reservation);
  // Dropping the reservation frees the place just as release() does for the other writer.
  write_b->reservation.reset();
  settle(io);
  ASSERT_TRUE(bash->reservation);
  EXPECT_EQ(bash->reservation->kind(), FileQueueReservation::Kind::Exclusive);
  EXPECT_FALSE(late_write->reservation);
  // Even a running exclusive call does not hold back a read-only one.
  EXPECT_TRUE(start(io, queue, ToolScheduling::read_only())->reservation);

  bash->reservation.reset();
  settle(io);
  EXPECT_TRUE(late_write->reservation);
}

TEST(FileQueue, RepeatedPathsAreLockedOnceAndEmptyListsRunAlone) {
  asio::io_context io;
  FileQueue queue(io.get_executor());
  auto twice = start(io, queue, paths({"/w/b", "/w/a", "/w/b"}));
  ASSERT_TRUE(twice->reservation) << "a path given twice must not wait on itself";
  // With no path to lock, the request is treated like an unknown mutation: it waits for the
  // running write and then gets an Exclusive place.
  auto empty = start(io, queue, paths({}));
  EXPECT_FALSE(empty->reservation);
  twice->reservation.reset();
  settle(io);
  ASSERT_TRUE(empty->reservation);
  EXPECT_EQ(empty->reservation->kind(), FileQueueReservation::Kind::Exclusive);
}

TEST(FileQueue, CancelledWaiterGivesUpItsPlace) {
  asio::io_context io;
  FileQueue queue(io.get_executor());
  auto writer = start(io, queue, paths({"/w/a"}));
  asio::cancellation_signal signal;
  auto bash = start(io, queue, ToolScheduling::mutating_unknown(), &signal);
  // It is held back only by the cancelled request's place in the line, as its path differs from
  // the writer's.
  auto later = start(io, queue, paths({"/w/b"}));
  EXPECT_FALSE(later->reservation);

  // Coroutines started with co_spawn react only to terminal cancellation unless they ask for more,
  // so a weaker type would leave the request waiting.
  signal.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(bash->abandoned);
  EXPECT_FALSE(bash->reservation);
  EXPECT_TRUE(later->reservation) << "nothing is left ahead of it";

  writer->reservation.reset();
  later->reservation.reset();
  settle(io);
  EXPECT_TRUE(start(io, queue, ToolScheduling::mutating_unknown())->reservation) << "the gate is free again";
}

TEST(FileQueue, EverySpellingOfOneFileWaitsForTheOther) {
  testing::TempDir dir;
  dir.write("a.txt", "a");
  dir.write("b.txt", "b");
  dir.mkdir("sub");
  std::filesystem::create_symlink("a.txt", dir / "rel-link.txt");
  std::filesystem::create_symlink(dir / "a.txt", dir / "abs-link.txt");
  std::filesystem::create_symlink("rel-link.txt", dir / "link-to-link.txt");
  // A hard link has no target to follow. Resolving links in the path cannot show that this is
  // a.txt, so the file itself has to be recognised.
  std::filesystem::create_hard_link(dir / "a.txt", dir / "hard.txt");
  std::filesystem::create_symlink(dir.path(), dir / "here");
  const ToolContext ctx = testing::context_in(dir.path());
  // Only asks the tool which paths the call would change. Nothing is written.
  auto scheduling_of = [&](const std::string& spelling) { return WriteTool().scheduling({{"path", spelling}}, ctx); };

  struct Case {
    std::string first, second;
    bool waits;
  };
  // In the cases below, "missing/../new.txt" must be matched although neither the folder nor the
  // file exists, and a leading @ does not make another file. The last two cases guard the other
  // side: another file, and the same name in another folder, must not wait.
  const std::string absolute = (dir / "a.txt").string();
  for (const Case& c : std::vector<Case>{
           {"a.txt", "./a.txt", true},
           {"a.txt", "sub/../a.txt", true},
           {"a.txt", "rel-link.txt", true},
           {"a.txt", "abs-link.txt", true},
           {"a.txt", "link-to-link.txt", true},
           {"a.txt", "hard.txt", true},
           {"a.txt", "here/a.txt", true},
           {"a.txt", absolute, true},
           {"a.txt", "@a.txt", true},
           {"./new.txt", "sub/../new.txt", true},
           {"new.txt", "missing/../new.txt", true},
           {"a.txt", "b.txt", false},
           {"a.txt", "sub/a.txt", false},
       }) {
    // A new queue for each pair, so that no place held in one case can affect the next.
    asio::io_context io;
    FileQueue queue(io.get_executor());
    auto first = start(io, queue, scheduling_of(c.first));
    ASSERT_TRUE(first->reservation) << c.first;
    auto second = start(io, queue, scheduling_of(c.second));
    EXPECT_EQ(!second->reservation, c.waits) << c.first << " then " << c.second;
    first->reservation.reset();
    settle(io);
    // True for both kinds of case: a waiting request has moved up by now, and an independent one
    // has held its place from the start.
    EXPECT_TRUE(second->reservation) << c.second;
  }

  // A file that the first call creates before the second spelling is resolved.
  asio::io_context io;
  FileQueue queue(io.get_executor());
  // This spelling is resolved while the file does not exist, the next one when it does. Both must
  // still come out as the same file, or a second call could overwrite what the first is creating.
  auto creator = start(io, queue, scheduling_of("fresh.txt"));
  dir.write("fresh.txt", "now there");
  EXPECT_FALSE(start(io, queue, scheduling_of("./fresh.txt"))->reservation);
}

// Each call edits its own line of one file through its own spelling; when
// the calls are not serialised one read-modify-write overwrites the other.
asio::awaitable<ToolResult> queued_edit(FileQueue& queue, const Tool& tool, const ToolContext& ctx,
                                        nlohmann::json args) {
  // Worked out before args is moved into the call below. The queue, tool and context are
  // references and must outlive the coroutine.
  ToolScheduling scheduling = tool.scheduling(args, ctx);
  // The reservation is moved on into the call, so the place stays taken from before the file is
  // read until the edit is done.
  FileQueueReservation reservation = co_await queue.reserve_scheduling(std::move(scheduling));
  co_return co_await execute_reserved_tool_call(tool, std::move(args), ctx, {}, std::move(reservation));
}

TEST(FileQueue, ConcurrentEditsThroughDifferentSpellingsBothSurvive) {
  testing::TempDir dir;
  dir.mkdir("sub");
  std::filesystem::create_symlink("a.txt", dir / "link.txt");
  const ToolContext ctx = testing::context_in(dir.path());
  EditTool tool;
  asio::thread_pool pool(4);
  // A quarter of a megabyte makes each read and write take longer, so two edits that are not
  // serialised are more likely to overlap.
  const std::string filler(256 * 1024, 'x');
  // With 12 rounds and four spellings, each is used three times.
  const std::vector<std::string> spellings = {"./a.txt", "sub/../a.txt", "link.txt", (dir / "a.txt").string()};
  for (int round = 0; round < 12; ++round) {
    dir.write("a.txt", "first\n" + filler + "\nsecond\n");
    // Coroutines on the pool refer to this queue. Both get() calls below return before the round
    // ends and the queue is destroyed.
    FileQueue queue;
    nlohmann::json one = {{"path", "a.txt"}, {"edits", {{{"oldText", "first"}, {"newText", "FIRST"}}}}};
    nlohmann::json two = {{"path", spellings[round % spellings.size()]},
                          {"edits", {{{"oldText", "second"}, {"newText", "SECOND"}}}}};
    auto done_one = asio::co_spawn(pool, queued_edit(queue, tool, ctx, std::move(one)), asio::use_future);
    // Both are started before either result is awaited; otherwise the edits would run one after
    // the other whatever the queue did.
    auto done_two = asio::co_spawn(pool, queued_edit(queue, tool, ctx, std::move(two)), asio::use_future);
    EXPECT_FALSE(done_one.get().is_error);
    EXPECT_FALSE(done_two.get().is_error);
    const std::string after = testing::read_text(dir / "a.txt");
    // Compared inside EXPECT_TRUE so that a failure prints the short message below and not two
    // texts of 256 KiB.
    EXPECT_TRUE(after == "FIRST\n" + filler + "\nSECOND\n")
        << "round " << round << " with " << spellings[round % spellings.size()] << ": "
        << (after.rfind("FIRST\n", 0) == 0 ? "the second edit was lost" : "the first edit was lost");
  }
  // The blocking pool still holds the pool's executor for a moment after the
  // last answer: wait for it before the pool is destroyed.
  pool.join();
}

// A tool whose answer the test chooses.
class ScriptedTool : public Tool {
 public:
  explicit ScriptedTool(bool shared = false) : shared_(shared) {}
  std::string_view name() const override { return "scripted"; }
  std::string_view description() const override { return "test tool"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }
  bool allows_shared_requests() const override { return shared_; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext&, core::CancellationToken) const override {
    // Counted before the tool can fail, so a count of 0 means that the body was never entered. The
    // counter is mutable because execute is const.
    ++calls;
    if (args.value("fail", false)) throw core::TamsuError::tool("boom");
    co_return text_result_with(std::string(args.value("size", 1), 'x'));
  }
  mutable int calls = 0;

 private:
  bool shared_;
};

TEST(ExecuteReservedToolCall, ChecksThePolicyCapsAndReleases) {
  FileQueue queue;
  ScriptedTool tool;
  ToolContext ctx;
  ctx.execution_policy = ToolExecutionPolicy::Shared;
  auto refused = testing::error_of([&] {
    // The place is already taken when the policy refuses the call, so the refusal has to give it
    // back as well.
    run_sync(execute_reserved_tool_call(tool, {}, ctx, {},
                                        run_sync(queue.reserve_scheduling(ToolScheduling::mutating_unknown()))));
  });
  EXPECT_EQ(refused,
            "Tool error: Tool scripted is unavailable for a non-owner shared request. The owner's local files, "
            "commands and private capabilities are not authorized.");
  EXPECT_EQ(tool.calls, 0);

  ScriptedTool shared_tool(true);
  // Same context as the refused call; the only difference is that this tool allows shared
  // requests.
  EXPECT_NO_THROW(ensure_tool_allowed(shared_tool, ctx));

  ctx.execution_policy = ToolExecutionPolicy::Yolo;
  ToolResult r = run_sync(execute_reserved_tool_call(
      tool, {{"size", 60000}}, ctx, {}, run_sync(queue.reserve_scheduling(ToolScheduling::mutating_unknown()))));
  // The tool answers with 60000 bytes, and at most 51200 (50 * 1024) may come through. The details
  // keep the full size, so the cut can be seen.
  EXPECT_LE(testing::text_of(r).size(), 51200u);
  EXPECT_EQ(r.details->at("originalOutputBytes"), 60000);

  EXPECT_EQ(
      testing::error_of([&] {
        run_sync(execute_reserved_tool_call(tool, {{"fail", true}}, ctx, {},
                                            run_sync(queue.reserve_scheduling(ToolScheduling::mutating_unknown()))));
      }),
      "Tool error: boom");
  // Every reservation above was released: the gate is free.
  asio::io_context io;
  EXPECT_TRUE(start(io, queue, ToolScheduling::mutating_unknown())->reservation);
}

}  // namespace
}  // namespace tamsu::tools
