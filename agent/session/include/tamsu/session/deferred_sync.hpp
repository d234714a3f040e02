#pragma once

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session::sqlite {

// Commits made while this lives skip their own sync of the write-ahead log
// ("PRAGMA synchronous=NORMAL"): they become durable with the connection's
// next synced commit, which syncs the whole log. For writes worth nothing
// alone, such as an empty session that the first entry's commit follows.
// Not for use inside an open transaction (SQLite ignores the change there).
class DeferredSync {
 public:
  explicit DeferredSync(Connection& conn);
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;
  ~DeferredSync();

 private:
  Connection& conn_;
  int previous_;
};

}  // namespace tamsu::session::sqlite
