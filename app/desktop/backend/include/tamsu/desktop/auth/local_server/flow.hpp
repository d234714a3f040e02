#pragma once
// The setup every local model server takes the user through, said once: run
// its program and turn a failed run into a sentence, find the program on the
// login shells' PATH or in its places, check a port and keep requests on
// loopback hosts, take the model the user chose, read model lists of any
// shape. What one server does differently is its driver (`Driver`): its name
// in the sentences and its rules for cleaning output and for the sentence of
// a failed run. The servers' own folders (lm_studio/,
// ollama/) hold only what is theirs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/process/child.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::auth::local_server {

// One finished run (or server request) as the interface shows it.
struct CommandResult {
  std::string command;             // the run's label
  std::optional<int> status_code;  // none when a signal ended the program
  std::string stdout_text;         // cleaned
  std::string stderr_text;         // cleaned
  bool operator==(const CommandResult&) const = default;
};
// {"command", "statusCode", "stdout", "stderr"} in this order.
nlohmann::ordered_json to_json(const CommandResult& result);

// What one local server's runs differ in.
struct Driver {
  std::string_view name;  // "Ollama", "LM Studio"
  // The program's output made readable for the interface.
  std::string (*clean)(std::string_view raw);
  // The sentence of a run that exited other than 0; `detail` is its trimmed
  // cleaned standard error, else standard output.
  std::string (*failure)(std::string_view label, std::string_view detail);
};

// What is kept of a program's raw standard output.
inline constexpr std::size_t kRawOutputLimit = 16u << 20;

struct RunCapture {
  CommandResult result;
  std::string raw_stdout;  // as the program wrote it, at most kRawOutputLimit bytes
};

// Runs `command` to its end on the blocking pool with NO_COLOR, FORCE_COLOR,
// TERM and CI set and standard input from the null device. AuthError: "Unable
// to run `{label}`: …", the driver's failure sentence, "Unable to join {name}
// command: …", or the limit's sentence (none: no limit).
asio::awaitable<RunCapture> run_program(const Driver& driver, core::process::Command command, std::string label,
                                        std::optional<std::chrono::milliseconds> limit);

// "`{label}` failed", with ": {detail}" when there is a detail.
std::string plain_failure(std::string_view label, std::string_view detail);

// Blocks. Where a program or bundle is looked for: a place that cannot be
// read counts as absent.
bool path_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);

// Blocks: the first line the first of `shells` to answer "command -v {program}" gives.
std::optional<std::string> shell_program_path(const std::vector<std::filesystem::path>& shells,
                                              std::string_view program);

// AuthError "Port must be between 1 and 65535" outside that range.
std::uint32_t checked_port(std::uint32_t port);
// An http(s) URL of a loopback host: the only kind the setup sends requests to.
bool is_local_http_url(const tools::web::Url& url);
// The base URL's text trimmed and without its trailing slashes.
std::string_view trimmed_base_url(std::string_view base_url);

// Model lists ---------------------------------------------------------------

// A model or variant of a server's public catalogue, and its page there.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string url;
  bool operator==(const CatalogEntry&) const = default;
};

// The model the user chose, trimmed; AuthError "Choose a model before running
// this action." when there is none. Each server then applies its own rules.
std::string_view chosen_model(std::string_view model);
// 1 to 220 bytes of ASCII letters, digits and `punctuation`.
bool is_model_text(std::string_view text, std::string_view punctuation);
// "512 B", else two decimals of KB, MB, GB or TB.
std::string byte_size_text(std::uint64_t bytes);

// Depth first, since the lists' shape changes between versions: an object
// itself, then its arrays and objects by member name.
template <class Visit>
void walk_objects(const nlohmann::json& value, const Visit& visit) {
  if (value.is_array()) {
    for (const auto& element : value) walk_objects(element, visit);
  } else if (value.is_object()) {
    visit(value);
    for (const auto& [key, member] : value.items()) {
      if (member.is_array() || member.is_object()) walk_objects(member, visit);
    }
  }
}

// Output cleaning -----------------------------------------------------------

// How an escape character (U+001B) is dropped.
enum class EscapeRule {
  ToLetter,    // with everything up to and including the next ASCII letter
  CsiOrAlone,  // with "[" and up to a final U+0040..U+007E; alone otherwise
};
// Escape sequences and control characters but tab and line feed dropped (and
// U+007F..U+009F); a carriage return becomes a line feed.
std::string filter_output_characters(std::string_view raw, EscapeRule rule);
// Ends with one of the ten braille spinner frames.
bool ends_with_spinner_frame(std::string_view line);
// At most 12000 bytes on a character boundary; a cut one marked "… output truncated …".
std::string capped_output(std::string text);

}  // namespace tamsu::desktop::auth::local_server
