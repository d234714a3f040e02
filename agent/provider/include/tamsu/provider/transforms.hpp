#pragma once
// Message conversions into the chat-completions form that the OpenAI-family
// paths need. Each takes the list and gives it back converted, releasing each
// message as it goes; a caller that keeps its list passes a copy.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::provider::transforms {

// Assistant thinking becomes visible "[Thinking]" text; assistant messages
// left with no block are dropped.
std::vector<nlohmann::json> thinking_to_text_for_openai(std::vector<nlohmann::json> messages);
// The same for one message, in place; false when it is to be dropped.
bool thinking_to_text_in_message(nlohmann::json& message);
// Block form (tool_use, tool_result, image) into chat-completions messages;
// a user message carrying tool results becomes one tool message per result.
std::vector<nlohmann::json> convert_messages_for_openai(std::vector<nlohmann::json> messages);
// The same for one message, its chat-completions messages appended to `out`.
void convert_message_for_openai(nlohmann::json message, std::vector<nlohmann::json>& out);
// A non-empty id of ASCII letters, digits, "_" and "-", at most 64 characters.
std::string normalize_tool_call_id(std::string_view id);

}  // namespace tamsu::provider::transforms
