#pragma once
// Text that grows at its end while a turn streams, whose copies share the
// bytes written so far: a poll copies a turn's state many times a second,
// and copying a long answer must not copy the answer.
//
// The bytes sit in one block that is never moved or changed below what has
// been handed out; an append writes past the end in place when this copy
// owns the block's end, else into a new, larger block. So an append to one
// copy never shows in another, and a copy may be read on any thread while
// the original goes on growing (the copy itself is made under whatever lock
// guards the original).

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace tamsu::desktop::chat {

class StreamedText {
 public:
  StreamedText() = default;
  StreamedText(std::string_view text) { append(text); }  // NOLINT: a text stands for its StreamedText
  StreamedText(const std::string& text) : StreamedText(std::string_view(text)) {}  // NOLINT
  StreamedText(const char* text) : StreamedText(std::string_view(text)) {}         // NOLINT
  StreamedText& operator=(std::string_view text);
  StreamedText& operator=(const std::string& text) { return *this = std::string_view(text); }
  StreamedText& operator=(const char* text) { return *this = std::string_view(text); }

  void append(std::string_view more);
  StreamedText& operator+=(std::string_view more) {
    append(more);
    return *this;
  }

  std::string_view view() const { return {block_ ? block_->bytes.get() : "", size_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const StreamedText& a, const StreamedText& b) { return a.view() == b.view(); }
  // One for each kind of text, so comparing with any needs no conversion.
  friend bool operator==(const StreamedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const StreamedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const StreamedText& a, const char* b) { return a.view() == b; }

 private:
  struct Block {
    explicit Block(std::size_t capacity) : capacity(capacity), bytes(new char[capacity]) {}
    const std::size_t capacity;
    const std::unique_ptr<char[]> bytes;
    // The end of what any copy has written; the copy whose size is this end
    // may write on in place.
    std::atomic<std::size_t> used{0};
  };
  std::shared_ptr<Block> block_;
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const StreamedText& text);

}  // namespace tamsu::desktop::chat
