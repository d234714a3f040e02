#include "tamsu/cli/program/entry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "tamsu/cli/program/exit_status.hpp"
#include "tamsu/cli/program/list_models.hpp"
#include "tamsu/cli/program/print_mode.hpp"
#include "tamsu/cli/program/subcommand.hpp"
#include "tamsu/cli/program/terminal_line.hpp"
#include "tamsu/cli/program/text_file.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::cli::program {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplatesFolder = "system-prompts";

// The error and the chain of its causes, as "Error: " prints them.
std::string error_chain(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    text += ": " + error_chain(cause);
  } catch (...) {
  }
  return text;
}

void print_template_not_found(const std::string& name) {
  std::string err = fmt::format("Error: system prompt template '{}' not found under {}\n", name,
                                core::config::preferred_global_resource_dir(kTemplatesFolder).string());
  err += "Available templates (tamsu --list-templates):\n";
  for (const auto& [template_name, _] : list_system_prompt_templates()) err += fmt::format("  {}\n", template_name);
  std::fputs(err.c_str(), stderr);
}

// Steps 8 and 9: the system prompt from a template or an "@file".
void resolve_system_prompt(Cli& cli) {
  if (cli.system_prompt_template) {
    auto path = resolve_system_prompt_template_path(*cli.system_prompt_template);
    if (!path) {
      print_template_not_found(*cli.system_prompt_template);
      throw ReportedFailure{1};
    }
    cli.system_prompt = read_text_file(*path);
    return;
  }
  if (cli.system_prompt && cli.system_prompt->starts_with("@")) {
    std::string file = cli.system_prompt->substr(1);
    try {
      cli.system_prompt = read_text_file(file);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("Error: could not read system prompt file '{}': {}\n", file, e.what()).c_str(), stderr);
      throw ReportedFailure{1};
    }
  }
}

constexpr std::size_t kMaxStdinPrompt = 16 * 1024 * 1024;

// With -p, no prompt words and a standard input that is not a terminal, the
// input is the prompt: UTF-8, at most 16 MiB, one final line feed dropped;
// blank input is no prompt.
void read_prompt_from_stdin(Cli& cli) {
  if (!cli.print || !cli.messages.empty() || ::isatty(STDIN_FILENO)) return;
  std::string text = core::fs::read_all(STDIN_FILENO, kMaxStdinPrompt);
  if (text.size() > kMaxStdinPrompt) throw std::runtime_error("standard input is larger than 16 MiB");
  if (!core::text::is_valid_utf8(text)) throw std::runtime_error("standard input is not valid UTF-8");
  if (text.ends_with('\n')) text.pop_back();
  if (!core::text::is_blank(text)) cli.messages.push_back(std::move(text));
}

asio::awaitable<void> start_up(Cli cli, const ProgramHooks& hooks, core::CancellationToken cancel) {
  // Step 2: later relative paths resolve against -C.
  if (cli.cwd) {
    std::error_code ec;
    fs::current_path(*cli.cwd, ec);
    if (ec) throw std::runtime_error(fmt::format("could not change to '{}': {}", *cli.cwd, ec.message()));
  }
  // Step 3: only the compatibility mode is read here, a display choice that
  // needs no trust decision; the sessions take theirs from the runtime view.
  {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec && hooks.set_compatibility_mode && core::settings::Settings::load_merged(here).compatibility_mode) {
      hooks.set_compatibility_mode(true);
    }
  }
  // Step 4.
  install_logging(core::env::get("SPDLOG_LEVEL"), cli.verbose, cli.print);

  if (cli.command) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::current_path(), ec);
    if (ec) throw std::runtime_error(fmt::format("could not resolve the working directory: {}", ec.message()));
    co_await run_subcommand(cli, canonical);
    co_return;
  }
  if (cli.list_templates) {
    std::fputs(render_template_listing(list_system_prompt_templates()).c_str(), stdout);
    co_return;
  }
  if (cli.list_models) {
    std::optional<std::string> search = *cli.list_models;
    if (!search && !cli.messages.empty() && cli.messages.front().find(' ') == std::string::npos) {
      search = cli.messages.front();
    }
    co_await list_models(search);
    co_return;
  }
  resolve_system_prompt(cli);
  if (cli.print) {
    read_prompt_from_stdin(cli);
    co_await run_print_mode(std::move(cli), std::move(cancel));
    co_return;
  }
  if (!hooks.run_tui_entry) throw std::runtime_error("the terminal client is not available in this build; use -p");
  co_await hooks.run_tui_entry(std::move(cli));
}

