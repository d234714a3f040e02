/*
 * Tests reading, setting, removing and temporarily overriding environment variables. The tests
 * work on one variable of the process, so each puts it into a known state before relying on it. An
 * absent variable reads as nullopt, which is kept apart from an empty value throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "tamsu/core/env.hpp"

namespace tamsu::core {
namespace {

constexpr const char* kVar = "TAMSU_ENV_TEST_VARIABLE";

TEST(Env, SetGetRemoveKeepEmptyDistinctFromAbsent) {
  env::remove(kVar);
  EXPECT_EQ(env::get(kVar), std::nullopt);
  env::set(kVar, "");
  EXPECT_EQ(env::get(kVar), std::optional<std::string>(""));
  env::set(kVar, "a b=c");
  EXPECT_EQ(env::get(kVar), std::optional<std::string>("a b=c"));
  env::remove(kVar);
  EXPECT_EQ(env::get(kVar), std::nullopt);
  env::remove(kVar);  // removing a missing variable is fine
}

TEST(Env, BadNamesAreRejected) {
  EXPECT_THROW(env::set("", "v"), std::system_error);
  // An equals sign separates name from value in the environment, so it cannot be part of a name.
  // Writers throw, while the read below just finds nothing.
  EXPECT_THROW(env::set("A=B", "v"), std::system_error);
  EXPECT_THROW(env::remove("A=B"), std::system_error);
  EXPECT_EQ(env::get("A=B"), std::nullopt);
}

TEST(Env, ScopedOverrideRestoresPreviousState) {
  env::set(kVar, "before");
  {
    // An override with nullopt hides the variable. The overrides nest: inner puts back "absent",
    // then outer puts back "before".
    env::ScopedOverride outer(kVar, std::nullopt);
    EXPECT_EQ(env::get(kVar), std::nullopt);
    {
      env::ScopedOverride inner(kVar, "inner");
      EXPECT_EQ(env::get(kVar), std::optional<std::string>("inner"));
    }
    EXPECT_EQ(env::get(kVar), std::nullopt);
  }
  EXPECT_EQ(env::get(kVar), std::optional<std::string>("before"));

  // Starting from absent, the override must leave the variable absent again, not set to an empty
  // string.
  env::remove(kVar);
  { env::ScopedOverride set_one(kVar, ""); }
  EXPECT_EQ(env::get(kVar), std::nullopt);
}

// Readers see one of the written values whole while another thread keeps
// replacing the variable (the desktop does this with the storage root).
TEST(Env, ConcurrentReadersSeeWholeValues) {
  // The values differ in both length and letter, so a mixed or cut-off read equals neither.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  env::set(kVar, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) env::set(kVar, i % 2 ? a : b);
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    auto value = env::get(kVar);
    // An absent value counts as bad too: a replacement must not pass through a moment when the
    // variable is missing.
    if (!value || (*value != a && *value != b)) ++bad;
  }
  writer.join();
  env::remove(kVar);
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tamsu::core
