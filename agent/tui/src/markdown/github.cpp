/*
 * Turns GitHub issue references in text into terminal hyperlinks. auto_link_outside_link_syntax
 * leaves existing Markdown links as they are and passes the text around them to
 * auto_link_github_refs, which links owner/repo#12 forms first and then bare #12 forms. A bare
 * form needs the repository of the current directory, which comes from git and is cached per
 * directory. A byte budget, passed along by the caller, bounds how much the links may add.
 */
#include "tamsu/tui/markdown/github.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/regex.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui::markdown::github {
namespace {

using core::text::Regex;

// A `git` that hangs (a network file system, a credential prompt) must not
// stall the screen: after this the directory counts as having no repository.
constexpr std::chrono::milliseconds kGitTimeout{2000};

// Patterns live for the process and are never destroyed.
const Regex& full_reference() {
  static const Regex& re = *new Regex(R"(\b([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+)#(\d+)\b)", "valid reference regex");
  return re;
}
// Group 1 takes the character before the "#", or nothing at the start, so "repo#12" and "a/#12" do
// not match; group 2 is the number.
const Regex& bare_reference() {
  static const Regex& re = *new Regex(R"((^|[^A-Za-z0-9_/.-])#(\d+)\b)", "valid reference regex");
  return re;
}
// The lazy second name leaves a trailing ".git" out, and [:/] accepts both the ssh and the https
// form.
const Regex& remote_url() {
  static const Regex& re =
      *new Regex(R"(github\.com[:/]([A-Za-z0-9_.-]+)/([A-Za-z0-9_.-]+?)(?:\.git)?$)", "valid remote regex");
  return re;
}

std::string issue_address(std::string_view slug, std::string_view number) {
  std::string out = "https://github.com/";
  out.append(slug);
  out.append("/issues/");
  out.append(number);
  return out;
}

// Invalid bytes become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) core::text::append_utf8(out, core::text::next_char(bytes, i));
  return out;
}

// Failures end in nullopt: a timeout, a non-zero exit, an empty answer, or a remote that is not on
// GitHub.
std::optional<std::string> ask_git(const std::filesystem::path& dir) {
  core::process::Command command;
  command.program = "git";
  command.args = {"config", "--get", "remote.origin.url"};
  command.cwd = dir;
  command.stdin_mode = core::process::Stdio::Null;
  command.stderr_mode = core::process::Stdio::Null;
  core::process::RunOptions options;
  options.timeout = kGitTimeout;
  options.max_output_bytes = 64 * 1024;
  try {
    auto out = core::process::run(command, options);
    if (out.end != core::process::PumpEnd::Exited || !out.status.success()) return std::nullopt;
    std::string url(core::text::trim(lossy_utf8(out.stdout_bytes)));
    if (url.empty()) return std::nullopt;
    std::string slug = slug_from_remote_url(url);
    if (slug.empty()) return std::nullopt;
    return slug;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The lock is not held while git runs, so two threads may ask about one directory at once; both
// then store their answer. A missing repository is cached as well and not asked for again.
std::optional<std::string> repository_slug() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  static std::mutex& mutex = *new std::mutex;
  static auto& cache = *new std::map<std::filesystem::path, std::optional<std::string>>;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(dir); it != cache.end()) return it->second;
  }
  auto slug = ask_git(dir);
  std::lock_guard lock(mutex);
  cache[dir] = slug;
  return slug;
}

}  // namespace

// A text of 1000 bytes may grow by 18384 bytes.
std::size_t link_budget(std::size_t text_bytes) { return 2 * text_bytes + 16 * 1024; }

std::string create_hyperlink(std::string_view target, std::string_view text) {
  std::string out = "\x1b]8;;";
  out.append(target);
  out.push_back('\x07');
  out.append(text);
  out.append("\x1b]8;;\x07");
  return out;
}

