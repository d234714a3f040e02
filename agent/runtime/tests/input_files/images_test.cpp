#include "tamsu/runtime/input_images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime {
namespace {

using ::testing::HasSubstr;

TEST(InputImages, ImagesByExtensionAfterEachFileIsRead) {
  tamsu::testing::TempDir dir;
  auto png = dir.write("a.PNG", "abc");
  auto txt = dir.write("notes.txt", "hello");
  auto jpeg = dir.write("b.jpeg", "xy");
  auto images = load_images_from_paths({png, txt, jpeg});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].mime_type, "image/png");
  EXPECT_EQ(images[0].data, "YWJj");
  EXPECT_EQ(images[1].mime_type, "image/jpeg");
  EXPECT_EQ(images[1].data, "eHk=");

  try {
    load_images_from_paths({png, dir / "missing.txt"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not read image " + (dir / "missing.txt").string() + ": "));
  }
}

}  // namespace
}  // namespace tamsu::runtime
