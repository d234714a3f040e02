#pragma once
// Records that say their fields once, as a `describe(visitor, record)` list
// that writers and readers both walk, take the record const or not through
// this constraint, so one list serves both directions.

#include <concepts>
#include <type_traits>

namespace tamsu::core::json {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

}  // namespace tamsu::core::json
