#pragma once
// A value, or the one sentence the interface shows instead (media commands).

#include <string>
#include <variant>

namespace tamsu::desktop {

struct Sentence {
  std::string text;
  bool operator==(const Sentence&) const = default;
};

template <class T>
using Checked = std::variant<T, Sentence>;

// The sentence of a failure, or null.
template <class T>
const std::string* failure_of(const Checked<T>& checked) {
  const Sentence* s = std::get_if<Sentence>(&checked);
  return s ? &s->text : nullptr;
}

}  // namespace tamsu::desktop
