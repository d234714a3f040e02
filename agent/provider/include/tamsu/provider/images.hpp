#pragma once
// Image rules shared by the clients: the check that every image of a request
// can travel on the client's route, the Responses API forms of images and
// tool output, and the move of images out of tool results for APIs that
// cannot take them there.

#include <cstddef>
#include <functional>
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
// The same check made one message at a time, in the list's order.
class MessageImageCheck {
 public:
  explicit MessageImageCheck(ImageRoute route);
  // False once a message has failed; later messages are not looked at.
  bool add(const nlohmann::json& message);
  const std::optional<core::TamsuError>& failure() const { return failure_; }

 private:
  ImageRoute route_;
  std::size_t count_ = 0;
  std::optional<core::TamsuError> failure_;
};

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
// The same made one message at a time: each message given to add() goes on to
// `put` (the images of a run of tool results wait until the run ends), and
// finish() hands over what still waits.
class ImagesAfterToolResults {
 public:
  using Put = std::function<void(nlohmann::json)>;
  explicit ImagesAfterToolResults(Put put);
  ~ImagesAfterToolResults();
  void add(nlohmann::json message);
  void finish();

 private:
  void flush();
  Put put_;
  std::vector<nlohmann::json> pending_;  // the content of the user message to come
};

}  // namespace tamsu::provider
