#pragma once
// Free-form JSON trees held by records that many files include.
//
// A record member of type nlohmann::json needs the whole of <nlohmann/json.hpp>
// in every file that sees the record. `Tree` and `OptionalTree` hold the tree
// behind a pointer instead, so such headers need only <nlohmann/json_fwd.hpp>;
// a file that reads or builds the tree includes <nlohmann/json.hpp> itself.
//
// Both are plain values: copies are deep, comparison compares the trees.
// `Tree` is always a value (JSON null by default); `OptionalTree` behaves like
// std::optional<nlohmann::json> and converts to and from it.
//
// Everything of OptionalTree that names std::optional<nlohmann::json> is a
// template taking only that type. Otherwise a comparison or conversion of a
// record holding a tree (its defaulted ==, a variant choosing an alternative)
// would make clang consider converting to std::optional<nlohmann::json> and
// so instantiate it against the forward declaration, which fails.

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// The element type of nlohmann::json's own initializer lists, so that a braced
// tree such as {{"path", "a"}} builds the same value as it does for json.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace tamsu::core::json {

template <class T>
concept OptionalJson = std::same_as<std::remove_cvref_t<T>, std::optional<nlohmann::json>>;

class Tree {
 public:
  Tree() noexcept;  // JSON null
  // An empty JSON object, for a member whose default is {} in a header that
  // does not see the whole library.
  static Tree empty_object();
  Tree(nlohmann::json value);  // NOLINT(google-explicit-constructor): records take trees as they are
  Tree(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init);  // NOLINT
  Tree(const Tree& other);
  Tree(Tree&& other) noexcept;
  Tree& operator=(const Tree& other);
  Tree& operator=(Tree&& other) noexcept;
  ~Tree();

  const nlohmann::json& get() const noexcept;
  nlohmann::json& get();
  const nlohmann::json& operator*() const noexcept { return get(); }
  nlohmann::json& operator*() { return get(); }
  const nlohmann::json* operator->() const noexcept { return &get(); }
  nlohmann::json* operator->() { return &get(); }
  operator const nlohmann::json&() const noexcept { return get(); }  // NOLINT

  friend bool operator==(const Tree& a, const Tree& b);
  friend bool operator==(const Tree& a, const nlohmann::json& b);

 private:
  // Empty after a move and for the default null, which reads as JSON null.
  std::unique_ptr<nlohmann::json> value_;
};

class OptionalTree {
 public:
  OptionalTree() noexcept;
  OptionalTree(std::nullopt_t) noexcept;  // NOLINT
  OptionalTree(nlohmann::json value);     // NOLINT
  template <OptionalJson Optional>
  OptionalTree(Optional&& value) {  // NOLINT
    if (value) *this = OptionalTree(*std::forward<Optional>(value));
  }
  OptionalTree(const OptionalTree& other);
  OptionalTree(OptionalTree&& other) noexcept;
  OptionalTree& operator=(const OptionalTree& other);
  OptionalTree& operator=(OptionalTree&& other) noexcept;
  ~OptionalTree();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  void reset() noexcept;
  // Throws std::bad_optional_access when empty.
  const nlohmann::json& value() const;
  nlohmann::json& value();
  const nlohmann::json& operator*() const noexcept { return *value_; }
  nlohmann::json& operator*() noexcept { return *value_; }
  const nlohmann::json* operator->() const noexcept { return value_.get(); }
  nlohmann::json* operator->() noexcept { return value_.get(); }
  template <OptionalJson Optional>
  operator Optional() const {  // NOLINT
    if (!value_) return std::nullopt;
    return *value_;
  }

  // Equal content: absent equals absent, a present value equals an equal value
  // (std's own comparison of an optional with a value would take this record
  // for a value and find an absent optional unequal to an absent tree).
  friend bool operator==(const OptionalTree& a, const OptionalTree& b);
  // As a template over std::optional<J> it is also more specialised than std's
  // own comparison of an optional with any value.
  template <std::same_as<nlohmann::json> J>
  friend bool operator==(const OptionalTree& a, const std::optional<J>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  // The optional on the left, spelled out: gcc 12 ranks std's comparison of
  // an optional with any value above the reversed form of the one above.
  template <std::same_as<nlohmann::json> J>
  friend bool operator==(const std::optional<J>& b, const OptionalTree& a) {
    return a == b;
  }
  friend bool operator==(const OptionalTree& a, const nlohmann::json& b);
  friend bool operator==(const OptionalTree& a, std::nullopt_t) noexcept { return !a.has_value(); }

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace tamsu::core::json
