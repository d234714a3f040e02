/*
 * Stores a transcript as blocks in one growing sequence, linked into a tree by ids. Blocks are
 * only appended, never removed, so an id leads straight to its block. Every edit goes through one
 * helper that finds the block, changes it and queues its id, and take_changed hands that queue
 * over and starts a new one. A separate layout stamp is renewed when a block's collapsed state
 * really changes. Texts and titles avoid copies by pointing at shared storage where they can.
 */
#include "tamsu/tui/transcript/transcript.hpp"

#include <atomic>
#include <functional>
#include <iterator>

#include <fmt/format.h>

namespace tamsu::tui::transcript {

std::string TranscriptError::display() const {
  if (const auto* u = std::get_if<UnknownBlock>(&value)) {
    return fmt::format("unknown transcript block id BlockId({})", u->id.value);
  }
  return fmt::format("transcript block BlockId({}) is not a tool result", std::get<NotToolResult>(value).id.value);
}

// The text is only a view, so `owner` must keep the viewed bytes alive; it is held for as long as
// the block text stays shared.
BlockText BlockText::shared(std::shared_ptr<const void> owner, std::string_view text) {
  BlockText out;
  out.value_ = Shared{std::move(owner), text};
  return out;
}

std::string_view BlockText::view() const {
  if (const auto* own = std::get_if<std::string>(&value_)) return *own;
  return std::get<Shared>(value_).text;
}

void BlockText::append(std::string_view text) {
  // Shared bytes cannot be extended, so the first append copies them into an owned string. The
  // copy is complete before the assignment lets go of the owner, and later appends go straight to
  // the string.
  if (is_shared()) value_ = std::string(view());
  std::get<std::string>(value_).append(text);
}

namespace {
// The titles most blocks carry, shared rather than held by each.
const std::string kFixedTitles[] = {"prompt",  "assistant",    "thinking",    "output",     "error",
                                    "aborted", "error output", "live output", "cancelled",  "tool",
                                    "status",  "highlight",    "warning",     "compaction", "branch summary"};

// Tells by address, not by content, whether a title lies in the table and so must not be deleted.
// The std::less family orders unrelated pointers reliably, which the built-in operators do not
// promise.
bool is_fixed(const std::string* text) {
  return std::less_equal<>()(std::begin(kFixedTitles), text) && std::less<>()(text, std::end(kFixedTitles));
}
}  // namespace

BlockTitle::BlockTitle(std::string_view text) {
  // An empty title allocates nothing and leaves text_ at its default.
  if (text.empty()) return;
  for (const auto& fixed : kFixedTitles) {
    if (fixed == text) {
      text_ = &fixed;
      return;
    }
  }
  text_ = new std::string(text);
}

BlockTitle& BlockTitle::operator=(const BlockTitle& other) {
  // The copy is made before the old text is released, so if copying throws, this title keeps its
  // value.
  if (this != &other) *this = BlockTitle(other);
  return *this;
}

BlockTitle& BlockTitle::operator=(BlockTitle&& other) noexcept {
  if (this != &other) {
    if (!is_shared()) delete text_;
    // Nulling the source leaves a heap string with one owner; otherwise both destructors would
    // delete it. A pointer into the table is simply handed on.
    text_ = std::exchange(other.text_, nullptr);
  }
  return *this;
}

BlockTitle::~BlockTitle() {
  if (!is_shared()) delete text_;
}

bool BlockTitle::is_shared() const { return is_fixed(text_); }

namespace {
TranscriptError unknown(BlockId id) { return TranscriptError{UnknownBlock{id}}; }

TranscriptBlock make_block(BlockId id, NewBlock b) {
  TranscriptBlock out;
  out.title = std::move(b.title);
  out.content = std::move(b.content);
  out.id = id;
  out.collapsed = b.collapsed;
  out.expandable = b.expandable;
  // A new block starts out flagged, so both append methods must push its id onto changed_
  // themselves: mark_changed would skip it.
  out.changed = true;
  out.kind = b.kind;
  return out;
}

// Stamps are handed out from one counter, so no two transcripts share one.
std::uint64_t new_layout_stamp() {
  // Counts up before returning, so the first stamp is 1 and 0 is never given out. Being atomic, it
  // stays unique across threads.
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}
}  // namespace

Transcript::Transcript() : layout_stamp_(new_layout_stamp()) {}

Transcript::Transcript(const Transcript& other)
    : roots_(other.roots_),
      blocks_(other.blocks_),
      changed_(other.changed_),
      next_id_(other.next_id_),
      layout_stamp_(new_layout_stamp()) {}

Transcript& Transcript::operator=(const Transcript& other) {
  // Goes through a temporary copy, whose fresh stamp then moves in, so the target never shares the
  // stamp of `other`.
  if (this != &other) *this = Transcript(other);
  return *this;
}

Transcript::Transcript(Transcript&& other) noexcept { *this = std::move(other); }

// The moved-from transcript is left empty, under a stamp of its own.
Transcript& Transcript::operator=(Transcript&& other) noexcept {
  if (this == &other) return *this;
  roots_ = std::move(other.roots_);
  blocks_ = std::move(other.blocks_);
  changed_ = std::move(other.changed_);
  next_id_ = other.next_id_;
  layout_stamp_ = other.layout_stamp_;
  other.roots_.clear();
  other.blocks_.clear();
  other.changed_.clear();
  // The counter goes back together with blocks_, because the next append must again give id 1 to
  // the block at index 0.
  other.next_id_ = 0;
  other.layout_stamp_ = new_layout_stamp();
  return *this;
}

void Transcript::mark_changed(TranscriptBlock& block) {
  // The flag means that the id is already queued, so many edits between two take_changed calls
  // leave a single entry.
  if (block.changed) return;
  block.changed = true;
  changed_.push_back(block.id);
}

std::vector<BlockId> Transcript::take_changed() {
  std::vector<BlockId> out = std::move(changed_);
  changed_.clear();
  for (BlockId id : out) {
    // Without clearing the flag, mark_changed would ignore every later edit of this block.
    if (auto* b = block_mut(id)) b->changed = false;
  }
  return out;
}

BlockId Transcript::append_root_block(NewBlock block) {
  // The counter and blocks_ must grow in step: the third block gets id 3 and sits at index 2.
  BlockId id{++next_id_};
  blocks_.push_back(make_block(id, std::move(block)));
  roots_.push_back(id);
  changed_.push_back(id);
  return id;
}

Result<BlockId> Transcript::append_child_block(BlockId parent, NewBlock block) {
  TranscriptBlock* up = block_mut(parent);
  if (!up) return unknown(parent);
  BlockId id{++next_id_};
  // Children form a linked list, where id 0 means none. The previous last child gets a link to the
  // new one, or the parent takes it as its first. Only the parent and the new block are queued as
  // changed, in that order.
  if (up->last_child_.value) {
    blocks_[up->last_child_.value - 1].next_sibling_ = id;
  } else {
    up->first_child_ = id;
  }
  up->last_child_ = id;
  up->expandable = true;
  mark_changed(*up);
  // `up` is not used from here on, since growing blocks_ may move the block it points at.
  blocks_.push_back(make_block(id, std::move(block)));
  blocks_.back().parent_ = parent;
  changed_.push_back(id);
  return id;
}

// Applies one change to a block that exists and marks it changed.
template <class F>
Result<const TranscriptBlock*> Transcript::edit(BlockId id, F&& change) {
  TranscriptBlock* b = block_mut(id);
  if (!b) return unknown(id);
  change(*b);
  mark_changed(*b);
  return static_cast<const TranscriptBlock*>(b);
}

Result<const TranscriptBlock*> Transcript::update_title(BlockId id, std::string title) {
  return edit(id, [&](TranscriptBlock& b) { b.title = std::move(title); });
}

Result<const TranscriptBlock*> Transcript::replace_content(BlockId id, std::string content) {
  return edit(id, [&](TranscriptBlock& b) { b.content = std::move(content); });
}

Result<const TranscriptBlock*> Transcript::append_streamed_content(BlockId id, std::string_view text) {
  return edit(id, [&](TranscriptBlock& b) { b.content.append(text); });
}

Result<const TranscriptBlock*> Transcript::replace_tool_result_content(BlockId id, std::string content) {
  const auto* b = block(id);
  // A missing block passes this check on purpose of order: edit then reports it as unknown rather
  // than as not a tool result.
  if (b && b->kind != BlockKind::ToolOutput) return TranscriptError{NotToolResult{id}};
  return edit(id, [&](TranscriptBlock& blk) { blk.content = std::move(content); });
}

Result<const TranscriptBlock*> Transcript::set_collapsed(BlockId id, bool collapsed) {
  return edit(id, [&](TranscriptBlock& b) {
    // Setting the same value again keeps the layout stamp, although edit still marks the block
    // changed.
    if (b.collapsed == collapsed) return;
    b.collapsed = collapsed;
    layout_stamp_ = new_layout_stamp();
  });
}

// Ids are handed out from 1 without gaps, the block of id n at n - 1.
const TranscriptBlock* Transcript::block(BlockId id) const {
  return id.value == 0 || id.value > blocks_.size() ? nullptr : &blocks_[id.value - 1];
}

ChildIds Transcript::children(BlockId id) const {
  const TranscriptBlock* b = block(id);
  // An unknown id starts the range at a default BlockId instead of reporting an error.
  return ChildIds(&blocks_, b ? b->first_child_ : BlockId{});
}

TranscriptBlock* Transcript::block_mut(BlockId id) {
  return id.value == 0 || id.value > blocks_.size() ? nullptr : &blocks_[id.value - 1];
}

}  // namespace tamsu::tui::transcript
