/*
 * Turns a path into the text block that stands for it: a folder tree, an image note, the file's
 * contents, an outline, or bare metadata. make_block picks the form. For a file that is neither
 * folder nor image it runs scan_file, which reads once in pieces and feeds Utf8Check and Outline
 * along the way, so memory stays bounded whatever the file size. The limits below decide when text
 * is inlined and where trees and outlines stop.
 */
#include "blocks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/core/text/utf8_decoder.hpp"
#include "tamsu/runtime/input_files.hpp"

namespace tamsu::runtime::input_files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTreeEntryLimit = 120;
// Depth counts from 0 and is compared with ">", so depths 0 to 3 are listed: four levels of
// entries.
constexpr std::size_t kTreeDepthLimit = 3;
// Both inline limits are inclusive: a file of exactly 12000 bytes and 200 lines is still inlined.
constexpr std::uint64_t kInlineByteLimit = 12000;
constexpr std::uint64_t kInlineLineLimit = 200;
constexpr std::size_t kOutlineItemLimit = 60;
constexpr std::size_t kOutlineBindingLimit = 5;
// Only the start of a line can hold a keyword and a name; longer lines are
// judged by this much of them, so one enormous line costs bounded memory.
constexpr std::size_t kOutlineLineKeep = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// The extension lower-cased in ASCII; empty when there is none or it is not UTF-8.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The path gives the extension with its dot: "a.PNG" yields ".PNG" here and "png" at the end.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!core::text::is_valid_utf8(ext)) return {};
  return core::text::ascii_lower(ext);
}

// finish() adds what the decoder still holds when the bytes end inside a sequence.
std::string lossy(std::string_view bytes) {
  core::text::Utf8Decoder decoder;
  std::string out(decoder.decode(bytes));
  out.append(decoder.finish());
  return out;
}

// Expects a lower-case extension without the dot. make_block asks for a label only after the UTF-8
// check failed, which is why the fallback also speaks of non-UTF-8 text.
std::string_view format_label(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLabels{{
      {"pdf", "PDF document"},
      {"doc", "Word document"},
      {"docx", "Word document (OOXML)"},
      {"ppt", "PowerPoint presentation"},
      {"pptx", "PowerPoint presentation (OOXML)"},
      {"xls", "Excel spreadsheet"},
      {"xlsx", "Excel spreadsheet (OOXML)"},
      {"zip", "ZIP archive"},
      {"json", "JSON file"},
      {"csv", "CSV file"},
      {"svg", "SVG image"},
  }};
  for (const auto& [key, label] : kLabels) {
    if (key == ext) return label;
  }
  return "non-UTF-8 or binary file";
}

// The symbol name after a keyword: up to the first tab, space, "(", ":", "<", "=" or "{".
std::string_view symbol_name(std::string_view after) {
  // With no delimiter find_first_of gives npos, and min turns that into the full length. "run(int
  // x)" gives "run".
  return after.substr(0, std::min(after.find_first_of("\t (:<={"), after.size()));
}

// Top-level items of a large text file, collected line by line.
class Outline {
 public:
  explicit Outline(std::string ext) : ext_(std::move(ext)) {}

