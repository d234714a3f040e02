/*
 * Receives an attachment in chunks: start opens a file and hands out an id, append writes to it,
 * and finish or cancel takes the entry out of the table and closes the file. The open streams live
 * in one process-wide table guarded by its mutex, and an id is good until finish or cancel removes
 * it. The command handlers read their arguments first and then run the file work in a job for the
 * pool. Discarding goes by path instead and deletes a file only inside the storage folder.
 */
#include "tamsu/desktop/chat/attachments/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "command_json.hpp"
#include "shell/pool_reply.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::attachments::stream {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailable = "Attachment stream state is unavailable.";
constexpr std::string_view kNotFound = "Attachment stream was not found.";

// A UUID in the usual 8-4-4-4-12 form becomes 32 characters without hyphens.
std::string new_stream_id() {
  std::string id = session::generate_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace

// The file is opened and the id made before the lock is taken, so the mutex covers just the
// insertion and opening a file does not hold up other streams.
Checked<std::string> StreamTable::start(std::string_view name) {
  Checked<fs::path> target = unique_attachment_path(safe_attachment_name(name));
  if (const std::string* failure = failure_of(target)) return Sentence{*failure};
  const fs::path& path = std::get<fs::path>(target);
  core::UniqueFd file = core::fs::open_private_file(path, O_WRONLY | O_TRUNC);
  if (!file) return Sentence{system_error_text(errno)};
  std::string id = new_stream_id();
  PoisoningMutex::Lock guard(mutex);
  if (!guard.usable()) return Sentence{std::string(kUnavailable)};
  // The table entry owns the descriptor from here on; its byte count starts at 0 and is what
  // append checks against the limit.
  streams_.insert_or_assign(id, AttachmentStream{path, 0, std::move(file)});
  return id;
}

// The lock is held through the write, so finish and cancel cannot take the descriptor away halfway
// through a chunk, and writes to different streams wait for one another. No offset is passed:
// chunks land in the order in which the calls get the lock, so the caller has to keep them in
// sequence.
Checked<std::monostate> StreamTable::append(std::string_view stream_id, std::string_view bytes) {
  PoisoningMutex::Lock guard(mutex);
  if (!guard.usable()) return Sentence{std::string(kUnavailable)};
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return Sentence{std::string(kNotFound)};
  AttachmentStream& stream = it->second;
  const std::uint64_t n = bytes.size();
  // Guards the sum in the next check against wrapping. With 2^64 - 5 bytes counted and n = 10, the
  // sum would come out as 5 and pass the limit.
  if (stream.bytes_written > std::numeric_limits<std::uint64_t>::max() - n) {
    return Sentence{"Attachment is too large."};
  }
  // Checked before writing, so a refused chunk changes neither the file nor the count, and the
  // stream stays open. A total of exactly max_bytes_ is still accepted.
  if (stream.bytes_written + n > max_bytes_) return Sentence{"Attachments must be 2 GiB or smaller."};
  if (std::optional<std::string> failed = write_all_to(stream.file.get(), bytes)) return Sentence{*failed};
  stream.bytes_written += n;
  return std::monostate{};
}

// Moves the entry out under the lock and does the file work after releasing it. Of two calls with
// the same id, just one finds the entry; the other gets the not-found sentence.
Checked<DesktopStoredChatAttachment> StreamTable::finish(std::string_view stream_id) {
  std::optional<AttachmentStream> taken;
  {
    PoisoningMutex::Lock guard(mutex);
    if (!guard.usable()) return Sentence{std::string(kUnavailable)};
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return Sentence{std::string(kNotFound)};
    // The move has to come before erase, which destroys the element that the iterator points to.
    taken.emplace(std::move(it->second));
    streams_.erase(it);
  }
  // The descriptor is closed before the stored file is described by its path.
  taken->file.reset();
  return stored_chat_attachment_from_path(taken->path.native());
}

// Unlike finish, an unknown id counts as success, so a repeated cancel does nothing. A cancel that
// comes after finish leaves the finished file alone, since the entry is already gone.
Checked<std::monostate> StreamTable::cancel(std::string_view stream_id) {
  std::optional<AttachmentStream> taken;
  {
    PoisoningMutex::Lock guard(mutex);
    if (!guard.usable()) return Sentence{std::string(kUnavailable)};
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return std::monostate{};
    taken.emplace(std::move(it->second));
    streams_.erase(it);
  }
  taken->file.reset();
  if (::unlink(taken->path.c_str()) != 0) return Sentence{system_error_text(errno)};
  return std::monostate{};
}

// Created on first use and never destroyed, so a pool job still running at process exit does not
// meet a destructed table.
StreamTable& streams() {
  static auto* table = new StreamTable();
  return *table;
}

Checked<std::string> desktop_chat_attachment_stream_start(std::string_view name) { return streams().start(name); }

Checked<std::monostate> desktop_chat_attachment_stream_append(std::string_view stream_id, std::string_view bytes) {
  return streams().append(stream_id, bytes);
}

Checked<DesktopStoredChatAttachment> desktop_chat_attachment_stream_finish(std::string_view stream_id) {
  return streams().finish(stream_id);
}

Checked<std::monostate> desktop_chat_attachment_stream_cancel(std::string_view stream_id) {
  return streams().cancel(stream_id);
}

Checked<std::monostate> desktop_chat_discard_attachment(std::string_view path) {
  Checked<fs::path> file = ensure_attachment_file_path(path);
  if (const std::string* failure = failure_of(file)) return Sentence{*failure};
  Checked<fs::path> folder = storage_folder();
  if (const std::string* failure = failure_of(folder)) return Sentence{*failure};
  std::error_code ec;
  // canonical resolves symbolic links and needs an existing folder; the containment check then
  // compares against the folder's real location.
  fs::path canonical_folder = fs::canonical(std::get<fs::path>(folder), ec);
  if (ec) return Sentence{system_error_text(ec.value())};
  // Without this check, any path accepted by ensure_attachment_file_path could be unlinked.
  if (!path_is_within(std::get<fs::path>(file), canonical_folder)) {
    return Sentence{"Only Tamsu temporary attachments can be discarded."};
  }
  if (::unlink(std::get<fs::path>(file).c_str()) != 0) return Sentence{system_error_text(errno)};
  return std::monostate{};
}

namespace {

using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandReply;

// Commands without a result answer with JSON null; a failed outcome leaves through value_or_throw
// instead.
std::string null_or_throw(Checked<std::monostate> done) {
  detail::value_or_throw(std::move(done));
  return "null";
}

}  // namespace

// Each handler copies its arguments into strings before queueing the job, because the job may run
// after the call reference has expired. The jobs capture those strings by value.
void register_stream_commands(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::Attachments, "desktop_chat_attachment_stream_start",
                    [](const CommandCall& call, CommandReply reply) {
                      std::string name = call.args().string("name");
                      shell::answer_json_from_pool(std::move(reply), [name] {
                        return detail::string_text(detail::value_or_throw(desktop_chat_attachment_stream_start(name)));
                      });
                    });
  registry.add_sync(CommandOwner::Attachments, "desktop_chat_attachment_stream_append",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string id = args.string("streamId");
                      std::string data = args.get("data", detail::read_byte_array);
                      // The chunk is moved into the closure, which avoids a second copy of what
                      // may be a large buffer.
                      shell::answer_json_from_pool(std::move(reply), [id, data = std::move(data)] {
                        return null_or_throw(desktop_chat_attachment_stream_append(id, data));
                      });
                    });
  registry.add_sync(CommandOwner::Attachments, "desktop_chat_attachment_stream_finish",
                    [](const CommandCall& call, CommandReply reply) {
                      std::string id = call.args().string("streamId");
                      shell::answer_json_from_pool(std::move(reply), [id] {
                        return detail::record_text(detail::value_or_throw(desktop_chat_attachment_stream_finish(id)));
                      });
                    });
  registry.add_sync(CommandOwner::Attachments, "desktop_chat_attachment_stream_cancel",
                    [](const CommandCall& call, CommandReply reply) {
                      std::string id = call.args().string("streamId");
                      shell::answer_json_from_pool(
                          std::move(reply), [id] { return null_or_throw(desktop_chat_attachment_stream_cancel(id)); });
                    });
  registry.add_sync(CommandOwner::Attachments, "desktop_chat_discard_attachment",
                    [](const CommandCall& call, CommandReply reply) {
                      std::string path = call.args().string("path");
                      shell::answer_json_from_pool(
                          std::move(reply), [path] { return null_or_throw(desktop_chat_discard_attachment(path)); });
                    });
}

}  // namespace tamsu::desktop::chat::attachments::stream
