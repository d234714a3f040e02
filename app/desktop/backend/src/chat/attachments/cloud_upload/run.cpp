/*
 * Uploads one file in numbered parts and resumes an earlier attempt when a saved record still
 * matches the file's size and modification time. run_upload settles on a plan, taken from the
 * server's state or from a new upload, then reads the file in order while up to kPartsInFlight
 * parts are sent from blocking threads, and finally sends the hash of the whole file. Parts report
 * over a channel to the coroutine, which alone changes the byte count, the spare buffers and the
 * in-flight count. The resume record is saved before the first part goes out and removed when the
 * upload completes or is given up.
 */
#include "tamsu/desktop/chat/attachments/cloud_upload/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::attachments::cloud_upload {

namespace fs = std::filesystem;
namespace json = core::json;
using Result = Checked<DesktopCloudAttachmentUploadResult>;

// The keys must match those in read_resume_record. Renaming one makes records already on disk
// unreadable, and load_resume_record then treats them as absent.
std::string to_json_text(const UploadResumeRecord& record) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .key("attachmentId")
      .string(record.attachment_id)
      .key("sizeBytes")
      .u64(record.size_bytes)
      .key("modifiedAtMs")
      .u64(record.modified_at_ms)
      .end_object();
  return out;
}

UploadResumeRecord read_resume_record(std::string_view text) {
  UploadResumeRecord r;
  json::read_struct(
      json::parse(text), "UploadResumeRecord",
      {
          {"attachmentId", json::Required, [&](const json::Value& x) { r.attachment_id = json::read_string(x); }},
          {"sizeBytes", json::Required, [&](const json::Value& x) { r.size_bytes = json::read_u64(x); }},
          {"modifiedAtMs", json::Required, [&](const json::Value& x) { r.modified_at_ms = json::read_u64(x); }},
      });
  return r;
}

