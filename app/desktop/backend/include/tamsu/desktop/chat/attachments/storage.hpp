#pragma once
// Chat attachments as ordinary files: the pieces of a name (file name, stem,
// extension), the safe form of a name the interface sends, fresh names in
// the storage folder and free ones in the download folder, the regular-file
// check and the record that describes a file or folder to the interface.
//
// Plain blocking routines without state; a failure is the one sentence the
// interface shows. Names are kept within the file system's 255 bytes by
// cutting the stem at a character boundary, so a long name never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/chat/models.hpp"
#include "tamsu/desktop/checked.hpp"

namespace tamsu::desktop::shell {
class App;
}

namespace tamsu::desktop::chat::attachments {

inline constexpr std::uint64_t kMaxAttachmentBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kFallbackName = "attachment.bin";
inline constexpr std::string_view kFallbackStem = "attachment";

// The pieces of a path as raw bytes. The file name is the last normal
// component (trailing separators and "." ignored); none for an empty path, a
// root or a final "..". The extension follows the last dot of the file name
// (none without a dot or with only a leading one; "report." has an empty one).
std::optional<std::string> path_file_name(std::string_view path);
std::optional<std::string> file_name_extension(std::string_view file_name);
std::string file_name_stem(std::string_view file_name);

// The extension trimmed and with A-Z lowered; none when nothing remains or
// the path has no UTF-8 extension.
std::optional<std::string> attachment_extension(std::string_view path);

// The file name of `name` unchanged when it is UTF-8 and not blank, else "attachment.bin".
std::string safe_attachment_name(std::string_view name);

// The storage stem and suffix of a safe name: the stem ("attachment" when
// blank) and "." plus the extension as written, or "".
struct NameParts {
  std::string stem;
  std::string suffix;
};
NameParts attachment_name_parts(std::string_view safe_name);

// `stem` + `middle` + `suffix` within 255 bytes: the stem is cut at a
// character boundary (and, only when even that is not enough, the suffix).
std::string fitted_file_name(std::string_view stem, std::string_view middle, std::string_view suffix);

// Text in display form: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The storage folder (created), as the owner of the folder rule gives it.
Checked<std::filesystem::path> storage_folder();

// {stem}-{uuid}{suffix} inside `folder`; nothing is checked or created.
std::filesystem::path unique_attachment_path_in(const std::filesystem::path& folder, std::string_view name);
Checked<std::filesystem::path> unique_attachment_path(std::string_view name);

// The download folder: HOME/Downloads, else "tamsu-downloads" in the temporary folder.
std::filesystem::path download_folder();
// The candidate names of a download, in order: the safe name, then
// "{stem} ({n}){suffix}" for n = 1..999 (each fitted).
std::string download_candidate_name(std::string_view safe_name, int n);
// The first candidate whose metadata cannot be read in the (created) download folder.
Checked<std::filesystem::path> unique_download_path(std::string_view name);

// The canonical path of an existing regular file.
Checked<std::filesystem::path> ensure_attachment_file_path(std::string_view path);

// The record of a regular file or a folder (links followed).
Checked<DesktopStoredChatAttachment> stored_chat_attachment_from_path(std::string_view path);

// A fresh storage file holding `bytes`, described.
Checked<DesktopStoredChatAttachment> store_chat_attachment_bytes(std::string_view name, std::string_view bytes);

// The storage folder allowed in the web view's asset scope.
std::optional<std::string> allow_attachment_asset_scope(shell::App& app);

// Whether `path` starts with `folder`, component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The text of an errno value, as the system gives it.
std::string system_error_text(int error_number);

// Writes all of `bytes` to `fd`: the system error's text when that fails.
std::optional<std::string> write_all_to(int fd, std::string_view bytes);

}  // namespace tamsu::desktop::chat::attachments
