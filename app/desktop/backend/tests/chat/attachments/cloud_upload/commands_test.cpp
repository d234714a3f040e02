/*
 * Runs whole attachment uploads against a fake cloud that hands out 4-byte parts, and checks the
 * result, the progress events, the requests sent and the resume record left on disk. The fixture
 * signs in to a fake secret store, points the environment at the server and replaces the waits
 * between retries with a callback, so tests decide when a retry goes on. Parts travel in parallel,
 * so tests either compare in an order-free way or script the server to force an order. A failed
 * run keeps its record for the next one to resume, while success and cancellation during the parts
 * remove it.
 */
#include "tamsu/desktop/chat/attachments/cloud_upload/commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../attachment_env.hpp"
#include "../fake_upload_cloud.hpp"
#include "fake_app.hpp"
#include "fake_secret_service.hpp"
#include "tamsu/desktop/chat/attachments/cloud_upload/run.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::desktop::chat::attachments::cloud_upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsu::desktop::chat::attachments;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::chat::test::FakeUploadCloud;
using tamsu::desktop::chat::test::sha256_hex_of;
using tamsu::desktop::testing::CommandHarness;
using tamsu::testing::CloudResponse;

using Event = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // phase, uploaded, total

// An application that records the progress events and may act on one.
class EventApp final : public tamsu::desktop::shell::App {
 public:
  tamsu::desktop::shell::MainThread& main_thread() override { return main_; }
  tamsu::desktop::shell::Window* window(std::string_view) override { return nullptr; }
  std::vector<tamsu::desktop::shell::Window*> windows() override { return {}; }
  tamsu::desktop::shell::WindowResult create_window(const tamsu::desktop::shell::WindowSpec&) override {
    return std::nullopt;
  }
  tamsu::desktop::shell::WindowResult destroy_window(std::string_view) override { return std::nullopt; }
  // Records the event before calling the hook, so a hook that looks at events() finds the event it
  // was called for.
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    EXPECT_EQ(event, kProgressEvent);
    Event e{payload["phase"], payload["uploadedBytes"], payload["totalBytes"]};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      request_ids_.push_back(payload["requestId"]);
      // Copied under the lock but called after it is released: the mutex is not recursive, so a
      // hook that called events() while it was held would deadlock.
      hook = on_event;
    }
    if (hook) hook(e);
    return true;
  }
  void request_exit(std::optional<int>) override {}
  tamsu::desktop::shell::WindowResult allow_asset_directory(const fs::path&) override { return std::nullopt; }
  const fs::path& executable() const override { return exe_; }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> request_ids() {
    std::lock_guard lock(mutex_);
    return request_ids_;
  }
  // Set this before the upload starts; the assignment itself takes no lock, while emit may read it
  // from another thread.
  std::function<void(const Event&)> on_event;

 private:
  tamsu::desktop::testing::FakeMainThread main_;
  fs::path exe_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> request_ids_;
};

