#pragma once
// How the builder reads a relative path text: as a list of components in
// which a leading "." is kept, an interior "." and repeated or trailing "/"
// are gone, and ".." and a root stay visible. std::filesystem keeps every
// ".", so the builder's rules (editable paths, a skill's path, the known-file
// set of validation) compare these components instead.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::chat::agent_builder {

struct PathComponent {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind = Kind::Normal;
  std::string text;  // the name of a Normal component
  auto operator<=>(const PathComponent&) const = default;
};

using PathComponents = std::vector<PathComponent>;

PathComponents path_components(std::string_view path);
// Every component a plain name (no root, no "..", no leading ".").
bool all_plain_names(const PathComponents& components);
// Plain names and "." only: no root, no "..".
bool only_names_or_current(const PathComponents& components);
// Component by component: "skills//a/SKILL.md" equals "skills/a/./SKILL.md",
// "./agent.json" differs from "agent.json".
bool same_components(std::string_view a, std::string_view b);
// Whether `path`'s components begin with all of `folder`'s.
bool components_start_with(const PathComponents& path, const PathComponents& folder);
// The components as text joined by "/" (a root as a leading "/").
std::string components_text(const PathComponents& components);

}  // namespace tamsu::desktop::chat::agent_builder
