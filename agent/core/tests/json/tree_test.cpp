#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "tamsu/core/json/tree.hpp"

namespace {

using nlohmann::json;
using tamsu::core::json::OptionalTree;
using tamsu::core::json::Tree;

// A braced tree must build what the same braces build for nlohmann::json: a
// one-pair list is an object, not the array ["path", "a"].
TEST(Tree, BracedFormsBuildTheSameValueAsJson) {
  Tree one_pair = {{"path", "a"}};
  EXPECT_EQ(*one_pair, (json{{"path", "a"}}));
  EXPECT_TRUE(one_pair->is_object());
  Tree two_pairs = {{"a", 1}, {"b", {1, 2}}};
  EXPECT_EQ(*two_pairs, (json{{"a", 1}, {"b", {1, 2}}}));
  Tree array = {1, 2, 3};
  EXPECT_EQ(*array, json::array({1, 2, 3}));
}

TEST(Tree, DefaultAndMovedFromReadAsNull) {
  Tree empty;
  EXPECT_TRUE(empty->is_null());
  Tree source = json{{"k", 1}};
  Tree target = std::move(source);
  EXPECT_EQ(*target, (json{{"k", 1}}));
  EXPECT_TRUE(source->is_null());  // NOLINT(bugprone-use-after-move): the state after a move is defined
  source->emplace("again", true);
  EXPECT_EQ(*source, (json{{"again", true}}));
}

TEST(Tree, CopiesAreDeepAndCompareByValue) {
  Tree a = json{{"edits", {{{"old", "x"}}}}};
  Tree b = a;
  EXPECT_EQ(a, b);
  (*b)["edits"][0]["old"] = "y";
  EXPECT_NE(a, b);
  EXPECT_EQ((*a)["edits"][0]["old"], "x");
  EXPECT_EQ(Tree(), Tree(json(nullptr)));
}

TEST(OptionalTree, BehavesLikeAnOptionalJson) {
  OptionalTree none;
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);
  EXPECT_EQ(static_cast<std::optional<json>>(none), std::nullopt);

  // A present null is a value, unlike absence.
  OptionalTree null_value = json(nullptr);
  EXPECT_TRUE(null_value.has_value());
  EXPECT_NE(null_value, none);

  OptionalTree some = std::optional<json>(json{{"n", 2}});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->at("n"), 2);
  OptionalTree copy = some;
  (*copy)["n"] = 3;
  EXPECT_EQ(some.value()["n"], 2);
  EXPECT_NE(copy, some);
  std::optional<json> back = copy;
  EXPECT_EQ(back, (json{{"n", 3}}));

  copy = std::nullopt;
  EXPECT_FALSE(copy.has_value());
  some.reset();
  EXPECT_EQ(some, copy);
}

// Equality with a std::optional<json> and a plain json means equal content,
// in both orders: absent equals absent, a present null is not absent.
TEST(OptionalTree, ComparesByContentWithOptionalAndPlainJson) {
  struct Case {
    const char* name;
    OptionalTree tree;
    std::optional<json> other;
    bool equal;
  };
  const Case cases[] = {
      {"both absent", OptionalTree(), std::nullopt, true},
      {"absent and null", OptionalTree(), json(nullptr), false},
      {"null and absent", json(nullptr), std::nullopt, false},
      {"both null", json(nullptr), json(nullptr), true},
      {"same object", json{{"k", 1}}, json{{"k", 1}}, true},
      {"different object", json{{"k", 1}}, json{{"k", 2}}, false},
      {"value and absent", json("raw"), std::nullopt, false},
      {"absent and value", OptionalTree(), json("raw"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree == c.other, c.equal);
    EXPECT_EQ(c.other == c.tree, c.equal);
    EXPECT_EQ(c.tree != c.other, !c.equal);
    if (c.other) {
      EXPECT_EQ(c.tree == *c.other, c.equal);
      EXPECT_EQ(*c.other == c.tree, c.equal);
    }
  }
}

}  // namespace
