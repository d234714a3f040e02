#pragma once
// Image rules shared by the clients: the check that every image of a request
// can travel on the client's route, the Responses API forms of images and
// tool output, and the move of images out of tool results for APIs that
// cannot take them there.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::provider {

// The image capabilities of the client that sends the request.
enum class ImageRoute { OpenAi = 0, Anthropic = 1, Google = 2 };

// None when every image in user and tool messages fits the route; otherwise
// the provider error "Cannot send image in message M, content block B: why."
// (for an image inside a tool_result block, B is the position of that block).
std::optional<core::TamsuError> validate_message_images(const std::vector<nlohmann::json>& messages, ImageRoute route);

// Each returns none on success, else the failure text.
std::optional<std::string_view> validate_detail(const nlohmann::json* detail);
std::optional<std::string_view> validate_remote_url(std::string_view url);
std::optional<std::string_view> validate_base64_image(std::string_view media_type, std::string_view data,
                                                      ImageRoute route);
// Standard alphabet, canonical padding, no white space.
using core::text::is_canonical_base64;

// {"detail", "image_url", "type": "input_image"} of an "image" or "image_url" block.
nlohmann::json responses_image(const nlohmann::json& block);
// The `output` of a Responses function-call output item for a tool message's content.
nlohmann::json responses_output(const nlohmann::json& content);
// Tool results keep a forward note; their images follow in one user message
// after the run. The list is taken and given back (a caller that keeps its
// list passes a copy).
std::vector<nlohmann::json> images_after_tool_results(std::vector<nlohmann::json> messages);

}  // namespace tamsu::provider
