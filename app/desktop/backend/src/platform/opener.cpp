#include "tamsu/desktop/platform/opener.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file_manager_dbus.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::platform {

namespace fs = std::filesystem;

namespace {

std::string status_text(const core::process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  int signal = status.signal.value_or(0);
  const char* name = ::sigabbrev_np(signal);
  return "signal: " + std::to_string(signal) + (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
}

// The link's scheme in lower case, when it has one.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return core::text::ascii_lower(scheme);
}

// Whether anyone may run the file as a program.
bool executable(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

constexpr std::size_t kSniffBytes = 64 * 1024;
// A zip's directory is read up to this size; an office document's is far smaller.
constexpr std::size_t kMaxZipDirectory = 1 << 20;

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Up to `length` bytes of `fd` from `offset`.
std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The names in a zip's central directory; nothing when it cannot be read.
std::optional<std::vector<std::string>> zip_names(int fd, std::uint64_t size) {
  const std::uint64_t tail_length = std::min<std::uint64_t>(size, 22 + 65535);
  const std::string tail = read_at(fd, size - tail_length, static_cast<std::size_t>(tail_length));
  const auto end = tail.size() < 22 ? std::string::npos : tail.rfind("PK\x05\x06", tail.size() - 22);
  if (end == std::string::npos) return std::nullopt;
  const std::uint32_t length = le32(tail, end + 12), offset = le32(tail, end + 16);
  if (length > kMaxZipDirectory || std::uint64_t{offset} + length > size) return std::nullopt;
  const std::string directory = read_at(fd, offset, length);
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 46 <= directory.size() && directory.compare(at, 4, "PK\x01\x02") == 0;) {
    const std::size_t name = le16(directory, at + 28), extra = le16(directory, at + 30),
                      comment = le16(directory, at + 32);
    if (at + 46 + name > directory.size()) return std::nullopt;
    names.push_back(directory.substr(at + 46, name));
    at += 46 + name + extra + comment;
  }
  return names;
}

// An OpenDocument file names its type in a first, stored entry "mimetype".
bool open_document(std::string_view head) {
  if (head.size() < 38 || le16(head, 8) != 0 || le16(head, 26) != 8 || head.substr(30, 8) != "mimetype") return false;
  const std::size_t data = 38 + le16(head, 28);
  const std::size_t length = le32(head, 18);
  if (data + length > head.size()) return false;
  const std::string_view type = head.substr(data, length);
  for (std::string_view kind : {"text", "spreadsheet", "presentation", "graphics"}) {
    if (type == "application/vnd.oasis.opendocument." + std::string(kind)) return true;
  }
  return false;
}

// An Office Open XML document: its content types and a document part.
bool office_open_xml(int fd, std::uint64_t size) {
  const auto names = zip_names(fd, size);
  if (!names) return false;
  const auto has = [&](std::string_view name) { return std::find(names->begin(), names->end(), name) != names->end(); };
  return has("[Content_Types].xml") &&
         (has("word/document.xml") || has("xl/workbook.xml") || has("ppt/presentation.xml"));
}

bool plain_text(std::string_view head, bool cut) {
  if (head.find('\0') != std::string_view::npos) return false;
  // A read cut off inside a character is still text.
  std::string_view whole = head;
  if (cut) {
    std::size_t keep = whole.size();
    for (std::size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(whole[keep - 1]) & 0xC0) == 0x80;
         ++back)
      --keep;
    if (keep > 0 && static_cast<unsigned char>(whole[keep - 1]) >= 0xC0) --keep;
    whole = whole.substr(0, keep);
  }
  if (!core::text::is_valid_utf8(whole)) return false;
  if (whole.starts_with("\xEF\xBB\xBF")) whole.remove_prefix(3);
  if (whole.starts_with("#!")) return false;
  const auto first = whole.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && whole[first] == '<') return false;
  return whole.find("Desktop Entry]") == std::string_view::npos && whole.find("[Desktop ") == std::string_view::npos;
}

