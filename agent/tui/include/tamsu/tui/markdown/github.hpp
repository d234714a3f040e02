#pragma once
// Clickable issue references in assistant text: "owner/repo#12" everywhere,
// and a bare "#12" when the working directory is a clone of a github.com
// repository (its origin remote, asked of `git` once per directory).

#include <string>
#include <string_view>

namespace tamsu::tui::markdown::github {

// The OSC 8 hyperlink: ESC "]8;;" target BEL text ESC "]8;;" BEL.
std::string create_hyperlink(std::string_view target, std::string_view text);

// The text with its issue references replaced by hyperlinks to their pages.
std::string auto_link_github_refs(std::string_view text);

// "owner/repo" of a github.com remote URL (SSH or HTTPS, ".git" optional),
// or empty when the URL is on another host.
std::string slug_from_remote_url(std::string_view url);

}  // namespace tamsu::tui::markdown::github