// Gives the repeating alphabet, so each part's content tells its position: 10 bytes are
// "abcdefghij", cut by fours into "abcd", "efgh" and "ij".
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class CloudUploadTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the session goes into the fake secret service
  // already in force. The account id matches the one upload() expects by default.
  CloudUploadTest() {
    tamsu::desktop::cloud_account::cloud_session_store(FakeUploadCloud::kToken, "acct_1", "2030-01-01T00:00:00Z",
                                                       std::nullopt);
  }

  // Blocks until the upload has ended, so a test that needs to act in the middle does it from
  // another thread, from on_event or from on_wait.
  tamsu::desktop::Checked<DesktopCloudAttachmentUploadResult> upload(const fs::path& path, std::string id = "req-1",
                                                                     std::optional<std::string> account = "acct_1") {
    UploadArgs args{std::move(id), path.native(), std::string("text/plain"), std::move(account)};
    return tamsu::testing::run_sync(desktop_cloud_attachment_upload(app, std::move(args), options()));
  }
  UploadOptions options() {
    // Stands in for the pause before a retry. Returning true lets the part try again, false gives
    // it up; by default it returns at once, so retries cost no time. Parts wait on their own
    // threads, hence the lock around the list.
    return {[this](std::chrono::milliseconds d, const tamsu::core::CancellationToken& token) {
      {
        std::lock_guard lock(waits_mutex);
        waits.push_back(d);
      }
      return on_wait ? on_wait(token) : !token.is_cancelled();
    }};
  }
  std::string sentence(const tamsu::desktop::Checked<DesktopCloudAttachmentUploadResult>& r) {
    const std::string* s = failure_of(r);
    return s ? *s : "<success>";
  }
  // The record is found by the file's canonical path, so the file must exist when this is called:
  // fs::canonical throws otherwise.
  fs::path record_file(const fs::path& file) { return std::get<fs::path>(resume_record_path(fs::canonical(file))); }
  // Takes the part number from the end of each PUT path, as in ".../parts/2". Sorted because the
  // parts arrive in no fixed order; repeats are kept, so a part sent twice is seen.
  std::vector<std::uint32_t> parts_sent() {
    std::vector<std::uint32_t> out;
    for (const auto& r : server.requests("PUT", "/v1/cloud/attachments/")) {
      out.push_back(static_cast<std::uint32_t>(std::stoul(r.path.substr(r.path.rfind('/') + 1))));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  AttachmentEnv env;
  tamsu::desktop::FakeSecretService secrets;
  // Declared after the service it puts in force and so destroyed before it. The server and its
  // environment override below follow the same order.
  tamsu::desktop::platform::ScopedSecretService in_force{secrets};
  // Parts of 4 bytes: the tests' 10-byte file becomes three parts of 4, 4 and 2 bytes.
  FakeUploadCloud server{4};
  decltype(server.cloud.point_environment()) pointed = server.cloud.point_environment();
  EventApp app;
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;
  // The retry waits' outcome, in place of "not cancelled" at once; called from the parts' threads.
  std::function<bool(const tamsu::core::CancellationToken&)> on_wait;
};

TEST_F(CloudUploadTest, AFileGoesUpInPartsAndTheResultComesBack) {
  const fs::path file = env.dir.write("ten.txt", bytes_of(10));
  auto result = upload(file);
  ASSERT_FALSE(failure_of(result)) << sentence(result);
  const auto& r = std::get<DesktopCloudAttachmentUploadResult>(result);
  EXPECT_EQ(r.size_bytes, 10);
  EXPECT_EQ(r.sha256_hex, sha256_hex_of(bytes_of(10)));
  const auto held = server.upload(r.attachment_id);
  EXPECT_EQ(held->parts.at(1), bytes_of(10).substr(0, 4));
  EXPECT_EQ(held->parts.at(3), bytes_of(10).substr(8, 2));
  EXPECT_EQ(held->content_type, "text/plain");
  EXPECT_EQ(parts_sent(), (std::vector<std::uint32_t>{1, 2, 3}));

  const auto events = app.events();
  // Seven events: preparing, the start of uploading, one for each of the three parts, finishing
  // and complete.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], Event("preparing", 0, 10));
  EXPECT_EQ(events[1], Event("uploading", 0, 10));
  std::vector<std::uint64_t> counts;
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(std::get<0>(events[i]), "uploading");
    counts.push_back(std::get<1>(events[i]));
  }
  // The counts depend on which part ends first, such as 4, 8, 10 or 2, 6, 10. What holds in any
  // order is that they never fall and end at the full size.
  EXPECT_EQ(counts.back(), 10u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(events[5], Event("finishing", 10, 10));
  EXPECT_EQ(events[6], Event("complete", 10, 10));
  EXPECT_FALSE(fs::exists(record_file(file)));
  for (const auto& id : app.request_ids()) EXPECT_EQ(id, "req-1");
}

TEST_F(CloudUploadTest, AnEmptyFileIsOnePartOfNoBytes) {
  const fs::path file = env.dir.write("empty", "");
  auto result = upload(file);
  ASSERT_FALSE(failure_of(result)) << sentence(result);
  EXPECT_EQ(std::get<DesktopCloudAttachmentUploadResult>(result).sha256_hex, sha256_hex_of(""));
  // Even with nothing to send, part 1 goes up, which is why "uploading" appears twice at 0 below:
  // once for the start and once for that part.
  EXPECT_EQ(parts_sent(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(
      app.events(),
      (std::vector<Event>{
          {"preparing", 0, 0}, {"uploading", 0, 0}, {"uploading", 0, 0}, {"finishing", 0, 0}, {"complete", 0, 0}}));
}

TEST_F(CloudUploadTest, TheChecksBeforeAnUploadStartsSendAndEmitNothing) {
  const fs::path file = env.dir.write("f.txt", "x");
  const fs::path folder = env.dir.mkdir("folder");
  const fs::path big = env.dir / "big.bin";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  // One byte over 2 GiB (2147483648 + 1). Extending the file with ftruncate sets its size without
  // writing the content.
  ASSERT_EQ(::ftruncate(fd, 2147483649), 0);
  ::close(fd);
  struct Case {
    fs::path path;
    std::string id;
    std::optional<std::string> account;
    std::string expected;
  };
  // The id is trimmed before it is checked, so blanks alone are refused, and 129 bytes is one too
  // many. The account is compared as given: surrounding spaces do not match, and an empty string
  // is not the same as passing none.
  const std::vector<Case> cases = {
      {file, "   ", "acct_1", "Attachment upload request is invalid."},
      {file, std::string(129, 'r'), "acct_1", "Attachment upload request is invalid."},
      {folder, "r", "acct_1", "Attachment is not a file: " + folder.native()},
      {big, "r", "acct_1", "Attachments must be 2 GiB or smaller."},
      {file, "r", " acct_1 ", "The active account changed before attachment upload."},
      {file, "r", "", "The active account changed before attachment upload."},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(upload(c.path, c.id, c.account)), c.expected) << c.id;

  fd = ::open(big.c_str(), O_WRONLY);
  ASSERT_EQ(::ftruncate(fd, 2147483648), 0);  // exactly 2 GiB passes the size check
  ::close(fd);
  tamsu::desktop::cloud_account::cloud_session_clear();
  // Getting this answer for the 2 GiB file shows that it passed the size check, which comes before
  // the look at the session.
  EXPECT_EQ(sentence(upload(big, "r")), "Not signed in.");
  tamsu::desktop::cloud_account::cloud_session_store("   ", "acct_1", "e", std::nullopt);
  EXPECT_EQ(sentence(upload(file, "r")), "Not signed in.");
  tamsu::desktop::cloud_account::cloud_session_store(FakeUploadCloud::kToken, "acct_1", "e", std::nullopt);
  {
    // The override ends with this block, so the last upload of the test reaches the fake server
    // again.
    tamsu::core::env::ScopedOverride remote("TAMSU_CLOUD_API_BASE", "http://cloud.example.com");
    EXPECT_EQ(sentence(upload(file, "r")), "Cloud API base URL must use https:// unless it is a loopback address");
  }
  // Covers all the refused uploads above at once: the first event and the first request come only
  // after every check has passed.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.cloud.requests().empty());

  // A 128-byte id (after trimming) and no expected account are fine.
  EXPECT_EQ(sentence(upload(file, "  " + std::string(128, 'r') + " ", std::nullopt)), "<success>");
  // Events carry the trimmed id, so a listener has to match on that and not on the string it
  // passed in.
  EXPECT_EQ(app.request_ids().front(), std::string(128, 'r'));
}

TEST_F(CloudUploadTest, AFailedUploadKeepsItsRecordAndTheNextRunSendsOnlyTheMissingParts) {
  const fs::path file = env.dir.write("ten.txt", bytes_of(10));
  // Part 2 is refused for good only once the server holds parts 1 and 3, so
  // what the server holds is settled when the run fails (a request the run
  // gave up may otherwise still reach the server after it).
  server.script_part(2, {CloudResponse::json(503, {}), CloudResponse::json(400, {{"message", "Part refused."}})});
  // Runs after part 2's 503 and before its retry, which gets the 400. It polls for up to 200 × 10
  // ms, 2 s in all, and then lets the retry go ahead.
  on_wait = [&](const tamsu::core::CancellationToken&) {
    for (int i = 0; i < 200; ++i) {
      const auto held = server.upload(server.last_id());
      if (held && held->parts.contains(1) && held->parts.contains(3)) break;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  EXPECT_EQ(sentence(upload(file)), "Part refused.");
  // The final event of a failed run reports 0 bytes, although the server holds 6.
  EXPECT_EQ(app.events().back(), Event("failed", 0, 10));
  ASSERT_TRUE(fs::exists(record_file(file)));
  const std::string id = server.last_id();
  auto record = read_resume_record(tamsu::testing::read_text(record_file(file)));
  EXPECT_EQ(record.attachment_id, id);
  EXPECT_EQ(record.size_bytes, 10u);
  ASSERT_EQ(server.upload(id)->parts.size(), 2u);

  // The next run sends only part 2, and starts its count at the server's 6 bytes.
  const auto before = server.requests("PUT", "/").size();
  auto resumed = upload(file, "req-2");
  ASSERT_FALSE(failure_of(resumed)) << sentence(resumed);
  EXPECT_EQ(std::get<DesktopCloudAttachmentUploadResult>(resumed).attachment_id, id);
  auto puts = server.requests("PUT", "/");
  ASSERT_EQ(puts.size(), before + 1);
  EXPECT_EQ(puts.back().path, "/v1/cloud/attachments/" + id + "/parts/2");
  // Still the single initiate of the first run: the second took up the recorded upload instead of
  // starting one.
  EXPECT_EQ(server.requests("POST", "/v1/cloud/attachments/multipart/initiate").size(), 1u);
  // Every byte was hashed, also those of the parts not sent again (the server checks the hash).
  EXPECT_EQ(std::get<DesktopCloudAttachmentUploadResult>(resumed).sha256_hex, sha256_hex_of(bytes_of(10)));
  auto events = app.events();
  // Both runs begin with the same "preparing" event, so the search steps past the first to find
  // the second run's. From there the count starts at 4 + 2 = 6 and reaches 10 with part 2.
  auto start = std::find(events.begin(), events.end(), Event("preparing", 0, 10)) + 1;
  start = std::find(start, events.end(), Event("preparing", 0, 10));
  ASSERT_NE(start, events.end());
  EXPECT_EQ(std::vector<Event>(start, events.end()), (std::vector<Event>{{"preparing", 0, 10},
                                                                         {"uploading", 6, 10},
                                                                         {"uploading", 10, 10},
                                                                         {"finishing", 10, 10},
                                                                         {"complete", 10, 10}}));
  EXPECT_FALSE(fs::exists(record_file(file)));
}

TEST_F(CloudUploadTest, AFailedRunAnswersOnlyAfterItsPartsInFlightHaveEnded) {
  const fs::path file = env.dir.write("ten.txt", bytes_of(10));
  // Parts 1 and 2 are refused for a moment, then for good. The first of them
  // to wait for its retry waits until the run fails and takes a while to end;
  // the other retries at once and fails the run.
  for (std::uint32_t n : {1u, 2u}) {
    server.script_part(n, {CloudResponse::json(503, {}), CloudResponse::json(400, {{"message", "Part refused."}})});
  }
  std::atomic<int> waits_begun{0};
  std::atomic<bool> held_part_ended{false};
  on_wait = [&](const tamsu::core::CancellationToken& token) {
    // The counter is atomic because both parts may arrive here together. Exactly one sees 0 and is
    // held; the other returns at once, gets the 400 and fails the run.
    if (waits_begun++ > 0) return true;
    tamsu::core::sleep_for(2s, token);
    // Prolongs the held part beyond the failure of the run. Had the run answered without waiting
    // for it, the flag checked below would most likely still be false.
    std::this_thread::sleep_for(100ms);
    held_part_ended = true;
    return false;
  };
  EXPECT_EQ(sentence(upload(file)), "Part refused.");
  EXPECT_TRUE(held_part_ended);
  EXPECT_EQ(app.events().back(), Event("failed", 0, 10));
  EXPECT_TRUE(fs::exists(record_file(file)));
}

TEST_F(CloudUploadTest, ARecordTheServerCannotResumeIsReplacedByANewUpload) {
  const fs::path file = env.dir.write("f.txt", bytes_of(5));
  struct stat st {};
  ::stat(file.c_str(), &st);
  struct Case {
    std::string status;
    std::uint64_t total;
  };
  // The first upload is over on the server; the second is still open but for 7 bytes, while the
  // file has 5. Neither can be continued for this file.
  for (const Case& c : std::vector<Case>{{"aborted", 5}, {"uploading", 7}}) {
    FakeUploadCloud::Upload stale;
    stale.status = c.status;
    stale.total = c.total;
    stale.chunk = 4;
    const std::string old_id = server.add_upload(stale);
    fs::create_directories(env.storage());
    // Size and modification time agree with the file, so the record itself is accepted and it is
    // the server's status that rules the upload out.
    tamsu::testing::write_text(record_file(file), to_json_text({old_id, 5, modified_at_ms(st)}));
    auto result = upload(file);
    ASSERT_FALSE(failure_of(result)) << c.status << ": " << sentence(result);
    EXPECT_NE(std::get<DesktopCloudAttachmentUploadResult>(result).attachment_id, old_id);
    EXPECT_TRUE(server.upload(old_id)->aborted) << c.status;
    EXPECT_FALSE(fs::exists(record_file(file)));
  }
}

TEST_F(CloudUploadTest, ACompletedUploadAnswersAtOnceAndATouchedFileStartsAgain) {
  const fs::path file = env.dir.write("f.txt", bytes_of(5));
  struct stat st {};
  ::stat(file.c_str(), &st);
  FakeUploadCloud::Upload done;
  done.status = "completed";
  done.total = 5;
  done.chunk = 4;
  done.parts = {{1, "abcd"}, {2, "e"}};
  // Not the hash of the content, so finding it in the result proves that the answer was taken from
  // the server's status and not computed from the file.
  done.sha256 = "feed";
  const std::string id = server.add_upload(done);
  fs::create_directories(env.storage());
  tamsu::testing::write_text(record_file(file), to_json_text({id, 5, modified_at_ms(st)}));
  auto result = upload(file);
  ASSERT_FALSE(failure_of(result)) << sentence(result);
  EXPECT_EQ(std::get<DesktopCloudAttachmentUploadResult>(result).sha256_hex, "feed");
  EXPECT_EQ(app.events(), (std::vector<Event>{{"preparing", 0, 5}, {"complete", 5, 5}}));
  EXPECT_TRUE(server.requests("PUT", "/").empty());
  EXPECT_FALSE(fs::exists(record_file(file)));

  // A record of another modification time is not used (and is overwritten).
  tamsu::testing::write_text(record_file(file), to_json_text({id, 5, modified_at_ms(st) + 1}));
  auto fresh = upload(file, "req-3");
  ASSERT_FALSE(failure_of(fresh)) << sentence(fresh);
  EXPECT_NE(std::get<DesktopCloudAttachmentUploadResult>(fresh).attachment_id, id);
}

TEST_F(CloudUploadTest, TheServersPartSizeAndProgressAreChecked) {
  const fs::path file = env.dir.write("f.txt", "x");
  // The values just outside the accepted range: nothing, and one byte over 64 MiB (67108864 + 1).
  // Exactly 64 MiB is accepted below.
  for (std::uint64_t size : {0ull, 67108865ull}) {
    server.set_chunk_size(size);
    EXPECT_EQ(sentence(upload(file)), "Server returned an invalid attachment chunk size.");
    EXPECT_TRUE(fs::exists(record_file(file)));  // the new upload's record stays
  }
  server.set_chunk_size(67108864);
  // Without the record the next run starts a new upload with the size now set, instead of going
  // back to the one just refused.
  fs::remove(record_file(file));
  EXPECT_EQ(sentence(upload(file)), "<success>");

  // A status whose parts do not add up to its count.
  server.set_chunk_size(4);
  const fs::path ten = env.dir.write("ten.txt", bytes_of(10));
  // A refusal for good ends the run but keeps the record, which makes the next run ask for the
  // status scripted below.
  server.script_part(1, {CloudResponse::json(400, {{"message", "no"}})});
  ASSERT_EQ(sentence(upload(ten)), "no");
  const std::string id = server.last_id();
  // The only listed part has 4 bytes while the count says 5, so there is no telling what is still
  // missing and the run has to stop.
  server.script("status", CloudResponse::json(200, {{"attachmentId", id},
                                                    {"status", "uploading"},
                                                    {"chunkSizeBytes", 4},
                                                    {"totalSizeBytes", 10},
                                                    {"uploadedBytes", 5},
                                                    {"uploadedParts", {{{"partNumber", 2}, {"sizeBytes", 4}}}},
                                                    {"objectKey", "k"}}));
  EXPECT_EQ(sentence(upload(ten)), "Server returned inconsistent attachment progress.");
}

TEST_F(CloudUploadTest, AFileThatShrinksWhileItIsReadFailsTheRead) {
  const fs::path file = env.dir.write("ten.txt", bytes_of(10));
  // The first "uploading" event at 0 comes after the size was taken as 10 and before the parts are
  // read. With 3 bytes left, even part 1 cannot get its 4.
  app.on_event = [&](const Event& e) {
    if (std::get<0>(e) == "uploading" && std::get<1>(e) == 0) ::truncate(file.c_str(), 3);
  };
  const std::string got = sentence(upload(file));
  EXPECT_TRUE(got.starts_with("Unable to read attachment: ")) << got;
}

TEST_F(CloudUploadTest, CancellingDuringThePartsAbortsTheUploadAndForgetsItsRecord) {
  const fs::path file = env.dir.write("ten.txt", bytes_of(10));
  CloudResponse hang;
  hang.hang = true;
  server.script_part(2, {hang});
  std::thread canceller([&] {
    // Waits until all three parts have been requested, for at most 2 s, so the cancel arrives
    // while part 2 hangs on the server.
    for (int i = 0; i < 200 && server.requests("PUT", "/").size() < 3; ++i) std::this_thread::sleep_for(10ms);
    // The blanks here differ from those in the upload's id; the two meet because both are trimmed
    // to "req-1".
    EXPECT_FALSE(failure_of(desktop_cloud_attachment_cancel("  req-1 ")));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sentence(upload(file, " req-1")), "Upload cancelled.");
  canceller.join();
  // The canceller may use up to 2 s of this, so a run that sat out the hanging request instead of
  // cutting it off would go past the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_TRUE(server.upload(server.last_id())->aborted);
  EXPECT_FALSE(fs::exists(record_file(file)));
  EXPECT_EQ(app.events().back(), Event("cancelled", 0, 10));
  // The id is free again; a cancel of an unknown id is no error.
  EXPECT_FALSE(failure_of(desktop_cloud_attachment_cancel("req-1")));
}

TEST_F(CloudUploadTest, CancellingBeforeTheStartIsAnsweredSendsNoAbort) {
  const fs::path file = env.dir.write("f.txt", "abc");
  CloudResponse hang;
  hang.hang = true;
  server.script("initiate", hang);
  std::thread canceller([&] {
    // The one request seen by then is the hanging initiate. The client has no attachment id yet,
    // so there is nothing it could ask the server to abort.
    server.cloud.wait_for_requests(1, 2s);
    desktop_cloud_attachment_cancel("req-1");
  });
  EXPECT_EQ(sentence(upload(file)), "Upload cancelled.");
  canceller.join();
  EXPECT_TRUE(server.requests("DELETE", "/").empty());
  EXPECT_EQ(app.events(), (std::vector<Event>{{"preparing", 0, 3}, {"cancelled", 0, 3}}));
}

TEST_F(CloudUploadTest, ACancelAfterASuccessfulRunChangesNothing) {
  const fs::path file = env.dir.write("f.txt", "abc");
  // The hook cancels from inside the last event, before the upload call has returned. The server
  // has finished the upload by then, so the cancel must neither turn the result into a failure nor
  // send an abort.
  app.on_event = [](const Event& e) {
    if (std::get<0>(e) == "complete") desktop_cloud_attachment_cancel("req-1");
  };
  auto result = upload(file);
  EXPECT_FALSE(failure_of(result)) << sentence(result);
  EXPECT_EQ(std::get<0>(app.events().back()), "complete");
  EXPECT_TRUE(server.requests("DELETE", "/").empty());
  EXPECT_FALSE(server.upload(server.last_id())->aborted);
}

TEST_F(CloudUploadTest, ARunningRequestIdIsRefusedAndAPoisonedTableStaysRefused) {
  const fs::path file = env.dir.write("f.txt", "abc");
  CloudResponse hang;
  hang.hang = true;
  server.script("initiate", hang);
  std::thread second([&] {
    server.cloud.wait_for_requests(1, 2s);
    // The first upload is held in its initiate, so its id is still taken. The refusal must leave
    // that run alone: it is ended by the cancel that follows.
    EXPECT_EQ(sentence(upload(file, "req-1")), "Attachment upload is already running.");
    desktop_cloud_attachment_cancel("req-1");
  });
  EXPECT_EQ(sentence(upload(file, "req-1")), "Upload cancelled.");
  second.join();
  // One run's events only. A refused upload that emitted anything would add to this list under the
  // id of the one still running.
  EXPECT_EQ(app.events(), (std::vector<Event>{{"preparing", 0, 3}, {"cancelled", 0, 3}}));

  // A table of its own, so the fault provoked here does not reach the one the upload commands use.
  active_uploads::UploadTable table;
  // Throws while the mutex is held, as if a change to the table had broken off halfway. From then
  // on its content can't be relied on.
  table.mutex.while_locked = [] { throw std::runtime_error("fault"); };
  EXPECT_THROW(table.admit("a", {}), std::runtime_error);
  // With the fault gone, the refusals below come from the state the table remembers, not from
  // another throw. Both admitting and cancelling stay refused.
  table.mutex.while_locked = {};
  EXPECT_EQ(table.admit("b", {}), "Attachment upload state is unavailable.");
  EXPECT_EQ(table.cancel("b"), "Attachment upload state is unavailable.");
}

TEST_F(CloudUploadTest, TheCommandsReadTheirArgumentsAndAnswerTheRecord) {
  CommandHarness harness([](tamsu::desktop::shell::CommandRegistry& r) { register_upload_commands(r); });
  const fs::path file = env.dir.write("f.txt", "abc");
  // The path goes through the JSON library so that it is quoted and escaped properly. The two
  // nulls stand for an unknown content type and no expected account.
  auto answer = harness.invoke("desktop_cloud_attachment_upload",
                               R"({"requestId":"r-9","path":)" + nlohmann::json(file.native()).dump() +
                                   R"(,"contentType":null,"expectedAccountId":null})");
  ASSERT_TRUE(answer.ok) << answer.body;
  const std::string id = server.last_id();
  // Compared as text, which also fixes the order of the keys and that a missing content type is
  // written as null instead of being left out.
  EXPECT_EQ(answer.body, R"({"attachmentId":")" + id + R"(","objectKey":"objects/)" + id +
                             R"(","sizeBytes":3,"contentType":null,"sha256Hex":")" + sha256_hex_of("abc") +
                             R"(","finalizedAt":"2026-01-01T00:00:00Z"})");
  // These events went to the harness's own application, not to the fixture's app.
  EXPECT_EQ(harness.app.events.back().second["phase"], "complete");
  EXPECT_EQ(harness.invoke("desktop_cloud_attachment_cancel", R"({"requestId":"unknown"})"),
            tamsu::desktop::testing::ok("null"));
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments::cloud_upload
