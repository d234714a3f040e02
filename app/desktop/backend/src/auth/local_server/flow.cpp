/*
 * Shared groundwork for the local model servers: running their command-line programs, cleaning
 * terminal output and checking ports, URLs and model names. run_program does the work in a
 * blocking job and leaves all product-specific wording and cleaning to the Driver it is given. The
 * text helpers are the pieces such a cleaner is built from: filter_output_characters first, then
 * line filtering with ends_with_spinner_frame, then capped_output.
 */
#include "tamsu/desktop/auth/local_server/flow.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "../cli_run.hpp"
#include "../web_get.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::local_server {

namespace text = core::text;

namespace {

constexpr std::size_t kCleanLimit = 12000;
constexpr std::size_t kMaxModelTextBytes = 220;
// Braille glyphs that terminal spinners cycle through; ends_with_spinner_frame compares their
// UTF-8 form with the end of a line.
constexpr std::array<char32_t, 10> kSpinnerFrames{U'\u280B', U'\u2819', U'\u2839', U'\u2838', U'\u283C',
                                                  U'\u2834', U'\u2826', U'\u2827', U'\u2807', U'\u280F'};

// Moves `i` past the escape sequence whose escape character was just read.
void skip_escape(std::string_view in, std::size_t& i, EscapeRule rule) {
  // This rule drops everything up to and including the next ASCII letter: after the escape in
  // "[2Kdone", it removes "[2K" and leaves "done".
  if (rule == EscapeRule::ToLetter) {
    while (i < in.size() && !text::is_ascii_alpha(in[i])) text::next_char(in, i);
    if (i < in.size()) ++i;
    return;
  }
  // Without a '[' only the escape character itself is dropped, and the text after it stays.
  if (i >= in.size() || in[i] != '[') return;
  // '[' is 0x5B and lies inside the range that ends a sequence below, so it must be stepped over
  // first or the loop would stop on it at once.
  ++i;
  while (i < in.size()) {
    char32_t d = text::next_char(in, i);
    // A character from 0x40 to 0x7E ends the sequence, as 'l' does in "[?25l". An unfinished
    // sequence consumes the rest of the input.
    if (d >= 0x40 && d <= 0x7E) return;
  }
}

std::string trimmed(std::string_view detail) { return std::string(text::trim(detail)); }

}  // namespace

std::string plain_failure(std::string_view label, std::string_view detail) {
  if (text::is_blank(detail)) return fmt::format("`{}` failed", label);
  return fmt::format("`{}` failed: {}", label, detail);
}

// Runs the command off the coroutine's executor and returns its cleaned output. An unsuccessful
// exit throws AuthError with the driver's wording. `driver` is held by reference across the wait,
// so it must outlive the call.
asio::awaitable<RunCapture> run_program(const Driver& driver, core::process::Command command, std::string label,
                                        std::optional<std::chrono::milliseconds> limit) {
  command.stdout_mode = core::process::Stdio::Pipe;
  command.stderr_mode = core::process::Stdio::Pipe;
  auto job = [&driver, command = std::move(command), label, limit]() -> RunCapture {
    core::process::RunOutput output = detail::run_cli(command, label, limit, kRawOutputLimit);
    RunCapture capture;
    capture.result.command = label;
    capture.result.status_code = output.status.code;
    capture.result.stdout_text = driver.clean(tools::utf8_lossy(output.stdout_bytes));
    capture.result.stderr_text = driver.clean(tools::utf8_lossy(output.stderr_bytes));
    if (!output.status.success()) {
      // stderr usually holds the reason for a failure; stdout serves only when stderr is blank
      // after cleaning.
      std::string detail = trimmed(capture.result.stderr_text);
      if (detail.empty()) detail = trimmed(capture.result.stdout_text);
      throw AuthError(driver.failure(label, detail));
    }
    // Moved out last, because the cleaning above still reads these bytes.
    capture.raw_stdout = std::move(output.stdout_bytes);
    return capture;
  };
  try {
    co_return co_await tools::run_blocking_as_thrown(std::move(job));
  } catch (const AuthError&) {
    // Already worded for the user, so it passes unchanged; the handler below would wrap it in a
    // second message.
    throw;
  } catch (const std::exception& e) {
    throw AuthError(fmt::format("Unable to join {} command: {}", driver.name, e.what()));
  }
}

// The error_code overload makes an unreadable path count as absent instead of throwing. is_folder
// and is_file work the same way.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Asks each shell in turn and returns the first answer. "-l" makes it a login shell, so PATH
// changes made in the user's profile count.
std::optional<std::string> shell_program_path(const std::vector<std::filesystem::path>& shells,
                                              std::string_view program) {
  const std::string lookup = fmt::format("command -v {}", program);
  for (const auto& shell : shells) {
    if (auto found = detail::lookup_output(shell.string(), {"-lc", lookup}, false)) return found;
  }
  return std::nullopt;
}

// Returns the port unchanged, or throws for 0 and anything above 65535.
std::uint32_t checked_port(std::uint32_t port) {
  if (port == 0 || port > 65535) throw AuthError("Port must be between 1 and 65535");
  return port;
}

bool is_local_http_url(const tools::web::Url& url) {
  auto host = url.hostname();
  return (url.scheme() == "http" || url.scheme() == "https") && host && detail::is_loopback_host(*host);
}

std::string_view trimmed_base_url(std::string_view base_url) {
  std::string_view t = text::trim(base_url);
  while (t.ends_with('/')) t.remove_suffix(1);
  return t;
}

// The result is a view into `model`, so the caller must keep that text alive. Blank input throws.
std::string_view chosen_model(std::string_view model) {
  std::string_view t = text::trim(model);
  if (t.empty()) throw AuthError("Choose a model before running this action.");
  return t;
}

// The limit counts bytes. Letters and digits are ASCII only, so a non-ASCII character fails unless
// its bytes are in `punctuation`.
bool is_model_text(std::string_view s, std::string_view punctuation) {
  if (s.empty() || s.size() > kMaxModelTextBytes) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return text::is_ascii_alnum(c) || punctuation.find(c) != std::string_view::npos; });
}

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at the last unit, so huge values stay in TB. For 4831838208 bytes, `value` starts at
  // 4718592 KB, two divisions bring it to 4.5 with `unit` at 2, and the result is "4.50 GB".
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

std::string filter_output_characters(std::string_view in, EscapeRule rule) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(in, i);
    if (c == U'\x1b') {
      skip_escape(in, i, rule);
      continue;
    }
    // Programs redraw a progress line after a carriage return; turning it into a newline makes
    // each redraw a separate line that callers can filter.
    if (c == U'\r') {
      out.push_back('\n');
    } else if (c == U'\t' || c == U'\n' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
      // Copies the original bytes of the character. Control characters, including 0x7F to 0x9F,
      // match neither branch and vanish.
      out.append(in.substr(start, i - start));
    }
  }
  return out;
}

bool ends_with_spinner_frame(std::string_view line) {
  for (char32_t frame : kSpinnerFrames) {
    std::string encoded;
    text::append_utf8(encoded, frame);
    if (line.ends_with(encoded)) return true;
  }
  return false;
}

// The limit is in bytes and covers the output only; the notice is added on top of it.
std::string capped_output(std::string out) {
  if (out.size() <= kCleanLimit) return out;
  return std::string(text::take_bytes(out, kCleanLimit)) + "\n\u2026 output truncated \u2026";
}

}  // namespace tamsu::desktop::auth::local_server
