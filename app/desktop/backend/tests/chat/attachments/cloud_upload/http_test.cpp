/*
 * Drives the HTTP calls of a multipart attachment upload against an in-process fake server:
 * starting, sending parts, asking for status, finishing and aborting. Apart from the abort, a call
 * gives back either a value or a failure sentence, and the tests compare that sentence with the
 * expected text. A test queues answers on the fake, makes the call, then looks at the requests the
 * fake logged or the upload it stored. The part upload takes its retry wait as a function, so
 * back-off can be checked without sleeping, and a cancellation token is passed to the calls that
 * can be stopped.
 */
#include "tamsu/desktop/chat/attachments/cloud_upload/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../fake_upload_cloud.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/testing/loopback.hpp"

namespace tamsu::desktop::chat::attachments::cloud_upload {
namespace {

using namespace std::chrono_literals;
using tamsu::core::CancellationToken;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::FakeUploadCloud;
using tamsu::testing::CloudResponse;
namespace json = tamsu::core::json;

// The waits the part retries ask for, recorded instead of waited out.
struct Waits {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  // The function keeps a pointer to this object, so the Waits must outlive the upload that uses
  // it. True lets the next attempt go ahead at once; a cancelled token gives false.
  http::RetryWait wait() {
    return [this](std::chrono::milliseconds d, const CancellationToken& token) {
      std::lock_guard lock(mutex);
      asked.push_back(d);
      return !token.is_cancelled();
    };
  }
};

// The one body shape whose text reaches the user: a string under `message` becomes the failure
// sentence unchanged.
CloudResponse with_message(int status, const std::string& message) {
  return CloudResponse::json(status, {{"message", message}});
}

// Takes the body as literal text, for answers a JSON value could not express: an empty body, HTML,
// malformed JSON or a key given twice.
CloudResponse raw(int status, std::string body, std::string type = "text/plain") {
  CloudResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// Maps both outcomes to one string, so that a single EXPECT_EQ covers success and failure and a
// mismatch prints the real error. failure_of gives null on success.
template <class T>
std::string sentence(const tamsu::desktop::Checked<T>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

// gtest builds a new fixture for each test, so queued answers, upload ids and the token start
// afresh every time.
class UploadHttpTest : public ::testing::Test {
 protected:
  http::Endpoint endpoint() const { return {server.cloud.base_url(), FakeUploadCloud::kToken}; }
  std::shared_ptr<const std::string> bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

  // A part size of four bytes splits the six-byte body used below into two parts, 4 + 2.
  FakeUploadCloud server{4};
  CancellationToken cancel;
};

// "abcdef" goes out as "abcd" and "ef". The fake joins the stored parts and hashes them again, so
// the finish succeeds only if both bodies arrived whole and under the right numbers.
TEST_F(UploadHttpTest, AFullUploadSendsTheTokenTheBodiesAndTheHash) {
  auto started = http::initiate_upload(endpoint(), 6, std::string("text/plain"), cancel);
  ASSERT_FALSE(failure_of(started)) << sentence(started);
  const auto& answer = std::get<http::MultipartInitiateResponse>(started);
  EXPECT_EQ(answer.chunk_size_bytes, 4u);
  // A sent part answers with its byte count. std::get throws if the call failed, which fails the
  // test here.
  EXPECT_EQ(std::get<std::uint64_t>(http::upload_part(endpoint(), answer.attachment_id, 1, bytes("abcd"), cancel)), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(http::upload_part(endpoint(), answer.attachment_id, 2, bytes("ef"), cancel)), 2u);
  auto status = http::load_server_status(endpoint(), answer.attachment_id, cancel);
  ASSERT_FALSE(failure_of(status));
  // There are two layers: the outer one tells a failure from an answer, the inner optional is
  // empty when the server does not know the upload.
  const auto& held = *std::get<std::optional<http::MultipartStatusResponse>>(status);
  EXPECT_EQ(held.uploaded_bytes, 6u);
  ASSERT_EQ(held.uploaded_parts.size(), 2u);
  // The fake lists parts by ascending number, so index 1 is part 2.
  EXPECT_EQ(held.uploaded_parts[1].part_number, 2u);

  auto done = http::complete_upload(endpoint(), answer.attachment_id,
                                    tamsu::desktop::chat::test::sha256_hex_of("abcdef"), cancel);
  ASSERT_FALSE(failure_of(done)) << sentence(done);
  const auto& result = std::get<DesktopCloudAttachmentUploadResult>(done);
  EXPECT_EQ(result.size_bytes, 6);
  EXPECT_EQ(result.content_type, "text/plain");
  EXPECT_EQ(server.upload(answer.attachment_id)->parts.at(1), "abcd");

  // The fake itself compares the token only on initiate, so this loop is what covers the part,
  // status and finish requests.
  for (const auto& request : server.cloud.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1") << request.path;
  }
  auto initiate = server.requests("POST", "/v1/cloud/attachments/multipart/initiate");
  ASSERT_EQ(initiate.size(), 1u);
  // The comparison is on the raw text, so it also fixes the key order and the lack of spaces.
  EXPECT_EQ(initiate[0].body, R"({"sizeBytes":6,"contentType":"text/plain"})");
  EXPECT_EQ(initiate[0].header("Content-Type"), "application/json");
}

TEST_F(UploadHttpTest, ErrorAnswersBecomeTheServersMessageOrTheLabelWithTheStatus) {
  struct Case {
    CloudResponse answer;
    std::string expected;
  };
  const std::string label = "Unable to finish attachment upload";
  // A string `message` wins and is kept as it is, even empty or with spaces around it. A number
  // there, no body, HTML or an object without the key falls back to the label plus the status. 599
  // has no standard reason phrase, hence the placeholder text.
  const std::vector<Case> cases = {
      {with_message(409, "Checksum does not match."), "Checksum does not match."},
      {with_message(400, ""), ""},
      {with_message(400, "  spaced  "), "  spaced  "},
      {CloudResponse::json(502, {{"message", 5}}), label + " (502 Bad Gateway)"},
      {raw(502, ""), label + " (502 Bad Gateway)"},
      {raw(500, "<html>oops</html>", "text/html"), label + " (500 Internal Server Error)"},
      {raw(599, "{}"), label + " (599 <unknown status code>)"},
      {CloudResponse::json(404, {{"error", "not_found"}}), label + " (404 Not Found)"},
  };
  for (const auto& c : cases) {
    // The queued answer is used up by one request and is taken before any upload is looked up, so
    // "att-1" need not exist.
    server.script("finish", c.answer);
    EXPECT_EQ(sentence(http::complete_upload(endpoint(), "att-1", "00", cancel)), c.expected);
  }
}

// For a status request, 404 is an ordinary answer meaning the server holds no such upload, so the
// caller gets an empty optional. Other error codes, such as the 403 below, are still failures.
TEST_F(UploadHttpTest, AStatusOf404IsNothingWhileAStartOf404IsAnError) {
  auto status = http::load_server_status(endpoint(), "att-unknown", cancel);
  ASSERT_FALSE(failure_of(status));
  EXPECT_FALSE(std::get<std::optional<http::MultipartStatusResponse>>(status).has_value());

  server.script("initiate", CloudResponse::json(404, {{"error", "not_found"}}));
  EXPECT_EQ(sentence(http::initiate_upload(endpoint(), 1, std::nullopt, cancel)),
            "Unable to start attachment upload (404 Not Found)");
  server.script("status", with_message(403, "Forbidden upload."));
  EXPECT_EQ(sentence(http::load_server_status(endpoint(), "att-1", cancel)), "Forbidden upload.");
}

// A 200 is not enough: the body must also parse into the expected record. The sentence joins a
// prefix that depends on the call with a detail about the field at fault.
TEST_F(UploadHttpTest, RecordsAreReadStrictly) {
  struct Case {
    // Serves both as the key of the queued answer and to choose the call made in the loop.
    std::string kind;
    std::string body;
    std::string prefix;
    std::string detail;
  };
  // A valid beginning of a status body, left open so that a case spoils only what it appends.
  const std::string status_head =
      R"({"attachmentId":"a","status":"uploading","chunkSizeBytes":4,"totalSizeBytes":8,"uploadedBytes":0,)";
  // The numbers sit just outside their types: 4.5 and -1 are no unsigned integers, and 4294967296
  // is 2^32, one more than a u32 can hold.
  const std::vector<Case> cases = {
      {"finish", R"({"attachmentId":"a"})", "Invalid attachment completion response: ", "missing field `objectKey`"},
      {"initiate", R"({"attachmentId":"a","attachmentId":"b","chunkSizeBytes":4})",
       "Invalid attachment upload response: ", "duplicate field `attachmentId`"},
      {"initiate", R"({"attachmentId":"a","chunkSizeBytes":4.5})",
       "Invalid attachment upload response: ", "expected u64"},
      {"initiate", R"({"attachmentId":"a","chunkSizeBytes":-1})",
       "Invalid attachment upload response: ", "expected u64"},
      {"status", status_head + R"("uploadedParts":[{"partNumber":4294967296,"sizeBytes":1}],"objectKey":"k"})",
       "Invalid attachment upload status: ", "u32"},
      {"status", "not json", "Invalid attachment upload status: ", ""},
  };
  for (const auto& c : cases) {
    server.script(c.kind, raw(200, c.body, "application/json"));
    std::string got;
    if (c.kind == "finish") got = sentence(http::complete_upload(endpoint(), "a", "00", cancel));
    if (c.kind == "initiate") got = sentence(http::initiate_upload(endpoint(), 1, std::nullopt, cancel));
    if (c.kind == "status") got = sentence(http::load_server_status(endpoint(), "a", cancel));
    EXPECT_TRUE(got.starts_with(c.prefix)) << got;
    // An empty detail is found at position 0, so the "not json" case checks the prefix alone.
    EXPECT_NE(got.find(c.detail), std::string::npos) << got;
  }

  // Unknown keys are skipped; optional ones may be null or missing.
  auto v = json::parse(status_head + R"("uploadedParts":[],"objectKey":"k","extra":1,"sha256Hex":null})");
  EXPECT_EQ(http::read_status_response(v).object_key, "k");
}

// The server counts in unsigned 64 bits, the result in signed ones. 9223372036854775808 is 2^63
// and does not fit, so the size becomes null while the rest of the result is still given; one less
// fits exactly.
TEST_F(UploadHttpTest, ACompletedStatusGivesAResultWhoseSizeIsNullPastTheSignedRange) {
  http::MultipartStatusResponse status;
  status.attachment_id = "a";
  status.object_key = "k";
  status.status = "completed";
  status.total_size_bytes = 9223372036854775808ull;
  status.sha256_hex = "ff";
  auto result = status.completed_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->size_bytes);
  EXPECT_EQ(result->sha256_hex, "ff");
  status.total_size_bytes = 9223372036854775807ull;
  EXPECT_EQ(status.completed_result()->size_bytes, 9223372036854775807ll);
  // Only a completed upload has a result, however complete the other fields are.
  status.status = "uploading";
  EXPECT_FALSE(status.completed_result());
}

// 503, 429 and 408 are tried again, 400 and 413 are final at once. There are at most three
// attempts, hence at most two waits, and the last answer supplies the sentence.
TEST_F(UploadHttpTest, PartsAreRetriedOnlyForRetryableAnswersAfter250And500Milliseconds) {
  struct Case {
    std::vector<CloudResponse> answers;
    std::string expected;  // "" for success
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> waits;
  };
  // In the first case the attempts get 503, wait 250 ms, 503, wait 500 ms; the third finds the
  // queue empty, so the fake stores the part and the upload succeeds.
  const std::vector<Case> cases = {
      {{with_message(503, "busy 1"), with_message(503, "busy 2")}, "", 3, {250ms, 500ms}},
      {{with_message(503, "busy 1"), with_message(429, "slow down"), with_message(408, "busy 3")},
       "busy 3",
       3,
       {250ms, 500ms}},
      {{raw(503, "")}, "", 2, {250ms}},
      {{with_message(400, "Bad part.")}, "Bad part.", 1, {}},
      {{raw(413, "")}, "Unable to upload attachment part (413 Payload Too Large)", 1, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto number = static_cast<std::uint32_t>(n);
    // Answers are queued by part number across uploads, so a number of its own keeps each case
    // apart from the others.
    server.script_part(number, c.answers);
    Waits waits;
    const std::string id = server.add_upload({});
    // The request log runs through the whole test, so the attempts of one case are the difference
    // between two counts.
    auto before = server.requests("PUT", "/v1/cloud/attachments/").size();
    auto sent = http::upload_part(endpoint(), id, number, bytes("data"), cancel, waits.wait());
    EXPECT_EQ(c.expected.empty() ? "<success>" : c.expected, sentence(sent)) << n;
    EXPECT_EQ(server.requests("PUT", "/v1/cloud/attachments/").size() - before, c.attempts) << n;
    EXPECT_EQ(waits.asked, c.waits) << n;
  }
  // Every attempt carried the same bytes.
  for (const auto& r : server.requests("PUT", "/v1/cloud/attachments/")) EXPECT_EQ(r.body, "data");
}

TEST(UploadHttp, APartWhoseConnectionFailsThreeTimesReportsTheLastError) {
  Waits waits;
  // With no listener on the port, every attempt fails before there is any HTTP status. Such
  // failures follow the same retry schedule as a 503.
  const http::Endpoint nobody{"http://127.0.0.1:" + std::to_string(tamsu::testing::free_port()), "t"};
  CancellationToken cancel;
  auto sent = http::upload_part(nobody, "a", 1, std::make_shared<const std::string>("x"), cancel, waits.wait());
  EXPECT_TRUE(sentence(sent).starts_with("Unable to upload attachment part: ")) << sentence(sent);
  // Some error text must follow the label; its wording is left open.
  EXPECT_GT(sentence(sent).size(), std::string("Unable to upload attachment part: ").size());
  EXPECT_EQ(waits.asked, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

TEST_F(UploadHttpTest, CancellingEndsAPartDuringItsWaitAndWhileTheServerHoldsTheAnswer) {
  // During the retry wait (a real wait, ended by the token at once).
  server.script_part(1, {raw(503, "")});
  const std::string id = server.add_upload({});
  // Cancels first and then sleeps for a hundred times the wait, 250 ms becoming 25 s. Finishing
  // within two seconds therefore shows that the token cut the sleep short.
  http::RetryWait cancel_then_wait = [](std::chrono::milliseconds d, const CancellationToken& token) {
    token.cancel();
    return tamsu::core::sleep_for(d * 100, token);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sentence(http::upload_part(endpoint(), id, 1, bytes("x"), cancel, cancel_then_wait)), "Upload cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Before the response head: the server never answers.
  CloudResponse hang;
  hang.hang = true;
  server.script_part(2, {hang});
  // A token of its own, since the wait above has cancelled the one it was handed.
  CancellationToken second;
  // Counted before the thread starts, so that the thread waits for the request sent below and not
  // for an earlier one.
  const std::size_t sent_before = server.cloud.requests().size();
  std::thread canceller([&] {
    server.cloud.wait_for_requests(sent_before + 1, 2s);
    // Gives the client time to settle into waiting for the response before the token fires.
    std::this_thread::sleep_for(50ms);
    second.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(sentence(http::upload_part(endpoint(), id, 2, bytes("y"), second)), "Upload cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The thread refers to locals of this test, and destroying a joinable std::thread would end the
  // program.
  canceller.join();

  // A token that fired before the first attempt sends nothing.
  auto before = server.cloud.requests().size();
  // `second` stays cancelled, so both calls must return before they send anything; the unchanged
  // log size proves it.
  EXPECT_EQ(sentence(http::upload_part(endpoint(), id, 3, bytes("z"), second)), "Upload cancelled.");
  EXPECT_EQ(sentence(http::initiate_upload(endpoint(), 1, std::nullopt, second)), "Upload cancelled.");
  EXPECT_EQ(server.cloud.requests().size(), before);
}

TEST_F(UploadHttpTest, TheAbortIgnoresEveryOutcomeAndARedirectIsNotFollowed) {
  const std::string id = server.add_upload({});
  http::cancel_server_upload(endpoint(), id);
  EXPECT_TRUE(server.upload(id)->aborted);
  // Nothing listens on this port: the abort has to return quietly even when it cannot reach a
  // server.
  http::cancel_server_upload({"http://127.0.0.1:" + std::to_string(tamsu::testing::free_port()), "t"}, id);

  CloudResponse moved = raw(302, "");
  // The target is a route the same fake serves, so following the redirect would give a different
  // outcome from the 302 sentence expected below.
  moved.headers = {{"Location", server.cloud.base_url() + "/v1/cloud/attachments/multipart/initiate"}};
  server.script("initiate", moved);
  EXPECT_EQ(sentence(http::initiate_upload(endpoint(), 1, std::nullopt, cancel)),
            "Unable to start attachment upload (302 Found)");
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments::cloud_upload
