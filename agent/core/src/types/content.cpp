/*
 * Converts content blocks and assistant content between their C++ variants and JSON. Writing goes
 * either through json::Writer or into an nlohmann tree, and reading starts from a json::Value.
 * Each JSON object names its alternative in a "type" member, which the readers look at first to
 * choose the field list for the rest. The writer, the tree builder and the reader spell out the
 * same member names separately, so a renamed or added member has to be changed in all three.
 */
#include "tamsu/core/types/content.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::core::types {

namespace {

// Order matters: read_content_block switches on the position that read_tag finds here. "text" is 0
// and anything else lands in the default branch, so a third tag without its own case would be read
// as an image.
constexpr std::array<std::string_view, 2> kBlockTags = {"text", "image"};
constexpr std::array<std::string_view, 3> kAssistantTags = {"text", "thinking", "toolCall"};
constexpr std::string_view kBlockExpecting = "internally tagged enum ContentBlock";
constexpr std::string_view kAssistantExpecting = "internally tagged enum AssistantContent";

// The field lists of the readers do not name the tag, so read_struct is told to pass over it.
const json::StructOptions kTagged{.skip_key = "type"};

// Only objects carry a tag; the array shape is not one any writer produces.
void expect_object(const json::Value& v, std::string_view expecting) {
  // Runs before read_tag, which looks for a member and so needs an object to look in.
  if (!v.is_object()) json::fail_invalid_type(v, expecting);
}

// Serves the Text alternative of both variants, whose only member besides the tag is "text". The
// setter fills the local string while read_struct runs, so the value is complete only after that
// call.
std::string read_text_field(const json::Value& v, std::string_view name) {
  std::string text;
  json::read_struct(v, name, {{"text", json::Required, [&](const json::Value& x) { text = json::read_string(x); }}},
                    kTagged);
  return text;
}

}  // namespace

void write_json(json::Writer& w, const ContentBlock& b) {
  w.begin_object();
  // Two alternatives, so whatever is not Text is fetched as Image. If a third were added without a
  // branch, std::get would throw std::bad_variant_access.
  if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) {
    w.key("type").string("text").key("text").string(t->text);
  } else {
    const auto& i = std::get<ContentBlock::Image>(b.value);
    w.key("type").string("image").key("data").string(i.data).key("mime_type").string(i.mime_type);
  }
  w.end_object();
}

void write_json(json::Writer& w, const AssistantContent& b) {
  w.begin_object();
  if (const auto* t = std::get_if<AssistantContent::Text>(&b.value)) {
    w.key("type").string("text").key("text").string(t->text);
  } else if (const auto* th = std::get_if<AssistantContent::Thinking>(&b.value)) {
    w.key("type").string("thinking").key("thinking").string(th->thinking);
  } else {
    const auto& c = std::get<AssistantContent::ToolCall>(b.value);
    // The tag is camel case while members such as mime_type are snake case. The readers match
    // these exact spellings, so they cannot be made uniform on one side only.
    w.key("type").string("toolCall").key("id").string(c.id).key("name").string(c.name);
    // Arguments are embedded as a JSON value, not as quoted text, which is the form read_tree
    // takes in on the way back.
    w.key("arguments").value(c.arguments);
  }
  w.end_object();
}

// The writer is built over out, so out comes first and outlives it.
std::string to_json_text(const ContentBlock& b) {
  std::string out;
  json::Writer w(out);
  write_json(w, b);
  return out;
}

std::string to_json_text(const AssistantContent& b) {
  std::string out;
  json::Writer w(out);
  write_json(w, b);
  return out;
}

// Holds the same members as the written text, but nlohmann::json sorts object keys: an image
// iterates as data, mime_type, type, whereas write_json emits type, data, mime_type. Compare the
// two forms by content, not by their text.
nlohmann::json to_json_value(const ContentBlock& b) {
  nlohmann::json t = nlohmann::json::object();
  if (const auto* x = std::get_if<ContentBlock::Text>(&b.value)) {
    t["type"] = "text";
    t["text"] = x->text;
  } else {
    const auto& i = std::get<ContentBlock::Image>(b.value);
    t["type"] = "image";
    t["data"] = i.data;
    t["mime_type"] = i.mime_type;
  }
  return t;
}

nlohmann::json to_json_value(const AssistantContent& b) {
  nlohmann::json t = nlohmann::json::object();
  if (const auto* x = std::get_if<AssistantContent::Text>(&b.value)) {
    t["type"] = "text";
    t["text"] = x->text;
  } else if (const auto* th = std::get_if<AssistantContent::Thinking>(&b.value)) {
    t["type"] = "thinking";
    t["thinking"] = th->thinking;
  } else {
    const auto& c = std::get<AssistantContent::ToolCall>(b.value);
    t["type"] = "toolCall";
    t["id"] = c.id;
    t["name"] = c.name;
    t["arguments"] = c.arguments;
  }
  return t;
}

ContentBlock read_content_block(const json::Value& v) {
  expect_object(v, kBlockExpecting);
  switch (json::read_tag(v, "type", kBlockTags, kBlockExpecting)) {
    case 0: return ContentBlock::Text{read_text_field(v, "Text")};
    // With two tags this is index 1, "image". Using default instead of case 1 lets every path of
    // the switch return.
    default: {
      ContentBlock::Image i;
      json::read_struct(
          v, "Image",
          {
              {"data", json::Required, [&](const json::Value& x) { i.data = json::read_string(x); }},
              {"mime_type", json::Required, [&](const json::Value& x) { i.mime_type = json::read_string(x); }},
          },
          kTagged);
      return i;
    }
  }
}

// Same two steps as read_content_block, with three outcomes: "text" gives 0, "thinking" gives 1
// and "toolCall" gives 2, which is the default branch.
AssistantContent read_assistant_content(const json::Value& v) {
  expect_object(v, kAssistantExpecting);
  switch (json::read_tag(v, "type", kAssistantTags, kAssistantExpecting)) {
    case 0: return AssistantContent::Text{read_text_field(v, "Text")};
    case 1: {
      AssistantContent::Thinking t;
      json::read_struct(
          v, "Thinking",
          {{"thinking", json::Required, [&](const json::Value& x) { t.thinking = json::read_string(x); }}}, kTagged);
      return t;
    }
    default: {
      // id and name must be strings, while arguments are kept as a tree, so their inner shape is
      // not checked at this point.
      AssistantContent::ToolCall c;
      json::read_struct(
          v, "ToolCall",
          {
              {"id", json::Required, [&](const json::Value& x) { c.id = json::read_string(x); }},
              {"name", json::Required, [&](const json::Value& x) { c.name = json::read_string(x); }},
              {"arguments", json::Required, [&](const json::Value& x) { c.arguments = json::read_tree(x); }},
          },
          kTagged);
      return c;
    }
  }
}

ContentBlock read_content_block_from_tree(const nlohmann::json& tree) {
  return read_content_block(json::Value::from_tree(tree));
}

// Survivors keep their order, but indexes no longer match the input: of three values whose second
// is not a block, the third ends up at index 1.
std::vector<ContentBlock> read_content_blocks_lenient(const std::vector<json::Tree>& values) {
  std::vector<ContentBlock> out;
  for (const auto& v : values) {
    // The try sits inside the loop so that one bad value costs only itself. Exceptions other than
    // ReadError still leave the function and lose the whole result.
    try {
      out.push_back(read_content_block_from_tree(*v));
    } catch (const json::ReadError&) {
      // Values that are not blocks are dropped by design.
    }
  }
  return out;
}

}  // namespace tamsu::core::types
