/*
 * Sends JSON requests through the C interface and compares the parsed answers with the three
 * possible documents: an error, no photos, or feature unavailable. The fixture makes files of
 * chosen sizes in a temporary directory, since extension and size decide the answer. Two tests
 * also confirm that the output directory stays empty. The last test runs the same interface from a
 * function compiled as C.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tamsu/native/native.h"
#include "tamsu/testing/temp_dir.hpp"

extern "C" int tamsu_native_c_calls(void);

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kError =
    "Could not prepare this Live Photo. Select a matching original photo and MOV (photo up to 32 MiB, motion up "
    "to 256 MiB) and try again.";
const std::string kUnavailable = "Live Photos are not available on this system.";

// Parses the answer before handing the text back to its matching free function, so the returned
// document does not refer to released memory.
json prepare(const std::string& request) {
  char* result = tamsu_prepare_live_photos(request.c_str());
  EXPECT_NE(result, nullptr);
  // EXPECT_NE records a failure but does not stop, so null must not reach the parser.
  if (result == nullptr) return nullptr;
  json doc = json::parse(result);
  tamsu_free_live_photo_result(result);
  return doc;
}

class LivePhotosTest : public ::testing::Test {
 protected:
  // A file of `size` bytes (sparse, so large ones cost nothing).
  std::string file(const std::string& name, std::uintmax_t size) {
    fs::path p = dir_.write(name, "");
    fs::resize_file(p, size);
    return p.string();
  }
  std::string request(const json& paths) { return json{{"paths", paths}, {"directory", out_.string()}}.dump(); }
  json error(const std::string& text) { return json{{"error", text}}; }

  tamsu::testing::TempDir dir_{"live-photos"};
  // Must come after dir_, which creates it.
  fs::path out_ = dir_.mkdir("out");
};

TEST_F(LivePhotosTest, MalformedRequestsGetTheErrorDocument) {
  // One entry more than the 16 allowed. A .txt entry would otherwise be ignored, so the count
  // alone causes the error.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"x.txt\"";
  seventeen += "]";
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string(R"({"paths":[]})"), std::string(R"({"directory":"/"})"),
        std::string(R"({"paths":"a.jpg","directory":"/"})"), std::string(R"({"paths":[1],"directory":"/"})"),
        std::string(R"({"paths":[],"directory":3})"), R"({"paths":)" + seventeen + R"(,"directory":"/"})"}) {
    EXPECT_EQ(prepare(text), error(kError)) << text;
  }
}

TEST_F(LivePhotosTest, RequestsWithoutAComparisonHaveNoPhotos) {
  json movies = json::array();
  // Exactly 16 paths, the largest count accepted. Without a still the size checks never run, and
  // the answer is an empty list.
  for (int i = 0; i < 16; ++i) movies.push_back(file("m" + std::to_string(i) + ".mov", 10));
  EXPECT_EQ(prepare(request(json::array())), json::parse(R"({"photos":[]})"));
  EXPECT_EQ(prepare(request(movies)), json::parse(R"({"photos":[]})"));
  // Stills are checked even with nothing to pair them with; others are ignored.
  EXPECT_EQ(prepare(request({file("IMG_1.HEIC", 10), file("b.jpeg", 32u << 20), file("notes.txt", 0)})),
            json::parse(R"({"photos":[]})"));
  // Invalid UTF-8 in the request is read, not refused.
  EXPECT_EQ(prepare(R"({"paths":[],"directory":"bad)" + std::string("\xff") + R"("})"),
            json::parse(R"({"photos":[]})"));
}

TEST_F(LivePhotosTest, SizesOutsideTheirRangeFailTheWholeRequest) {
  std::string still = file("a.jpg", 100);
  std::string movie = file("a.mov", 100);
  // Both limits are inclusive, so one byte more fails: 33,554,433 for a still, 268,435,457 for a
  // movie. Empty and missing files fail as well, and extensions are compared without case.
  for (const json& paths :
       {json{file("big.jpg", (32u << 20) + 1), movie}, json{file("empty.HEIF", 0)}, json{dir_.path() / "missing.jpg"},
        json{still, file("big.mov", (256u << 20) + 1)}, json{still, file("empty.MOV", 0)}}) {
    EXPECT_EQ(prepare(request(paths)), error(kError)) << paths;
  }
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(LivePhotosTest, APairThatWouldBeComparedIsUnavailable) {
  std::string still = file("IMG_2.JPG", 100);
  // Exactly 256 MiB, the largest movie still accepted.
  std::string movie = file("IMG_2.mov", (256u << 20));
  // The movie is listed first to show that the order of paths does not matter: they are sorted by
  // extension before stills are checked.
  EXPECT_EQ(prepare(request({movie, still})), error(kUnavailable));
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST(NativeInterfaceTest, ACProgramCallsEachFunction) { EXPECT_EQ(tamsu_native_c_calls(), 1); }

}  // namespace
