/*
 * Splits slash-separated paths into typed components, then tests, compares and joins those lists,
 * on text alone and without touching the disk. A ".." is kept as a Parent and not resolved, so
 * callers can see it and refuse it.
 */
#include "tamsu/desktop/chat/agent_builder/paths.hpp"

#include <algorithm>

namespace tamsu::desktop::chat::agent_builder {

// "/a//b/" gives Root, a, b, since empty parts vanish; "./a/./b" gives Current, a, b.
PathComponents path_components(std::string_view path) {
  PathComponents out;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({PathComponent::Kind::Root, {}});
    i = 1;
  }
  bool first = true;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // Only a "." that opens a relative path is a component of its own.
      if (first && out.empty()) out.push_back({PathComponent::Kind::Current, {}});
    } else if (part == "..") {
      out.push_back({PathComponent::Kind::Parent, {}});
    } else if (!part.empty()) {
      out.push_back({PathComponent::Kind::Normal, std::string(part)});
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// True for an empty list too, so a caller that needs a name must test for that itself.
bool all_plain_names(const PathComponents& components) {
  return std::all_of(components.begin(), components.end(),
                     [](const PathComponent& c) { return c.kind == PathComponent::Kind::Normal; });
}

bool only_names_or_current(const PathComponents& components) {
  return std::all_of(components.begin(), components.end(), [](const PathComponent& c) {
    return c.kind == PathComponent::Kind::Normal || c.kind == PathComponent::Kind::Current;
  });
}

bool same_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Compares whole components, so "ab/c" does not start with "a". The size test keeps std::equal
// from running past the end of `path`.
bool components_start_with(const PathComponents& path, const PathComponents& folder) {
  return folder.size() <= path.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// Root, a, b builds "/a/b/" and then loses the last slash; a lone Root stays "/".
std::string components_text(const PathComponents& components) {
  std::string out;
  for (const auto& c : components) {
    switch (c.kind) {
      case PathComponent::Kind::Root: out += "/"; continue;
      case PathComponent::Kind::Current: out += "."; break;
      case PathComponent::Kind::Parent: out += ".."; break;
      case PathComponent::Kind::Normal: out += c.text; break;
    }
    out += "/";
  }
  if (!out.empty() && out != "/") out.pop_back();
  return out;
}

}  // namespace tamsu::desktop::chat::agent_builder