// Whole milliseconds since 1970: 1700000000 s and 123456789 ns give 1700000000123. Times before
// 1970, or too large to multiply by 1000, become 0.
std::uint64_t modified_at_ms(const struct stat& metadata) {
  const struct timespec& t = metadata.st_mtim;
  if (t.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(t.tv_sec);
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return 0;
  return seconds * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// Hashing the path gives a file name of fixed length without separators. The path must be
// canonical, since another spelling of the same file would hash differently and miss its record.
Checked<fs::path> resume_record_path(const fs::path& canonical_path) {
  Checked<fs::path> folder = storage_folder();
  if (failure_of(folder)) return folder;
  return std::get<fs::path>(folder) / ("upload-" + core::text::sha256_hex(canonical_path.native()) + ".json");
}

// A missing, unreadable, malformed or outdated record gives the same empty answer, so trouble with
// it costs a fresh upload and not a failure. An outdated record stays on disk until start_new
// writes over it.
std::optional<UploadResumeRecord> load_resume_record(const fs::path& canonical_path, std::uint64_t size_bytes,
                                                     std::uint64_t modified_ms) {
  Checked<fs::path> record_path = resume_record_path(canonical_path);
  if (failure_of(record_path)) return std::nullopt;
  core::UniqueFd fd(::open(std::get<fs::path>(record_path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  try {
    UploadResumeRecord record = read_resume_record(core::fs::read_all(fd.get()));
    // A different size or time means the file has changed, and parts already on the server may
    // hold its old content.
    if (record.size_bytes != size_bytes || record.modified_at_ms != modified_ms) return std::nullopt;
    return record;
  } catch (const json::ReadError&) {
    return std::nullopt;
  } catch (const core::IoError&) {
    return std::nullopt;
  }
}

// Errors are ignored. A record left behind makes the next run of the unchanged file ask the server
// about that id.
void remove_resume_record(const fs::path& canonical_path) {
  Checked<fs::path> record_path = resume_record_path(canonical_path);
  if (failure_of(record_path)) return;
  ::unlink(std::get<fs::path>(record_path).c_str());
}

// A full run goes through preparing, uploading, finishing and complete. The command adds cancelled
// or failed, with zero uploaded bytes.
void emit_progress(shell::App& app, std::string_view request_id, std::string_view phase, std::uint64_t uploaded_bytes,
                   std::uint64_t total_bytes) {
  nlohmann::json payload = {
      {"requestId", request_id}, {"phase", phase}, {"uploadedBytes", uploaded_bytes}, {"totalBytes", total_bytes}};
  app.emit(kProgressEvent, payload);
}

namespace {

// The file read once, in order, a part at a time, every byte hashed.
class PartReader {
 public:
  explicit PartReader(core::UniqueFd fd) : fd_(std::move(fd)) {}

  // Exactly `length` bytes in `bytes` (a new buffer when none is given), or
  // the sentence of a failed or short read.
  Checked<std::shared_ptr<std::string>> next(std::shared_ptr<std::string> bytes, std::uint64_t length) {
    if (!bytes) bytes = std::make_shared<std::string>();
    // A reused buffer keeps its capacity, so a part no longer than an earlier one needs no new
    // allocation. The length is at most the part size, which run_upload has already capped.
    bytes->resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, or be interrupted by a signal, so it repeats
    // until the buffer is full.
    while (done < bytes->size()) {
      ssize_t n = ::read(fd_.get(), bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Sentence{"Unable to read attachment: " + system_error_text(errno)};
      // The length was worked out from the size taken at the start, so an early end means the file
      // has shrunk since.
      if (n == 0) return Sentence{"Unable to read attachment: unexpected end of file"};
      done += static_cast<std::size_t>(n);
    }
    // The hash depends on file order, so calls to next must follow one another. They may run on
    // different pool threads, but the run awaits one before it starts the next.
    digest_.update(*bytes);
    return bytes;
  }

  // Covers what next has read so far, so the run asks for it after the last part.
  std::string hex_digest() const { return core::text::lower_hex(digest_.finish()); }

 private:
  core::UniqueFd fd_;
  core::text::Sha256 digest_;
};

// A part's outcome, with its buffer for the next part to be read into.
struct PartEnd {
  Checked<std::uint64_t> outcome;
  std::shared_ptr<std::string> buffer;
};
using PartDone = asio::experimental::concurrent_channel<void(asio::error_code, PartEnd)>;

// Stops at the maximum instead of wrapping, so an overflowing count cannot come round to equal the
// file size by chance.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Where the upload stands, in one form for new and resumed uploads. The numbers come from the
// server and are checked in run_upload, not here.
struct Plan {
  std::string attachment_id;
  std::uint64_t part_size = 0;
  std::uint64_t uploaded_bytes = 0;
  std::vector<http::MultipartPart> uploaded_parts;
};

// A new upload on the server, its resume record saved.
asio::awaitable<Checked<Plan>> start_new(const UploadRun& run, std::uint64_t size, std::uint64_t modified) {
  // Holding run by reference works because this coroutine, and the caller that owns run, stay
  // suspended until the job has ended.
  auto initiate = [&run, size] { return http::initiate_upload(run.endpoint, size, run.content_type, run.cancel); };
  Checked<http::MultipartInitiateResponse> started = co_await tools::run_blocking(std::move(initiate));
  if (const std::string* failure = failure_of(started)) co_return Sentence{*failure};
  const auto& answer = std::get<http::MultipartInitiateResponse>(started);
  UploadResumeRecord record{answer.attachment_id, size, modified};
  // Saved before a single part is sent, so a run cut short at any later point leaves behind the id
  // it needs to resume.
  auto save = [&run, record]() -> std::optional<std::string> {
    Checked<fs::path> path = resume_record_path(run.path);
    if (const std::string* failure = failure_of(path)) return *failure;
    try {
      core::fs::write_file_atomically(std::get<fs::path>(path), to_json_text(record));
    } catch (const std::exception& e) {
      return "Unable to save attachment upload state: " + std::string(e.what());
    }
    return std::nullopt;
  };
  std::optional<std::string> failed = co_await tools::run_blocking(std::move(save));
  // Without the record neither a later run nor the clean-up after a cancel could find this upload,
  // so it is dropped on the server right away.
  if (failed) {
    auto abort = [&run, id = answer.attachment_id] { http::cancel_server_upload(run.endpoint, id); };
    co_await tools::run_blocking(std::move(abort));
    co_return Sentence{*failed};
  }
  co_return Plan{answer.attachment_id, answer.chunk_size_bytes, 0, {}};
}

}  // namespace

// Takes run by value so that it lives in the coroutine frame, where the pool jobs refer to it. A
// failure is returned without a closing event, which is left to the caller.
asio::awaitable<Result> run_upload(UploadRun run) {
  struct stat metadata {};
  if (::stat(run.path.c_str(), &metadata) != 0) {
    co_return Sentence{"Unable to read attachment metadata: " + system_error_text(errno)};
  }
  // Fixed for the whole run: the part count, the offsets and the final check all rest on this
  // size, even if the file changes meanwhile.
  const auto size = static_cast<std::uint64_t>(metadata.st_size);
  const std::uint64_t modified = modified_at_ms(metadata);
  shell::App& app = *run.app;
  emit_progress(app, run.request_id, "preparing", 0, size);

  auto load = [&run, size, modified] { return load_resume_record(run.path, size, modified); };
  std::optional<UploadResumeRecord> record = co_await tools::run_blocking(std::move(load));

  std::optional<Plan> plan;
  if (record) {
    auto status_job = [&run, id = record->attachment_id] {
      return http::load_server_status(run.endpoint, id, run.cancel);
    };
    Checked<std::optional<http::MultipartStatusResponse>> status = co_await tools::run_blocking(std::move(status_job));
    // A failed status request ends the run instead of starting afresh, so the record and the parts
    // already sent remain available to the next attempt.
    if (const std::string* failure = failure_of(status)) co_return Sentence{*failure};
    const auto& known = std::get<std::optional<http::MultipartStatusResponse>>(status);
    // An earlier run may have finished on the server without hearing the answer. The result is
    // then built from the status and no bytes are sent.
    if (known && known->status == "completed") {
      auto remove = [&run] { remove_resume_record(run.path); };
      co_await tools::run_blocking(std::move(remove));
      emit_progress(app, run.request_id, "complete", size, size);
      co_return *known->completed_result();
    }
    if (known && known->status == "uploading" && known->total_size_bytes == size) {
      plan = Plan{known->attachment_id, known->chunk_size_bytes, known->uploaded_bytes, known->uploaded_parts};
    } else if (known) {
      // An upload the server holds in another state or size can never
      // resume: it is given up and a new one takes its place.
      auto give_up = [&run, id = record->attachment_id] {
        http::cancel_server_upload(run.endpoint, id);
        remove_resume_record(run.path);
      };
      co_await tools::run_blocking(std::move(give_up));
    }
  }
  // Reached without a plan when there was no matching record, when the server did not know the id,
  // or when the old upload was just given up. The new record replaces one at the same path.
  if (!plan) {
    Checked<Plan> started = co_await start_new(run, size, modified);
    if (const std::string* failure = failure_of(started)) co_return Sentence{*failure};
    plan = std::get<Plan>(std::move(started));
  }

  // Applies to new and resumed plans alike. Zero would divide by zero below, and a huge value
  // would set the size of the buffers.
  if (plan->part_size < 1 || plan->part_size > kMaxPartBytes) {
    co_return Sentence{"Server returned an invalid attachment chunk size."};
  }
  std::set<std::uint32_t> held;
  std::uint64_t held_sum = 0;
  for (const http::MultipartPart& part : plan->uploaded_parts) {
    held.insert(part.part_number);
    held_sum += part.size_bytes;  // wraps, as the check expects
  }
  // The parts listed must add up to the total the server claims: parts of 4 and 4 bytes with a
  // claim of 10 are refused.
  if (held_sum != plan->uploaded_bytes || plan->uploaded_bytes > size) {
    co_return Sentence{"Server returned inconsistent attachment progress."};
  }
  // Starts from what the server already holds, so progress continues where the earlier run
  // stopped.
  std::uint64_t counter = plan->uploaded_bytes;
  emit_progress(app, run.request_id, "uploading", counter, size);
  // Rounds up: 10 bytes in parts of 4 make (10 + 3) / 4 = 3 parts. An empty file still sends one
  // part, of zero length.
  const std::uint64_t parts = size == 0 ? 1 : (size + plan->part_size - 1) / plan->part_size;

  auto open = [&run]() -> Checked<int> {
    int fd = ::open(run.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Sentence{"Unable to open attachment: " + system_error_text(errno)};
    return fd;
  };
  Checked<int> opened = co_await tools::run_blocking(std::move(open));
  if (const std::string* failure = failure_of(opened)) co_return Sentence{*failure};
  auto reader = std::make_shared<PartReader>(core::UniqueFd(std::get<int>(opened)));

  const auto executor = co_await asio::this_coro::executor;
  // Has room for as many outcomes as there can be parts in flight. try_send does not wait, and an
  // outcome it could not place would leave the run waiting for a part that had already ended.
  auto done = std::make_shared<PartDone>(executor, kPartsInFlight);
  // Ends the parts still in flight when the run fails; the upload's own token stays as it is.
  const core::CancellationToken parts_token = run.cancel.child();
  std::size_t in_flight = 0;
  // The buffers of ended parts: the run reads into at most four, the parts in flight and the one being read.
  std::vector<std::shared_ptr<std::string>> spare;
  // Waits for one part, in whatever order they end. The count drops and the buffer is returned
  // before the outcome is examined, so both stay right when the part failed.
  auto settle_one = [&]() -> asio::awaitable<std::optional<std::string>> {
    // With nothing in flight no outcome would arrive, and the receive below would wait for ever.
    if (in_flight == 0) co_return std::string("Attachment upload stopped unexpectedly.");
    PartEnd end = co_await done->async_receive(asio::use_awaitable);
    --in_flight;
    spare.push_back(std::move(end.buffer));
    const Checked<std::uint64_t>& outcome = end.outcome;
    if (const std::string* failure = failure_of(outcome)) co_return *failure;
    counter = saturating_add(counter, std::get<std::uint64_t>(outcome));
    emit_progress(app, run.request_id, "uploading", counter, size);
    co_return std::nullopt;
  };

  std::optional<std::string> failed;
  // Parts the server already holds are read as well, because the final hash needs all bytes of the
  // file in order.
  for (std::uint64_t i = 0; i < parts && !failed; ++i) {
    const std::uint64_t offset = i * plan->part_size;
    // With 10 bytes in parts of 4 the offsets 0, 4 and 8 give lengths 4, 4 and 2. For an empty
    // file the single length is 0.
    const std::uint64_t length = std::min(plan->part_size, size > offset ? size - offset : 0);
    std::shared_ptr<std::string> buffer;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
    auto read = [reader, length, buffer = std::move(buffer)]() mutable {
      return reader->next(std::move(buffer), length);
    };
    Checked<std::shared_ptr<std::string>> bytes = co_await tools::run_blocking(std::move(read));
    if (const std::string* failure = failure_of(bytes)) {
      failed = *failure;
      break;
    }
    // Compared in 64 bits before the cast below, which would otherwise wrap a large index round to
    // a number already used.
    if (i + 1 > std::numeric_limits<std::uint32_t>::max()) {
      failed = "Attachment has too many parts.";
      break;
    }
    const auto number = static_cast<std::uint32_t>(i + 1);
    auto body = std::get<std::shared_ptr<std::string>>(std::move(bytes));
    // The bytes of a held part are in the count from the start, so it adds nothing here and its
    // buffer goes straight back for the next read.
    if (held.contains(number)) {
      spare.push_back(std::move(body));
      continue;
    }
    // The job runs on while the coroutine reads the next part, so it owns copies of what it needs
    // instead of referring to the loop's variables.
    tools::post_blocking([endpoint = run.endpoint, id = plan->attachment_id, number, body = std::move(body),
                          parts_token, wait = run.retry_wait, done, executor]() mutable {
      // The request's hold on the buffer ends with the call; the buffer then goes back to the run.
      Checked<std::uint64_t> outcome =
          http::upload_part(endpoint, id, number, std::shared_ptr<const std::string>(body), parts_token, wait);
      // The channel is signalled and let go on the run's executor: the run
      // waits for every part, so that executor still runs then, whereas this
      // thread could hold the last reference after the run and its context ended.
      auto signal = [done = std::move(done), end = PartEnd{std::move(outcome), std::move(body)}]() mutable {
        done->try_send(asio::error_code{}, std::move(end));
      };
      asio::post(executor, std::move(signal));
    });
    ++in_flight;
    // At the limit the run waits for one part to end before it reads another, which bounds the
    // memory held in buffers.
    if (in_flight == kPartsInFlight) failed = co_await settle_one();
  }
  while (!failed && in_flight > 0) failed = co_await settle_one();
  if (failed) {
    // The parts still in flight end at once; the run answers only after they
    // have, so none of its requests is still under way once it has failed.
    parts_token.cancel();
    // Outcomes are received and thrown away, since the first failure is the one reported.
    // settle_one would stop at the next failed part and send progress for a run that is over.
    for (; in_flight > 0; --in_flight) co_await done->async_receive(asio::use_awaitable);
    co_return Sentence{*failed};
  }
  // Catches a held part shorter than its place in the file. With 10 bytes in parts of 4 and a
  // first part held with 3 bytes, the count ends at 3 + 4 + 2 = 9 and the upload is not finished.
  if (counter != size) co_return Sentence{"Attachment upload did not confirm every byte."};
  emit_progress(app, run.request_id, "finishing", size, size);

  auto finish = [&run, id = plan->attachment_id, hex = reader->hex_digest()] {
    return http::complete_upload(run.endpoint, id, hex, run.cancel);
  };
  Result result = co_await tools::run_blocking(std::move(finish));
  // The record stays when finishing fails, so a later run can ask the server whether the upload
  // completed after all. After a cancel the command removes it.
  if (failure_of(result)) co_return result;
  auto remove = [&run] { remove_resume_record(run.path); };
  co_await tools::run_blocking(std::move(remove));
  emit_progress(app, run.request_id, "complete", size, size);
  co_return result;
}

}  // namespace tamsu::desktop::chat::attachments::cloud_upload
