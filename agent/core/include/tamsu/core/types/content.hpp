#pragma once
// The pieces message bodies are made of.
//
// `ContentBlock` is what users, tools and custom messages send (text, image);
// `AssistantContent` is what a model answers with (text, thinking, tool call).
// The two share the tag "text" but are distinct types. Blocks check nothing
// about their content: every text is kept exactly as its producer gave it.
//
// JSON form: an object tagged by "type" ("text", "image"; "text", "thinking",
// "toolCall"), tag first, then the fields in declaration order. Tool-call
// arguments are a free-form value tree, so their object keys come out sorted.

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

namespace tamsu::core::json {
class Value;
class Writer;
}  // namespace tamsu::core::json

namespace tamsu::core::types {

struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // `data` is base64 text (no "data:" prefix); neither field is checked here.
  struct Image {
    std::string data;
    std::string mime_type;
    bool operator==(const Image&) const = default;
  };

  std::variant<Text, Image> value;

  ContentBlock() = default;
  ContentBlock(Text t) : value(std::move(t)) {}
  ContentBlock(Image i) : value(std::move(i)) {}

  bool operator==(const ContentBlock&) const = default;
};

struct AssistantContent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string thinking;
    bool operator==(const Thinking&) const = default;
  };
  // `arguments` is whatever JSON value the model gave, normally an object; a
  // JSON text stays a text value and is not parsed.
  struct ToolCall {
    std::string id;
    std::string name;
    json::Tree arguments;
    bool operator==(const ToolCall&) const = default;
  };

  std::variant<Text, Thinking, ToolCall> value;

  AssistantContent() = default;
  AssistantContent(Text t) : value(std::move(t)) {}
  AssistantContent(Thinking t) : value(std::move(t)) {}
  AssistantContent(ToolCall c) : value(std::move(c)) {}

  bool operator==(const AssistantContent&) const = default;
};

void write_json(json::Writer& w, const ContentBlock& b);
void write_json(json::Writer& w, const AssistantContent& b);
std::string to_json_text(const ContentBlock& b);
std::string to_json_text(const AssistantContent& b);
nlohmann::json to_json_value(const ContentBlock& b);
nlohmann::json to_json_value(const AssistantContent& b);

// Strict readers; throw json::ReadError.
ContentBlock read_content_block(const json::Value& v);
AssistantContent read_assistant_content(const json::Value& v);
ContentBlock read_content_block_from_tree(const nlohmann::json& tree);

// Reads each value of a list that a plugin handed back and keeps, in order,
// the ones that read as blocks; the others are left out silently.
std::vector<ContentBlock> read_content_blocks_lenient(const std::vector<json::Tree>& values);

}  // namespace tamsu::core::types
