#pragma once
// The built-in tree-sitter grammars (a generated table): each language's
// parser and its highlight queries, embedded at build time.

#include <span>
#include <string_view>

struct TSLanguage;

namespace tamsu::tui::markdown::grammars {

struct Grammar {
  std::string_view name;
  const TSLanguage* (*language)();
  std::string_view highlights;
};

std::span<const Grammar> all();

}  // namespace tamsu::tui::markdown::grammars
