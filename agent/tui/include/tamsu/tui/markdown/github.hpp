#pragma once
// Clickable issue references in assistant text: "owner/repo#12" everywhere,
// and a bare "#12" when the working directory is a clone of a github.com
// repository (its origin remote, asked of `git` once per directory).

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsu::tui::markdown::github {

// The OSC 8 hyperlink: ESC "]8;;" target BEL text ESC "]8;;" BEL.
std::string create_hyperlink(std::string_view target, std::string_view text);

// The text with its issue references replaced by hyperlinks to their pages,
// as long as the links add at most `max_added` bytes; the references past
// that stay plain text.
std::string auto_link_github_refs(std::string_view text, std::size_t max_added = static_cast<std::size_t>(-1));

// auto_link_github_refs of the text outside the link syntax a markdown parser
// leaves as text: "[...]" followed by "(" (then its destination) or "[" (a
// link still streaming in, a reference link defined elsewhere), and a "["
// not closed yet. What is or becomes a link's text or address is never
// rewritten. `open_brackets` carries the "[" left open from the text before
// (0 at the start of a paragraph) and is left with those of this text;
// `budget` is spent as the links are added.
std::string auto_link_outside_link_syntax(std::string_view text, std::size_t& open_brackets, std::size_t& budget);

// Bytes the hyperlinks of a text of `text_bytes` may add to it. A target is
// written once per line its text takes, and a reference link or an issue
// number repeats a target the text holds once or not at all, so the links
// past this show their text alone.
std::size_t link_budget(std::size_t text_bytes);

// "owner/repo" of a github.com remote URL (SSH or HTTPS, ".git" optional),
// or empty when the URL is on another host.
std::string slug_from_remote_url(std::string_view url);

}  // namespace tamsu::tui::markdown::github
