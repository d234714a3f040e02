// The emoji generator run on a small package: the digests its catalogue and
// manifest carry are SHA-256 of the package's data, the catalogue it wrote
// and the images it took.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::shell {
namespace {

namespace fs = std::filesystem;
namespace process = tamsu::core::process;
using tamsu::testing::read_text;

TEST(EmojiAtlasGenerator, TheDigestsAreThoseOfTheDataTheCatalogueAndTheImages) {
  tamsu::testing::TempDir dir("emoji-atlas");
  // One emoji with its image, one whose image the package lacks.
  const std::string data =
      R"([{"name":"GRINNING FACE","unified":"1F600","image":"1f600.png","short_names":["grinning"],)"
      R"("category":"Smileys & Emotion","sort_order":1,"has_img_google":true},)"
      R"({"name":"NO IMAGE","unified":"1F601","image":"1f601.png","category":"Smileys & Emotion","sort_order":2,)"
      R"("has_img_google":true}])";
  dir.write("package/emoji.json", data);
  const fs::path source = tamsu::core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  dir.write("package/img/google/64/1f600.png",
            read_text(source / "app/desktop/backend/tests/shell/asset_fixture/icon.png"));
  dir.write("licence.txt", "Licence\n");

  process::Command command;
  command.program = TAMSU_EMOJI_ATLAS_GENERATOR;
  command.args = {(dir / "package").string(), (dir / "licence.txt").string(), (dir / "out").string(), "fixture@1"};
  const process::RunOutput run = process::run(command);
  ASSERT_EQ(run.status.code, 0) << run.stderr_bytes;

  const std::string catalog = read_text(dir / "out/catalog.json");
  EXPECT_EQ(nlohmann::json::parse(catalog)["sourceSha256"],
            "d0e7a9f4f4b461933b5628126799b24301ba79b5336347db50ec707aad01b966");
  const auto manifest = nlohmann::json::parse(read_text(dir / "out/thumbnails.json"));
  EXPECT_EQ(manifest["ids"], nlohmann::json::array({"1f600"}));
  EXPECT_EQ(manifest["catalogSha256"], "03b16278599b0c73a614c2ee34cece25827a9552f6221b10ed3674253315ce6c") << catalog;
  EXPECT_EQ(manifest["sourceImagesSha256"], "7321004aaf009e1415617a4eb9801cd03f51983a0e5f5e8e4748b72fb66cab7f");
}

}  // namespace
}  // namespace tamsu::desktop::shell