// The kind the first bytes say, and whether the content alone says it
// (the opener would find the same kind without a name).
struct Sniffed {
  Viewable kind;
  bool by_content = true;
};

std::optional<Sniffed> sniff(int fd, std::uint64_t size) {
  const std::string head = read_at(fd, 0, kSniffBytes);
  const std::string_view h = head;
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return h.substr(std::min(offset, h.size())).starts_with(magic);
  };
  if (at(0, "\x89PNG\r\n\x1a\n") || at(0, "\xFF\xD8\xFF") || at(0, "GIF87a") || at(0, "GIF89a") ||
      (at(0, "RIFF") && at(8, "WEBP")) || at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4)) ||
      (at(0, "BM") && h.size() >= 18 && le32(h, 14) >= 12 && le32(h, 14) <= 124))
    return Sniffed{Viewable::Picture};
  if (at(4, "ftyp")) {
    const std::string_view brand = h.substr(8, 4);
    for (std::string_view picture : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
      if (brand == picture) return Sniffed{Viewable::Picture};
    }
    return Sniffed{Viewable::Media};
  }
  if (at(0, "%PDF-")) return Sniffed{Viewable::Pdf};
  if (at(0, "ID3") || at(0, "fLaC") || at(0, "OggS") || (at(0, "RIFF") && (at(8, "WAVE") || at(8, "AVI "))) ||
      (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) || at(0, "\x1A\x45\xDF\xA3") ||
      at(0, std::string_view("\0\0\x01\xBA", 4)) || at(4, "moov") || at(4, "mdat") ||
      (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF &&
       (static_cast<unsigned char>(h[1]) & 0xF6) == 0xF0) ||
      (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF && (static_cast<unsigned char>(h[1]) & 0xE6) == 0xE2))
    return Sniffed{Viewable::Media};
  if (at(0, "{\\rtf")) return Sniffed{Viewable::Office, false};
  if (at(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return Sniffed{Viewable::Office, false};
  if (at(0, "PK\x03\x04")) {
    if (open_document(h) || office_open_xml(fd, size)) return Sniffed{Viewable::Office, false};
    return std::nullopt;
  }
  if (plain_text(h, size > head.size())) return Sniffed{Viewable::Text};
  return std::nullopt;
}

// The endings a name of each kind may have.
bool ending_of(Viewable kind, std::string_view ending) {
  static constexpr std::string_view kPicture[] = {".png", ".jpg", ".jpeg", ".jpe",  ".jfif", ".gif", ".webp",
                                                  ".bmp", ".tif", ".tiff", ".heic", ".heif", ".avif"};
  static constexpr std::string_view kPdf[] = {".pdf"};
  static constexpr std::string_view kText[] = {".txt", ".text", ".md", ".markdown", ".csv", ".tsv", ".log", ".json"};
  static constexpr std::string_view kMedia[] = {".mp3", ".m4a", ".aac",  ".flac", ".ogg", ".oga", ".opus",
                                                ".wav", ".aif", ".aiff", ".mp4",  ".m4v", ".mov", ".webm",
                                                ".mkv", ".avi", ".ogv",  ".3gp",  ".mpg", ".mpeg"};
  static constexpr std::string_view kOffice[] = {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx",
                                                 ".odt", ".ods",  ".odp", ".odg",  ".rtf"};
  const auto in = [&](const auto& list) {
    return std::find(std::begin(list), std::end(list), ending) != std::end(list);
  };
  switch (kind) {
    case Viewable::Picture: return in(kPicture);
    case Viewable::Pdf: return in(kPdf);
    case Viewable::Text: return in(kText);
    case Viewable::Media: return in(kMedia);
    case Viewable::Office: return in(kOffice);
  }
  return false;
}

// The name agrees with the content: an ending of its kind, or none when the
// content alone says the kind.
bool name_fits(const fs::path& name, const Sniffed& sniffed) {
  const std::string file = name.filename().string();
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return sniffed.by_content;
  return ending_of(sniffed.kind, core::text::ascii_lower(std::string_view(file).substr(dot)));
}

// Opening links and received files through xdg-open and the file manager.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(std::chrono::milliseconds wait) : wait_(wait) {}
  // An absolute path never begins with "-", so it cannot be taken for an option.
  void open(const std::string& path) override { run_external_command({"xdg-open", {path}}, wait_); }
  void reveal(const std::string& path) override { desktop_reveal_in_finder(path, wait_); }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace

void run_external_command(const ExternalCommand& command, std::chrono::milliseconds wait) {
  core::process::Command spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  auto mode = command.null_streams ? core::process::Stdio::Null : core::process::Stdio::Inherit;
  spawn.stdin_mode = mode;
  spawn.stdout_mode = mode;
  spawn.stderr_mode = mode;
  core::process::Child child;
  try {
    child = core::process::Child::spawn(spawn);
  } catch (const core::IoError& e) {
    throw OpenerError(e.message());
  }
  std::optional<core::process::ExitStatus> status;
  try {
    status = child.wait_for(wait);
  } catch (const core::IoError& e) {
    throw OpenerError(e.message());
  }
  if (!status) {
    // Still running: leave it (and whatever it started) to run, and reap it once it ends.
    std::thread([child = std::move(child)]() mutable {
      try {
        child.wait_and_release();
      } catch (const core::IoError&) {
        // Dropping the child reaps it all the same.
      }
    }).detach();
    return;
  }
  if (!status->success()) throw OpenerError("External open command failed with status " + status_text(*status));
}

std::optional<Viewable> viewable_content(const fs::path& file) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto sniffed = sniff(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!sniffed || !name_fits(file, *sniffed)) return std::nullopt;
  return sniffed->kind;
}

