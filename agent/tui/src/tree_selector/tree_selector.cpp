/*
 * Shows a session's entry tree as a list that can be folded, filtered and moved through by key.
 * build_tree_selector makes a preview for each entry, drops the entries not worth a row, and
 * flattens what is left into `nodes`, parents first. From then on `nodes` stays as it is:
 * `visible` holds indexes into it, and `selected` and `scroll` are positions in `visible`.
 * Whatever changes the folds or the filter must therefore call refilter before the positions are
 * used again. handle_key does so, and render only reads the state.
 */
#include "tamsu/tui/tree_selector.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using nlohmann::json;
using terminal::CONTROL;
using terminal::KeyCode;

// A value that is not an object, a missing key and a value that is not a string all give the
// fallback, so stored entries of odd shape do not throw.
std::string text_at(const json& object, const char* key, std::string_view fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::string quoted(std::string_view text, std::size_t max) { return "\"" + truncate_str(text, max) + "\""; }

// Makes the one-line label of a message. Other functions here read these labels back by their
// prefixes, such as "user:", "[tool result:" and "[bash:", so the wording must change together
// with kept, is_user_row and render.
std::string message_preview(const json& entry) {
  auto it = entry.find("message");
  if (it == entry.end() || !it->is_object()) return "[message]";
  const json& message = *it;
  std::string role;
  if (auto r = message.find("role"); r != message.end() && r->is_string()) {
    // A stored role wins. Without one it is inferred from telltale members, tested in this order,
    // and a message with none of them counts as the user's.
    role = r->get<std::string>();
  } else if (message.contains("tool_call_id")) {
    role = "toolResult";
  } else if (message.contains("command")) {
    role = "bashExecution";
  } else if (message.contains("provider")) {
    role = "assistant";
  } else {
    role = "user";
  }
  // A named empty array gives the reference below something that outlives the statement. Content
  // that is not an array is treated as having no parts.
  const json empty = json::array();
  auto c = message.find("content");
  const json& content = c != message.end() && c->is_array() ? *c : empty;
  if (role == "user") {
    for (const auto& part : content) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        return "user: " + quoted(part["text"].get<std::string>(), 60);
      }
    }
    return "user";
  }
  // The first text part wins at once, even after thinking or tool calls. Without text, tool calls
  // come before thinking, and only the first two are shown: thinking, a read of a.txt and a bash
  // ls give "Read(a.txt), Bash(ls)".
  if (role == "assistant") {
    std::optional<std::string> thinking;
    std::vector<std::string> calls;
    for (const auto& part : content) {
      if (!part.is_object()) continue;
      if (part.contains("text") && part["text"].is_string()) {
        return "assistant: " + quoted(part["text"].get<std::string>(), 40);
      }
      const std::string type = text_at(part, "type", "");
      if (type == "thinking") {
        thinking = "think: " + quoted(text_at(part, "thinking", ""), 40);
      } else if (type == "toolCall") {
        auto args = part.find("arguments");
        calls.push_back(format_tool_call_preview(text_at(part, "name", "tool"), args == part.end() ? nullptr : &*args));
      }
    }
    if (!calls.empty()) return calls.size() == 1 ? calls[0] : calls[0] + ", " + calls[1];
    if (thinking) return *thinking;
    return "assistant";
  }
  if (role == "toolResult") return fmt::format("[tool result: {}]", text_at(message, "tool_name", "tool"));
  if (role == "bashExecution") return fmt::format("[bash: {}]", truncate_str(text_at(message, "command", "bash"), 40));
  return fmt::format("[{}]", role);
}

std::string stored_preview(const std::string& type, const std::string& payload) {
  // The last argument turns exceptions off, so a payload that is not valid JSON comes back as
  // discarded and is labelled by its type alone.
  json entry = json::parse(payload, nullptr, false);
  if (entry.is_discarded()) return fmt::format("[{}]", type);
  if (type == "message") return message_preview(entry);
  if (type == "compaction") {
    auto it = entry.is_object() ? entry.find("tokens_before") : entry.end();
    // A negative or fractional count is not an unsigned number and ends up as "?" like a missing
    // one.
    if (entry.is_object() && it != entry.end() && it->is_number_unsigned()) {
      return fmt::format("[compaction: {} tokens]", it->get<std::uint64_t>());
    }
    return "[compaction: ? tokens]";
  }
  if (type == "model_change") return fmt::format("[model: {}]", text_at(entry, "model_id", "unknown"));
  if (type == "thinking_level_change") return fmt::format("[thinking: {}]", text_at(entry, "thinking_level", "?"));
  if (type == "branch_summary") return "[branch summary]";
  return fmt::format("[{}]", type);
}

