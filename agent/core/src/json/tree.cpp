/*
 * Holds a JSON value behind a pointer while copying like a plain value: copies are deep and moves
 * hand over the pointer. A Tree without a pointer reads as JSON null, whereas an OptionalTree
 * without one has no value at all, which differs from holding null.
 */
#include "tamsu/core/json/tree.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::core::json {

namespace {
std::unique_ptr<nlohmann::json> copy_of(const std::unique_ptr<nlohmann::json>& p) {
  return p ? std::make_unique<nlohmann::json>(*p) : nullptr;
}
}  // namespace

Tree::Tree() noexcept = default;
Tree::Tree(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Tree::Tree(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init)
    : value_(std::make_unique<nlohmann::json>(init)) {}
Tree::Tree(const Tree& other) : value_(copy_of(other.value_)) {}
Tree::Tree(Tree&& other) noexcept = default;
Tree& Tree::operator=(const Tree& other) {
  // The copy is complete before the old value is released, so a failed allocation leaves this Tree
  // as it was.
  if (this != &other) value_ = copy_of(other.value_);
  return *this;
}
Tree& Tree::operator=(Tree&& other) noexcept = default;
Tree::~Tree() = default;

const nlohmann::json& Tree::get() const noexcept {
  // One constant null is shared by all empty Trees, so reading one allocates nothing.
  static const nlohmann::json null_value;
  return value_ ? *value_ : null_value;
}

nlohmann::json& Tree::get() {
  // The caller may write through the reference, so an empty Tree first gets a null of its own; the
  // shared one must not change.
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

Tree Tree::empty_object() { return nlohmann::json::object(); }

// Comparing through get makes an empty Tree equal to one that holds null.
bool operator==(const Tree& a, const Tree& b) { return a.get() == b.get(); }
bool operator==(const Tree& a, const nlohmann::json& b) { return a.get() == b; }

OptionalTree::OptionalTree() noexcept = default;
OptionalTree::OptionalTree(std::nullopt_t) noexcept {}
OptionalTree::OptionalTree(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
OptionalTree::OptionalTree(const OptionalTree& other) : value_(copy_of(other.value_)) {}
OptionalTree::OptionalTree(OptionalTree&& other) noexcept = default;
OptionalTree& OptionalTree::operator=(const OptionalTree& other) {
  if (this != &other) value_ = copy_of(other.value_);
  return *this;
}
OptionalTree& OptionalTree::operator=(OptionalTree&& other) noexcept = default;
OptionalTree::~OptionalTree() = default;

void OptionalTree::reset() noexcept { value_.reset(); }

const nlohmann::json& OptionalTree::value() const {
  if (!value_) throw std::bad_optional_access();
  return *value_;
}

nlohmann::json& OptionalTree::value() {
  if (!value_) throw std::bad_optional_access();
  return *value_;
}

bool operator==(const OptionalTree& a, const OptionalTree& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent values are equal; an absent one and a JSON null are not.
  return !a.has_value() || *a == *b;
}

bool operator==(const OptionalTree& a, const nlohmann::json& b) { return a.has_value() && *a == b; }

}  // namespace tamsu::core::json
