/*
 * Rewrites messages made of content blocks into the OpenAI chat form. One pass turns the thinking
 * blocks of assistant messages into plain text, the other converts each message by its role, and
 * one user message may become several tool messages there. Converting an assistant message drops
 * thinking blocks, so the thinking pass has to run first if their text is to be kept. Both passes
 * own their list and release each source message as they go.
 */
#include "tamsu/provider/transforms.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::transforms {

namespace {

using nlohmann::json;

// Gives nullptr for a value that is not an object as well as for a missing key, so lookups can be
// chained without checks. The pointer refers into v and is good only while v is unchanged.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Used where the output must have the key even if the input lacks it.
json member_or_null(const json& v, const char* key) {
  const json* m = member(v, key);
  return m ? *m : json(nullptr);
}

const std::string* string_member(const json& v, const char* key) {
  const json* m = member(v, key);
  // The type is tested first because get_ref throws on a value of another type.
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool has_type(const json& block, std::string_view type) {
  const std::string* t = string_member(block, "type");
  return t && *t == type;
}

json image_part(const json& block) {
  static const json kNull;
  const json* source = member(block, "source");
  // With no source, both lookups run on null and find nothing, so the URL falls back to the
  // image/png type and empty data.
  const json& src = source ? *source : kNull;
  const std::string* media = string_member(src, "media_type");
  const std::string* data = string_member(src, "data");
  json image_url = {
      {"url", "data:" + (media ? *media : std::string("image/png")) + ";base64," + (data ? *data : std::string())}};
  if (const json* detail = member(block, "detail")) image_url["detail"] = *detail;
  return json{{"type", "image_url"}, {"image_url", std::move(image_url)}};
}

// Missing content gives null, and a list holding an image is passed on whole, since joining would
// lose the picture. Other lists become one string: text "a", an empty text block and the plain
// string "b" give "a\nb".
json tool_result_content(const json* content) {
  if (!content || content->is_null()) return nullptr;
  if (!content->is_array()) return *content;
  for (const auto& part : *content) {
    if (has_type(part, "image_url") || has_type(part, "image")) return *content;
  }
  std::string joined;
  // Tracked apart from joined, which can still be empty after a first piece that was an empty
  // string.
  bool first = true;
  for (const auto& part : *content) {
    std::string piece;
    if (has_type(part, "text")) {
      const std::string* text = string_member(part, "text");
      if (!text || text->empty()) continue;
      piece = *text;
    } else if (part.is_string()) {
      piece = part.get<std::string>();
    } else {
      continue;
    }
    if (!first) joined += '\n';
    joined += piece;
    first = false;
  }
  return joined;
}

// Text blocks are joined without a separator, tool_use blocks become calls, and other kinds of
// block are left out. With no text, the content is null.
json convert_assistant(const json& msg) {
  std::string text;
  json calls = json::array();
  const json* content = member(msg, "content");
  if (content && content->is_array()) {
    for (const auto& block : *content) {
      if (has_type(block, "text")) {
        if (const std::string* t = string_member(block, "text")) text += *t;
      } else if (has_type(block, "tool_use")) {
        const json* input = member(block, "input");
        // The format wants the arguments as JSON text, not as an object. Input that is missing or
        // not an object becomes "{}".
        std::string arguments = input && input->is_object() ? core::json::to_text(*input) : "{}";
        calls.push_back(json{{"id", member_or_null(block, "id")},
                             {"type", "function"},
                             {"function", {{"name", member_or_null(block, "name")}, {"arguments", arguments}}}});
      }
    }
  } else if (content && content->is_string()) {
    text += content->get_ref<const std::string&>();
  }
  if (const json* existing = member(msg, "tool_calls"); existing && existing->is_array()) {
    // Calls already in the target form are kept, after those made from blocks.
    for (const auto& call : *existing) calls.push_back(call);
  }
  json out = {{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

// Adds one message for plain content or images, or one tool message for each tool result.
void convert_user(const json& msg, std::vector<json>& out) {
  const json* content = member(msg, "content");
  if (!content || !content->is_array()) {
    out.push_back(json{{"role", "user"}, {"content", content ? *content : json(nullptr)}});
    return;
  }
  bool tool_results = false, images = false;
  for (const auto& block : *content) {
    tool_results = tool_results || has_type(block, "tool_result");
    images = images || has_type(block, "image");
  }
  // Tool results take precedence: if there is one, the message's other blocks do not go into the
  // output.
  if (tool_results) {
    for (const auto& block : *content) {
      if (!has_type(block, "tool_result")) continue;
      out.push_back(json{{"role", "tool"},
                         {"tool_call_id", member_or_null(block, "tool_use_id")},
                         {"content", tool_result_content(member(block, "content"))}});
    }
    return;
  }
  if (images) {
    json parts = json::array();
    for (const auto& block : *content) {
      if (has_type(block, "image")) {
        parts.push_back(image_part(block));
      } else if (has_type(block, "text")) {
        parts.push_back(json{{"type", "text"}, {"text", member_or_null(block, "text")}});
      } else {
        // Kinds not known here are passed on as they are.
        parts.push_back(block);
      }
    }
    out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
    return;
  }
  // A lone block with a text string is reduced to that string, so [{"type":"text","text":"hi"}]
  // becomes "hi". A longer list stays a list.
  if (content->size() == 1) {
    const json& only = (*content)[0];
    if (const std::string* text = string_member(only, "text")) {
      out.push_back(json{{"role", "user"}, {"content", *text}});
    } else if (only.is_string()) {
      out.push_back(json{{"role", "user"}, {"content", only}});
    } else {
      out.push_back(json{{"role", "user"}, {"content", *content}});
    }
    return;
  }
  out.push_back(json{{"role", "user"}, {"content", *content}});
}

}  // namespace

// Returns false when no block is left, which tells the caller to drop the message. No block has
// been moved out in that case, so msg is still as it was. Messages of other roles, or without a
// content list, are left alone and kept.
bool thinking_to_text_in_message(json& msg) {
  const std::string* role = string_member(msg, "role");
  json* content = msg.is_object() && msg.contains("content") ? &msg["content"] : nullptr;
  if (!role || *role != "assistant" || !content || !content->is_array()) return true;
  json blocks = json::array();
  for (auto& block : *content) {
    if (!has_type(block, "thinking")) {
      blocks.push_back(std::move(block));
      continue;
    }
    const std::string* thinking = string_member(block, "thinking");
    // Blank thinking vanishes; other thinking keeps its place among the blocks, under a
    // "[Thinking]" line.
    if (thinking && !core::text::trim(*thinking).empty()) {
      blocks.push_back(json{{"type", "text"}, {"text", "[Thinking]\n" + *thinking}});
    }
  }
  if (blocks.empty()) return false;
  *content = std::move(blocks);
  return true;
}

std::vector<json> thinking_to_text_for_openai(std::vector<json> messages) {
  std::vector<json> out;
  out.reserve(messages.size());
  for (auto& msg : messages) {
    if (thinking_to_text_in_message(msg)) out.push_back(std::move(msg));
    // Frees a dropped message at once too, instead of when the whole list goes.
    msg = nullptr;
  }
  return out;
}

// A tool message is cut down to its three known keys, while other roles and messages without a
// role string pass unchanged. The role pointer refers into msg, so it must not be used once msg
// has been moved.
void convert_message_for_openai(json msg, std::vector<json>& out) {
  const std::string* role = string_member(msg, "role");
  if (!role) {
    out.push_back(std::move(msg));
  } else if (*role == "assistant") {
    out.push_back(convert_assistant(msg));
  } else if (*role == "user") {
    convert_user(msg, out);
  } else if (*role == "tool") {
    out.push_back(json{{"role", "tool"},
                       {"tool_call_id", member_or_null(msg, "tool_call_id")},
                       {"content", member_or_null(msg, "content")}});
  } else {
    out.push_back(std::move(msg));
  }
}

std::vector<json> convert_messages_for_openai(std::vector<json> messages) {
  std::vector<json> out;
  out.reserve(messages.size());
  for (auto& msg : messages) {
    convert_message_for_openai(std::move(msg), out);
    msg = nullptr;  // converted: the source goes as the list is made
  }
  return out;
}

// The result has 1 to 64 characters, each an ASCII letter, digit, "_" or "-". Equal ids give equal
// results, so a call and its answer still match if both pass through here, but different ids can
// meet: "a.b" and "a:b" both become "a_b".
std::string normalize_tool_call_id(std::string_view id) {
  if (id.empty()) return "tool_0";
  auto safe = [](char32_t c) {
    return c < 0x80 && (core::text::is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '-');
  };
  if (id.size() <= 64) {
    bool all_safe = true;
    for (char c : id) all_safe = all_safe && safe(static_cast<unsigned char>(c));
    // An id that already fits is returned unchanged.
    if (all_safe) return std::string(id);
  }
  std::string valid = core::json::sanitize_utf8(id);
  std::string out;
  std::size_t i = 0, count = 0;
  while (i < valid.size() && count < 64) {
    std::size_t start = i;
    char32_t c = core::text::next_char(valid, i);
    if (safe(c)) {
      out.append(valid, start, i - start);
    } else {
      // One underscore stands for one whole character, however many bytes it had, so the count
      // equals the length of the output.
      out.push_back('_');
    }
    ++count;
  }
  return out;
}

}  // namespace tamsu::provider::transforms
