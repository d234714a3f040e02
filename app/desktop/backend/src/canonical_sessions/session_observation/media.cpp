/*
 * Lists the image attachments recorded in a message's JSON content and reads one of them back from
 * the attachment directory. references gives out an id, a position in the stored list, together
 * with a version computed from the content. read accepts such a pair, checks that the content
 * still has that version, loads the file, and checks the content once more before it returns the
 * message with the image. The references carry no local path, and most refusals share one fixed
 * text.
 */
#include "tamsu/desktop/canonical_sessions/session_observation/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/tools/image.hpp"

namespace tamsu::desktop::canonical_sessions::session_observation::media {

namespace fs = std::filesystem;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

std::string mime_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  // The extension is looked for in the last path component alone, so a dot in a directory name has
  // no effect. Case is ignored: "a.b/photo.JPG" gives image/jpeg.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = core::text::ascii_lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

std::int64_t size_of(const json& attachment) {
  auto it = attachment.find("sizeBytes");
  if (it == attachment.end()) return -1;
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own range check below. A missing field, a fraction, a string or a value above the int64
  // maximum ends as -1, meaning the size is not known.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return -1;
}

// The pointer refers to the string inside the JSON value, so that value must outlive it and stay
// unmodified. Null means the entry is no object or has no string localPath.
const std::string* local_path_of(const json& attachment) {
  if (!attachment.is_object()) return nullptr;
  auto it = attachment.find("localPath");
  return it != attachment.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// "local-image:" + decimal (one optional "+"), within 64 bits.
std::optional<std::uint64_t> attachment_index(const std::optional<std::string>& id) {
  if (!id || !id->starts_with(kAttachmentIdPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(*id).substr(kAttachmentIdPrefix.size());
  // from_chars does not accept a plus sign, so it is removed first. "local-image:+3" and
  // "local-image:3" both give 3.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!core::text::is_ascii_digit(c)) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches numbers too large for 64 bits, which pass the digit check above.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Whether `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // Compares whole components. A plain string prefix test would take /data/att2 to be below
  // /data/att; here att2 and att differ and the answer is false.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// Resolves a recorded path and returns it if it names a regular file strictly below the attachment
// directory and within the size limit. Any error or mismatch gives nullopt, including a file that
// no longer exists.
std::optional<fs::path> stored_attachment_path(const std::string& local_path) {
  auto root = canonical_sessions::attachment_storage_dir();
  if (!root.ok()) return std::nullopt;
  std::error_code ec;
  // The root is resolved as well. If it were reached through a symbolic link, the resolved file
  // path would otherwise not begin with it.
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return std::nullopt;
  fs::path canonical_path = fs::canonical(local_path, ec);
  // Must come after canonical(), which removes ".." and links. The root itself is excluded because
  // inside() accepts equality.
  if (ec || !inside(canonical_path, canonical_root) || canonical_path == canonical_root) return std::nullopt;
  const auto status = fs::symlink_status(canonical_path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(canonical_path, ec);
  if (ec || size > kMaxAttachmentFileBytes) return std::nullopt;
  return canonical_path;
}

std::optional<std::string> read_stored_attachment(const std::string& local_path) {
  const auto canonical_path = stored_attachment_path(local_path);
  if (!canonical_path) return std::nullopt;
  // The path was checked in an earlier step and may have changed since. O_NOFOLLOW makes the open
  // fail if the last component is now a link, and the type and size are checked again on the
  // opened descriptor, which stays bound to one file.
  core::UniqueFd fd(::open(canonical_path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentFileBytes) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    // A read may return fewer bytes than asked for, so the loop goes on until 0 marks the end of
    // the file. An interrupted call is repeated; other errors discard what was gathered.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxAttachmentFileBytes) return std::nullopt;  // grew while being read
  }
  return bytes;
}

std::string unavailable() { return std::string(canonical_sessions::kAttachmentUnavailable); }

// Derived from the raw JSON text, so equal content gives an equal version without a stored
// counter.
std::int64_t version(std::string_view content_json) {
  const std::string hex = hash_hex(content_json, 8);
  std::uint64_t value = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  // Clears the top bit so that the value fits a non-negative int64. Zero is replaced by 1, so a
  // version is at least 1; a hash value of 0x8000000000000000 also ends as 1.
  value &= ~(std::uint64_t{1} << 63);
  return value == 0 ? 1 : static_cast<std::int64_t>(value);
}

// Fails if the message is not in this session or the query throws. Content without a usable
// attachments array is no failure: NULL, broken JSON or another type gives success with an empty
// list.
Result<MessageMetadata> metadata(Connection& conn, std::string_view session_id, std::string_view message_id) {
  MessageMetadata out;
  try {
    auto st =
        conn.cached("SELECT COALESCE(content_json, '{}') FROM session_messages WHERE session_id = ?1 AND id = ?2");
    st.bind(1, session_id).bind(2, message_id);
    if (!st.step()) return Failure{unavailable()};
    out.content_json = st.text(0);
  } catch (const std::exception&) {
    return Failure{unavailable()};
  }
  json attachments = json::array();
  // With exceptions turned off, broken JSON gives a discarded value, which is_object() rejects.
  const json content = json::parse(out.content_json, nullptr, false);
  if (content.is_object()) {
    auto it = content.find("attachments");
    if (it != content.end() && it->is_array()) attachments = *it;
  }
  out.attachments = std::move(attachments);
  return out;
}

Result<std::vector<tools::SessionAttachmentReference>> references(Connection& conn, std::string_view session_id,
                                                                  std::string_view message_id) {
  auto meta = metadata(conn, session_id, message_id);
  if (!meta.ok()) return Failure{meta.error()};
  std::vector<tools::SessionAttachmentReference> out;
  const json& list = *meta->attachments;
  // Returns before the hash is computed, which spares messages without attachments that work.
  if (list.empty()) return out;
  const std::int64_t message_version = version(meta->content_json);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string* path = local_path_of(list[i]);
    if (!path) continue;
    tools::SessionAttachmentReference r;
    r.message_id = std::string(message_id);
    // Uses the position in the full list, including entries skipped for lack of a path. If entries
    // 0 and 2 have one, the ids end in 0 and 2, and read finds the same entries with them.
    r.attachment_id = std::string(kAttachmentIdPrefix) + std::to_string(i);
    r.message_version = message_version;
    auto mime = list[i].find("mimeType");
    r.mime_type = mime != list[i].end() && mime->is_string() ? mime->get<std::string>() : mime_from_path(*path);
    r.size_bytes = size_of(list[i]);
    out.push_back(std::move(r));
  }
  return out;
}

// Needs exactly one message id, a well-formed attachment id and the version that references gave
// out.
Result<tools::ReadSessionResponse> read(Connection& conn, const tools::ReadSessionRequest& request) {
  if (!request.message_ids || request.message_ids->size() != 1) return Failure{unavailable()};
  const std::string& message_id = request.message_ids->front();
  const auto index = attachment_index(request.attachment_id);
  if (!index) return Failure{unavailable()};
  // read_or_throw passes the request on as received, so the trimming has to be repeated here.
  const std::string session_id(core::text::trim(request.session_id));
  auto before = metadata(conn, session_id, message_id);
  if (!before.ok()) return Failure{before.error()};
  // An index has meaning just for the content it was taken from. If an earlier entry had been
  // removed, the same number would name a different image.
  if (!request.expected_version || *request.expected_version != version(before->content_json)) {
    return Failure{unavailable()};
  }
  const json& list = *before->attachments;
  if (*index >= list.size()) return Failure{unavailable()};
  const std::string* path = local_path_of(list[*index]);
  if (!path) return Failure{unavailable()};
  const auto bytes = read_stored_attachment(*path);
  if (!bytes) return Failure{unavailable()};
  core::types::ContentBlock image;
  try {
    image = tools::static_image_content(*bytes);
  } catch (const core::TamsuError& e) {
    // Here the specific reason reaches the caller, such as why the bytes were not accepted as an
    // image, in place of the fixed text.
    return Failure{e.text() ? *e.text() : e.display()};
  }
  // The content may have changed while the file was read and decoded. Comparing the full text
  // makes sure that the image still belongs to the content whose version was checked.
  auto after = metadata(conn, session_id, message_id);
  if (!after.ok() || after->content_json != before->content_json) return Failure{unavailable()};

  tools::ReadSessionRequest messages = request;
  // Without this change of mode the call below would come straight back to this function. The
  // offset is kept from the request, so the text page can still be chosen.
  messages.mode = "messages";
  messages.message_ids = std::vector<std::string>{message_id};
  auto response = read_session_for_observation_in_db(conn, messages);
  if (!response.ok()) return response;
  response->media.push_back(std::move(image));
  return response;
}

}  // namespace tamsu::desktop::canonical_sessions::session_observation::media
