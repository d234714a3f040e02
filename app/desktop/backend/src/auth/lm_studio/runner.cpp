#include "tamsu/desktop/auth/lm_studio/runner.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "../cli_run.hpp"
#include "../nullable.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::auth::lm_studio {

namespace text = core::text;

namespace {

constexpr std::size_t kCleanLimit = 12000;

constexpr std::array<char32_t, 10> kSpinnerFrames{U'\u280B', U'\u2819', U'\u2839', U'\u2838', U'\u283C',
                                                  U'\u2834', U'\u2826', U'\u2827', U'\u2807', U'\u280F'};

// Escape sequences and control characters out; carriage returns become line feeds.
std::string filter_characters(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t start = i;
    char32_t c = text::next_char(in, i);
    if (c == U'\x1b') {
      if (i < in.size() && in[i] == '[') {
        ++i;
        while (i < in.size()) {
          char32_t d = text::next_char(in, i);
          if (d >= 0x40 && d <= 0x7E) break;
        }
      }
      continue;
    }
    if (c == U'\r') {
      out.push_back('\n');
    } else if (c == U'\t' || c == U'\n' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) {
      out.append(in.substr(start, i - start));
    }
  }
  return out;
}

bool is_spinner_line(std::string_view line) {
  if (!line.starts_with("Loading ")) return false;
  for (char32_t frame : kSpinnerFrames) {
    std::string encoded;
    text::append_utf8(encoded, frame);
    if (line.ends_with(encoded)) return true;
  }
  return false;
}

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

std::string trimmed(std::string_view detail) { return std::string(text::trim(detail)); }

}  // namespace

nlohmann::ordered_json to_json(const DesktopLmStudioCommandResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["command"] = result.command;
  out["statusCode"] = detail::value_or_null(result.status_code);
  out["stdout"] = result.stdout_text;
  out["stderr"] = result.stderr_text;
  return out;
}

std::string clean_command_output(std::string_view raw) {
  std::string filtered = filter_characters(raw);
  std::string out;
  std::string_view last;
  bool any = false;
  for (std::string_view line : trimmed_lines(filtered)) {
    if (line == "[?25l" || line == "[?25h" || line == "[2K" || line == "[1G") continue;
    if (is_spinner_line(line)) continue;
    if (any && line == last) continue;
    if (any) out.push_back('\n');
    out.append(line);
    last = line;
    any = true;
  }
  if (out.size() > kCleanLimit) {
    std::string cut(text::take_bytes(out, kCleanLimit));
    cut += "\n\u2026 output truncated \u2026";
    return cut;
  }
  return out;
}

std::string friendly_lms_command_failure(std::string_view label, std::string_view detail) {
  if (text::is_blank(detail)) return fmt::format("`{}` failed", label);
  std::string lower = text::to_lower_full(detail);
  bool passkey =
      lower.find("invalid passkey") != std::string::npos ||
      (lower.find("failed to authenticate") != std::string::npos && lower.find("lms cli client") != std::string::npos);
  if (!passkey) return fmt::format("`{}` failed: {}", label, detail);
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
  std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(lines[i]);
  }
  return out;
}

asio::awaitable<RunCapture> run_command_capture(core::process::Command command, std::string label,
                                                std::optional<std::chrono::milliseconds> limit) {
  command.stdout_mode = core::process::Stdio::Pipe;
  command.stderr_mode = core::process::Stdio::Pipe;
  auto job = [command = std::move(command), label, limit]() -> RunCapture {
    core::process::RunOutput output = detail::run_cli(command, label, limit, kRawOutputLimit);
    RunCapture capture;
    capture.result.command = label;
    capture.result.status_code = output.status.code;
    capture.result.stdout_text = clean_command_output(tools::utf8_lossy(output.stdout_bytes));
    capture.result.stderr_text = clean_command_output(tools::utf8_lossy(output.stderr_bytes));
    if (!output.status.success()) {
      std::string detail = trimmed(capture.result.stderr_text);
      if (detail.empty()) detail = trimmed(capture.result.stdout_text);
      throw AuthError(friendly_lms_command_failure(label, detail));
    }
    capture.raw_stdout = std::move(output.stdout_bytes);
    return capture;
  };
  try {
    co_return co_await tools::run_blocking_as_thrown(std::move(job));
  } catch (const AuthError&) {
    throw;
  } catch (const std::exception& e) {
    throw AuthError(fmt::format("Unable to join LM Studio command: {}", e.what()));
  }
}

asio::awaitable<DesktopLmStudioCommandResult> run_command(core::process::Command command, std::string label,
                                                          std::optional<std::chrono::milliseconds> limit) {
  auto capture = co_await run_command_capture(std::move(command), std::move(label), limit);
  co_return std::move(capture.result);
}

}  // namespace tamsu::desktop::auth::lm_studio
