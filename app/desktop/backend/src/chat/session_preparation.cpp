/*
 * Prepares what a chat turn needs from its surroundings: a working folder for an agent session,
 * the labels by which a message can mention the local agent, and a calendar reader. Labels and
 * message text go through the same normalization, so case and spacing do not matter when
 * should_load_shared_session_context compares them. The calendar builder returns null, not an
 * error, when the signed-in account and the session's identity do not allow a reader.
 */
#include "tamsu/desktop/chat/session_preparation.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/tools/calendar/http_runtime.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;
namespace fs = std::filesystem;

namespace {

// The folder name when it is valid UTF-8 and not blank, trimmed.
std::optional<std::string> folder_label(const fs::path& path) {
  // A path with a trailing slash has an empty filename, so "work/app/" takes its label "app" from
  // the parent path.
  const std::string name =
      path.filename().string().empty() ? path.parent_path().filename().string() : path.filename().string();
  if (!text::is_valid_utf8(name) || text::is_blank(name)) return std::nullopt;
  return std::string(text::trim(name));
}

// Characters that may directly follow a label: "@Tamsu, hello" is a mention, "@Tamsubot" is not.
bool ends_mention(char32_t c) {
  return text::is_white_space(c) || c == U'!' || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U';' ||
         c == U'?' || c == U'\u2014';
}

// The character that ends before byte `end` of the text.
char32_t previous_char(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0) {
    --start;
    // UTF-8 continuation bytes have the top bits 10, so the walk back stops at the first byte
    // without them. For a two-byte letter before `end` it takes two steps. The caller must pass an
    // `end` above 0.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t i = start;
  return text::next_char(s, i);
}

}  // namespace

// Makes a string usable as one path component. Dots and slashes become underscores, so ".." turns
// into "__" and cannot climb out of the base folder.
std::string sanitize_session_segment(std::string_view segment) {
  const std::string_view trimmed = text::trim(segment);
  std::string out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (text::is_ascii_alnum(c) || c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    // Skips a whole UTF-8 sequence, so "é" gives one underscore and not two. The minimum of 1
    // keeps the loop moving whatever length is reported.
    i += std::max<std::size_t>(1, text::sequence_length(trimmed, i));
  }
  // An empty component would vanish from the joined path, so a blank segment gets a fixed name.
  return out.empty() ? std::string("unknown") : out;
}

fs::path agent_session_cwd(std::string_view first, std::string_view second) {
  const auto app_data = core::env::get("APP_DATA_DIR");
  std::error_code ec;
  // Looked up even when APP_DATA_DIR is set, so a failure here throws in that case too.
  const fs::path cwd = fs::current_path(ec);
  if (ec) throw ChatError(ec.message());
  const fs::path base = app_data ? fs::path(*app_data) : cwd;
  const fs::path dir =
      base / "tamsu" / "agent-sessions" / sanitize_session_segment(first) / sanitize_session_segment(second);
  // A folder that already exists is not an error, so repeated calls with the same segments return
  // the same path.
  fs::create_directories(dir, ec);
  if (ec) throw ChatError(ec.message());
  return dir;
}

// Trims, joins words with single spaces and lowers ASCII letters: "  My   Folder " becomes "my
// folder". Letters outside ASCII keep their case.
std::string normalize_mention_label(std::string_view label) {
  std::string out;
  for (const auto word : text::split_white_space(text::trim(label))) {
    if (!out.empty()) out.push_back(' ');
    out += text::ascii_lower(word);
  }
  return out;
}

std::vector<std::string> mention_labels_from(std::string_view profile_label, const fs::path& workspace_root,
                                             const fs::path& folder) {
  std::vector<std::string> labels = {"Tamsu", std::string(profile_label)};
  if (!workspace_root.empty()) {
    if (auto name = folder_label(workspace_root)) labels.push_back(*name);
  }
  if (auto name = folder_label(folder)) labels.push_back(*name);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& label : labels) keyed.emplace_back(normalize_mention_label(label), std::move(label));
  // Brings equal keys together. Being stable, the sort keeps the order in which labels were added,
  // so with a profile label "tamsu" the spelling "Tamsu" survives.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  const std::string* last = nullptr;
  for (auto& [key, label] : keyed) {
    if (last != nullptr && *last == key) continue;
    out.push_back(std::move(label));
    // Points into keyed, which is safe because only the labels are moved out of it and the keys
    // stay in place.
    last = &key;
  }
  return out;
}