// open_brackets carries the depth of unclosed "[" into the next call, and budget shrinks by the
// bytes added. In "#1 [#2](x) #3" the pieces "#1 " and " #3" go to linking, while "[#2](x)" is
// copied unchanged.
std::string auto_link_outside_link_syntax(std::string_view text, std::size_t& open_brackets, std::size_t& budget) {
  std::string out;
  std::size_t plain_from = 0;
  auto link_plain = [&](std::size_t end) {
    std::string_view piece = text.substr(plain_from, end - plain_from);
    std::string linked = auto_link_github_refs(piece, budget);
    budget -= linked.size() - piece.size();
    out += linked;
    plain_from = end;
  };
  auto keep = [&](std::size_t end) {
    out.append(text.substr(plain_from, end - plain_from));
    plain_from = end;
  };
  // After the "]" at `at`: past its "(destination)" when one follows.
  auto past_destination = [&](std::size_t at) {
    if (at + 1 >= text.size() || text[at + 1] != '(') return at + 1;
    std::size_t close = text.find(')', at + 2);
    return close == std::string_view::npos ? text.size() : close + 1;
  };
  std::size_t i = 0;
  if (open_brackets > 0) {
    for (; i < text.size() && open_brackets > 0; ++i) {
      if (text[i] == '[') ++open_brackets;
      if (text[i] == ']') --open_brackets;
    }
    // When the depth reached 0, i is one past the "]" that closed the last bracket, so i - 1
    // points at it.
    keep(open_brackets > 0 ? text.size() : past_destination(i - 1));
    i = plain_from;
  }
  while (i < text.size()) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    std::size_t depth = 0, close = i;
    for (; close < text.size(); ++close) {
      if (text[close] == '[') ++depth;
      if (text[close] == ']' && --depth == 0) break;
    }
    // No closing bracket in this text: the rest is copied unlinked, and the depth tells the next
    // call how many "]" to expect.
    if (close == text.size()) {
      link_plain(i);
      keep(text.size());
      open_brackets = depth;
      return out;
    }
    if (close + 1 < text.size() && (text[close + 1] == '(' || text[close + 1] == '[')) {
      link_plain(i);
      keep(past_destination(close));
      i = plain_from;
      continue;
    }
    ++i;  // brackets of ordinary text: linked with the rest
  }
  link_plain(text.size());
  return out;
}

std::string slug_from_remote_url(std::string_view url) {
  auto m = remote_url().find(url);
  if (!m) return {};
  std::string slug(m->group(url, 1));
  slug.push_back('/');
  slug.append(m->group(url, 2));
  return slug;
}

std::string auto_link_github_refs(std::string_view text, std::size_t max_added) {
  // Every reference has a "#": without one there is nothing to link and no
  // need to know the repository.
  if (text.find('#') == std::string_view::npos) return std::string(text);
  auto slug = repository_slug();
  std::size_t added = 0;
  // The link, unless it would pass the budget (then the reference as it was).
  auto link = [&](std::string out, std::string_view reference) {
    // Only the growth counts: a "#12" in repository a/b gains 44 bytes, 32 for the address and 12
    // for the escape codes. added never passes max_added, so the subtraction below cannot wrap.
    std::size_t grows = out.size() - reference.size();
    if (grows > max_added - added) return std::string(reference);
    added += grows;
    return out;
  };
  std::string linked;
  std::size_t last = 0;
  for (const auto& m : full_reference().find_all(text)) {
    linked.append(text.substr(last, m.start() - last));
    std::string repo(m.group(text, 1));
    repo.push_back('/');
    repo.append(m.group(text, 2));
    linked.append(link(create_hyperlink(issue_address(repo, m.group(text, 3)), m.group(text, 0)), m.group(text, 0)));
    last = m.end();
  }
  linked.append(text.substr(last));
  if (!slug) return linked;

  // This pass reads the output of the first one. The links made there hold no new matches, as
  // their address has no "#" and their visible text has a name right before it.
  std::string out;
  std::string_view subject = linked;
  last = 0;
  for (const auto& m : bare_reference().find_all(subject)) {
    // Group 1 ends where the "#" begins: in "see #12" it covers the space at 3, so hash is 4 and
    // the reference is "#12".
    std::size_t hash = m.groups[1].second;
    std::string_view reference = subject.substr(hash, m.end() - hash);
    out.append(subject.substr(last, hash - last));
    out.append(link(create_hyperlink(issue_address(*slug, m.group(subject, 2)), reference), reference));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace tamsu::tui::markdown::github
