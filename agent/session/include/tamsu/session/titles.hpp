#pragma once
// Session titles: where a title came from, how an automatic title is made
// from a first prompt, and which titles say nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::session {

// Declaration order is the order of the stored texts below.
enum class SessionTitleSource { Placeholder, Automatic, Imported, External, Legacy, Manual };

// "placeholder", "auto", "imported", "external", "legacy", "manual".
std::string_view session_title_source_db_text(SessionTitleSource source);
// A stronger source is never replaced by a weaker one (see set_session_title).
int session_title_source_strength(SessionTitleSource source);
// Trims white space and lower-cases ASCII letters; an unknown text reads as placeholder.
SessionTitleSource session_title_source_from_db(std::string_view text);

inline constexpr std::size_t kMaxSessionTitleGraphemes = 48;
inline constexpr std::size_t kMaxSessionTitleWords = 8;

// A short title from a first prompt, or none when the prompt says nothing.
std::optional<std::string> derive_session_title(std::string_view prompt);
// Fixed titles for a few well-known questions.
std::optional<std::string> semantic_known_title(std::string_view text);
// At most 48 grapheme clusters: a longer text becomes its first 47 and "…".
std::string truncate_session_title(std::string_view text);
// "Image attachment", "File attachment", "3 attachments"; none for 0.
std::optional<std::string> attachment_session_title(std::size_t count, bool is_image);

bool is_attachment_boilerplate(std::string_view text);
bool is_raw_session_identifier(std::string_view title, std::string_view session_id);
bool is_known_legacy_auto_title(std::string_view title);
bool is_low_information_session_seed(std::string_view text);
bool is_placeholder_or_weak_legacy_title(std::string_view title, std::string_view session_id);
bool is_explicit_placeholder_session_title(std::string_view title);

}  // namespace tamsu::session
