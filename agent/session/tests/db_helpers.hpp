/*
 * Runs one query per call and returns plain values, so a test can look at tables without the
 * store's own functions. With no row, `query_int` throws while `query_text` returns nothing.
 */
#pragma once
// Small SQL readers for assertions on raw tables.

#include <optional>
#include <string>
#include <vector>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session::testing {

inline std::vector<std::string> column_names(sqlite::Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) names.push_back(st.text(0));
  return names;
}

inline std::int64_t query_int(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st.step()) throw std::runtime_error("no row: " + sql);
  return st.integer(0);
}

inline std::optional<std::string> query_text(sqlite::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st.step()) return std::nullopt;
  return st.optional_text(0);
}

inline bool has_object(sqlite::Connection& conn, const std::string& type, const std::string& name) {
  auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
  st.bind(1, type).bind(2, name);
  // COUNT(*) yields one row even when nothing matches.
  st.step();
  return st.integer(0) > 0;
}

}  // namespace tamsu::session::testing
