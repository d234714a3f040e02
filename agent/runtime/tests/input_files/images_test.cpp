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

TEST(InputImages, AFileOverTheLimitIsRefusedBeforeItIsRead) {
  tamsu::testing::TempDir dir;
  constexpr std::uint64_t kLimit = 1024 * 1024;
  auto at_limit = dir.write("a.png", std::string(kLimit, 'x'));
  auto over = dir.write("b.png", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(load_images_from_paths({at_limit}, kLimit).size(), 1u);
  try {
    load_images_from_paths({at_limit, over}, kLimit);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not read image " + over.string() + ": file is larger than 1 MiB");
  }
  EXPECT_EQ(kMaxImageFileBytes, 32u * 1024 * 1024);
}

}  // namespace
}  // namespace tamsu::runtime