std::vector<std::string> local_agent_mention_labels(rd::DesktopRuntimeSession& session, const fs::path& folder) {
  const auto profile = session.agent_profile();
  return mention_labels_from(profile.label, fs::path(profile.workspace_root), folder);
}

bool should_load_shared_session_context(bool force, std::string_view message, const std::vector<std::string>& labels) {
  if (force) return true;
  std::vector<std::string> normal;
  normal.reserve(labels.size());
  for (const auto& label : labels) normal.push_back(normalize_mention_label(label));
  for (std::size_t at = message.find('@'); at != std::string_view::npos; at = message.find('@', at + 1)) {
    // An @ inside a word does not start a mention, so the one in "me@tamsu" is skipped.
    if (at > 0 && !text::is_white_space(previous_char(message, at))) continue;
    // The whole rest of the message is normalized, which lets a label of several words match
    // despite extra spaces between them.
    const std::string tail = normalize_mention_label(message.substr(at + 1));
    if (tail.empty()) continue;
    for (const auto& label : normal) {
      // Without the test for an empty label, a blank one would be a prefix of whatever follows the
      // @.
      if (label.empty() || !tail.starts_with(label)) continue;
      if (tail.size() == label.size()) return true;
      std::size_t i = label.size();
      // The label matched as a prefix; the next character decides whether it ended there or is
      // part of a longer word.
      if (ends_mention(text::next_char(tail, i))) return true;
    }
  }
  return false;
}

namespace calendar_runtime {

// Null means the session gets no calendar. A reader needs a stored session with token and account
// id; an identity, if there is one, must name that account as both owner and requester.
tools::HostCallback<tools::calendar::ReadCalendarRequest, nlohmann::json> build(
    rd::DesktopRuntimeSession& session, const std::optional<std::string>& group_session_id) {
  std::optional<cloud_account::CloudSessionEntry> stored;
  try {
    stored = cloud_account::cloud_session_load();
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!stored || text::is_blank(stored->token)) return nullptr;
  std::optional<core::types::RuntimeIdentity> identity;
  try {
    if (auto message = rd::runtime_identity_context(session)) identity = rd::parse_runtime_identity(message->text);
  } catch (const std::exception&) {
    return nullptr;
  }
  std::optional<std::string> scope = group_session_id;
  const std::string& own = session.setup.session_id;
  // Without an explicit group, a session whose own id marks it as a group or direct-person
  // conversation becomes its own scope.
  if (!scope && (own.starts_with("session:group:") || own.starts_with("session:direct-person:"))) scope = own;
  if (stored->account_id.empty()) return nullptr;
  std::optional<tools::calendar::SharedConversation> conversation;
  if (!identity) {
    // A shared conversation needs an identity to show who is asking; a session with no scope may
    // go without one.
    if (scope) return nullptr;
  } else {
    if (identity->ownerAccountId != stored->account_id || identity->requesterAccountId != stored->account_id) {
      return nullptr;
    }
    if (scope) {
      // The request id becomes part of the shared conversation handed to the calendar, so a blank
      // one rules out the reader.
      if (text::is_blank(identity->requestId)) return nullptr;
      conversation = tools::calendar::SharedConversation{*scope, identity->requestId};
    }
  }
  std::string api_base;
  try {
    api_base = cloud_account::cloud_api_base_url_from_env();
  } catch (const std::exception&) {
    return nullptr;
  }
  return tools::calendar::http_runtime(std::move(api_base), stored->token, std::move(conversation));
}

}  // namespace calendar_runtime

}  // namespace tamsu::desktop::chat
