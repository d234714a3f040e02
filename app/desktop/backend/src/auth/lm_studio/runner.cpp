/*
 * Runs `lms` commands for LM Studio and turns their terminal output into text fit to show a user.
 * lm_studio_driver() hands clean_command_output and friendly_lms_command_failure to
 * local_server::run_program, which cleans both output streams and builds the error when the
 * program exits unsuccessfully. run_command_capture keeps the raw stdout next to the cleaned text,
 * while run_command passes on only the cleaned result.
 */
#include "tamsu/desktop/auth/lm_studio/runner.hpp"

#include <fmt/format.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;

namespace {

// Both tests must hold, so an ordinary line such as "Loading model" without a spinner glyph at its
// end is kept.
bool is_spinner_line(std::string_view line) {
  return line.starts_with("Loading ") && local_server::ends_with_spinner_frame(line);
}

// The returned views point into `in`, so its storage must outlive them. Blank lines are dropped.
std::vector<std::string_view> trimmed_lines(std::string_view in) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = text::trim(in.substr(pos, end - pos));
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

std::string clean_command_output(std::string_view raw) {
  std::string filtered = local_server::filter_output_characters(raw, local_server::EscapeRule::CsiOrAlone);
  std::string out;
  std::string_view last;
  bool any = false;
  for (std::string_view line : trimmed_lines(filtered)) {
    // The filter above already consumed sequences that still had their escape character; these are
    // the same cursor codes left as plain text without it.
    if (line == "[?25l" || line == "[?25h" || line == "[2K" || line == "[1G") continue;
    if (is_spinner_line(line)) continue;
    // Compared with the last line kept, not the last line read, so repeats with only spinner lines
    // between them also collapse into one.
    if (any && line == last) continue;
    if (any) out.push_back('\n');
    out.append(line);
    last = line;
    any = true;
  }
  // Capped last, so dropped spinner lines and repeats don't use up the limit.
  return local_server::capped_output(std::move(out));
}

std::string friendly_lms_command_failure(std::string_view label, std::string_view detail) {
  if (text::is_blank(detail)) return local_server::plain_failure(label, detail);
  std::string lower = text::to_lower_full(detail);
  // The second form needs both phrases, because a failed authentication alone could concern
  // something other than the CLI's key.
  bool passkey =
      lower.find("invalid passkey") != std::string::npos ||
      (lower.find("failed to authenticate") != std::string::npos && lower.find("lms cli client") != std::string::npos);
  if (!passkey) return local_server::plain_failure(label, detail);
  return fmt::format(
      "LM Studio rejected the lms CLI passkey while running `{}`. This usually means the running LM Studio app and "
      "the lms CLI/key on disk are out of sync. Quit LM Studio completely. Open LM Studio again, then in Tamsu open "
      "Authentication \u2192 LM Studio and click Check setup / Refresh installed. If it still fails, update LM "
      "Studio and click Add lms to PATH so Tamsu uses LM Studio's bundled CLI.\n\nOriginal lms output:\n{}",
      label, detail);
}

std::string result_output_summary(const DesktopLmStudioCommandResult& result) {
  std::vector<std::string_view> lines = trimmed_lines(text::trim(result.stdout_text));
  for (auto line : trimmed_lines(text::trim(result.stderr_text))) lines.push_back(line);
  // Keeps the last four lines. With three stdout lines and two stderr lines, `first` is 1 and the
  // oldest stdout line goes; stderr comes last and so survives longest.
  std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(lines[i]);
  }
  return out;
}

// Static because run_program's blocking job holds the driver by reference.
const local_server::Driver& lm_studio_driver() {
  static const local_server::Driver driver{"LM Studio", clean_command_output, friendly_lms_command_failure};
  return driver;
}

asio::awaitable<RunCapture> run_command_capture(core::process::Command command, std::string label,
                                                std::optional<std::chrono::milliseconds> limit) {
  co_return co_await local_server::run_program(lm_studio_driver(), std::move(command), std::move(label), limit);
}

asio::awaitable<DesktopLmStudioCommandResult> run_command(core::process::Command command, std::string label,
                                                          std::optional<std::chrono::milliseconds> limit) {
  auto capture = co_await run_command_capture(std::move(command), std::move(label), limit);
  co_return std::move(capture.result);
}

}  // namespace tamsu::desktop::auth::lm_studio