bool hang_up_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

std::map<std::string, fs::path> list_system_prompt_templates() {
  std::map<std::string, fs::path> out;
  for (const auto& folder : core::config::global_resource_dir_candidates(kTemplatesFolder)) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || type_ec) continue;
      std::string ext = path.extension().string();
      std::string stem = path.stem().string();
      if (ext != ".md" || stem.empty() || !core::text::is_valid_utf8(stem)) continue;
      out.try_emplace(stem, path);
    }
  }
  return out;
}

std::optional<fs::path> resolve_system_prompt_template_path(const std::string& name) {
  for (const auto& folder : core::config::global_resource_dir_candidates(kTemplatesFolder)) {
    fs::path candidate = folder / (name + ".md");
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string template_description(const fs::path& file) {
  std::string text;
  try {
    text = read_text_file(file);
  } catch (const std::exception&) {
    return "";
  }
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = core::text::trim(line);
    if (!trimmed.empty() && trimmed != "---") {
      while (trimmed.starts_with("# ")) trimmed.remove_prefix(2);
      trimmed = core::text::trim(trimmed);
      if (trimmed.size() > 60) return std::string(core::text::take_bytes(trimmed, 57)) + "...";
      return std::string(trimmed);
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return "";
}

std::string render_template_listing(const std::map<std::string, fs::path>& templates) {
  if (templates.empty()) {
    return fmt::format("No templates directory. Create templates at:\n  {}/\n",
                       core::config::preferred_global_resource_dir(kTemplatesFolder).string());
  }
  std::string out;
  for (const auto& [name, path] : templates) out += fmt::format("  {:<20} {}\n", name, template_description(path));
  return out;
}

void install_logging(const std::optional<std::string>& env_filter, bool verbose, bool print) {
  auto logger = spdlog::stderr_color_mt("tamsu");
  spdlog::set_default_logger(logger);
  std::string directives;
  if (env_filter) {
    std::stringstream parts(*env_filter);
    std::string part;
    while (std::getline(parts, part, ',')) {
      if (part.find('=') == std::string::npos) continue;  // the mode's level replaces a bare level
      directives += part + ",";
    }
  }
  directives += verbose ? "debug" : print ? "warn" : "error";
  spdlog::cfg::helpers::load_levels(directives);
}

int run_program(int argc, char** argv, const ProgramHooks& hooks) {
  Cli cli = parse_cli_or_exit(argc, argv);
  int status = 0;
  std::exception_ptr failure;
  std::atomic<int> signalled{0};
  try {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    core::CancellationToken cancel;
    // Ctrl-C, SIGTERM and a hang-up cancel the turn; the program then ends
    // with 128 plus the signal's number. Work that does not watch the token (a
    // plugin host starting, a package install) is given a few seconds before
    // the exit. A hang-up ignored from the start (nohup) stays ignored. The
    // full-screen client restores the terminal in its own handler, which then
    // passes the signal on to this one. That client ends on the signal by
    // itself, and may have ended before its watch here is heard: then no
    // grace is started, as nothing is left to wait for.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    if (!hang_up_ignored()) signals.add(SIGHUP);
    asio::steady_timer grace(io);
    bool ended = false;
    signals.async_wait([&](const asio::error_code& ec, int number) {
      if (ec) return;
      signalled = number;
      if (ended) return;
      cancel.cancel();
      grace.expires_after(std::chrono::seconds(5));
      grace.async_wait([&](const asio::error_code& wait_ec) {
        if (wait_ec) return;
        std::fflush(stdout);
        std::_Exit(128 + signalled.load());
      });
    });
    auto body = start_up(std::move(cli), hooks, cancel);
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      ended = true;
      failure = e;
      signals.cancel();
      grace.cancel();
      work.reset();
    });
    io.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ReportedFailure& exit) {
      status = exit.status;
    } catch (const std::exception& e) {
      print_line(stderr, "Error: " + error_chain(e));
      status = 1;
    } catch (...) {
      print_line(stderr, "Error: unknown failure");
      status = 1;
    }
  }
  if (signalled) status = 128 + signalled.load();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace tamsu::cli::program
