/*
 * Finds a command's position in kCommandTable from its name and gives the display names of command
 * owners. The lookup order is computed at compile time, and assertions beside it stop the build
 * when names repeat or the mode counts drift. Callers use the returned position to index the table
 * itself, not the sorted order.
 */
#include "tamsu/desktop/shell/command_table.hpp"

#include <algorithm>

namespace tamsu::desktop::shell {

namespace {

// Table positions ordered by name, built by the compiler, so a lookup is a
// binary search over constants.
constexpr std::array<std::uint8_t, kCommandCount> sorted_positions() {
  std::array<std::uint8_t, kCommandCount> order{};
  // A position is kept in one byte, so the table may hold at most 256 entries before positions
  // wrap.
  for (std::size_t i = 0; i < kCommandCount; ++i) order[i] = static_cast<std::uint8_t>(i);
  std::sort(order.begin(), order.end(),
            [](std::uint8_t a, std::uint8_t b) { return kCommandTable[a].name < kCommandTable[b].name; });
  return order;
}

constexpr auto kByName = sorted_positions();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kCommandCount; ++i) {
    // Sorting puts equal names side by side, so comparing neighbours finds any duplicate.
    if (kCommandTable[kByName[i - 1]].name == kCommandTable[kByName[i]].name) return false;
  }
  return true;
}
static_assert(names_unique(), "every command name appears once");

constexpr std::size_t count_mode(CommandMode mode) {
  std::size_t n = 0;
  for (const auto& spec : kCommandTable) n += spec.mode == mode ? 1 : 0;
  return n;
}
// Adding or removing a command, or changing its mode, stops the build until these counts are
// updated.
static_assert(count_mode(CommandMode::Async) == 164 && count_mode(CommandMode::Sync) == 42);

}  // namespace

std::optional<std::size_t> command_index(std::string_view name) noexcept {
  // Gives the first entry whose name is not less than the one asked for. An absent name therefore
  // lands on a neighbour or on the end, and the check below tells both from a match.
  const auto* it = std::lower_bound(kByName.begin(), kByName.end(), name,
                                    [](std::uint8_t pos, std::string_view n) { return kCommandTable[pos].name < n; });
  if (it == kByName.end() || kCommandTable[*it].name != name) return std::nullopt;
  return *it;
}

std::string_view owner_name(CommandOwner owner) {
  switch (owner) {
    case CommandOwner::Opener: return "opener";
    case CommandOwner::CloudAccount: return "cloud account";
    case CommandOwner::Windows: return "windows";
    case CommandOwner::MenuBar: return "menu bar";
    case CommandOwner::Notifications: return "notifications";
    case CommandOwner::Projects: return "projects";
    case CommandOwner::Workspace: return "workspace";
    case CommandOwner::Trace: return "trace";
    case CommandOwner::ChatSync: return "chat sync";
    case CommandOwner::CanonicalSessions: return "canonical sessions";
    case CommandOwner::LocalModels: return "local models";
    case CommandOwner::Media: return "media";
    case CommandOwner::Attachments: return "attachments";
    case CommandOwner::ChatEngine: return "chat engine";
    case CommandOwner::AgentBuilder: return "agent builder";
    case CommandOwner::DigestAndSkills: return "digest and skills";
  }
  // Reached only by a value that none of the cases lists.
  return "unknown";
}

}  // namespace tamsu::desktop::shell
