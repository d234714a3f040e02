#pragma once
// Files attached to a desktop chat message: which are images for the model,
// the @-references the other ones become, the records the interface shows,
// and the merge of stored records back into a rebuilt transcript.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/time.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/session/entry.hpp"

namespace tamsu::tools {
enum class ToolExecutionPolicy : std::uint8_t;
}

namespace tamsu::runtime::desktop {

// "desktop_attachment_context": the custom message that carries a turn's records.
inline constexpr std::string_view kAttachmentContextType = "desktop_attachment_context";

// The last component's text after its last dot; none without a dot, for a
// dot only at the start, or for a component that is not a name.
std::optional<std::string> attachment_extension(std::string_view path);

// png, jpg, jpeg, gif or webp, by extension without ASCII case.
bool attachment_is_image(std::string_view path);

// Unchanged unless the path holds white space or a quote; then backslashes
// and double quotes are escaped and the whole is wrapped in double quotes.
std::string quote_attachment_path(std::string_view path);

// The trimmed prompt, a blank line and one "@path" line per attachment (only
// the references for a blank prompt), expanded by the shared @-reference
// expansion for `folder`; an attachment's block names its whole path.
input_files::ExpandedInputFiles expand_prompt_with_attachment_paths(std::string_view prompt,
                                                                    const std::vector<std::string>& paths,
                                                                    const std::filesystem::path& folder);

// As above for the safety and yolo policies. Under the shared policy (a
// requester other than the owner) any path fails with "Local attachment paths
// are unavailable for non-owner shared requests", and a prompt without paths
// passes unchanged, never expanded.
input_files::ExpandedInputFiles expand_prompt_for_policy(std::string_view prompt, const std::vector<std::string>& paths,
                                                         const std::filesystem::path& folder,
                                                         tools::ToolExecutionPolicy policy);

// The interface's record of an attached path; the size comes from the file
// system (following links) when it can be read.
DesktopChatAttachment attachment_metadata_from_path(std::string_view path);

// The records stored in an attachment context's details (null: none); anything
// that does not read gives none.
std::vector<DesktopChatAttachment> attachments_from_details(const nlohmann::json* details);

// A rebuilt user message's attachments (from its image blocks) merged with the
// records stored for its turn: each stored image record takes the next image
// of the message (keeping the message's preview), other records stand as
// stored, and images not taken follow.
std::vector<DesktopChatAttachment> merge_attachment_metadata(const std::vector<DesktopChatAttachment>& attachments,
                                                             const std::vector<DesktopChatAttachment>& saved);

// The attachment context entry that follows a user message with attachments:
// the expansion of the files that are not images, and the record of every
// attachment, hidden from the transcript.
session::SessionEntry attachment_context_entry(std::optional<session::EntryId> parent, const std::string& context,
                                               const std::vector<DesktopChatAttachment>& records,
                                               core::time::Instant at = core::time::Instant::now());

}  // namespace tamsu::runtime::desktop