// Decides which entries get a row. Summaries and compactions do, and so do messages other than
// tool results and bash runs, which are told by their label; other entry types are dropped.
bool kept(const std::string& type, const std::string& preview) {
  if (type == "branch_summary" || type == "compaction") return true;
  return type == "message" && !preview.starts_with("[tool result:") && !preview.starts_with("[bash:");
}

bool is_user_row(const FlatNode& row) { return row.entry_type == "message" && row.label.starts_with("user:"); }

}  // namespace

// Takes the tree apart with a work list instead of recursion. Each node hands its children over
// before it is destroyed, so its own destructor finds none, and a very long chain of entries
// cannot exhaust the call stack.
VisibleNode::~VisibleNode() {
  std::vector<VisibleNode> pending = std::move(children);
  while (!pending.empty()) {
    VisibleNode node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node.children) pending.push_back(std::move(child));
    node.children.clear();
  }
}

// Keeps the first line only and counts characters, not bytes. The dots come on top of the limit:
// "abcdef" with a limit of 3 gives "abc...", which is six characters long.
std::string truncate_str(std::string_view text, std::size_t max_chars) {
  auto line = text.substr(0, text.find('\n'));
  // A carriage return is dropped only where a newline followed it, as part of the line ending; at
  // the very end of the text it stays.
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  if (core::text::char_count(line) > max_chars) return std::string(core::text::take_chars(line, max_chars)) + "...";
  return std::string(line);
}

// Known tools get a display name and, where the table has a key, that argument in brackets, so
// bash with the command "ls" gives "Bash(ls)". A null key, a missing argument or one with an empty
// first line leaves the name alone, and an unknown tool keeps its own name.
std::string format_tool_call_preview(std::string_view tool_name, const json* arguments) {
  static const std::pair<std::string_view, std::pair<std::string_view, const char*>> kTools[] = {
      {"bash", {"Bash", "command"}}, {"read", {"Read", "path"}},    {"write", {"Write", "path"}},
      {"edit", {"Edit", "path"}},    {"grep", {"Grep", "pattern"}}, {"find", {"Find", nullptr}},
      {"ls", {"LS", nullptr}}};
  std::string name(tool_name);
  const char* key = nullptr;
  for (const auto& [tool, shown] : kTools) {
    if (tool == tool_name) {
      name = shown.first;
      key = shown.second;
    }
  }
  if (key && arguments && arguments->is_object()) {
    const std::string cut = truncate_str(text_at(*arguments, key, ""), 32);
    if (!cut.empty()) return fmt::format("{}({})", name, cut);
  }
  return name;
}

// Labels an entry from its node alone, for entries without a stored payload. A message gets the
// first 8 characters of its id.
std::string extract_preview(const session::TreeNode& node) {
  const auto& type = node.entry_type;
  if (type == "message") return "message: " + std::string(core::text::take_chars(node.entry_id, 8));
  if (type == "compaction") return "[compaction]";
  if (type == "model_change") return "[model change]";
  if (type == "thinking_level_change") return "[thinking level change]";
  if (type == "session_info") return "[session info]";
  if (type == "branch_summary") return "[branch summary]";
  return fmt::format("[{}]", type);
}

