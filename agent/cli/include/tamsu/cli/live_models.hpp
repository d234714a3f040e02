#pragma once
// What counts as a model id in a provider's live model list.

#include <string>
#include <string_view>

namespace tamsu::cli::live_models {

// Trimmed: 1 to 128 bytes, no white space, at most one "/" and not at either end.
bool is_safe_model_id(std::string_view text);

// Trimmed, with every leading "models/" removed.
std::string normalize_model_id(std::string_view text);

// Whether the last path segment, lower-cased, names an embedding model.
bool looks_like_embedding_model_id(std::string_view id);

// A safe id of a known chat-model family that is not an embedding model.
bool looks_like_model_id(std::string_view text);

}  // namespace tamsu::cli::live_models
