/*
 * Reads paths out of a session's entry tree and copies a branch into another session. The read
 * functions open a read scope first and return references taken from the session's cached entries.
 * Forking creates the new session, copies the path that leads to the chosen entry, and then adds
 * the labels that point into that path.
 */
#include "tamsu/session/tree.hpp"
#include "tamsu/session/tree_navigation.hpp"

#include <algorithm>
#include <unordered_set>

#include "entry_cache.hpp"
#include "tamsu/core/error.hpp"

namespace tamsu::session {

// Empty when the session is not found or has no leaf yet.
std::vector<EntryRef> active_path(sqlite::Connection& conn, std::string_view session_id) {
  detail::ReadScope scope(conn);
  auto session = get_session(conn, session_id);
  if (!session || !session->leaf_id) return {};
  const auto& cached = detail::synced_session(conn, session_id);
  return detail::refs_of(cached, detail::path_to(cached, *session->leaf_id));
}

std::vector<EntryRef> session_entries(sqlite::Connection& conn, std::string_view session_id) {
  detail::ReadScope scope(conn);
  const auto& cached = detail::synced_session(conn, session_id);
  std::vector<EntryRef> out;
  out.reserve(cached.size());
  for (std::size_t i = 0; i < cached.size(); ++i) out.push_back(cached.ref(i));
  return out;
}

std::vector<EntryRef> walk_to_root(sqlite::Connection& conn, std::string_view session_id, std::string_view entry_id) {
  detail::ReadScope scope(conn);
  const auto& cached = detail::synced_session(conn, session_id);
  return detail::refs_of(cached, detail::path_to(cached, entry_id));
}

void copy_branch_to_session(sqlite::Connection& conn, std::string_view source_session_id,
                            std::string_view target_session_id, std::string_view entry_id) {
  sqlite::with_write_transaction(conn, [&] {
    std::vector<EntryRef> branch = walk_to_root(conn, source_session_id, entry_id);
    std::unordered_set<std::string> copied;
    std::string last_id;
    // The branch runs root first, so each parent is appended before its child and last_id ends up
    // as the final entry.
    for (const auto& stored : branch) {
      const SessionEntry& entry = stored->entry();
      copied.insert(std::string(stored->entry_id()));
      last_id = stored->entry_id();
      append_entry(conn, target_session_id, entry);
    }

    // Labels elsewhere in the source that point into the branch.
    struct Kept {
      SessionEntry entry;
      std::int64_t seq;
    };
    std::vector<Kept> labels;
    for (const auto& row : get_entries(conn, source_session_id)) {
      SessionEntry entry;
      try {
        entry = parse_entry(row);
      } catch (const std::exception&) {
        continue;
      }
      const auto* label = entry.as<SessionEntry::Label>();
      // Labels that lie on the branch were copied by the loop above, so they are skipped here to
      // avoid a second copy.
      if (!label || !copied.count(label->target_id.str()) || copied.count(label->base.id.str())) continue;
      labels.push_back({std::move(entry), row.seq});
    }
    // Oldest first; being stable, the sort leaves equal timestamps in the order get_entries gave.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const Kept& a, const Kept& b) { return a.entry.base().timestamp < b.entry.base().timestamp; });
    // The labels are chained onto the end of the branch, since their own parents may not have been
    // copied. With branch A, B and labels L1 at time 5 and L2 at time 3, L2 gets parent B and L1
    // gets parent L2.
    std::string previous = last_id;
    for (auto& kept : labels) {
      if (previous.empty()) {
        kept.entry.base().parent_id.reset();
      } else {
        kept.entry.base().parent_id = EntryId(previous);
      }
      append_entry(conn, target_session_id, kept.entry);
      previous = kept.entry.base().id.str();
    }

    // Set after the labels are appended, so the leaf is the last branch entry and not a label. An
    // empty branch leaves the leaf alone.
    if (!branch.empty()) {
      set_leaf(conn, target_session_id, last_id);
    }
  });
}

SessionForkResult fork_session_from_entry(sqlite::Connection& conn, std::string_view source_session_id,
                                          std::string_view entry_id, std::string_view cwd) {
  return sqlite::with_write_transaction(conn, [&] {
    // Checked before the new session is created, so an unknown entry throws without starting one.
    if (!get_entry(conn, source_session_id, entry_id)) {
      throw core::TamsuError::entry_not_found(std::string(entry_id));
    }
    std::string new_id = create_session_with_parent_and_message(conn, cwd, source_session_id, entry_id);
    copy_branch_to_session(conn, source_session_id, new_id, entry_id);
    SessionForkResult result;
    result.session_id = new_id;
    result.source_session_id = std::string(source_session_id);
    result.fork_entry_id = std::string(entry_id);
    result.leaf_id = std::string(entry_id);
    return result;
  });
}

}  // namespace tamsu::session