// An entry that is not kept gives its children to the nearest kept ancestor, in its own place
// among the siblings. If a user message leads to a tool result and that to an assistant message,
// the assistant row becomes a child of the user row.
std::vector<VisibleNode> build_visible_nodes(const std::vector<session::TreeNode>& nodes,
                                             const std::map<std::string, std::string>& payloads,
                                             const std::optional<std::string>& active_id) {
  // Post-order with an explicit stack: a node is finished once its children are.
  struct Frame {
    const session::TreeNode* node;  // null for the top level
    const std::vector<session::TreeNode>* children;
    std::size_t next = 0;
    std::vector<VisibleNode> built;
  };
  std::vector<Frame> stack;
  // The bottom frame stands for the top level and has no node. It makes sure that each finished
  // node finds a parent frame to put its result in.
  stack.push_back({nullptr, &nodes, 0, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.children->size()) {
      const auto& child = (*top.children)[top.next++];
      // Pushing may move the frames, so `top` must not be used after it; the loop fetches it anew.
      // `child` points into the input tree and stays valid.
      stack.push_back({&child, &child.children, 0, {}});
      continue;
    }
    if (top.node == nullptr) return std::move(top.built);
    const session::TreeNode& node = *top.node;
    // The finished children have to leave the frame before pop_back destroys it. Only then is the
    // parent's frame on top.
    std::vector<VisibleNode> built = std::move(top.built);
    stack.pop_back();
    auto& into = stack.back().built;
    auto payload = payloads.find(node.entry_id);
    std::string preview =
        payload == payloads.end() ? extract_preview(node) : stored_preview(node.entry_type, payload->second);
    // The test runs on the raw preview, and the text is sanitized for the terminal only once the
    // row is kept.
    if (kept(node.entry_type, preview)) {
      VisibleNode v;
      v.id = node.entry_id;
      v.entry_type = node.entry_type;
      v.preview = sanitize_terminal_text(preview);
      v.children = std::move(built);
      v.active = active_id && *active_id == node.entry_id;
      into.push_back(std::move(v));
    } else {
      for (auto& b : built) into.push_back(std::move(b));
    }
  }
}

// Lists the tree parents first, without recursion. Depth grows only below a node with several
// children, so a straight conversation stays at the left edge: in A, B, C each row has depth 0,
// and if C has two children, both get depth 1.
std::vector<FlatNode> flatten_visible(const std::vector<VisibleNode>& nodes, std::size_t depth,
                                      const std::optional<std::string>& parent, const std::vector<bool>& flags) {
  struct Frame {
    const std::vector<VisibleNode>* list;
    std::size_t next;
    std::size_t depth;
    std::optional<std::string> parent;
    std::vector<bool> flags;
  };
  std::vector<FlatNode> out;
  std::vector<Frame> stack;
  stack.push_back({&nodes, 0, depth, parent, flags});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.list->size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const VisibleNode& node = (*top.list)[i];
    FlatNode row;
    row.id = node.id;
    row.entry_type = node.entry_type;
    row.label = node.preview;
    row.last_flags = top.flags;
    row.parent = top.parent;
    row.depth = top.depth;
    row.active = node.active;
    row.has_children = !node.children.empty();
    row.last = i + 1 == top.list->size();
    const bool deeper = node.children.size() > 1;
    // The child frame copies depth and flags while `top` is still valid, because the pop and push
    // below may destroy or move that frame.
    Frame child{&node.children, 0, deeper ? top.depth + 1 : top.depth, node.id, top.flags};
    // One flag is added per extra level, telling whether the branching row was the last of its
    // siblings. render turns it into a blank or a vertical bar.
    if (deeper) child.flags.push_back(row.last);
    out.push_back(std::move(row));
    if (!node.children.empty()) {
      // A single child continues its parent's frame: nothing to come back to.
      if (top.next == top.list->size()) stack.pop_back();
      stack.push_back(std::move(child));
    }
  }
  return out;
}

TreeSelector build_tree_selector(const std::vector<session::TreeNode>& nodes,
                                 const std::vector<session::EntryRow>& rows,
                                 const std::optional<std::string>& active_id, std::size_t window) {
  std::map<std::string, std::string> payloads;
  // If an entry id occurs twice, the later row's payload replaces the earlier one.
  for (const auto& row : rows) payloads[row.entry_id] = row.payload;
  TreeSelector s;
  {
    auto preview = build_visible_nodes(nodes, payloads, active_id);
    s.nodes = flatten_visible(preview, 0, std::nullopt, {});
  }
  s.window = window;
  // Starts with every row visible, so that an index into `nodes` is also a position in `visible`.
  // The search for the active row relies on this when it sets `selected`, and refilter can then
  // look up the id to keep.
  for (std::size_t i = 0; i < s.nodes.size(); ++i) s.visible.push_back(i);
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    if (s.nodes[i].active) {
      s.selected = i;
      break;
    }
  }
  s.refilter();
  s.scroll = scroll_following(s.selected, s.scroll, s.window);
  return s;
}

