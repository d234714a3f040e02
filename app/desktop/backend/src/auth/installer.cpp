/*
 * Downloads a shell script over https, stores it in a fresh temporary folder and builds the bash
 * command that runs it. The returned object owns that folder, so it must outlive the run of its
 * command. A refused address, a failed fetch or a failed write throws AuthError.
 */
#include "installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include "tamsu/desktop/auth/error.hpp"
#include "web_get.hpp"

namespace tamsu::desktop::auth::detail {

FetchedScript::~FetchedScript() {
  // A moved-from object has an empty folder_, so only the last owner deletes.
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

core::process::Command FetchedScript::command() const {
  core::process::Command command;
  command.program = "/bin/bash";
  command.args = {script().string()};
  command.stdin_mode = core::process::Stdio::Null;
  return command;
}

asio::awaitable<FetchedScript> fetch_install_script(std::string url, std::chrono::milliseconds limit) {
  if (!url.starts_with("https://")) throw AuthError(fmt::format("Unable to download {}: not an https address", url));
  WebGet get;
  get.url = url;
  get.limit = limit;
  get.max_body = 1u << 20;
  get.loopback = false;
  auto answer = co_await web_get(std::move(get));
  if (auto* error = std::get_if<std::string>(&answer)) {
    throw AuthError(fmt::format("Unable to download {}: {}", url, *error));
  }
  auto& got = std::get<WebAnswer>(answer);
  if (got.status < 200 || got.status > 299) {
    throw AuthError(fmt::format("Unable to download {}: HTTP {}", url, got.status));
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tamsu-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw AuthError(fmt::format("Unable to download {}: no private folder", url));
  // Ownership starts before the write, so a throw below still removes the folder.
  FetchedScript fetched{std::filesystem::path(pattern)};
  {
    std::ofstream out(fetched.script(), std::ios::binary);
    out << got.body;
    // Buffered bytes may be written out only at close, so the check comes after it.
    out.close();
    if (!out) throw AuthError(fmt::format("Unable to download {}: the script could not be written", url));
  }
  co_return fetched;
}

}  // namespace tamsu::desktop::auth::detail