  void add_line(std::string_view raw) {
    // The limit counts items before render() drops duplicates, so the printed list can be shorter
    // than 60.
    if (items_.size() >= kOutlineItemLimit) return;
    const std::string_view line = core::text::trim(raw);
    if (line.empty() || line.starts_with("//")) return;
    // Outside Markdown a line starting with "#" is dropped before the keyword tables see it, be it
    // a comment, a directive or an attribute.
    if (line.starts_with("#")) {
      if (ext_ == "md") items_.push_back(fmt::format("heading {}", line));
      return;
    }
    // The visibility prefix is cut only for the general table: "pub fn open(p)" is matched as "fn
    // open(p)" and stored as "fn open".
    std::string_view rest = line;
    if (line.size() >= 4 && line.starts_with("pub ")) {
      rest.remove_prefix(4);
    } else if (line.size() > 6 && line.starts_with("export ")) {
      rest.remove_prefix(7);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kGeneral{{
        {"fn ", "fn"},
        {"async fn ", "async fn"},
        {"struct ", "struct"},
        {"enum ", "enum"},
        {"trait ", "trait"},
        {"impl ", "impl"},
        {"mod ", "mod"},
        {"type ", "type"},
        {"const ", "const"},
        {"let ", "binding"},
    }};
    // This table is tried for every extension, before the language's own keywords, and the first
    // match ends the line.
    for (const auto& [keyword, label] : kGeneral) {
      if (!rest.starts_with(keyword)) continue;
      // The binding limit is compared with items of every kind: after five functions no "let" is
      // added, so bindings can't crowd out the rest.
      if (keyword == "let " && items_.size() >= kOutlineBindingLimit) return;
      items_.push_back(fmt::format("{} {}", label, symbol_name(rest.substr(keyword.size()))));
      return;
    }
    for (std::string_view keyword : language_keywords(line)) {
      if (!line.starts_with(keyword)) continue;
      // The keyword loses its trailing space, and the format string puts one back: "def
      // run(self):" becomes "def run".
      items_.push_back(
          fmt::format("{} {}", keyword.substr(0, keyword.size() - 1), symbol_name(line.substr(keyword.size()))));
      return;
    }
  }

  // Keeps the first of each repeated item in file order. The views point into items_, which does
  // not change during the call.
  std::string render() const {
    std::vector<std::string_view> unique;
    std::unordered_set<std::string_view> seen;
    for (const std::string& item : items_) {
      if (seen.insert(item).second) unique.push_back(item);
    }
    if (unique.empty()) return "- no strong top-level symbols detected automatically\n";
    std::string out = "- top-level items:\n";
    for (std::string_view item : unique) fmt::format_to(std::back_inserter(out), "  - {}\n", item);
    return out;
  }

 private:
  std::vector<std::string_view> language_keywords(std::string_view line) const {
    if (ext_ == "py") {
      if (line.size() < 4) return {};
      return {"def ", "async def ", "class "};
    }
    if (ext_ == "ts" || ext_ == "js" || ext_ == "tsx" || ext_ == "jsx") return {"function ", "class ", "interface "};
    if (ext_ == "go") return {"func ", "type "};
    return {};
  }

  std::string ext_;
  std::vector<std::string> items_;
};

// Checks UTF-8 over pieces: a sequence cut at a piece's end waits for the next.
class Utf8Check {
 public:
  // One bad sequence settles the answer, and later pieces are skipped.
  void feed(std::string_view piece) {
    if (!valid_) return;
    std::string joined;
    if (!pending_.empty()) {
      // piece now views joined, which is declared outside this block so that it outlives the loop
      // below.
      joined = pending_ + std::string(piece);
      piece = joined;
      pending_.clear();
    }
    std::size_t i = 0;
    while (i < piece.size()) {
      if (static_cast<unsigned char>(piece[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = core::text::sequence_length(piece, i);
      if (len == 0) {
        // A UTF-8 sequence has at most four bytes, so with fewer than four left it may only be cut
        // short. The euro sign split as E2 82 | AC leaves E2 82 pending, and the next piece
        // completes it. With four or more left, it is invalid.
        if (piece.size() - i < 4) {
          pending_.assign(piece.substr(i));
        } else {
          valid_ = false;
        }
        return;
      }
      i += len;
    }
  }
  bool finish() {
    // Bytes still pending at the end of the file can no longer be completed.
    if (!pending_.empty()) valid_ = false;
    return valid_;
  }

 private:
  std::string pending_;
  bool valid_ = true;
};

struct FileScan {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
  bool valid_utf8 = true;
  // The whole text while it is small enough to be inlined.
  std::string contents;
  bool contents_kept = true;
};

// One streamed pass: size, line count, UTF-8 check, outline, and the text of a
// small file. None when the path is not a regular file or cannot be read.
std::optional<FileScan> scan_file(const fs::path& path, Outline& outline) {
  // O_NONBLOCK: opening a FIFO never waits for a writer; fstat on the open
  // file decides, so the file checked is the file read.
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  FileScan scan;
  Utf8Check utf8;
  std::string line;
  bool line_open = false;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated; other errors give up on the whole file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    scan.size += piece.size();
    utf8.feed(piece);
    if (scan.contents_kept) {
      // Once the total passes the limit the text can't be inlined, so it is dropped, and the swap
      // releases its memory where clear() could keep it. Size, line count and the UTF-8 check
      // still run to the end of the file.
      if (scan.size > kInlineByteLimit) {
        scan.contents_kept = false;
        std::string().swap(scan.contents);
      } else {
        scan.contents.append(piece);
      }
    }
    std::size_t start = 0;
    while (start < piece.size()) {
      const std::size_t nl = piece.find('\n', start);
      const std::size_t stop = nl == std::string_view::npos ? piece.size() : nl;
      // line carries over from one piece to the next, so a line cut by a read is joined again.
      // Past the cap its bytes are skipped, but the newline is still found and the line counted.
      if (line.size() < kOutlineLineKeep) {
        line.append(piece.substr(start, std::min(stop - start, kOutlineLineKeep - line.size())));
      }
      line_open = true;
      if (nl == std::string_view::npos) break;
      outline.add_line(line);
      ++scan.lines;
      line.clear();
      line_open = false;
      start = nl + 1;
    }
  }
  // Counts a last line without a newline: "a\nb" and "a\nb\n" both have two lines, an empty file
  // has none.
  if (line_open) {
    outline.add_line(line);
    ++scan.lines;
  }
  scan.valid_utf8 = utf8.finish();
  return scan;
}

std::string directory_block(const fs::path& path, const std::string& display) {
  std::vector<std::string> lines;
  std::size_t count = 0;
  // count is shared by the whole recursion, so the entry limit holds for the tree and not for each
  // folder.
  collect_directory_tree(path, 0, count, lines);
  std::string out = fmt::format("Directory tree for {}:\n```text\n{}/\n", display, display);
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  if (count >= kTreeEntryLimit)
    fmt::format_to(std::back_inserter(out), "... (showing first {} entries)\n", kTreeEntryLimit);
  out += "```";
  return out;
}

}  // namespace

// Goes by the extension alone; the file is not opened.
std::optional<std::string> image_mime_type(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

void collect_directory_tree(const fs::path& dir, std::size_t depth, std::size_t& count,
                            std::vector<std::string>& lines) {
  if (depth > kTreeDepthLimit || count >= kTreeEntryLimit) return;
  DIR* handle = ::opendir(dir.c_str());
  // A folder that can't be opened adds no entries, but its own line, written by the caller, stays.
  if (!handle) return;
  struct Entry {
    std::string name;
    bool is_dir;
  };
  // The folder is read in full and closed before the recursion below, so only one directory handle
  // is open at a time.
  std::vector<Entry> entries;
  while (const dirent* ent = ::readdir(handle)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // The entry itself, as the listing reports it: a link to a folder is not a folder.
      struct stat st {};
      is_dir = ::fstatat(::dirfd(handle), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(handle);
  // Folders come first, then names in byte order, which makes the output independent of the order
  // readdir returns.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  for (const Entry& entry : entries) {
    if (count >= kTreeEntryLimit) return;
    ++count;
    // Entries of the root are indented two spaces, those one level down four. Only the printed
    // name is made valid UTF-8; the recursion uses the raw name, which is the one that exists on
    // disk.
    lines.push_back(std::string(2 * (depth + 1), ' ') + lossy(entry.name) + (entry.is_dir ? "/" : ""));
    if (entry.is_dir) collect_directory_tree(dir / entry.name, depth + 1, count, lines);
  }
}

namespace detail {

std::optional<Block> make_block(const fs::path& path, const struct stat& st, const std::string& display) {
  if (S_ISDIR(st.st_mode)) return Block{directory_block(path, display), false};
  // Images are settled before the scan, so their bytes are not read here and the size comes from
  // st.
  if (std::optional<std::string> mime = image_mime_type(path)) {
    return Block{fmt::format("Attached image from {}:\n- mime: {}\n- size: {} bytes\n"
                             "- Tamsu sent this file as an image attachment instead of inlining binary bytes",
                             display, *mime, static_cast<std::uint64_t>(st.st_size)),
                 true};
  }
  const std::string ext = lower_extension(path);
  Outline outline(ext);
  // The outline is filled during this pass whether or not it will be shown, since the final size
  // is known only afterwards.
  std::optional<FileScan> scan = scan_file(path, outline);
  if (!scan) return std::nullopt;
  // Tested before the size, so a large binary file gets metadata and not an outline.
  if (!scan->valid_utf8) {
    return Block{fmt::format("File metadata for {}:\n- format: {}\n- size: {} bytes\n"
                             "- contents were not inlined automatically\n"
                             "- if you need exact text from this file, export or convert it to a text-friendly "
                             "format first",
                             display, format_label(ext), scan->size),
                 false};
  }
  // Uses the same byte limit at which scan_file drops the text, so below this point contents holds
  // the whole file. 201 short lines are enough for an outline even when the bytes would fit.
  if (scan->size > kInlineByteLimit || scan->lines > kInlineLineLimit) {
    return Block{fmt::format("File outline for {}:\n- size: {} bytes\n- lines: {}\n"
                             "- file is large, so Tamsu inlined structure first instead of full contents\n{}",
                             display, scan->size, scan->lines, outline.render()),
                 false};
  }
  return Block{fmt::format("Contents of {}:\n```\n{}\n```", display, scan->contents), false};
}

}  // namespace detail

}  // namespace tamsu::runtime::input_files