// Rebuilds `visible` from the folds and the filter and keeps the selection on the same entry by
// id, since its position may shift.
void TreeSelector::refilter() {
  std::optional<std::string> noted = selected_id();
  // Rows come parents first, so one pass tells which lie under a fold.
  std::unordered_map<std::string_view, bool> hidden_below;  // id -> its descendants are hidden
  visible.clear();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const FlatNode& row = nodes[i];
    bool hidden = false;
    if (row.parent) {
      auto it = hidden_below.find(*row.parent);
      hidden = it != hidden_below.end() && it->second;
    }
    // Recorded before the user-only test, so a fold also works through rows the filter leaves out.
    // A folded row stays visible itself; only its descendants are hidden, and each of them passes
    // the mark on.
    hidden_below[row.id] = hidden || folded.contains(row.id);
    if (hidden) continue;
    if (user_only && !is_user_row(row)) continue;
    visible.push_back(i);
  }
  std::optional<std::size_t> found;
  if (noted) {
    for (std::size_t p = 0; p < visible.size(); ++p) {
      if (nodes[visible[p]].id == *noted) found = p;
    }
  }
  // If the selected entry is gone, the old position is kept but clamped: position 7 in a list of 5
  // rows becomes 4.
  selected = found ? *found : (visible.empty() ? 0 : std::min(selected, visible.size() - 1));
  // Puts the selection on the last line of the window when it lies beyond the first one: position
  // 12 with a window of 10 scrolls by 3.
  scroll = selected >= window ? selected + 1 - window : 0;
}

std::optional<std::string> TreeSelector::selected_id() const {
  if (visible.empty() || selected >= visible.size()) return std::nullopt;
  return nodes[visible[selected]].id;
}

void TreeSelector::select(std::size_t position) {
  if (visible.empty()) return;
  // Clamping lets callers ask for one row past the end, as Ctrl+J does, and stay on the last row.
  selected = std::min(position, visible.size() - 1);
  scroll = scroll_following(selected, scroll, window);
}

// Searches visible rows only. An entry that is folded away or filtered out gives false and leaves
// the selection where it was.
bool TreeSelector::select_id(std::string_view id) {
  for (std::size_t p = 0; p < visible.size(); ++p) {
    if (nodes[visible[p]].id == id) {
      select(p);
      return true;
    }
  }
  return false;
}

void TreeSelector::set_window(std::size_t rows) {
  window = rows;
  scroll = scroll_following(selected, scroll, window);
}

ListOutcome TreeSelector::handle_key(const terminal::KeyEvent& key) {
  const std::size_t n = visible.size();
  // The common list keys go first; the switch sees only what they did not handle.
  if (move_list_cursor(key.code, n, selected, scroll, window, [this](std::size_t row) { select(row); })) return {};
  const bool ctrl_only = key.modifiers == CONTROL;
  switch (key.code) {
    case KeyCode::Enter:
      // With no rows there is nothing to index, so Enter closes the selector as Esc does.
      if (n == 0) return {ListOutcomeKind::Cancelled, {}};
      return {ListOutcomeKind::Selected, nodes[visible[selected]].id};
    case KeyCode::Esc: return {ListOutcomeKind::Cancelled, {}};
    case KeyCode::Char: break;
    default: return {};
  }
  if (ctrl_only && key.ch == 'k') {
    if (n > 0) select(selected == 0 ? 0 : selected - 1);
  } else if (ctrl_only && key.ch == 'j') {
    if (n > 0) select(selected + 1);
  } else if (ctrl_only && key.ch == 'u') {
    user_only = !user_only;
    refilter();
  } else if (key.ch == '[' && n > 0) {
    const FlatNode& row = nodes[visible[selected]];
    // The first press folds the row, and the next one, or a press on a row without children, goes
    // to the parent. `row` refers into `nodes`, which refilter leaves alone, so it stays valid.
    if (row.has_children && !folded.contains(row.id)) {
      folded.insert(row.id);
      refilter();
    } else if (row.parent) {
      select_id(*row.parent);
    }
  } else if (key.ch == ']' && n > 0) {
    const FlatNode& row = nodes[visible[selected]];
    if (folded.contains(row.id)) {
      folded.erase(row.id);
      refilter();
    } else if (row.has_children) {
      // Rows come parents first, so the children can only follow the selection. The first visible
      // direct child is taken; if the filter hides them all, nothing moves.
      for (std::size_t p = selected + 1; p < n; ++p) {
        if (nodes[visible[p]].parent == row.id) {
          select(p);
          break;
        }
      }
    }
  }
  return {};
}

