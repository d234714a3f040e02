#pragma once
// A list of records as one JSON array, each record in its declared key order.

#include <vector>

#include <nlohmann/json.hpp>

namespace tamsu::desktop::canonical_sessions::commands::catalog {

template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog
