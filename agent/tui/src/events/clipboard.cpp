/*
 * Brings text and pictures from outside into the prompt. The free functions run clipboard programs
 * one after another under a time limit, store a picture in a temporary file and turn pasted text
 * into existing local paths; the `TuiState` methods at the end choose between them. The paste key
 * asks for a picture first and then for text, which goes through `on_paste`. That method tries
 * local paths before it inserts the text or a numbered placeholder. Each insertion goes in at the
 * byte offset `cursor`, which is then moved past it.
 */
#include "tamsu/tui/events/clipboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/http/url.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/external_program.hpp"
#include "tamsu/tui/menus/menus.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace events::clipboard {
namespace {

namespace fs = std::filesystem;

// The error-code form makes a failed lookup, such as one in an unreadable directory, count as not
// existing instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::path(path), ec);
}

std::optional<std::string> file_url_path(std::string_view candidate) {
  auto url = core::http::UrlHandle::parse(candidate);
  if (!url) return std::nullopt;
  auto scheme = url->get(core::http::UrlPart::Scheme);
  if (!scheme || *scheme != "file") return std::nullopt;
  if (auto host = url->get(core::http::UrlPart::Host); host && !host->empty() && *host != "localhost") {
    return std::nullopt;
  }
  auto path = url->get(core::http::UrlPart::Path, {.decoded = true});
  if (!path || !path->starts_with('/')) return std::nullopt;
  return lossy_utf8(*path);
}

std::string unescape_shell(std::string path) {
  path = replace_all(std::move(path), "\\ ", " ");
  for (const char* pair : {"\\(", "\\)", "\\[", "\\]"}) path = replace_all(std::move(path), pair, pair + 1);
  return path;
}