Opening open_local_file(const std::string& path, Launcher& launcher) {
  // Openers choose the application by the name and the content, and a
  // launcher, a script or a package would run: a file opens only when it is
  // plainly something to look at, under its own name and behind any link.
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  const bool viewable = !ec && !executable(target) && viewable_content(target) &&
                        (fs::path(path).filename() == target.filename() || viewable_content(path));
  if (!viewable) {
    launcher.reveal(path);
    return Opening::Revealed;
  }
  launcher.open(target.string());
  return Opening::Opened;
}

std::string desktop_open_external_url(std::string_view url, std::chrono::milliseconds wait) {
  std::string trimmed(core::text::trim(url));
  if (trimmed.empty()) throw OpenerError("URL is required");
  if (trimmed.starts_with('/')) {
    SystemLauncher launcher(wait);
    open_local_file(trimmed, launcher);
    return trimmed;
  }
  auto scheme = scheme_of(trimmed);
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto")) {
    throw OpenerError("Only http, https and mailto links can be opened");
  }
  // The URL begins with its scheme, so xdg-open can never take it for an option.
  run_external_command({"xdg-open", {trimmed}}, wait);
  return trimmed;
}

std::string desktop_reveal_in_finder(std::string_view path, std::chrono::milliseconds wait) {
  std::string trimmed(core::text::trim(path));
  if (trimmed.empty()) throw OpenerError("Path is required");
  std::error_code ec;
  fs::path absolute = fs::absolute(trimmed, ec);
  if (ec) absolute = trimmed;
  bool exists = fs::exists(fs::symlink_status(absolute, ec));
  if (exists && show_items_in_file_manager(absolute, wait)) return trimmed;
  // xdg-open reports a missing item through its status. An absolute path
  // never begins with "-", so it cannot be taken for an option.
  fs::path target = exists ? absolute.parent_path() : absolute;
  run_external_command({"xdg-open", {target.string()}}, wait);
  return trimmed;
}

}  // namespace tamsu::desktop::platform
