/*
 * Prepares Live Photos by handing the chosen paths and the storage folder to the native module as
 * JSON and returning its "photos" value as JSON text. The coroutine checks the count, the folder
 * and each path before it starts the blocking job. Failures travel as sentences in Checked and
 * become a rejection only in the registered handler.
 */
#include "tamsu/desktop/chat/attachments/live_photos.hpp"

#include <nlohmann/json.hpp>

#include "command_json.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/native/native.h"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::attachments::live_photos {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kStopped = "Live Photo preparation stopped unexpectedly.";
}  // namespace

Checked<std::string> prepare_with_native_module(const std::vector<std::string>& paths, const std::string& directory) {
  nlohmann::ordered_json request = {{"paths", paths}, {"directory", directory}};
  // Paths may hold bytes that are not UTF-8. The replace handler substitutes them, where the
  // default one would make dump throw.
  const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  char* result = tamsu_prepare_live_photos(text.c_str());
  if (result == nullptr) return Sentence{"Could not prepare Live Photos."};
  // Copied before the module's buffer is given back to its own free function; `result` must not be
  // used afterwards.
  std::string answer(result);
  tamsu_free_live_photo_result(result);
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(answer, nullptr, false);
  if (document.is_discarded()) return Sentence{"Invalid Live Photo result"};
  if (document.is_object()) {
    // An error text wins over photos, but an error of another type is ignored:
    // {"error":null,"photos":[]} returns "[]". An answer with neither returns "null".
    if (auto error = document.find("error"); error != document.end() && error->is_string()) {
      return Sentence{error->get<std::string>()};
    }
    if (auto photos = document.find("photos"); photos != document.end()) {
      return photos->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return std::string("null");
}

asio::awaitable<Checked<std::string>> desktop_chat_prepare_live_photos(std::vector<std::string> paths) {
  if (paths.size() > kMaxPaths) co_return Sentence{"Select at most eight Live Photo pairs at a time."};
  Checked<fs::path> folder = storage_folder();
  if (const std::string* failure = failure_of(folder)) co_return Sentence{*failure};
  // Only checks that each path is a regular file; the resolved form is dropped and the job gets
  // the paths as given.
  for (const std::string& path : paths) {
    Checked<fs::path> checked = ensure_attachment_file_path(path);
    if (const std::string* failure = failure_of(checked)) co_return Sentence{*failure};
  }
  const std::string directory = std::get<fs::path>(folder).native();
  // Refused here because the replace handler would otherwise alter the bytes and name a different
  // folder.
  if (!core::text::is_valid_utf8(directory)) co_return Sentence{std::string(kStopped)};
  auto job = [paths = std::move(paths), directory] { return prepare_with_native_module(paths, directory); };
  try {
    // A sentence from the job passes through unchanged, while an exception loses its details and
    // becomes the fixed sentence below.
    co_return co_await tools::run_blocking_as_thrown(std::move(job));
  } catch (const std::exception&) {
  }
  co_return Sentence{std::string(kStopped)};
}

void register_live_photo_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(
      shell::CommandOwner::Attachments, "desktop_chat_prepare_live_photos", [](const shell::CommandCall& call) {
        std::vector<std::string> paths = call.args().get("paths", core::json::read_string_list);
        return [](std::vector<std::string> paths) -> asio::awaitable<std::string> {
          co_return detail::value_or_throw(co_await desktop_chat_prepare_live_photos(std::move(paths)));
        }(std::move(paths));
      });
}

}  // namespace tamsu::desktop::chat::attachments::live_photos
