/*
 * Finds out whether a newer release exists and words a note about it. A check loads a config from
 * settings and environment variables, answers from a cache file while that record is fresh, and
 * otherwise asks either the npm registry or a release URL, compares versions and stores the
 * result. The config's package name and current version act as the cache key, so a record made
 * under other values is ignored. File and network work blocks, so it runs in one job off the
 * coroutine, which turns failures back into exceptions. The default addresses are shared state
 * behind a mutex and can be replaced for a scope.
 */
#include "tamsu/cli/update_check.hpp"
#include "tamsu/cli/update_check_ui.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <variant>

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::cli::update_check {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// Guards the value inside sources_in_force; take it before calling that function and hold it while
// using the reference.
std::mutex g_sources_mutex;
// Built on first use, so it does not depend on the initialisation order of other globals.
UpdateSources& sources_in_force() {
  static UpdateSources value;
  return value;
}

// The variable when set and valid Unicode.
std::optional<std::string> variable(const char* name) {
  auto value = core::env::get(name);
  if (!value || !core::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Trimming serves only the test; the value returned keeps its surrounding blanks.
std::optional<std::string> non_blank_variable(const char* name) {
  auto value = variable(name);
  if (!value || core::text::trim(*value).empty()) return std::nullopt;
  return value;
}

// Digits with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here: "+24" gives 24, while "++24" fails
  // the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Catches values past 64 bits: 18446744073709551616 is one too many and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Saturates instead of wrapping, so a huge setting means a very long lifetime and not a short or
// negative one. 24 hours give 86400 seconds; 10^16 hours would need 3.6 * 10^19 seconds, more than
// 64 bits hold, and give the limit.
std::chrono::seconds ttl_from_hours(std::uint64_t hours) {
  using Rep = std::chrono::seconds::rep;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  std::uint64_t secs = 0;
  if (__builtin_mul_overflow(hours, std::uint64_t{3600}, &secs) || secs > limit) secs = limit;
  return std::chrono::seconds(static_cast<Rep>(secs));
}

// A clock set before 1970 gives 0, as the unsigned result cannot hold a negative time.
std::uint64_t now_unix_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Tells a real time of 0 from the clamped one in now_unix_secs, so the cache can leave out its age
// test.
bool clock_before_epoch() { return std::chrono::system_clock::now().time_since_epoch().count() < 0; }

std::optional<fs::path> running_executable() {
  std::error_code ec;
  // Linux keeps a link to the running program here. Where it cannot be read there is no path, and
  // npm_install_command falls back to npm.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// The source folder of the CMake build tree the program runs from, if any.
std::optional<std::string> source_tree_of(const fs::path& executable) {
  // Climbs from the program's folder towards the root. The nearest CMakeCache.txt decides, even
  // when it lacks the key, so an outer build tree is not taken by mistake.
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    if (cache) {
      for (std::string line; std::getline(cache, line);) {
        constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        if (line.starts_with(key)) return line.substr(key.size());
      }
      return std::nullopt;
    }
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Reads the inner object that cache_to_text writes; a missing release notes address is written
// there as null, hence the optional read.
void read_notice_fields(const json::Value& v, UpdateNotice& notice) {
  json::read_struct(
      v, "UpdateNotice",
      {
          {"latest_version", json::Required,
           [&](const json::Value& x) { notice.latest_version = json::read_string(x); }},
          {"install_command", json::Required,
           [&](const json::Value& x) { notice.install_command = json::read_string(x); }},
          {"changelog_url", json::Optional,
           [&](const json::Value& x) { notice.changelog_url = json::read_optional(x, json::read_string); }},
      });
}

// One record field under several names: a second one is a repeat.
struct AliasedText {
  std::optional<std::string> value;
  std::string_view name;
  void set(const json::Value& x) {
    // The error names the field by its main spelling, so "latestVersion" after "version" is
    // reported as a second `version`.
    if (value) json::fail_custom("duplicate field `" + std::string(name) + "`", x.position());
    value = json::read_string(x);
  }
};

}  // namespace

// Returns a copy made under the lock, so the caller can use it after the lock is gone, even while
// a replacement comes into force.
UpdateSources sources() {
  std::lock_guard lock(g_sources_mutex);
  return sources_in_force();
}

// Puts the replacement in force for the whole process, not just this thread, and keeps the old
// value for the destructor. Nested instances must end in reverse order, or an older value comes
// back too late.
ScopedUpdateSources::ScopedUpdateSources(UpdateSources replacement) {
  std::lock_guard lock(g_sources_mutex);
  previous_ = std::exchange(sources_in_force(), std::move(replacement));
}

ScopedUpdateSources::~ScopedUpdateSources() {
  std::lock_guard lock(g_sources_mutex);
  sources_in_force() = std::move(previous_);
}

// Throws on malformed text or a missing required field; load_cached_outcome treats that as having
// no cache.
UpdateCheckCache parse_cache(std::string_view text) {
  const json::Value v = json::parse(text);
  UpdateCheckCache cache;
  json::read_struct(
      v, "UpdateCheckCache",
      {
          {"package_name", json::Required, [&](const json::Value& x) { cache.package_name = json::read_string(x); }},
          {"current_version", json::Required,
           [&](const json::Value& x) { cache.current_version = json::read_string(x); }},
          {"checked_at_unix_secs", json::Required,
           [&](const json::Value& x) { cache.checked_at_unix_secs = json::read_u64(x); }},
          {"notice", json::Optional,
           [&](const json::Value& x) {
             cache.notice = json::read_optional(x, [](const json::Value& n) {
               UpdateNotice notice;
               read_notice_fields(n, notice);
               return notice;
             });
           }},
      });
  return cache;
}

// Writes every key, with null for an absent value, in the form parse_cache reads back.
std::string cache_to_text(const UpdateCheckCache& cache) {
  std::string out;
  json::Writer w(out, 2);
  w.begin_object();
  w.key("package_name").string(cache.package_name);
  w.key("current_version").string(cache.current_version);
  w.key("checked_at_unix_secs").u64(cache.checked_at_unix_secs);
  w.key("notice");
  if (cache.notice) {
    w.begin_object();
    w.key("latest_version").string(cache.notice->latest_version);
    w.key("install_command").string(cache.notice->install_command);
    w.key("changelog_url");
    if (cache.notice->changelog_url) {
      w.string(*cache.notice->changelog_url);
    } else {
      w.null();
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// A blank value counts as unset, so it cannot blank out the command shown to the user.
std::optional<std::string> explicit_install_command_override() {
  return non_blank_variable("TAMSU_UPDATE_CHECK_INSTALL");
}

// Picks the command by how the program seems to be installed. The wrapper variable is asked first,
// then the path of the executable, then a surrounding build tree; npm is the answer whenever
// nothing else fits.
std::string npm_install_command(std::string_view package, const std::optional<fs::path>& executable) {
  const std::string npm = "npm install -g " + std::string(package) + "@latest";
  if (auto wrapper = variable("TAMSU_NPM_WRAPPER_ACTIVE"); wrapper && *wrapper == "1") return npm;
  if (!executable) return npm;
  const std::string lowered = core::text::ascii_lower(executable->string());
  // Looks for the marker anywhere in the lowercased path, before the build tree is searched:
  // "/usr/lib/node_modules/x/bin/tamsu" matches the first one.
  for (const char* marker : {"node_modules", "homebrew", "npm"}) {
    if (lowered.find(marker) != std::string::npos) return npm;
  }
  // A program built from its source tree is updated by building it again there.
  if (auto source = source_tree_of(*executable)) {
    // The folder is quoted because it may hold spaces, and each "&&" stops the chain at the first
    // step that fails.
    return "cd " + shell_quote(*source) + " && git pull --ff-only && scripts/setup && scripts/build";
  }
  return npm;
}

// None means that the settings turn the check off. A package variable selects the npm registry and
// leaves release_url empty, which is how fetch_update_notice tells the two cases apart; otherwise
// a release URL is used.
std::optional<UpdateCheckConfig> load_config(const fs::path& cwd) {
  const auto settings = core::settings::Settings::load_merged(cwd);
  if (!settings.update_check.enabled) return std::nullopt;
  const UpdateSources where = sources();
  UpdateCheckConfig config;
  if (auto package = variable("TAMSU_UPDATE_CHECK_PACKAGE")) {
    config.package_name = *package;
    if (auto explicit_command = explicit_install_command_override()) {
      config.install_command = *explicit_command;
    } else {
      config.install_command = npm_install_command(*package, running_executable());
    }
  } else {
    std::string url = non_blank_variable("TAMSU_UPDATE_CHECK_URL").value_or(where.default_release_url);
    // The URL doubles as the package name, so a cache record from another URL does not match after
    // the variable changes.
    config.package_name = url;
    config.release_url = url;
    // Without an override this is a sentence for the reader and not a command to run.
    config.install_command = explicit_install_command_override().value_or("Install the latest Tamsu release from " +
                                                                          where.default_release_url);
  }
  config.changelog_url = variable("TAMSU_UPDATE_CHECK_CHANGELOG").value_or(where.default_release_url);
  std::uint64_t hours = settings.update_check.ttl_hours;
  if (auto text = variable("TAMSU_UPDATE_CHECK_TTL_HOURS")) {
    // Text that is no number leaves the hours from the settings in place.
    if (auto parsed = parse_u64(*text)) hours = *parsed;
  }
  config.ttl = ttl_from_hours(hours);
  config.current_version = std::string(kCurrentVersion);
  return config;
}

// The variable wins; otherwise the storage settings of the global scope decide, so the project
// folder has no say in where the cache lies.
fs::path cache_file_path() {
  if (auto explicit_path = variable("TAMSU_UPDATE_CHECK_CACHE_PATH")) return fs::path(*explicit_path);
  return core::config::update_check_cache_path(core::settings::Settings::load_global().storage);
}

// None means "ask the network": a file that is missing, unreadable, malformed, made for another
// package or version, or too old all end the same way.
std::optional<UpdateCheckOutcome> load_cached_outcome(const UpdateCheckConfig& config) {
  std::ifstream in(cache_file_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  UpdateCheckCache cache;
  try {
    cache = parse_cache(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The version test matters after an upgrade: a notice stored by the older program would
  // otherwise announce a release already running.
  if (cache.package_name != config.package_name || cache.current_version != config.current_version) {
    return std::nullopt;
  }
  if (!clock_before_epoch()) {
    const std::uint64_t now = now_unix_secs();
    // A record stamped in the future gets age 0, since the unsigned subtraction would wrap to a
    // huge age. With a lifetime of 86400 and a stamp of 1000, the record still holds at 87400 and
    // expires at 87401.
    const std::uint64_t age = now > cache.checked_at_unix_secs ? now - cache.checked_at_unix_secs : 0;
    if (age > static_cast<std::uint64_t>(config.ttl.count())) return std::nullopt;
  }
  // A record without a notice is an answer as well: the last check found nothing newer.
  if (!cache.notice) return UpdateCheckOutcome{UpdateCheckOutcome::Kind::UpToDate, std::nullopt};
  return UpdateCheckOutcome{UpdateCheckOutcome::Kind::Available, std::move(cache.notice)};
}

void store_cached_outcome(const UpdateCheckConfig& config, const std::optional<UpdateNotice>& notice) {
  const fs::path path = cache_file_path();
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) core::fs::create_private_directories(path.parent_path());
  const std::string text =
      cache_to_text(UpdateCheckCache{config.package_name, config.current_version, now_unix_secs(), notice});
  try {
    // Truncation keeps the tail of a longer old record from staying behind the new text. The error
    // is rethrown with the path in its message.
    core::fs::write_private_file(path, text, O_TRUNC);
  } catch (const core::IoError& e) {
    throw std::runtime_error("failed to write update check cache " + path.string() + ": " + e.message());
  }
}

// The slash of a scoped name would split the URL path, so "@team/tool" becomes "@team%2Ftool".
// Other characters pass through unchanged.
std::string encode_registry_package_name(std::string_view package) {
  std::string out;
  for (char c : package) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts a JSON record with several spellings for its fields, or just a version as plain text.
// Throws when neither yields a version.
ReleaseVersion parse_release_version_response(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) throw std::runtime_error("empty update version response");
  std::optional<json::Value> parsed;
  ReleaseVersion out;
  try {
    const json::Value v = json::parse(trimmed);
    AliasedText version{std::nullopt, "version"};
    AliasedText install{std::nullopt, "install_command"};
    AliasedText changelog{std::nullopt, "changelog_url"};
    // Makes one callback per spelling, with all spellings of a field sharing one target; the
    // targets are locals that outlive the read.
    auto set = [](AliasedText& target) { return [&target](const json::Value& x) { target.set(x); }; };
    json::read_struct(v, "HostedReleaseVersionResponse",
                      {
                          {"version", json::Optional, set(version)},
                          {"latestVersion", json::Optional, set(version)},
                          {"latest_version", json::Optional, set(version)},
                          {"install_command", json::Optional, set(install)},
                          {"installCommand", json::Optional, set(install)},
                          {"changelog_url", json::Optional, set(changelog)},
                          {"changelogUrl", json::Optional, set(changelog)},
                          {"releaseNotesUrl", json::Optional, set(changelog)},
                      });
    out.version = std::string(core::text::trim(version.value.value_or("")));
    // This is not a ReadError, so it leaves the function: a valid record without a version is not
    // tried again as bare text.
    if (out.version.empty()) throw std::runtime_error("update version response did not include a version");
    out.install_command = std::move(install.value);
    out.changelog_url = std::move(changelog.value);
    return out;
  } catch (const json::ReadError&) {
    // Not such a record: a bare version text, perhaps quoted.
  }
  std::string_view bare = trimmed;
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
  // Trimmed a second time because blanks may have stood inside the quotes.
  bare = core::text::trim(bare);
  if (bare.empty()) throw std::runtime_error("update version response did not include a version");
  out.version = std::string(bare);
  return out;
}

// Compares number by number, so 1.10.0 is newer than 1.9.3, which a text comparison would get
// wrong.
bool is_newer_version(std::string_view latest, std::string_view current) {
  auto pieces = [](std::string_view text) {
    // Suffixes are cut before splitting: "1.4.0-beta.2+5" leaves 1, 4 and 0. A piece that is not a
    // number counts as 0.
    std::string_view core_part = text.substr(0, text.find('-'));
    core_part = core_part.substr(0, core_part.find('+'));
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
      const auto dot = core_part.find('.', start);
      // For the last piece there is no dot, and the huge length that results is clipped by substr
      // to the end of the text.
      out.push_back(parse_u64(core_part.substr(start, dot - start)).value_or(0));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const auto l = pieces(latest);
  const auto c = pieces(current);
  // The shorter version is padded with zeros, so 1.2 and 1.2.0 are equal.
  for (std::size_t i = 0; i < std::max(l.size(), c.size()); ++i) {
    const std::uint64_t a = i < l.size() ? l[i] : 0;
    const std::uint64_t b = i < c.size() ? c[i] : 0;
    if (a != b) return a > b;
  }
  // With equal numbers only the step from a pre-release to its release counts: 1.3.0 is newer than
  // 1.3.0-rc.1, but rc.2 is not newer than rc.1.
  return latest.find('-') == std::string_view::npos && current.find('-') != std::string_view::npos;
}

std::optional<UpdateNotice> update_notice_from_latest_version(const UpdateCheckConfig& config, std::string_view latest,
                                                              const std::optional<std::string>& install_command,
                                                              const std::optional<std::string>& changelog_url) {
  if (!is_newer_version(latest, config.current_version)) return std::nullopt;
  // What the server sent wins over the config, field by field.
  return UpdateNotice{std::string(latest), install_command.value_or(config.install_command),
                      changelog_url ? changelog_url : config.changelog_url};
}

// Blocks until the reply is read, so it belongs in the job that check_for_updates starts. None
// means nothing newer; failures throw.
std::optional<UpdateNotice> fetch_update_notice(const UpdateCheckConfig& config) {
  const bool npm = !config.release_url;
  core::http::HttpRequest request;
  request.url =
      npm ? sources().npm_registry_origin + "/" + encode_registry_package_name(config.package_name) + "/latest"
          : *config.release_url;
  request.total_timeout = kFetchTimeout;
  core::http::HttpClient client;
  // Nobody else holds this token, so the timeout set above is what bounds the request.
  auto sent = client.send(std::move(request), core::CancellationToken{});
  if (!sent) throw std::runtime_error(sent.error().message());
  auto response = sent.take_response();
  std::string body;
  if (auto failure = response.read_body([&](std::string_view piece) {
        body.append(piece);
        return true;
      })) {
    throw std::runtime_error(failure->message());
  }
  const int status = response.status();
  // Nothing published under this name counts as no update, and the caller stores that. Other error
  // statuses throw, so they are not stored and the next check asks again.
  if (status == 404) return std::nullopt;
  if (status >= 400 && status <= 599)
    throw std::runtime_error("update check request failed with status " + std::to_string(status));
  if (npm) {
    std::string version;
    json::read_struct(json::parse(body), "NpmLatestResponse",
                      {{"version", json::Required, [&](const json::Value& x) { version = json::read_string(x); }}});
    // Only the version is taken from the registry; command and release notes come from the config.
    return update_notice_from_latest_version(config, version, std::nullopt, std::nullopt);
  }
  const auto release = parse_release_version_response(json::sanitize_utf8(body));
  return update_notice_from_latest_version(config, release.version, release.install_command, release.changelog_url);
}

// Gives one line, or two when the notice has a release notes address.
std::string build_update_available_note(const UpdateNotice& notice) {
  std::string out = "tamsu update available: " + notice.latest_version + " • use " + notice.install_command;
  if (notice.changelog_url) out += "\nrelease notes: " + *notice.changelog_url;
  return out;
}

asio::awaitable<UpdateCheckOutcome> check_for_updates(fs::path cwd, bool force) {
  // The job hands its failure back as text: the pool would replace the error with its own.
  using Result = std::variant<UpdateCheckOutcome, std::string>;
  auto job = [cwd = std::move(cwd), force]() -> Result {
    try {
      auto config = load_config(cwd);
      // Checks turned off give a default outcome, not an error, and neither cache nor network is
      // touched.
      if (!config) return UpdateCheckOutcome{};
      // Forcing skips only the reading of the cache; the fresh result is still stored for later
      // checks.
      if (!force) {
        if (auto cached = load_cached_outcome(*config)) return *cached;
      }
      auto notice = fetch_update_notice(*config);
      // Stored without a notice too, so checks within the lifetime need no request. A failed write
      // lands in the catch below, just like a failed fetch.
      store_cached_outcome(*config, notice);
      if (!notice) return UpdateCheckOutcome{UpdateCheckOutcome::Kind::UpToDate, std::nullopt};
      return UpdateCheckOutcome{UpdateCheckOutcome::Kind::Available, std::move(notice)};
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  Result result = co_await tools::run_blocking(std::move(job));
  // Turns the text back into an exception on the awaiting side, where callers expect it.
  if (auto* failure = std::get_if<std::string>(&result)) throw std::runtime_error(*failure);
  co_return std::get<UpdateCheckOutcome>(std::move(result));
}

void spawn_update_check_notice_task(const asio::any_io_executor& executor, fs::path cwd,
                                    std::function<void(std::string)> send_note) {
  // The lambda captures nothing and takes its data as parameters: those are moved into the
  // coroutine's own frame, while captures would die with the lambda object when this function
  // returns.
  auto task = [](fs::path dir, std::function<void(std::string)> send) -> asio::awaitable<void> {
    try {
      auto outcome = co_await check_for_updates(std::move(dir), false);
      if (outcome.kind == UpdateCheckOutcome::Kind::Available && outcome.notice && send) {
        send(build_update_available_note(*outcome.notice));
      }
    } catch (const std::exception& e) {
      // The check runs in the background unasked, so a failure goes to the debug log and not to
      // the user.
      core::log::module_logger("update_check")->debug("update check skipped: {}", e.what());
    }
  };
  // Returns at once, with nobody awaiting the task; send_note is called later from the coroutine
  // on the executor.
  asio::co_spawn(executor, task(std::move(cwd), std::move(send_note)), asio::detached);
}

void spawn_update_check_notice_task(const asio::any_io_executor& executor, fs::path cwd,
                                    core::async::UnboundedSender<tui::events::TuiCommand> ui) {
  // std::function needs a callable it can copy, so the sender sits behind a shared pointer and
  // every copy of the callback uses the same one.
  auto sender = std::make_shared<core::async::UnboundedSender<tui::events::TuiCommand>>(std::move(ui));
  spawn_update_check_notice_task(executor, std::move(cwd), [sender](std::string note) {
    sender->send(tui::events::cmd::Note{std::move(note), tui::events::TuiNoteKind::Highlight});
  });
}

}  // namespace tamsu::cli::update_check
