#include "tamsu/tui/transcript/transcript.hpp"

#include <fmt/format.h>

namespace tamsu::tui::transcript {

std::string TranscriptError::display() const {
  if (const auto* u = std::get_if<UnknownBlock>(&value)) {
    return fmt::format("unknown transcript block id BlockId({})", u->id.value);
  }
  return fmt::format("transcript block BlockId({}) is not a tool result", std::get<NotToolResult>(value).id.value);
}

namespace {
TranscriptError unknown(BlockId id) { return TranscriptError{UnknownBlock{id}}; }

TranscriptBlock make_block(BlockId id, std::optional<BlockId> parent, NewBlock b) {
  TranscriptBlock out;
  out.parent = parent;
  out.title = std::move(b.title);
  out.content = std::move(b.content);
  out.id = id;
  out.collapsed = b.collapsed;
  out.expandable = b.expandable;
  out.changed = true;
  out.kind = b.kind;
  return out;
}
}  // namespace

BlockId Transcript::append_root_block(NewBlock block) {
  BlockId id{++next_id_};
  blocks_.emplace(id, make_block(id, std::nullopt, std::move(block)));
  roots_.push_back(id);
  return id;
}

Result<BlockId> Transcript::append_child_block(BlockId parent, NewBlock block) {
  auto it = blocks_.find(parent);
  if (it == blocks_.end()) return unknown(parent);
  BlockId id{++next_id_};
  it->second.children.push_back(id);
  it->second.expandable = true;
  it->second.changed = true;
  blocks_.emplace(id, make_block(id, parent, std::move(block)));
  return id;
}

namespace {
// Applies one change to a block that exists and marks it changed.
template <class F>
Result<TranscriptBlock*> edit(TranscriptBlock* b, BlockId id, F&& change) {
  if (!b) return unknown(id);
  change(*b);
  b->changed = true;
  return b;
}
}  // namespace

Result<TranscriptBlock*> Transcript::update_title(BlockId id, std::string title) {
  return edit(block_mut(id), id, [&](TranscriptBlock& b) { b.title = std::move(title); });
}

Result<TranscriptBlock*> Transcript::replace_content(BlockId id, std::string content) {
  return edit(block_mut(id), id, [&](TranscriptBlock& b) { b.content = std::move(content); });
}

Result<TranscriptBlock*> Transcript::append_streamed_content(BlockId id, std::string_view text) {
  return edit(block_mut(id), id, [&](TranscriptBlock& b) { b.content.append(text); });
}

Result<TranscriptBlock*> Transcript::replace_tool_result_content(BlockId id, std::string content) {
  auto* b = block_mut(id);
  if (b && b->kind != BlockKind::ToolOutput) return TranscriptError{NotToolResult{id}};
  return edit(b, id, [&](TranscriptBlock& blk) { blk.content = std::move(content); });
}

const TranscriptBlock* Transcript::block(BlockId id) const {
  auto it = blocks_.find(id);
  return it == blocks_.end() ? nullptr : &it->second;
}

TranscriptBlock* Transcript::block_mut(BlockId id) {
  auto it = blocks_.find(id);
  return it == blocks_.end() ? nullptr : &it->second;
}

}  // namespace tamsu::tui::transcript
