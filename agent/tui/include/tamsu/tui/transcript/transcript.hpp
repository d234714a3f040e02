#pragma once
// The conversation as the terminal client shows it: a tree of blocks (prompts,
// turns, notes; under a turn its thinking, answer, tool calls and outputs).
// Blocks are never removed; a transcript is replaced whole. Every change goes
// through the transcript, which keeps the blocks changed since they were last
// taken, so a projector finds them without looking at every block.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamsu::tui::transcript {

// Unique within one transcript, handed out from 1 upwards, never reused. Four
// bytes: a transcript never holds anywhere near 2^32 blocks.
struct BlockId {
  std::uint32_t value = 0;
  auto operator<=>(const BlockId&) const = default;
};

enum class BlockKind : std::uint8_t { Prompt = 0, Assistant = 1, Thinking = 2, ToolCall = 3, ToolOutput = 4, Note = 5 };

// A block's text: its own, or a view of text another object holds (a stored
// entry's), kept alive with it, so a resumed history is not held twice. An
// edit makes the text its own.
class BlockText {
 public:
  BlockText() = default;
  BlockText(std::string text) : value_(std::move(text)) {}
  BlockText(const char* text) : value_(std::string(text)) {}
  static BlockText shared(std::shared_ptr<const void> owner, std::string_view text);

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  void append(std::string_view text);
  // Whether the text is a view of another object's.
  bool is_shared() const { return value_.index() == 1; }

  friend bool operator==(const BlockText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const BlockText& t) { return out << t.view(); }

 private:
  struct Shared {
    std::shared_ptr<const void> owner;
    std::string_view text;
  };
  std::variant<std::string, Shared> value_;
};

// A block's title in one pointer: most blocks carry one of a few fixed
// titles ("prompt", "output" and the like), which are shared; any other is
// the block's own, held out of line.
class BlockTitle {
 public:
  BlockTitle() = default;
  BlockTitle(std::string_view text);  // NOLINT(google-explicit-constructor): a title is given as text
  BlockTitle(const std::string& text) : BlockTitle(std::string_view(text)) {}  // NOLINT
  BlockTitle(const char* text) : BlockTitle(std::string_view(text)) {}         // NOLINT
  BlockTitle(const BlockTitle& other) : BlockTitle(other.view()) {}
  BlockTitle(BlockTitle&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  BlockTitle& operator=(const BlockTitle& other);
  BlockTitle& operator=(BlockTitle&& other) noexcept;
  ~BlockTitle();

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  // Whether the title is one of the shared fixed ones.
  bool is_shared() const;

  friend bool operator==(const BlockTitle& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const BlockTitle& t) { return out << t.view(); }

 private:
  const std::string* text_ = nullptr;  // a fixed title, or the block's own
};

struct NewBlock {
  std::string title;
  BlockText content;
  bool collapsed = false;
  bool expandable = false;
  BlockKind kind = BlockKind::Note;
};

// A long history holds one of these per block, so the tree is kept as links
// between blocks (ids, 0 for none) rather than a list of children in each.
class TranscriptBlock {
 public:
  BlockTitle title;
  BlockText content;
  BlockId id;
  bool collapsed = false;
  bool expandable = false;
  // Set on creation and by every update; cleared when the projector takes
  // the changed blocks (`Transcript::take_changed`).
  bool changed = true;
  BlockKind kind = BlockKind::Note;

  // The block it sits under; none for a root.
  std::optional<BlockId> parent() const { return parent_.value ? std::optional<BlockId>(parent_) : std::nullopt; }
  bool has_children() const { return first_child_.value != 0; }

 private:
  friend class Transcript;
  friend class ChildIds;
  BlockId parent_, first_child_, last_child_, next_sibling_;
};

// The children of a block in the order they were appended.
class ChildIds {
 public:
  class iterator {
   public:
    using value_type = BlockId;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::deque<TranscriptBlock>* blocks, BlockId at) : blocks_(blocks), at_(at) {}
    BlockId operator*() const { return at_; }
    iterator& operator++() {
      at_ = (*blocks_)[at_.value - 1].next_sibling_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const std::deque<TranscriptBlock>* blocks_ = nullptr;
    BlockId at_;
  };

  ChildIds(const std::deque<TranscriptBlock>* blocks, BlockId first) : blocks_(blocks), first_(first) {}
  iterator begin() const { return {blocks_, first_}; }
  iterator end() const { return {blocks_, BlockId{}}; }
  bool empty() const { return first_.value == 0; }
  std::vector<BlockId> to_vector() const { return {begin(), end()}; }

 private:
  const std::deque<TranscriptBlock>* blocks_;
  BlockId first_;
};

struct UnknownBlock {
  BlockId id;
};
struct NotToolResult {
  BlockId id;
};
struct TranscriptError {
  std::variant<UnknownBlock, NotToolResult> value;
  // "unknown transcript block id BlockId(7)" and the like.
  std::string display() const;
};

// The block, or why the operation changed nothing.
template <class T>
class Result {
 public:
  Result(T v) : value_(std::move(v)) {}
  Result(TranscriptError e) : value_(std::move(e)) {}
  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(value_); }
  T* operator->() { return &std::get<0>(value_); }
  const TranscriptError& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, TranscriptError> value_;
};

class Transcript {
 public:
  Transcript();
  // A copy or a replacement is a new shown tree (a new layout stamp).
  Transcript(const Transcript& other);
  Transcript& operator=(const Transcript& other);
  Transcript(Transcript&& other) noexcept;
  Transcript& operator=(Transcript&& other) noexcept;

  BlockId append_root_block(NewBlock block);
  // A missing parent: UnknownBlock with the parent's id, and no id is used up.
  Result<BlockId> append_child_block(BlockId parent, NewBlock block);
  Result<const TranscriptBlock*> update_title(BlockId id, std::string title);
  Result<const TranscriptBlock*> replace_content(BlockId id, std::string content);
  Result<const TranscriptBlock*> append_streamed_content(BlockId id, std::string_view text);
  // Only a ToolOutput block takes a result; any other kind is NotToolResult.
  Result<const TranscriptBlock*> replace_tool_result_content(BlockId id, std::string content);
  // Hides or shows the block's children (a new layout stamp).
  Result<const TranscriptBlock*> set_collapsed(BlockId id, bool collapsed);

  const TranscriptBlock* block(BlockId id) const;
  // The children of `id` in order; none for an unknown id.
  ChildIds children(BlockId id) const;

  const std::vector<BlockId>& roots() const { return roots_; }
  // In the order of their ids (a block never moves once appended).
  const std::deque<TranscriptBlock>& blocks() const { return blocks_; }
  std::uint64_t next_id() const { return next_id_; }

  // The blocks changed since the last call, each once, and their marks cleared.
  std::vector<BlockId> take_changed();
  // Changes whenever the tree of shown blocks may have changed other than by
  // blocks appended since (a block collapsed or expanded, a copy, a
  // replacement); no two transcripts share one.
  std::uint64_t layout_stamp() const { return layout_stamp_; }

 private:
  TranscriptBlock* block_mut(BlockId id);
  void mark_changed(TranscriptBlock& block);
  template <class F>
  Result<const TranscriptBlock*> edit(BlockId id, F&& change);

  std::vector<BlockId> roots_;
  std::deque<TranscriptBlock> blocks_;
  std::vector<BlockId> changed_;  // blocks whose `changed` mark is set
  std::uint32_t next_id_ = 0;     // the last id handed out
  std::uint64_t layout_stamp_ = 0;
};

}  // namespace tamsu::tui::transcript
