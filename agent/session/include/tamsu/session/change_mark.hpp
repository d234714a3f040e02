#pragma once
// Where a connection's database stands, to tell whether anything changed
// since an earlier look: other connections' commits move SQLite's data
// version, the connection's own writes its change count.

#include <cstdint>
#include <optional>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session::sqlite {

struct ChangeMark {
  const sqlite3* handle = nullptr;
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  bool operator==(const ChangeMark&) const = default;
};

// None when it cannot be read: whoever keeps work under a mark then keeps none.
std::optional<ChangeMark> change_mark(Connection& conn) noexcept;

// The connection's own change count, to tell a write of its own since a mark.
std::int64_t own_changes(const Connection& conn) noexcept;

}  // namespace tamsu::session::sqlite