std::vector<std::string> TreeSelector::render(std::uint16_t width) const {
  const auto& t = theme();
  std::vector<std::string> lines;
  auto push = [&](std::string line) { lines.push_back(truncate_to_width(line, width)); };
  push(fmt::format("{}{}🌳 Session Tree{}{} ({})  [Ctrl+U filter · [/] fold · Esc close]{}", t.bold, t.accent, t.reset,
                   t.muted, user_only ? "user only" : "conversation", t.reset));
  std::string rule;
  for (std::size_t i = 0; i < std::min<std::size_t>(width, 60); ++i) rule += "─";
  push(t.faint + rule + t.reset);
  const std::size_t n = visible.size();
  if (n == 0) {
    push(t.muted + "  (empty tree)" + t.reset);
    return lines;
  }
  // Capping the window at n before adding keeps the sum from overflowing when the window is very
  // large.
  const std::size_t end = std::min(n, scroll + std::min(window, n));
  if (scroll > 0) push(fmt::format("{}  ▲ {} more above{}", t.muted, scroll, t.reset));
  for (std::size_t p = scroll; p < end; ++p) {
    const FlatNode& row = nodes[visible[p]];
    std::string indent;
    for (std::size_t level = 0; level < row.depth; ++level) {
      // A level whose branching row was the last sibling has no line to continue and stays blank.
      indent += level < row.last_flags.size() && row.last_flags[level] ? "   " : "│  ";
    }
    const std::string connector = row.depth == 0 ? "" : row.last ? "└" : "├";
    const std::string mark = row.has_children ? (folded.contains(row.id) ? "⊞" : "⊟") : row.depth == 0 ? "•" : "─";
    const std::string text = (row.active ? "• " : "  ") + row.label;
    const std::string& role = is_user_row(row) ? t.user : row.label.starts_with("assistant:") ? t.success : t.muted;
    if (p == selected) {
      // The selected row is built without colours, because one style covers the whole padded line
      // and a reset inside it would end the highlight early.
      std::string plain = "▶ " + indent + connector + mark + " " + text;
      if (row.active) plain += "  ← active";
      // Leaves two columns for the bar and the space in front, and stops at zero so that a very
      // narrow width does not wrap around.
      const std::size_t inner = width > 2 ? width - 2 : 0;
      lines.push_back(truncate_to_width(fmt::format("{}{}{}▎ {}{}{}", t.selection_bg, t.bold, t.info, role,
                                                    pad_to_width(truncate_to_width(plain, inner), inner), t.reset),
                                        width));
    } else {
      std::string line = fmt::format(" {}{}{}{}{} {}{}{}", row.active ? "•" : " ", t.faint, indent, connector, mark,
                                     role, text, t.reset);
      if (row.active) line += fmt::format("  {}{}← active{}", t.bold, t.warning, t.reset);
      push(line);
    }
  }
  if (end < n) push(fmt::format("{}  ▼ {} more below{}", t.muted, n - end, t.reset));
  // The first number counts the rows left after folding and filtering, the second all rows.
  push(fmt::format("{} {}/{} nodes · ↑↓ navigate · Enter select · [/] fold · Esc close{}", t.muted, n, nodes.size(),
                   t.reset));
  return lines;
}

}  // namespace tamsu::tui