// Two characters are required so that a lone quote does not count as its own partner; the caller
// then takes `size() - 2` without going below zero.
bool starts_and_ends_with_same_quote(std::string_view s) {
  return s.size() > 1 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

std::string_view trim_line_ends(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// No result from `run_program` counts as failure, just like an unsuccessful exit.
bool succeeded(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto out = run_program(program, args, limit);
  return out && out->status.success();
}

std::string quote_for_script(std::string_view path, char mark, std::string_view replacement) {
  std::string out;
  for (char c : path) {
    if (c == mark) {
      out += replacement;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> read_clipboard_text_command(const std::string& program, const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit) {
  auto out = run_program(program, args, limit);
  // Success without output is treated as failure, so the caller goes on to the next program.
  if (!out || !out->status.success() || out->stdout_bytes.empty()) return std::nullopt;
  if (!core::text::is_valid_utf8(out->stdout_bytes)) return std::nullopt;
  return std::move(out->stdout_bytes);
}

std::optional<std::string> try_read_clipboard_text(std::chrono::milliseconds limit) {
  // The order is the preference: the first program that gives usable text decides. Each one gets
  // the whole `limit`, so the worst case is about five times that.
  const std::pair<const char*, std::vector<std::string>> commands[] = {
      {"pbpaste", {}},
      {"wl-paste", {"--no-newline"}},
      {"xclip", {"-selection", "clipboard", "-o"}},
      {"powershell", {"-NoProfile", "-Command", "Get-Clipboard -Raw"}},
      {"pwsh", {"-NoProfile", "-Command", "Get-Clipboard -Raw"}},
  };
  for (const auto& [program, args] : commands) {
    if (auto text = read_clipboard_text_command(program, args, limit)) {
      std::string result = replace_all(std::move(*text), "\r\n", "\n");
      // Blank text ends the search instead of trying the next program: this clipboard could be
      // read and holds nothing worth inserting.
      if (core::text::is_blank(result)) return std::nullopt;
      return result;
    }
  }
  return std::nullopt;
}

bool try_clipboard_command(const std::string& program, const std::vector<std::string>& args, const fs::path& file,
                           std::chrono::milliseconds limit) {
  auto out = run_program(program, args, limit);
  // Checked before the file is opened, so a program that fails or prints nothing neither creates
  // nor truncates it.
  if (!out || !out->status.success() || out->stdout_bytes.empty()) return false;
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(out->stdout_bytes.data(), static_cast<std::streamsize>(out->stdout_bytes.size()));
  f.close();
  // Tested after `close`, so a failure while the last buffered bytes are flushed, as on a full
  // disk, also gives false.
  return static_cast<bool>(f);
}

fs::path clipboard_image_path() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // The process id and the time in nanoseconds keep names apart between processes and between
  // calls. `cleanup_managed_clipboard_temp_image` recognises files by this prefix and suffix, so
  // they must change together.
  return dir / fmt::format("tamsu-clipboard-{}-{}.png", ::getpid(), ns);
}

std::optional<ClipboardImage> try_read_clipboard_image(std::chrono::milliseconds limit) {
  const fs::path file = clipboard_image_path();
  const std::string path = lossy_utf8(file.string());
  // AppleScript and JavaScript both hold the path in double quotes and share this form.
  // PowerShell's single-quoted string doubles the mark instead: `it's` becomes `it''s`.
  const std::string apple = quote_for_script(path, '"', "\\\"");
  const std::string ps = quote_for_script(path, '\'', "''");
  // `set eof` to 0 empties an existing file before the write, so no old tail remains. When the
  // write fails, the inner `try` closes the file again.
  const std::string applescript =
      "set outPath to POSIX file \"" + apple +
      "\"\ntry\nset pngData to the clipboard as «class PNGf»\non error\nreturn false\nend try\n"
      "try\nset fileRef to open for access outPath with write permission\nset eof fileRef to 0\n"
      "write pngData to fileRef\nclose access fileRef\nreturn true\non error\n"
      "try\nclose access outPath\nend try\nreturn false\nend try";
  // Looks for PNG data first, then TIFF, then any readable image, converting the last two to PNG.
  // Failure is reported through exit status 1.
  const std::string jxa =
      "ObjC.import('AppKit'); ObjC.import('Foundation');\n"
      "var pb = $.NSPasteboard.generalPasteboard; var path = \"" +
      apple +
      "\";\n"
      "var data = pb.dataForType('public.png'); if (data.isNil()) data = pb.dataForType('PNGf');\n"
      "if (data.isNil()) { var tiff = pb.dataForType('public.tiff'); if (tiff.isNil()) tiff = "
      "pb.dataForType('NSTIFFPboardType');\n"
      "  if (!tiff.isNil()) { data = "
      "$.NSBitmapImageRep.imageRepWithData(tiff).representationUsingTypeProperties($.NSBitmapImageFileTypePNG, $()); } "
      "}\n"
      "if (data.isNil()) { var images = pb.readObjectsForClassesOptions($([$.NSImage]), $());\n"
      "  if (images.count > 0) { data = "
      "$.NSBitmapImageRep.imageRepWithData(images.objectAtIndex(0).TIFFRepresentation)."
      "representationUsingTypeProperties($.NSBitmapImageFileTypePNG, $()); } }\n"
      "if (!data.isNil() && data.writeToFileAtomically(path, true)) { $.exit(0); }\n"
      "$.NSFileManager.defaultManager.removeItemAtPathError(path, $()); $.exit(1);";
  const std::string powershell =
      "$img = Get-Clipboard -Format Image; if ($null -eq $img) { exit 1 }; Add-Type -AssemblyName System.Drawing; "
      "$img.Save('" +
      ps + "', [System.Drawing.Imaging.ImageFormat]::Png)";
  // The exit status alone does not tell whether there is a picture: the AppleScript returns false
  // without failing, and osascript still exits with success. An existing file that is not empty is
  // what counts.
  auto check = [&]() -> std::optional<ClipboardImage> {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0) return std::nullopt;
    return ClipboardImage{path, size};
  };
  using Way = std::function<bool()>;
  // The first two programs print the picture and this process writes the file; the others are
  // given the path and write it themselves. The lambdas hold references to locals, so they must
  // not outlive this call.
  const Way ways[] = {
      [&] {
        return try_clipboard_command("wl-paste", {"--type", "image/png", "--no-newline"}, file, limit);
      },
      [&] {
        return try_clipboard_command("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}, file, limit);
      },
      [&] { return succeeded("pngpaste", {path}, limit); },
      [&] {
        return succeeded("osascript", {"-e", applescript}, limit);
      },
      [&] {
        return succeeded("osascript", {"-l", "JavaScript", "-e", jxa}, limit);
      },
      [&] {
        return succeeded("powershell", {"-NoProfile", "-Command", powershell}, limit);
      },
      [&] {
        return succeeded("pwsh", {"-NoProfile", "-Command", powershell}, limit);
      },
      [&] { return succeeded("grab-screenshot", {path}, limit); },
  };
  for (const auto& way : ways) {
    if (!way()) continue;
    // A way that claims success but leaves no file, or an empty one, does not end the search.
    if (auto image = check()) return image;
  }
  std::error_code ec;
  // A failed way may have left an empty or partial file behind. The error-code form keeps a failed
  // removal from throwing.
  fs::remove(file, ec);
  return std::nullopt;
}

std::string sanitize_pasted_text(std::string_view text) {
  // CR LF is joined first so that it yields one line feed; a CR still left stands for a line end
  // of its own. `a\r\nb\rc` becomes `a\nb\nc`.
  std::string unified = replace_all(std::string(text), "\r\n", "\n");
  std::string out;
  for (std::size_t i = 0; i < unified.size();) {
    const std::size_t from = i;
    const char32_t c = core::text::next_char(unified, i);
    if (c == '\r') {
      out += '\n';
      continue;
    }
    // Drops control characters other than tab and line feed, including DEL and the range 0x80 to
    // 0x9F. These are compared as code points, so continuation bytes within a longer character are
    // not mistaken for them.
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(unified, from, i - from);
  }
  return out;
}

std::optional<std::string> normalize_local_path_candidate(std::string_view text) {
  std::string_view s = trim_line_ends(core::text::trim(text));
  if (s.empty()) return std::nullopt;
  if (starts_and_ends_with_same_quote(s)) s = s.substr(1, s.size() - 2);
  std::string path;
  if (s.size() >= 7 && s.starts_with("file://")) {
    auto decoded = file_url_path(s);
    // A file URL that names no local path is given up here, not tried again as an ordinary file
    // name.
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  } else if (s == "~" || s.starts_with("~/")) {
    // Only `~` and `~/...` are expanded, and only with a non-empty HOME: `~/a` becomes HOME plus
    // `/a`. A form like `~name` is looked up literally in the last branch.
    auto home = core::env::get("HOME");
    if (!home || home->empty()) return std::nullopt;
    path = s == "~" ? *home : *home + "/" + std::string(s.substr(2));
  } else {
    path = std::string(s);
  }
  if (exists(path)) return path;
  std::string unescaped = unescape_shell(path);
  if (exists(unescaped)) return unescaped;
  return std::nullopt;
}

std::vector<std::string> parse_pasted_local_paths(std::string_view text) {
  const std::string_view trimmed = core::text::trim(text);
  if (trimmed.empty()) return {};
  // The whole paste is tried as one path before it is split into lines.
  if (auto whole = normalize_local_path_candidate(trimmed)) return {*whole};
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    // On the last line `end` is the size, so `start` becomes size + 1 and the loop ends.
    start = end + 1;
    if (line.empty()) continue;
    auto path = normalize_local_path_candidate(line);
    // All or nothing: a single line that is not an existing path makes the whole paste ordinary
    // text, so prose that happens to contain a path is not taken apart.
    if (!path) return {};
    if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(std::move(*path));
  }
  return paths;
}

// Judges by the ending alone, ignoring ASCII case: `A.PNG` passes, and the file is not opened. A
// path containing a line break is turned down.
bool is_image_path(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string lower = core::text::ascii_lower(path);
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::string format_at_file_reference(std::string_view path) { return menus::format_at_file_value(path); }

bool should_insert_leading_space(std::string_view text, std::size_t cursor) {
  if (cursor == 0 || cursor > text.size()) return false;
  // Starts at the byte before the cursor and walks back over continuation bytes to the start of
  // that character. After a two-byte `é` the cursor is 2, and `p` goes from 1 to 0.
  std::size_t p = cursor - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  std::size_t i = p;
  return !core::text::is_white_space(core::text::next_char(text, i));
}

bool should_insert_trailing_space(std::string_view text, std::size_t cursor) {
  // At the end of the input there is nothing to keep apart, so no space is wanted.
  if (cursor >= text.size()) return false;
  std::size_t i = cursor;
  return !core::text::is_white_space(core::text::next_char(text, i));
}

// Removes a file only if it is named like the ones `clipboard_image_path` makes and lies directly
// in the temporary directory. Pictures attached from elsewhere stay where they are.
void cleanup_managed_clipboard_temp_image(const std::string& path) {
  const fs::path p(path);
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  const std::string name = p.filename().string();
  if (!core::text::is_valid_utf8(name) || !name.starts_with("tamsu-clipboard-") || !name.ends_with(".png")) return;
  auto parts = [](const fs::path& x) { return std::vector<fs::path>(x.begin(), x.end()); };
  // Directories are compared part by part after a purely textual normalisation. A trailing slash
  // yields an empty last part, which is popped, so `/tmp/` equals `/tmp`; symbolic links are not
  // resolved.
  auto dir = parts(p.parent_path().lexically_normal());
  auto tmp = parts(temp.lexically_normal());
  while (!dir.empty() && dir.back().empty()) dir.pop_back();
  while (!tmp.empty() && tmp.back().empty()) tmp.pop_back();
  if (dir != tmp) return;
  fs::remove(p, ec);
}

}  // namespace events::clipboard

namespace clip = events::clipboard;

// Pastes up to this size go into the input as they are; larger ones become a
// placeholder that the submission expands.
constexpr std::size_t kDirectPasteLines = 10;
// Both limits must hold, counted on the cleaned text: 10 lines with 1000 bytes in all go in
// directly, 11 short lines do not.
constexpr std::size_t kDirectPasteBytes = 1000;

void TuiState::on_image_attached(const std::string& path) {
  pending_images.push_back(path);
  needs_render = true;
}

void TuiState::paste_from_clipboard() {
  if (auto image = clip::try_read_clipboard_image(clipboard_program_limit)) {
    on_image_attached(image->path);
    // Makes the next `on_paste` outside transcript mode do nothing, so a paste event for the same
    // key press does not add the content a second time.
    skip_next_paste = true;
    return;
  }
  if (auto text = clip::try_read_clipboard_text(clipboard_program_limit)) {
    on_paste(*text);
    return;
  }
  status = "No clipboard text or image available for paste";
  needs_render = true;
}

void TuiState::on_paste(const std::string& text) {
  if (transcript_mode) {
    status = "paste is ignored while transcript navigation is active";
    needs_render = true;
    return;
  }
  if (skip_next_paste) {
    // The flag is used up by one paste; the one after it is handled normally.
    skip_next_paste = false;
    return;
  }
  // A paste that carries text is that text; only a blank one (a terminal
  // that sends nothing for a picture) asks the clipboard for an image.
  if (core::text::is_blank(text)) {
    if (auto image = clip::try_read_clipboard_image(clipboard_program_limit)) {
      pending_images.push_back(image->path);
      skip_next_paste = true;
      needs_render = true;
      return;
    }
  }
  // Blank text without a picture also comes this way. It yields no paths, so three spaces are
  // inserted as text further down, while an empty paste is reported.
  const auto paths = clip::parse_pasted_local_paths(text);
  if (!paths.empty()) {
    std::size_t images = 0;
    std::vector<std::string> references;
    for (const auto& path : paths) {
      std::error_code ec;
      // Looks again because a file can vanish after parsing. If none is left, the paste goes on as
      // text.
      if (!std::filesystem::exists(path, ec)) continue;
      if (clip::is_image_path(path)) {
        pending_images.push_back(path);
        ++images;
      } else {
        references.push_back(clip::format_at_file_reference(path));
      }
    }
    if (images > 0 || !references.empty()) {
      if (!references.empty()) {
        // The separating spaces keep the references from joining the words around them: with
        // reference R, `ab|cd` becomes `ab R |cd`, where `|` is the cursor.
        if (clip::should_insert_leading_space(input, cursor)) {
          input.insert(cursor, " ");
          ++cursor;
          refresh_menus();
        }
        std::string joined;
        for (const auto& r : references) joined += (joined.empty() ? "" : " ") + r;
        input.insert(cursor, joined);
        cursor += joined.size();
        refresh_menus();
        if (clip::should_insert_trailing_space(input, cursor)) {
          input.insert(cursor, " ");
          ++cursor;
        }
      }
      if (images > 0 && !references.empty()) {
        status = fmt::format("Attached {} image(s) and inserted {} file reference(s).", images, references.size());
      } else if (images > 0) {
        status = fmt::format("Attached {} image(s). Type your prompt and press Enter.", images);
      } else {
        status = fmt::format("Inserted {} file reference(s) into the prompt.", references.size());
      }
      needs_render = true;
      return;
    }
  }
  const std::string clean = clip::sanitize_pasted_text(text);
  if (clean.empty()) {
    status = "empty paste ignored";
    needs_render = true;
    return;
  }
  std::size_t lines = static_cast<std::size_t>(std::count(clean.begin(), clean.end(), '\n'));
  // A final line feed ends the last line and starts no new one: `a\nb` and `a\nb\n` both count as
  // 2.
  if (!clean.ends_with('\n')) ++lines;
  std::string inserted;
  if (lines <= kDirectPasteLines && clean.size() <= kDirectPasteBytes) {
    inserted = clean;
  } else {
    // Incremented before use, so numbering starts at 1. When both limits are exceeded the line
    // count is shown: 12 long lines give `[paste #1 +12 lines]`.
    const std::uint64_t n = ++paste_counter;
    inserted = lines > kDirectPasteLines ? fmt::format("[paste #{} +{} lines]", n, lines)
                                         : fmt::format("[paste #{} {} chars]", n, clean.size());
    // The key is the number shown in the placeholder, and the stored text is the cleaned one.
    paste_placeholders[n] = clean;
  }
  input.insert(cursor, inserted);
  cursor += inserted.size();
  refresh_menus();
  needs_render = true;
}

}  // namespace tamsu::tui
